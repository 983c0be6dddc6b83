// Watch.cpp - brelk watch and brelk demo: arrivals and removals as the
// library reports them, on the main thread inside its GLib main loop.
//
// The notify routine's argument is the location ID (an arrival) or its 32-bit
// negation (a removal), as a signed number: for a location ID with the top bit
// set an arrival is negative, so the sign tells nothing. The device list tells
// instead: the library lists an arriving device before the routine runs, and
// takes a removed one out of the list only after it returns. So an arrival's
// argument is a listed location ID that was not present before; anything else
// is a removal of a device seen before. (Both readings can name listed devices
// when devices at X and 0-X are present together: the devices seen so far
// decide.)
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BrelkLib.h"
#include "Tool.h"
#include "UsbSim.h"

namespace brelktool {
namespace {

struct Event {
  bool arrived;
  uint32_t location;
};

// Main thread only (the notify routine runs there, inside the loop).
struct WatchState {
  std::vector<uint32_t> known;  // the devices present as last seen
  // Their IDs, as the backend reported them at arrival (a removed device is
  // no longer there to ask).
  std::map<uint32_t, std::pair<uint16_t, uint16_t>> ids;
  bool json = false;
  bool demo = false;   // the demo's texts, and open each arrival
  uint64_t limit = 0;  // end after this many events (0: no limit)
  uint64_t seen = 0;
  GMainLoop *loop = nullptr;
};
WatchState *gWatch;

bool Contains(const std::vector<uint32_t> &list, uint32_t location) {
  return std::find(list.begin(), list.end(), location) != list.end();
}

// Which event the routine's argument reports; updates `known`.
Event Classify(std::vector<uint32_t> *known, int32_t argument) {
  const uint32_t asArrival = static_cast<uint32_t>(argument);
  const uint32_t asRemoval = 0u - asArrival;
  if (!Contains(*known, asArrival) && IsListed(asArrival)) {
    known->push_back(asArrival);
    return {true, asArrival};
  }
  known->erase(std::remove(known->begin(), known->end(), asRemoval), known->end());
  return {false, asRemoval};
}

std::string Timestamp(bool utc) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts;
  if (utc) {
    gmtime_r(&now.tv_sec, &parts);
  } else {
    localtime_r(&now.tv_sec, &parts);
  }
  char date[40];
  std::strftime(date, sizeof date, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03ld%s", date, now.tv_nsec / 1000000, utc ? "Z" : "");
  return text;
}

void PrintEvent(WatchState &state, const Event &event, int32_t argument) {
  const std::string location = LocationText(event.location);
  unsigned value = 0, interfaces = 0;
  bool header = false;
  if (event.arrived) {
    const DeviceFacts facts = Describe(event.location);
    header = ConfigHeader(facts.config, &value, &interfaces);
    if (facts.reported) state.ids[event.location] = {facts.vendor, facts.product};
  }
  const auto found = state.ids.find(event.location);
  const bool haveIds = found != state.ids.end();
  char idText[16] = "-";
  if (haveIds)
    std::snprintf(idText, sizeof idText, "%04x:%04x", found->second.first, found->second.second);
  if (state.json) {
    std::fprintf(Out(), "{\"event\":\"%s\",\"location\":\"%s\",\"time\":\"%s\"",
                 event.arrived ? "arrived" : "removed", location.c_str(), Timestamp(true).c_str());
    if (haveIds) {
      std::fprintf(Out(), ",\"vendor\":\"0x%04x\",\"product\":\"0x%04x\"", found->second.first,
                   found->second.second);
    }
    if (header) std::fprintf(Out(), ",\"configuration\":%u,\"interfaces\":%u", value, interfaces);
    std::fprintf(Out(), "}\n");
  } else {
    std::string details;
    if (header) {
      details = "  configuration " + std::to_string(value) + ", " + std::to_string(interfaces) +
                (interfaces == 1 ? " interface" : " interfaces");
    }
    if (state.demo) {
      std::fprintf(Out(), "%s: device at location %s%s  (notify argument %" PRId32 ")\n",
                   event.arrived ? "arrived" : "removed", location.c_str(), details.c_str(),
                   argument);
    } else {
      std::fprintf(Out(), "%s  %-7s  %s  %s%s\n", Timestamp(false).c_str(),
                   event.arrived ? "arrived" : "removed", location.c_str(), idText,
                   details.c_str());
    }
  }
  if (!event.arrived) state.ids.erase(event.location);
  if (state.demo && event.arrived) {
    if (BrelkOpenDevice(event.location) == 0) {
      const uint32_t id = BrelkGetUsbID(event.location);
      std::fprintf(Out(), "  opened it: vendor 0x%04x, product 0x%04x\n", id >> 16, id & 0xFFFF);
    } else {
      std::fprintf(Out(), "  could not open it\n");
    }
  }
}

// The notify routine: main thread, inside the loop.
void OnDevice(int32_t argument) {
  WatchState &state = *gWatch;
  if (state.limit != 0 && state.seen >= state.limit) return;  // the loop is ending
  PrintEvent(state, Classify(&state.known, argument), argument);
  ++state.seen;
  std::fflush(Out());
  if (state.limit != 0 && state.seen >= state.limit) g_main_loop_quit(state.loop);
}

gboolean Quit(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_CONTINUE;
}

// Runs the loop with the notify routine installed until a signal, the event
// limit or `script` (a timer callback, may be null) ends it.
void RunLoop(WatchState *state, GSourceFunc script) {
  state->known = DeviceList();
  for (uint32_t location : state->known) {
    const DeviceFacts facts = Describe(location);
    if (facts.reported) state->ids[location] = {facts.vendor, facts.product};
  }
  state->loop = g_main_loop_new(nullptr, FALSE);
  gWatch = state;
  const guint interrupt = g_unix_signal_add(SIGINT, Quit, state->loop);
  const guint terminate = g_unix_signal_add(SIGTERM, Quit, state->loop);
  guint step = 0;
  if (script != nullptr) step = g_timeout_add(150, script, state->loop);
  BrelkSetDeviceNotify(OnDevice);
  if (!state->demo) {
    std::fprintf(stderr, "brelk watch: watching for arrivals and removals (Ctrl-C ends)\n");
  }
  g_main_loop_run(state->loop);
  BrelkSetDeviceNotify(nullptr);
  // The demo's script removes itself when it ends the loop.
  if (step != 0 && g_main_context_find_source_by_id(nullptr, step) != nullptr) {
    g_source_remove(step);
  }
  g_source_remove(interrupt);
  g_source_remove(terminate);
  g_main_loop_unref(state->loop);
  gWatch = nullptr;
}

// The demo's plugs and unplugs, one per timer tick.
const char *const kDemoPlugs[] = {"loopback", "sourcesink:vid=2E4D", "trio@0x81200000"};
uint32_t gDemoPlugged[3];
int gDemoStep;

gboolean DemoStep(gpointer data) {
  const int step = gDemoStep++;
  if (step < 3) {
    std::fprintf(Out(), "[demo] plugging %s\n", kDemoPlugs[step]);
    std::fflush(Out());
    gDemoPlugged[step] = UsbSimPlug(kDemoPlugs[step]);
  } else if (step < 6) {
    std::fprintf(Out(), "[demo] unplugging %s\n", LocationText(gDemoPlugged[step - 3]).c_str());
    std::fflush(Out());
    UsbSimUnplug(gDemoPlugged[step - 3]);
  } else {
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int Watch(int argc, char **argv) {
  Args args("watch", argc, argv);
  args.Option("json", false);
  args.Option("count", true);
  WatchState state;
  if (!args.Parse() || !args.ExpectPositional(0, "") ||
      !args.Number("count", 1, UINT32_MAX, 0, &state.limit)) {
    return kUsage;
  }
  state.json = args.Has("json");
  RunLoop(&state, nullptr);
  return kOk;
}

int Demo(int argc, char **argv) {
  Args args("demo", argc, argv);
  if (!args.Parse() || !args.ExpectPositional(0, "")) return kUsage;
  if (!Simulated()) {
    // The backend is chosen when the platform loads: start again on the
    // simulated bus, with one device present.
    std::fprintf(Out(), "(brelk demo runs on the simulated bus: BRELK_SIM=loopback)\n");
    std::fflush(Out());
    // The new image starts with the standard output the process was given.
    dup2(fileno(Out()), STDOUT_FILENO);
    setenv("BRELK_SIM", "loopback", 1);
    char name[] = "brelk", command[] = "demo";
    char *again[] = {name, command, nullptr};
    execv("/proc/self/exe", again);
    return Fail("demo", kFailed, "could not start again on the simulated bus");
  }
  std::fprintf(Out(), "Brelk device library, interface version %u\n", BrelkGetVersion());
  const std::vector<uint32_t> present = DeviceList();
  std::fprintf(Out(), "%zu device%s present\n", present.size(), present.size() == 1 ? "" : "s");
  for (uint32_t location : present) {
    unsigned value = 0, interfaces = 0;
    std::fprintf(Out(), "  device at location %s", LocationText(location).c_str());
    if (ConfigHeader(Describe(location).config, &value, &interfaces)) {
      std::fprintf(Out(), "  configuration %u, %u interface%s", value, interfaces,
                   interfaces == 1 ? "" : "s");
    }
    std::fprintf(Out(), "\n");
  }
  std::fflush(Out());
  WatchState state;
  state.demo = true;
  gDemoStep = 0;
  RunLoop(&state, DemoStep);
  std::fprintf(Out(), "done: %" PRIu64 " events\n", state.seen);
  return kOk;
}

}  // namespace brelktool
