/* A host program built against the installed package only. */
#include <BrelkLib.h>
#include <UsbSim.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

/* Checks the one listed device, then that plugging another notifies exactly once; exit status 1 or
   2 tells which half failed. */
static int gEvents;
static void OnDevice(int32_t location) {
  (void)location;
  ++gEvents;
}

int main(void) {
  uint32_t *ids = NULL;
  int32_t n = BrelkGetDeviceLocation(&ids);
  if (n != 1 || BrelkOpenDevice(ids[0]) != 0 || BrelkGetUsbID(ids[0]) != 0x5A176C2Bu) return 1;
  BrelkCloseDevice(ids[0]);
  free(ids);
  BrelkSetDeviceNotify(OnDevice);
  uint32_t plugged = UsbSimPlug("sourcesink");
  /* FALSE means no blocking: the loop ends once the default context has nothing ready, before
     gEvents is checked. */
  while (g_main_context_iteration(NULL, FALSE)) {
  }
  if (plugged == 0 || gEvents != 1) return 2;
  printf("consumer: ok\n");
  return 0;
}
