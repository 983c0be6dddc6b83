// Tool.cpp - command dispatch, options, help texts and device descriptions.
#include "Tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "BrelkLib.h"
#include "IOKit.h"

#ifndef BRELK_TOOL_VERSION
// Used when the build defines no version; 'brelk --version' then begins with "brelk 0".
#define BRELK_TOOL_VERSION "0"
#endif

namespace brelktool {
namespace {

// HelpText returns this text for an empty command name. The list of commands in it is written by
// hand, apart from kCommands, so a new command has to be added in both places.
const char kToolHelp[] =
    "usage: brelk [--version] [--help] <command> [<args>]\n"
    "\n"
    "Lists, follows and exercises Brelk USB interface chips.\n"
    "\n"
    "Commands:\n"
    "  list                     the devices present\n"
    "  watch                    arrivals and removals as they happen\n"
    "  info LOCATION            a device's IDs and configuration descriptor\n"
    "  loopback LOCATION        echo check of a device's bulk pipes\n"
    "  read LOCATION            bulk IN pipe to standard output\n"
    "  write LOCATION           standard input to the bulk OUT pipe\n"
    "  inter LOCATION           interrupt IN pipe to standard output\n"
    "  aux LOCATION             standard input to the auxiliary OUT pipe\n"
    "  reset LOCATION WHAT...   reset pipes (read, write, inter, aux) or the device\n"
    "  throughput LOCATION      bulk transfer rate out, in, or both\n"
    "  demo                     hot-plug on the simulated bus, step by step\n"
    "  capture-info FILE        the devices of a USB capture, and which can be replayed\n"
    "\n"
    "LOCATION is a USB location ID in hex, as 'brelk list' shows it (0x01200000).\n"
    "With BRELK_SIM set, the devices are those of the simulated bus (see\n"
    "'BRELK_SIM=loopback brelk list'); unset, real USB through libusb.\n"
    "'brelk <command> --help' tells more about a command.\n"
    "\n"
    "Exit status: 0 success, 1 failure (no device, transfer error), 2 usage error,\n"
    "128 + the signal when Ctrl-C or SIGTERM stopped a transfer command.\n";

// The command's help is reached through its entry in kCommands. The options named here are plain
// text; what is accepted is decided by the args.Option calls in List, so the two must be changed
// together.
const char kListHelp[] =
    "usage: brelk list [--json]\n"
    "\n"
    "Lists the devices present, oldest arrival first: location ID, vendor:product,\n"
    "configuration value, number of interfaces and, on real USB, the speed. A\n"
    "device is opened for a moment to read its IDs; one that another program\n"
    "holds open shows '-'.\n"
    "\n"
    "  --json   one JSON array of objects with the keys location, vendor, product\n"
    "           (hex strings or null), configuration, interfaces (numbers or null)\n"
    "           and speed (string or null)\n"
    "\n"
    "Exit status: 0 with devices, 1 with none.\n";

const char kWatchHelp[] =
    "usage: brelk watch [--json] [--count N]\n"
    "\n"
    "Prints every arrival and removal as it happens, with a timestamp, until\n"
    "interrupted (Ctrl-C, SIGTERM). An arrival shows the device's configuration\n"
    "and interfaces. The device list tells an arrival from a removal.\n"
    "\n"
    "  --json      one JSON object per line: {\"event\":\"arrived\"|\"removed\",\n"
    "              \"location\":\"0x01200000\",\"time\":\"<ISO 8601, UTC>\", and for\n"
    "              arrivals \"configuration\" and \"interfaces\"}\n"
    "  --count N   end after N events\n"
    "\n"
    "Exit status: 0 when interrupted or after N events.\n";

// The one option here is registered in Info. The parser takes options and positional arguments in
// any order, so --raw may stand before or after LOCATION.
const char kInfoHelp[] =
    "usage: brelk info LOCATION [--raw]\n"
    "\n"
    "Shows a device's vendor and product IDs and its configuration descriptor,\n"
    "decoded like 'lsusb -v'. The library gives the configuration descriptor's\n"
    "header (its first bLength bytes); on real USB the interface and endpoint\n"
    "descriptors are read from the kernel's copy in sysfs.\n"
    "\n"
    "  --raw   the descriptor bytes in hex instead\n"
    "\n"
    "Exit status: 0, or 1 when no device has that location ID.\n";

const char kLoopbackHelp[] =
    "usage: brelk loopback LOCATION [--count N] [--size N] [--timeout MS] [--json]\n"
    "\n"
    "Writes N blocks of pseudo-random data to the bulk OUT pipe and reads each\n"
    "back from the bulk IN pipe, as a device with a loopback function returns\n"
    "it, comparing every byte. Reading goes on while writing, so a block may be\n"
    "larger than the device's FIFO. Shows a progress bar with rate and time\n"
    "left (ETA, as 7s, 2m05s or 1h02m05s) on a terminal, a line per tenth of the\n"
    "run otherwise, then a summary (rates count the bytes both ways). Ctrl-C\n"
    "stops the run and prints the summary so far.\n"
    "\n"
    "  --count N     blocks (default 1000)\n"
    "  --size N      bytes per block, 1 to 65536 (default 512)\n"
    "  --timeout MS  per write, and for a block to come back (default 5000)\n"
    "  --json        no progress; the summary as one JSON object: location,\n"
    "                blocks, size, sent, back, wrong_bytes, wrong_blocks,\n"
    "                seconds, bytes_per_second, ok, stopped (null or why)\n"
    "\n"
    "Exit status: 0 only when every byte came back unchanged; 130 after Ctrl-C.\n";

const char kReadHelp[] =
    "usage: brelk read LOCATION [--count BYTES] [--timeout MS] [--buffered]\n"
    "\n"
    "Copies what the device sends on its bulk IN pipe to standard output.\n"
    "Without --count it ends when the device sends nothing for the timeout.\n"
    "\n"
    "  --count BYTES  end after this many bytes; fewer is a failure\n"
    "  --timeout MS   how long to wait for data (default 1000; 0: forever)\n"
    "  --buffered     through the library's upload queue instead of\n"
    "                 synchronous reads\n"
    "\n"
    "Exit status: 0, or 1 when a read failed or --count was not reached.\n";

const char kWriteHelp[] =
    "usage: brelk write LOCATION [--timeout MS] [--buffered]\n"
    "\n"
    "Copies standard input to the device's bulk OUT pipe until end of input.\n"
    "\n"
    "  --timeout MS   per write (default 1000; 0: forever)\n"
    "  --buffered     through the library's download queue instead of\n"
    "                 synchronous writes; waits until the queue has drained\n"
    "\n"
    "Exit status: 0 when every byte was written, 1 otherwise.\n";

const char kInterHelp[] =
    "usage: brelk inter LOCATION [--count BYTES] [--timeout MS]\n"
    "\n"
    "Copies what the device sends on its interrupt IN pipe (pipe 3) to standard\n"
    "output. Without --count it ends when the device sends nothing for the\n"
    "timeout.\n"
    "\n"
    "  --count BYTES  end after this many bytes; fewer is a failure\n"
    "  --timeout MS   how long to wait for data (default 1000; 0: forever)\n"
    "\n"
    "Exit status: 0, or 1 when a read failed or --count was not reached.\n";

const char kAuxHelp[] =
    "usage: brelk aux LOCATION [--timeout MS]\n"
    "\n"
    "Copies standard input to the device's auxiliary OUT pipe (pipe 4) until\n"
    "end of input.\n"
    "\n"
    "  --timeout MS   per write of up to 4096 bytes (default 1000; 0: forever)\n"
    "\n"
    "Exit status: 0 when every byte was written, 1 otherwise.\n";

const char kResetHelp[] =
    "usage: brelk reset LOCATION WHAT... [--json]\n"
    "\n"
    "Opens the device and resets each WHAT in turn:\n"
    "  read     the bulk IN pipe 1     (clears its halt, resets its data toggle)\n"
    "  write    the bulk OUT pipe 2\n"
    "  inter    the interrupt IN pipe 3\n"
    "  aux      the auxiliary OUT pipe 4\n"
    "  pipes    all four pipes\n"
    "  device   the device (a USB reset; it stays configured)\n"
    "\n"
    "  --json   one JSON object: location, and true or false for each WHAT\n"
    "\n"
    "Exit status: 0 when every reset was done, 1 otherwise.\n";

const char kThroughputHelp[] =
    "usage: brelk throughput LOCATION [--direction in|out|both] [--count N]\n"
    "                        [--size N] [--timeout MS] [--json]\n"
    "\n"
    "Measures the bulk transfer rate: N blocks written to the bulk OUT pipe (for\n"
    "a device that takes what it gets, as 'sourcesink' does), then N blocks read\n"
    "from the bulk IN pipe (for one that always has data). Stops a direction at\n"
    "its first failed transfer.\n"
    "\n"
    "  --direction D  out, in or both (default both, out first)\n"
    "  --count N      blocks per direction (default 1000)\n"
    "  --size N       bytes per block, 1 to 65536 (default 4096)\n"
    "  --timeout MS   per transfer (default 5000)\n"
    "  --json         one JSON array, an object per direction: location,\n"
    "                 direction, blocks, size, bytes, seconds, bytes_per_second,\n"
    "                 complete (all N blocks moved)\n"
    "\n"
    "Exit status: 0 when every block moved, 1 otherwise; 130 after Ctrl-C.\n";

const char kDemoHelp[] =
    "usage: brelk demo\n"
    "\n"
    "Lists the devices present, then plugs three devices into the simulated\n"
    "bus and unplugs them again, printing each arrival and removal as the\n"
    "library reports it and opening each device as it arrives. Runs on the\n"
    "simulated bus: without BRELK_SIM it starts again with BRELK_SIM=loopback.\n";

// A row of the command table, which serves both running a command and finding its help.
struct Command {
  const char *name;
  // Called with argv[0] being the command's own name and its arguments after it. The return value
  // is the exit status, which FinishOutput may still turn into a failure.
  int (*run)(int, char **);
  const char *help;
  bool devices;  // works with devices: its output is kept apart from the library's
};
// Main and HelpText search this table by exact name. capture-info alone has `devices` false, so
// for it Main leaves standard output as it is and Out() stays stdout.
const Command kCommands[] = {
    {"list", List, kListHelp, true},    {"watch", Watch, kWatchHelp, true},
    {"info", Info, kInfoHelp, true},    {"loopback", Loopback, kLoopbackHelp, true},
    {"read", Read, kReadHelp, true},    {"write", Write, kWriteHelp, true},
    {"inter", Inter, kInterHelp, true}, {"aux", Aux, kAuxHelp, true},
    {"reset", Reset, kResetHelp, true}, {"throughput", Throughput, kThroughputHelp, true},
    {"demo", Demo, kDemoHelp, true},    {"capture-info", CaptureInfo, kCaptureInfoHelp, false},
};

std::FILE *gOut = nullptr;  // null: stdout itself

// Gives brelk's output a descriptor of its own (a duplicate of 1) and points
// descriptor 1 at standard error. The library prints through stdio's stdout,
// which is line-buffered from here on so that its messages come out where
// they happen; whatever it printed while loading is still in stdout's buffer
// (a pipe or file is fully buffered) and goes to standard error with them.
bool SeparateOutput() {
  // The lower bound of 3 keeps the duplicate off descriptors 0 to 2 even when one of them was
  // closed at start. Close-on-exec keeps it from being passed on to a program started with exec.
  const int data = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::FILE *out = data >= 0 ? fdopen(data, "w") : nullptr;
  if (out == nullptr) {
    // fdopen takes over the descriptor only when it succeeds, so after a failure it has to be
    // closed here.
    if (data >= 0) close(data);
    return false;
  }
  // This has to follow the duplication above. Done first, it would replace descriptor 1 before a
  // copy existed, and the way to the real standard output would be lost.
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(out);
    return false;
  }
  // Flushing after dup2 sends what was already buffered to standard error. Flushed before it, the
  // same text would land in the command's output.
  std::fflush(stdout);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Set only when everything has worked, so that after a failure Out() still gives stdout and not
  // a closed stream.
  gOut = out;
  return true;
}

// Every byte of brelk's output must have reached its descriptor: a command
// whose output was lost (a full disk, a closed pipe) fails. A command that
// failed already has said why (a command that stops at a failed write names
// it).
int FinishOutput(const char *command, int status) {
  std::FILE *out = Out();
  // errno is saved at once, before a later call can change it.
  const int flushError = std::fflush(out) != 0 ? errno : 0;
  // The stream's error flag also remembers writes that failed earlier, while the command was
  // running. In that case the flush here may succeed and no errno is left to name, hence the plain
  // "write error".
  if (std::ferror(out) && status == kOk) {
    Fail(command, kFailed, "standard output: %s",
         flushError != 0 ? std::strerror(flushError) : "write error");
    status = kFailed;
  }
  return status;
}

// Writes one whole line to standard error: "brelk list: ..." with a command, "brelk: ..." when it
// is null or empty. The format must not end in a newline, since one is added. The caller starts
// and ends the va_list.
void VPrint(const char *command, const char *format, va_list ap) {
  std::fprintf(stderr, "brelk%s%s: ", command != nullptr && *command ? " " : "",
               command != nullptr ? command : "");
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
}

bool ParseNumber(const std::string &text, uint64_t *out) {
  // The largest number of 19 digits, 9999999999999999999, is below the 64-bit limit of
  // 18446744073709551615, so the sum below cannot overflow. Leading zeros count towards the 19.
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    // Signs, spaces and hex digits are refused as well. *out is written only after the whole text
    // has passed.
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

// An unreadable file gives "", the same as an empty one. AddSysfsFacts relies on this for
// attributes a device does not have, such as a serial number.
std::string ReadSmallFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sysfs directory of the device at `location` on real USB: bus number in
// the top byte, then one port number per nibble (the platform's numbering).
std::string SysfsDir(uint32_t location) {
  // Location 0x01230000 is bus 1, port 2, then port 3 of the hub there, and becomes "1-2.3";
  // 0x01200000 becomes "1-2".
  std::string name = std::to_string(location >> 24) + "-";
  bool first = true;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned port = (location >> shift) & 0xF;
    // USB ports are numbered from 1, so a zero nibble marks the end of the path.
    if (port == 0) break;
    if (!first) name += ".";
    name += std::to_string(port);
    first = false;
  }
  // Without any port the number names no device below a root hub, and the caller takes "" as
  // nothing to look up.
  if (first) return "";
  return "/sys/bus/usb/devices/" + name;
}

// sysfs ends its attributes with a newline, which would otherwise break the lines Info prints.
// Leading spaces are kept.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Bus and device number, the strings and (where the backend did not tell)
// the speed, from sysfs, when the device there has the IDs the backend
// reported (ports above 15 share a nibble).
void AddSysfsFacts(DeviceFacts *facts) {
  const std::string dir = SysfsDir(facts->location);
  if (dir.empty()) return;
  const unsigned long vendor = std::strtoul(ReadSmallFile(dir + "/idVendor").c_str(), nullptr, 16);
  const unsigned long product =
      std::strtoul(ReadSmallFile(dir + "/idProduct").c_str(), nullptr, 16);
  // On a mismatch nothing has been changed yet, so the facts of some other device at that path
  // cannot mix with the backend's. A missing file reads as 0 and usually ends here too.
  if (vendor != facts->vendor || product != facts->product) return;
  const std::string busnum = Trimmed(ReadSmallFile(dir + "/busnum"));
  const std::string devnum = Trimmed(ReadSmallFile(dir + "/devnum"));
  // The two are set together or not at all, because the path of the device node needs both.
  if (!busnum.empty() && !devnum.empty()) {
    facts->bus = std::atoi(busnum.c_str());
    facts->address = std::atoi(devnum.c_str());
  }
  facts->manufacturer = Trimmed(ReadSmallFile(dir + "/manufacturer"));
  facts->productName = Trimmed(ReadSmallFile(dir + "/product"));
  facts->serial = Trimmed(ReadSmallFile(dir + "/serial"));
  // A speed given by the backend is kept; sysfs only fills the gap.
  if (facts->speed.empty()) {
    const double mbits = std::strtod(ReadSmallFile(dir + "/speed").c_str(), nullptr);
    if (mbits > 0) {
      // sysfs gives the rate in Mb/s: 1.5 becomes low, 12 full, 480 high and 5000 super. The names
      // must match those Info compares when it adds the rate.
      facts->speed = mbits < 2 ? "low" : mbits < 100 ? "full" : mbits < 1000 ? "high" : "super";
    }
  }
}

DeviceFacts FactsOf(const brelk::platform::DeviceReport &report,
                    const std::vector<uint32_t> &listed) {
  DeviceFacts facts;
  facts.location = report.locationID;
  facts.reported = true;
  // Once a match has set the flag it stays set. The list comes from the caller, so that
  // ReportedDevices can ask the library once for all its reports.
  for (uint32_t id : listed) facts.listed = facts.listed || id == report.locationID;
  facts.vendor = report.vendor;
  facts.product = report.product;
  facts.name = report.name;
  facts.speed = report.speed;
  facts.device = report.deviceDescriptor;
  // Only the first configuration is kept, so the checks and prints in Info concern that one even
  // when a device has more.
  if (!report.configDescriptors.empty()) facts.config = report.configDescriptors[0];
  // sysfs describes the real bus. A simulated device could share its location number with a real
  // one and must not take on its facts.
  if (!Simulated()) AddSysfsFacts(&facts);
  return facts;
}

}  // namespace

