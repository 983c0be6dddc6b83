// BrelkHost.h - a test's view of the library as a host program has it: the
// simulated bus prepared first, then libBrelkLib loaded with dlopen (its
// load-time initialiser runs then), then the run loop iterated.
//
// The initialiser runs once per load, so each test runs in a process of its own
// (gtest_discover_tests) with BRELK_SIM set to an empty bus; the fixture plugs
// devices and arms faults before loading the library.
#pragma once

#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BrelkApi.h"
#include "BrelkLib.h"
#include "UsbSim.h"
#include "Waiting.h"

#ifndef BRELK_LIB_PATH
#error "BRELK_LIB_PATH must name the libBrelkLib file under test"
#endif

namespace brelk::test {

class BrelkHost : public ::testing::Test {
 protected:
  // Plugs a device on the simulated bus; fails the test for a bad description.
  uint32_t Plug(const char *description) {
    uint32_t location = UsbSimPlug(description);
    EXPECT_NE(location, 0u) << description;
    if (location != 0) plugged_.push_back(location);
    return location;
  }

  void Unplug(uint32_t location) {
    EXPECT_EQ(UsbSimUnplug(location), 0);
    for (auto it = plugged_.begin(); it != plugged_.end(); ++it) {
      if (*it == location) {
        plugged_.erase(it);
        break;
      }
    }
  }

  // Loads the library: its initialiser lists what is plugged now.
  const BrelkApi &Load() {
    handle_ = dlopen(BRELK_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << dlerror();
      return api_;
    }
    if (!ResolveBrelkApi(handle_, &api_)) ADD_FAILURE() << "a function is missing";
    return api_;
  }

  // The library's list, as BrelkGetDeviceLocation gives it.
  std::vector<uint32_t> Locations() {
    uint32_t *array = nullptr;
    int32_t count = api_.GetDeviceLocation(&array);
    std::vector<uint32_t> out(array, array + (count > 0 ? count : 0));
    free(array);
    return out;
  }

  // Iterates the default context (the loading thread's run loop) until nothing
  // is ready, a few times over.
  static void RunLoop(int rounds = 8) {
    for (int i = 0; i < rounds; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }

  // Iterates the default context until `done` holds or about `ms`
  // milliseconds have passed.
  static bool RunLoopUntil(const std::function<bool()> &done, int ms = 2000) {
    return RunUntil(done, ms);
  }

  void TearDown() override {
    for (uint32_t location : plugged_) UsbSimUnplug(location);
    plugged_.clear();
    RunLoop();
    if (handle_ != nullptr) dlclose(handle_);
  }

  BrelkApi api_{};
  void *handle_ = nullptr;
  std::vector<uint32_t> plugged_;
};

}  // namespace brelk::test
