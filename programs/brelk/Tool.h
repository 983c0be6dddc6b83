// Tool.h - the pieces the brelk commands share: option parsing, location IDs,
// error reporting, and a device's description as the library gives it.
//
// Everything runs on the main thread, the one that loaded libBrelkLib, so the
// library's notifications and buffered completions arrive while a command
// iterates the default GLib main context.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace brelktool {

// Exit statuses (as git and systemctl use them).
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Runs the tool; argv[0] is the program name.
int Main(int argc, char **argv);

// A command's arguments after its name. Options are long (--name or
// --name=value; -h is --help); "--" ends them.
class Args {
 public:
  Args(const char *command, int argc, char **argv);

  // Declares an option: `takesValue` says whether it needs a value.
  void Option(const std::string &name, bool takesValue);
  // Parses; false after printing a one-line usage error.
  bool Parse();

  bool Has(const std::string &name) const;
  std::string Value(const std::string &name) const;
  // The value of a numeric option in [min, max], or `fallback` when absent;
  // false after a one-line usage error.
  bool Number(const std::string &name, uint64_t min, uint64_t max, uint64_t fallback,
              uint64_t *out) const;
  const std::vector<std::string> &Positional() const { return positional_; }
  // Exactly `count` positional arguments named `what`, or a usage error.
  bool ExpectPositional(size_t count, const char *what) const;
  // The location ID positional argument at `index`, or a usage error.
  bool Location(size_t index, uint32_t *out) const;

 private:
  struct Spec {
    std::string name;
    bool takesValue;
  };
  const char *command_;
  std::vector<std::string> raw_;
  std::vector<Spec> specs_;
  std::vector<std::pair<std::string, std::string>> given_;
  std::vector<std::string> positional_;
};

// brelk's own output: data, JSON, tables and help. While a command that
// works with devices runs, this is a duplicate of the standard output the
// process was given, and descriptor 1 (the library's standard output, where
// it prints its messages) goes to standard error, so that nothing of the
// library lands in the data. Main thread only.
std::FILE *Out();

// "brelk <command>: <message>" on standard error; returns `status`.
int Fail(const char *command, int status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int UsageError(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Parses a location ID: hex, with or without 0x, 1 to 8 digits.
bool ParseLocation(const std::string &text, uint32_t *out);
std::string LocationText(uint32_t location);  // "0x01200000"

// The present devices, oldest arrival first.
std::vector<uint32_t> DeviceList();
bool IsListed(uint32_t location);

// What can be learnt of a listed device without disturbing it, and its IDs
// when it could be opened for a moment.
struct DeviceFacts {
  uint32_t location = 0;
  std::vector<uint8_t> config;  // what BrelkGetConfigDscr returns (empty: nothing)
  bool haveIds = false;         // opened: vendor and product known
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string speed;                 // "", "low", "full", "high", "super", ... (real USB only)
  std::vector<uint8_t> sysfsConfig;  // the whole configuration descriptor, from sysfs
};
// `open`: open and close the device to read its IDs (it is exclusive: a device
// another program holds open stays without IDs).
DeviceFacts Describe(uint32_t location, bool open);
// The configuration descriptor's header fields, when at least 9 bytes came.
bool ConfigHeader(const std::vector<uint8_t> &config, unsigned *value, unsigned *interfaces);

// True when the simulated bus is the active backend (BRELK_SIM set).
bool Simulated();

// The commands.
int List(int argc, char **argv);
int Info(int argc, char **argv);
int Watch(int argc, char **argv);
int Demo(int argc, char **argv);
int Loopback(int argc, char **argv);
int Read(int argc, char **argv);
int Write(int argc, char **argv);
int Inter(int argc, char **argv);
int Aux(int argc, char **argv);
int Reset(int argc, char **argv);
int Throughput(int argc, char **argv);
int CaptureInfo(int argc, char **argv);  // CaptureInfo.cpp, with its help text
extern const char kCaptureInfoHelp[];

// Help text of a command ("" for the tool), or null for an unknown command.
const char *HelpText(const std::string &command);

}  // namespace brelktool