// argv[0] is the command's name and is left out. A command registers its options next, then calls
// Parse, and only then asks for values and positional arguments.
Args::Args(const char *command, int argc, char **argv) : command_(command) {
  for (int i = 1; i < argc; ++i) raw_.emplace_back(argv[i]);
}

// Must be called before Parse, which refuses a name it does not find here. The name is given
// without dashes.
void Args::Option(const std::string &name, bool takesValue) {
  specs_.push_back({name, takesValue});
}

// Sorts the arguments into options and positional ones. On the first error it prints a message and
// returns false, and the caller then returns kUsage.
bool Args::Parse() {
  bool optionsEnd = false;
  for (size_t i = 0; i < raw_.size(); ++i) {
    const std::string &arg = raw_[i];
    // A lone "-" or an empty string counts as positional, and so does everything after "--", even
    // when it starts with a dash.
    if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    std::string name = arg == "-h" ? "help" : arg.substr(2);
    // "-h" is the one short option; others such as "-n" are refused here, before the name cut from
    // them is used.
    if (arg.compare(0, 2, "--") != 0 && arg != "-h") {
      UsageError(command_, "unknown option '%s' (see 'brelk %s --help')", arg.c_str(), command_);
      return false;
    }
    std::string value;
    bool hasValue = false;
    // Splits "--count=5" into "count" and "5". "--count=" gives a value that is present but empty,
    // which Number refuses later as no number.
    const size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      hasValue = true;
    }
    const Spec *spec = nullptr;
    for (const Spec &s : specs_) {
      if (s.name == name) spec = &s;
    }
    // "help" passes without being registered.
    if (spec == nullptr && name != "help") {
      UsageError(command_, "unknown option '--%s' (see 'brelk %s --help')", name.c_str(), command_);
      return false;
    }
    if (spec != nullptr && spec->takesValue && !hasValue) {
      if (i + 1 >= raw_.size()) {
        UsageError(command_, "option '--%s' needs a value", name.c_str());
        return false;
      }
      // The next argument is taken whatever it looks like, so "--count --json" gives count the
      // value "--json". Advancing i keeps it from being read again as an option.
      value = raw_[++i];
      hasValue = true;
    }
    // Refuses a value on a plain switch, as in "--json=1", instead of dropping it silently.
    if ((spec == nullptr || !spec->takesValue) && hasValue) {
      UsageError(command_, "option '--%s' takes no value", name.c_str());
      return false;
    }
    // Repeated options are all kept in order; Value looks for the last of them.
    given_.emplace_back(name, value);
  }
  return true;
}

