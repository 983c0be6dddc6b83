/*
 * UsbSim.h - control of the simulated USB bus of libBrelkPlatform.
 *
 * The simulated bus is used when the environment variable BRELK_SIM is set when
 * libBrelkPlatform loads. BRELK_SIM lists the devices present at load,
 * comma-separated, in arrival order (an empty value: no device). A device is
 *
 *     model[@locationID][:key=value...]
 *
 * model: loopback | sourcesink | trio | replay. locationID: hex (0x prefix optional);
 * without it, the device takes the first free port of a root hub (bus 1 ports
 * 1-15: 0x01100000 ... 0x01F00000, then bus 2, ... up to bus 255; IDs in the
 * usual form: bus in the top byte, one nibble per port level).
 * Keys: vid, pid (hex), speed (full | high | unlimited); and, to make a device
 * misbehave: config=none, iface=none, desc=short|long, stall=<endpoint
 * address>, short=<max bytes per IN transfer>, over=<extra bytes reported per
 * IN transfer>, fifo=<loopback FIFO bytes, 1 to 67108864>.
 * Defaults: vid 5A17, pid 6C2B, speed unlimited.
 *
 * speed=full|high runs the device at that USB speed: transfers are paced at
 * its bulk limit and the bulk endpoints' descriptors have its packet size (64
 * bytes at full speed, 512 at high speed). unlimited: the chip's own speed in
 * the descriptors (loopback and sourcesink full speed, trio high speed) and
 * no pacing.
 *
 * A rig, in BRELK_SIM only: model*N[:key=value...] is N devices (1 to 65536;
 * the keys apply to each) behind the first free root ports, each port with a
 * tree of 15-port hubs just deep enough for 15 root ports to hold the rig (no
 * hub up to 15 devices, one level up to 225, two up to 3375, ...), filled in
 * port order, then the next free root port, on the next bus when one is full:
 * loopback*128 gives 0x01110000, 0x01120000, ... 0x011F0000, 0x01210000, ...
 * 0x01980000.
 *
 * replay:file=<capture> plays back a device recorded with BRELK_CAPTURE (the
 * path must not contain ',' or ':'): it has the recorded descriptors and IDs
 * and answers each endpoint's transfers as recorded, in order. device=N picks
 * the N-th device of the capture (0, the first to arrive, by default);
 * speed=recorded completes no transfer earlier than it did in the recording.
 * A host that departs from the recording gets one line on standard error and
 * a stalled transfer.
 *
 * These calls work as soon as libBrelkPlatform is loaded, also before
 * libBrelkLib is, and from any thread. Arrivals and removals reach the library
 * through its run loop, exactly as on real USB.
 */
#ifndef USB_SIM_H
#define USB_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define USBSIM_API __attribute__((visibility("default")))
#else
#define USBSIM_API
#endif

/* Plugs one device described as above (not a rig); returns its location ID,
 * or 0 (with a one-line message on standard error, control bytes of the
 * description shown as \xNN) for a description it cannot read, a location ID
 * already in use, a device there is not enough memory for, or when the
 * simulated bus is not the active backend. Costs the same however many
 * devices are present. */
USBSIM_API uint32_t UsbSimPlug(const char *device);
/* Unplugs the device at locationID: 0, or -1 when there is no such device.
 * Transfers waiting on it end with an error. */
USBSIM_API int UsbSimUnplug(uint32_t locationID);
/* Makes the next `count` calls of the named platform operation (for example
 * "USBDeviceOpen", "ReadPipeAsync", "IOServiceMatching") fail with `status`;
 * count 0 clears the fault. Operations that return an object fail by returning
 * none. 0, or -1 (with a one-line message on standard error) for a null name
 * or one that is not an operation of the platform that can fail. */
USBSIM_API int UsbSimFail(const char *operation, int32_t status, uint32_t count);
/* How often the replayed device at locationID has departed from its recording
 * so far (0 for a device of any other model), or -1 when there is no such
 * device. */
USBSIM_API int32_t UsbSimDivergences(uint32_t locationID);
/* The message that the calling thread's last refused UsbSimPlug or UsbSimFail
 * printed, without its line feed ("" before any); valid until that thread's
 * next call of either. */
USBSIM_API const char *UsbSimLastError(void);

/* On both backends, real USB too: whether a synchronous pipe transfer
 * (ReadPipe, ReadPipeTO, WritePipe, WritePipeTO: what libBrelkLib's
 * synchronous bulk, auxiliary and interrupt calls make, on the caller's
 * thread) ran on the calling thread since its last call of this function: 1,
 * with that transfer's status at *status (when not null), or 0. libBrelkLib's
 * calls give a count or a boolean; this tells a host why a transfer failed:
 * 0xE00002D6 timeout, 0xE000404F stalled pipe, 0xE00002C0 no device,
 * 0xE00002EB aborted, 0xE00002CD not open, 0xE00002E8 overrun (the device
 * sent more than asked), 0xE00002BC other error; 0 with no byte is a
 * zero-length packet. */
USBSIM_API int UsbTakeTransferStatus(int32_t *status);

#ifdef __cplusplus
}
#endif

#endif /* USB_SIM_H */
