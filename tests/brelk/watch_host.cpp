// watch_host - runs a brelk command in this process while a timer plugs and
// unplugs devices on the same simulated bus.
//
//   watch_host STEPS brelk-arguments...
//
// STEPS: comma-separated "plug:<description>" and "unplug:<location ID>",
// one every 100 ms on the main context, the first once the command has
// started its loop. The simulated bus belongs to the process that loads the
// platform, so a separate brelk process cannot see plugs made here; the
// command runs exactly as brelk's main runs it (brelktool::Main), on the main
// thread that loaded the library.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Tool.h"
#include "UsbSim.h"

namespace {

std::vector<std::string> gSteps;
size_t gNext;

gboolean Step(gpointer) {
  if (gNext >= gSteps.size()) return G_SOURCE_REMOVE;
  const std::string &step = gSteps[gNext++];
  if (step.compare(0, 5, "plug:") == 0) {
    if (UsbSimPlug(step.c_str() + 5) == 0)
      std::fprintf(stderr, "watch_host: %s failed\n", step.c_str());
  } else if (step.compare(0, 7, "unplug:") == 0) {
    if (UsbSimUnplug(static_cast<uint32_t>(std::strtoul(step.c_str() + 7, nullptr, 16))) != 0) {
      std::fprintf(stderr, "watch_host: %s failed\n", step.c_str());
    }
  } else {
    std::fprintf(stderr, "watch_host: unknown step '%s'\n", step.c_str());
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: watch_host STEPS brelk-arguments...\n");
    return 2;
  }
  std::string steps = argv[1];
  for (size_t start = 0; start <= steps.size();) {
    size_t comma = steps.find(',', start);
    if (comma == std::string::npos) comma = steps.size();
    if (comma > start) gSteps.push_back(steps.substr(start, comma - start));
    start = comma + 1;
  }
  // Attached before the command runs; the first tick comes from inside its loop.
  g_timeout_add(100, Step, nullptr);
  argv[1] = argv[0];
  return brelktool::Main(argc - 1, argv + 1);
}