bool Args::Has(const std::string &name) const {
  for (const auto &g : given_) {
    if (g.first == name) return true;
  }
  return false;
}

// An option that was not given and one given an empty value both return "", so Has is needed to
// tell them apart.
std::string Args::Value(const std::string &name) const {
  std::string value;
  for (const auto &g : given_) {
    if (g.first == name) value = g.second;  // the last one given wins
  }
  return value;
}

bool Args::Number(const std::string &name, uint64_t min, uint64_t max, uint64_t fallback,
                  uint64_t *out) const {
  // The fallback is handed out as it is, without the range check, so a command may use a default
  // outside min to max.
  if (!Has(name)) {
    *out = fallback;
    return true;
  }
  const std::string text = Value(name);
  uint64_t value = 0;
  // The checks run from left to right, so the range is tested only on a number that was parsed. On
  // failure *out keeps its old value.
  if (!ParseNumber(text, &value) || value < min || value > max) {
    UsageError(command_, "--%s: '%s' is not a number from %llu to %llu", name.c_str(), text.c_str(),
               static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
    return false;
  }
  *out = value;
  return true;
}

// Demands exactly `count` arguments. `what` names the missing one and is not used for a count of
// 0, where too few cannot happen.
bool Args::ExpectPositional(size_t count, const char *what) const {
  if (positional_.size() < count) {
    UsageError(command_, "missing %s (see 'brelk %s --help')", what, command_);
    return false;
  }
  if (positional_.size() > count) {
    // The index `count` is the first argument too many, which is the one worth naming.
    UsageError(command_, "unexpected argument '%s'", positional_[count].c_str());
    return false;
  }
  return true;
}

// The index is not checked, so ExpectPositional must have succeeded before this is called.
bool Args::Location(size_t index, uint32_t *out) const {
  if (!ParseLocation(positional_[index], out)) {
    UsageError(command_, "'%s' is not a location ID (hex, like 0x01200000)",
               positional_[index].c_str());
    return false;
  }
  return true;
}

// Returns the status it was given, so that a command can print its reason and leave in a single
// return statement. The printing itself is in VPrint, shared with UsageError.
int Fail(const char *command, int status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  VPrint(command, format, ap);
  va_end(ap);
  return status;
}

// As Fail, but with the status fixed to kUsage.
int UsageError(const char *command, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  VPrint(command, format, ap);
  va_end(ap);
  return kUsage;
}

bool ParseLocation(const std::string &text, uint32_t *out) {
  std::string digits = text;
  // The prefix is optional. "0x" alone is not longer than two characters, so it is left whole and
  // then refused at the 'x'.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
  }
  // Eight hex digits are exactly 32 bits, so the shifts below lose nothing. Shorter numbers are
  // fine: "1200000" means 0x01200000.
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Each digit moves the earlier ones up by four bits: "12" gives 0x1, then 0x12.
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

// The spelling used in messages and listings, padded to eight digits. ParseLocation reads it back
// to the same number.
std::string LocationText(uint32_t location) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", location);
  return text;
}

