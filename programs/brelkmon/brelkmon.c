/*
 * brelkmon - an example host program: lists the Brelk devices present, then
 * prints every arrival and removal while it runs its GLib main loop.
 *
 *   brelkmon [seconds]     watch for that long (default: until Ctrl-C)
 *   brelkmon --demo        on the simulated bus (BRELK_SIM set): plug and unplug
 *                          a few devices itself, opening each one as it arrives
 */
#include <glib.h>
#include <glib-unix.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "BrelkLib.h"
#include "UsbSim.h"

static GMainLoop *gLoop;
static int gOpenOnArrival;

static void PrintDevice(uint32_t location) {
  uint8_t config[9];
  uint32_t length = sizeof config;
  printf("  device at location 0x%08x", location);
  if (BrelkGetConfigDscr(location, config, &length) && length >= 6) {
    printf(" (configuration %u, %u interface%s)", config[5], config[4], config[4] == 1 ? "" : "s");
  }
  printf("\n");
}

/* Runs on this thread, inside the main loop. */
static void OnDevice(int32_t location) {
  /* An arrival carries the location ID (negative when its top bit is set), a
   * removal its negation; the sign alone can't tell them apart. The arriving
   * device is already listed under the value given. */
  uint32_t *list = NULL;
  int32_t count = BrelkGetDeviceLocation(&list);
  int listed = 0;
  for (int32_t i = 0; i < count; ++i) listed |= list[i] == (uint32_t)location;
  free(list);
  if (listed) {
    printf("arrived:");
    PrintDevice((uint32_t)location);
    if (gOpenOnArrival) {
      if (BrelkOpenDevice((uint32_t)location) == 0) {
        uint32_t id = BrelkGetUsbID((uint32_t)location);
        printf("  opened: vendor 0x%04x, product 0x%04x\n", id >> 16, id & 0xFFFF);
      } else {
        printf("  could not open it\n");
      }
    }
  } else {
    printf("removed: device at location 0x%08x\n", 0u - (uint32_t)location);
  }
  fflush(stdout);
}

static gboolean Quit(gpointer data) {
  (void)data;
  g_main_loop_quit(gLoop);
  return G_SOURCE_REMOVE;
}

/* The demo's script of plugs and unplugs, one step per timer tick. */
static const char *const kDemoPlugs[] = {"loopback", "sourcesink:vid=2E4D", "trio@0x81200000"};
static uint32_t gDemoPlugged[3];
static int gDemoStep;

static gboolean DemoStep(gpointer data) {
  (void)data;
  int step = gDemoStep++;
  if (step < 3) {
    printf("[demo] plugging %s\n", kDemoPlugs[step]);
    gDemoPlugged[step] = UsbSimPlug(kDemoPlugs[step]);
  } else if (step < 6) {
    printf("[demo] unplugging 0x%08x\n", gDemoPlugged[step - 3]);
    UsbSimUnplug(gDemoPlugged[step - 3]);
  } else {
    g_main_loop_quit(gLoop);
    return G_SOURCE_REMOVE;
  }
  fflush(stdout);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  int demo = argc > 1 && strcmp(argv[1], "--demo") == 0;
  guint seconds = (!demo && argc > 1) ? (guint)strtoul(argv[1], NULL, 10) : 0;
  if (demo && getenv("BRELK_SIM") == NULL) {
    fprintf(stderr, "brelkmon --demo needs the simulated bus: run it with BRELK_SIM set\n");
    return 2;
  }

  printf("Brelk device library, interface version %u\n", BrelkGetVersion());
  uint32_t *list = NULL;
  int32_t count = BrelkGetDeviceLocation(&list);
  printf("%d device%s present\n", count, count == 1 ? "" : "s");
  for (int32_t i = 0; i < count; ++i) PrintDevice(list[i]);
  free(list);
  fflush(stdout);

  gOpenOnArrival = demo;
  BrelkSetDeviceNotify(OnDevice);
  gLoop = g_main_loop_new(NULL, FALSE);
  g_unix_signal_add(SIGINT, Quit, NULL);
  g_unix_signal_add(SIGTERM, Quit, NULL);
  if (demo) g_timeout_add(150, DemoStep, NULL);
  if (seconds > 0) g_timeout_add_seconds(seconds, Quit, NULL);
  g_main_loop_run(gLoop);
  g_main_loop_unref(gLoop);
  printf("done\n");
  return 0;
}
