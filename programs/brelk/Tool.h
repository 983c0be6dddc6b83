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

// What the backend read of a device when it arrived (nothing is sent to the
// device, and it is not opened), and on real USB what sysfs adds.
struct DeviceFacts {
  uint32_t location = 0;
  bool reported = false;  // the backend reports a device at this location
  bool listed = false;    // the library lists it (its IDs are the family's)
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string name;                               // the backend's name for it
  std::string speed;                              // "full", "high", ...; "" unknown
  std::vector<uint8_t> device;                    // the device descriptor as sent
  std::vector<uint8_t> config;                    // the first configuration descriptor as sent
  int bus = -1, address = -1;                     // real USB: bus and device number
  std::string manufacturer, productName, serial;  // real USB: the strings
};
// The device at `location` (reported false when the backend has none).
DeviceFacts Describe(uint32_t location);
// Every device the backend reports, oldest arrival first, listed or not.
std::vector<DeviceFacts> ReportedDevices();
// The configuration descriptor's header fields, when at least 9 bytes came.
bool ConfigHeader(const std::vector<uint8_t> &config, unsigned *value, unsigned *interfaces);
// What the descriptors tell of why the library cannot open the device, or ""
// when they are sound (the device is then busy, or refused the open).
std::string DescriptorTrouble(const DeviceFacts &facts);
// Opens the listed device at `location` for a command, or says what is known
// of why not (no such device, IDs the library does not list, descriptors it
// cannot use, no permission, busy) and returns kFailed.
int OpenLocation(const char *command, uint32_t location);
// "no device at location X" with what is known of that location.
int NoDeviceAt(const char *command, uint32_t location);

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