std::vector<uint32_t> DeviceList() {
  uint32_t *ids = nullptr;
  const int32_t count = BrelkGetDeviceLocation(&ids);
  std::vector<uint32_t> list;
  // The IDs are copied before the array is freed. A count of zero or less gives an empty list, so
  // a failed call looks the same as no devices.
  if (ids != nullptr) list.assign(ids, ids + (count > 0 ? count : 0));
  // The array handed out by the library belongs to the caller. free accepts null, so no test is
  // needed.
  std::free(ids);
  return list;
}

// Asks the library for a fresh list on every call, so the answer can change between two calls as
// devices come and go.
bool IsListed(uint32_t location) {
  for (uint32_t id : DeviceList()) {
    if (id == location) return true;
  }
  return false;
}

// Only the presence of the variable counts; one that is set but empty also selects the simulated
// bus.
bool Simulated() { return std::getenv("BRELK_SIM") != nullptr; }

// Includes devices the library does not list, marked by their `listed` flag. NoDevicesHint uses
// this to name devices whose IDs are the reason for an empty list.
std::vector<DeviceFacts> ReportedDevices() {
  const std::vector<uint32_t> listed = DeviceList();
  std::vector<DeviceFacts> all;
  for (const auto &report : brelk::platform::CopyDeviceReports()) {
    all.push_back(FactsOf(report, listed));
  }
  return all;
}

