/* The public headers compile as C11 on their own, warnings as errors. */
#include "BrelkLib.h"
#include "UsbSim.h"

static void Routine(int32_t location) { (void)location; }

int main(void) {
  DeviceNotifyRoutine routine = Routine;
  uint32_t (*version)(void) = BrelkGetVersion;
  uint32_t (*plug)(const char *) = UsbSimPlug;
  (void)routine;
  (void)version;
  (void)plug;
  return 0;
}
