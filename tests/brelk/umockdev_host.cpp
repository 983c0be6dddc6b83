// umockdev_host - holds a umockdev testbed whose devices brelk, run as another
// process by the test, sees on libusb's real Linux code path.
//
// Prints "ready <UMOCKDEV_DIR>" once the bus exists; then reads commands on
// standard input, answering each with "ok" or "error":
//   plug <description> <port path> [<bytes>]   e.g. plug loopback 2
//        (<bytes>: sysfs keeps only that many bytes of its descriptors)
//   unplug <port path>
// A brelk child finds the testbed through LD_PRELOAD=libumockdev-preload.so.0
// and UMOCKDEV_DIR; its usbdevfs ioctls are answered on umockdev's worker
// thread of this process. The host ends at end of input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "UmockdevBus.h"
#include "UmockdevPreload.h"

int main(int, char **argv) {
  if (!brelk::test::RunUnderUmockdevPreload(argv)) return 127;
  unsetenv("BRELK_SIM");
  brelk::test::UmockdevBus bus;
  if (!bus.Ok() || std::getenv("UMOCKDEV_DIR") == nullptr) {
    std::printf("error no testbed\n");
    return 1;
  }
  std::printf("ready %s\n", std::getenv("UMOCKDEV_DIR"));
  std::fflush(stdout);
  std::map<std::string, brelk::test::MockDevice *> devices;  // by port path
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, first, second;
    size_t bytes = SIZE_MAX;
    words >> command >> first >> second;
    if (!(words >> bytes)) bytes = SIZE_MAX;
    bool ok = false;
    if (command == "plug" && !second.empty() && devices.count(second) == 0) {
      brelk::test::MockDevice *device = bus.Plug(first, second, true, bytes);
      if (device != nullptr) devices[second] = device;
      ok = device != nullptr;
    } else if (command == "unplug" && devices.count(first) != 0) {
      bus.Unplug(devices[first]);
      devices.erase(first);
      ok = true;
    }
    std::printf("%s\n", ok ? "ok" : "error");
    std::fflush(stdout);
  }
  return 0;
}