DeviceFacts Describe(uint32_t location) {
  const std::vector<uint32_t> listed = DeviceList();
  // A backend may report a newcomer at a location before the removal of the
  // device that had it: the listed one is the one the library means.
  DeviceFacts found;
  // When no report matches, the result holds the location and is not marked as reported, which is
  // how callers notice that the device is gone.
  found.location = location;
  for (const auto &report : brelk::platform::CopyDeviceReports()) {
    if (report.locationID != location) continue;
    DeviceFacts facts = FactsOf(report, listed);
    if (!found.reported || (facts.listed && !found.listed)) found = facts;
  }
  return found;
}

// Byte 1 must be 2, the type of a configuration descriptor, and all 9 header bytes must be there.
// On false both outputs are left as they were.
bool ConfigHeader(const std::vector<uint8_t> &config, unsigned *value, unsigned *interfaces) {
  if (config.size() < 9 || config[1] != 2) return false;
  *interfaces = config[4];
  *value = config[5];
  return true;
}

// Returns null for an unknown command, which Main turns into a usage error. The empty name stands
// for the tool as a whole.
const char *HelpText(const std::string &command) {
  if (command.empty()) return kToolHelp;
  for (const Command &c : kCommands) {
    if (command == c.name) return c.help;
  }
  return nullptr;
}

