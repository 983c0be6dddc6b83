/*
 * BrelkLib.h - device-access library for the Brelk family of USB interface chips.
 *
 * A device is named by its USB location ID (the "index" argument). Every call
 * that names a device looks it up first and fails at once, changing nothing,
 * when no listed device has that location ID or the device is not in the state
 * the call needs. Booleans are 1 (success) or 0 (failure).
 *
 * Threads: arrivals, removals and buffered-transfer completions are delivered
 * only while the host iterates the GLib main context that was thread-default on
 * the thread that loaded the library (arrivals and removals) or on the thread
 * that first needed the device's event source (completions). All calls may be
 * made from any thread; a synchronous transfer blocks its calling thread only.
 *
 * Unloading (dlclose, or the end of the process) ends every open device's
 * session as BrelkCloseDevice does and takes everything of the library off
 * the run loops, after a notification or completion running at that moment on
 * any thread has returned. A thread still inside a call is woken, and the
 * unload waits for it to leave the call; its next call fails as for an absent
 * device (a call made after dlclose has returned is the host's error).
 */
#ifndef BRELK_LIB_H
#define BRELK_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BRELK_API __attribute__((visibility("default")))
#else
#define BRELK_API
#endif

/* Told of every arrival (the location ID, as a signed number) and removal (the
 * 32-bit negation of the location ID) handled after it was installed. Runs on
 * the loading thread inside its run loop; it may call back into the library. */
typedef void (*DeviceNotifyRoutine)(int32_t location);

/* Timeout value that selects the untimed synchronous transfer. */
#define BRELK_TIMEOUT_NONE 0xFFFFFFFFu

/* Interface version: always 1. */
BRELK_API uint32_t BrelkGetVersion(void);
/* Stores a malloc'ed array of the present devices' location IDs, oldest arrival
 * first, at *locations (the caller frees it) and returns their number. With no
 * device, or a null argument, or no memory for the array, stores NULL (when it
 * can) and returns 0. */
BRELK_API int32_t BrelkGetDeviceLocation(uint32_t **locations);
/* Installs the notify routine (NULL uninstalls it). Always returns 1. */
BRELK_API uint32_t BrelkSetDeviceNotify(DeviceNotifyRoutine routine);

/* Opens the device for exclusive use, sets its first configuration and opens its
 * first interface: 0 on success, -1 on any failure (absent, already open, or the
 * device could not be set up; it is then closed again). */
BRELK_API int32_t BrelkOpenDevice(uint32_t index);
/* Aborts every pipe, closes the interface and the device, frees buffers and
 * queues, and turns both buffered modes off. The completions of the closed
 * session's buffered transfers are dropped with its event source: nothing of
 * it runs on any run loop afterwards, whether that loop is iterated again or
 * not. Does nothing if not open. */
BRELK_API void BrelkCloseDevice(uint32_t index);

/* Timeouts in milliseconds of the synchronous bulk write and read;
 * BRELK_TIMEOUT_NONE selects the untimed call (0 is a timed call). */
BRELK_API uint32_t BrelkSetTimeout(uint32_t index, uint32_t writeTimeout, uint32_t readTimeout);
/* Bulk write on pipe 2. Synchronous: 1 when the platform write succeeded,
 * *ioLength unchanged. Buffered download on: queues up to *ioLength bytes,
 * stores the number accepted and returns 1. NULL buffer or ioLength: 0. */
BRELK_API uint32_t BrelkWriteData(uint32_t index, void *buffer, uint32_t *ioLength);
/* Bulk read on pipe 1. Stores the bytes delivered in *ioLength (never more than
 * asked); 1 when that count is not 0. Buffered upload on: takes what the upload
 * queue holds and returns 1 whenever at least one byte was asked for. */
BRELK_API uint32_t BrelkReadData(uint32_t index, void *buffer, uint32_t *ioLength);
/* Untimed write on the auxiliary pipe 4; *ioLength is not written. */
BRELK_API uint32_t BrelkWriteAuxData(uint32_t index, void *buffer, uint32_t *ioLength);
/* Untimed read on the interrupt pipe 3; *ioLength receives the bytes read. */
BRELK_API uint32_t BrelkReadInter(uint32_t index, void *buffer, uint32_t *ioLength);

/* Abort the transfers waiting on a pipe (1 when the platform did). On the
 * bulk pipes an abort also ends the buffered chain for good: the transfer in
 * flight ends it when its completion comes (bytes it brought are queued);
 * the read chain starts again only when buffered upload is switched off and
 * on, the write chain at the next buffered write. */
BRELK_API uint32_t BrelkAbortWrite(uint32_t index);
BRELK_API uint32_t BrelkAbortRead(uint32_t index);
BRELK_API uint32_t BrelkAbortInter(uint32_t index);
/* Clear the halt (stall) of a pipe and reset its data toggle: the bulk write
 * pipe 2, the bulk read pipe 1, the interrupt pipe 3, the auxiliary pipe 4.
 * 1 when the platform did; buffered modes are left as they are. */
BRELK_API uint32_t BrelkResetWrite(uint32_t index);
BRELK_API uint32_t BrelkResetRead(uint32_t index);
BRELK_API uint32_t BrelkResetInter(uint32_t index);
BRELK_API uint32_t BrelkResetAux(uint32_t index);

/* Buffered upload (device to host) and download (host to device) through two
 * 4096-byte queues moved by 64-byte asynchronous transfers. 1 when the mode is
 * now as asked. Upload has no flow control: while its queue is full the reads
 * go on, and the bytes that do not fit are discarded, so the host must take
 * them (BrelkReadData) at least as fast as the device sends. Switching
 * upload off discards what the queue holds and what the read in flight
 * brought, so bytes of the pipe always reach the host in the order the device
 * sent them; for the same reason, a switch-on while
 * other threads are inside synchronous reads of the device starts the first
 * asynchronous read when the last of those reads returns. A write in flight
 * at a switch-off of download completes, and carries on into the new queue if
 * download is switched on again before its completion. */
BRELK_API uint32_t BrelkSetBufUpload(uint32_t index, uint8_t enable);
BRELK_API uint32_t BrelkSetBufDownload(uint32_t index, uint8_t enable);
/* Bytes held in the queue, or 0xFFFFFFFF when the device is not open or the
 * mode is off. */
BRELK_API uint32_t BrelkQueryBufUpload(uint32_t index);
BRELK_API uint32_t BrelkQueryBufDownload(uint32_t index);

/* USB reset of an open device; the device stays open and configured as it was. */
BRELK_API uint32_t BrelkResetDevice(uint32_t index);
/* Not provided: always 0, touches nothing. */
BRELK_API uint32_t BrelkGetDeviceDscr(uint32_t index, void *buffer, uint32_t *ioLength);
/* Copies the configuration descriptor (at most its bLength bytes, and never
 * more than the device really sent) of any listed device; *ioLength in: room,
 * out: bytes copied. */
BRELK_API uint32_t BrelkGetConfigDscr(uint32_t index, void *buffer, uint32_t *ioLength);
/* Vendor ID << 16 | product ID of an open device, or 0. */
BRELK_API uint32_t BrelkGetUsbID(uint32_t index);

#ifdef __cplusplus
}
#endif

#endif /* BRELK_LIB_H */