// Commands must print through this and not through stdout, because after SeparateOutput stdout
// leads to standard error.
std::FILE *Out() { return gOut != nullptr ? gOut : stdout; }

int Main(int argc, char **argv) {
  if (argc < 2) {
    // A usage error is one line, this one too.
    std::fputs("usage: brelk [--version] [--help] <command> [<args>] (see 'brelk --help')\n",
               stderr);
    return kUsage;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    // Only the word "help" takes a topic: "brelk help list" shows the help of list, while "brelk
    // --help list" shows the general text.
    const std::string topic = first == "help" && argc > 2 ? argv[2] : "";
    const char *text = HelpText(topic);
    if (text == nullptr) {
      return UsageError("", "'%s' is not a brelk command. See 'brelk --help'.", topic.c_str());
    }
    std::fputs(text, Out());
    return FinishOutput("", kOk);
  }
  if (first == "--version") {
    std::fprintf(Out(), "brelk %s (library interface version %u)\n", BRELK_TOOL_VERSION,
                 BrelkGetVersion());
    return FinishOutput("", kOk);
  }
  // An empty first argument is no problem here: its [0] is the terminator, so it goes on to the
  // unknown command message at the end.
  if (first[0] == '-') {
    return UsageError("", "unknown option '%s' (see 'brelk --help')", first.c_str());
  }
  for (const Command &c : kCommands) {
    if (first != c.name) continue;
    // --help anywhere among the command's arguments (before "--").
    for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
      if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
        // Printed before SeparateOutput is called, so Out() is still plain stdout and help works
        // without setting anything up.
        std::fputs(c.help, Out());
        return FinishOutput(c.name, kOk);
      }
    }
    // Has to happen before the command runs, or what the library prints would mix with the
    // command's data on standard output.
    if (c.devices && !SeparateOutput()) {
      // fdopen refuses a descriptor not open for writing (a closed standard
      // output, opened on /dev/null for reading at start).
      return Fail(c.name, kFailed, "standard output: %s",
                  errno == EINVAL ? "not open for writing" : std::strerror(errno));
    }
    // The command runs first, as its result is an argument, and the flush check follows. Shifting
    // by one makes the command's name argv[0]: for "brelk info 0x01200000 --raw" the command sees
    // three arguments.
    return FinishOutput(c.name, c.run(argc - 1, argv + 1));
  }
  return UsageError("", "'%s' is not a brelk command. See 'brelk --help'.", first.c_str());
}

}  // namespace brelktool
