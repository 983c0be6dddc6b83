// IOKit.h - the USB host platform operations the library is written against.
//
// Our own declarations, shaped like the IOKit USB user-client and CoreFoundation
// operations the library needs, implemented on Linux over a backend (libusb or
// the simulated bus) with GLib's GMainContext as the run loop. Everything lives
// in namespace brelk::platform so nothing clashes with other code in a host.
//
// Threads: every operation may be called from any thread. Notification handlers
// and asynchronous completions run only inside the GMainContext their run-loop
// source was added to, while a thread iterates that context, and never inside
// the call that started them. No platform call blocks on a run loop. Which
// platform locks each call takes, and in which order: Backend.h, LOCK ORDER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brelk::platform {

#define BRELK_PLATFORM_API __attribute__((visibility("default")))

using UInt8 = uint8_t;
using UInt16 = uint16_t;
using UInt32 = uint32_t;
using UInt64 = uint64_t;
using SInt32 = int32_t;
using Boolean = unsigned char;
using IOReturn = int32_t;
using kern_return_t = int32_t;
using HRESULT = int32_t;
using ULONG = uint32_t;
using LPVOID = void *;
using mach_port_t = uint32_t;
using io_object_t = uint32_t;
using io_iterator_t = io_object_t;
using io_service_t = io_object_t;
using io_name_t = char[128];

// Status codes (the values hosts see printed in messages).
constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xe00002bc);
constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xe00002bd);
constexpr IOReturn kIOReturnNoResources = static_cast<IOReturn>(0xe00002be);
constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xe00002c0);
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2);
constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xe00002c5);
constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xe00002c7);
constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xe00002cd);
constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xe00002d6);
constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xe00002ed);
constexpr IOReturn kIOReturnAborted = static_cast<IOReturn>(0xe00002eb);
constexpr IOReturn kIOReturnOverrun = static_cast<IOReturn>(0xe00002e8);
constexpr IOReturn kIOReturnNotReady = static_cast<IOReturn>(0xe00002d8);
constexpr IOReturn kIOUSBPipeStalled = static_cast<IOReturn>(0xe000404f);
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004);

constexpr mach_port_t kIOMasterPortDefault = 0;
constexpr uint32_t kIOMessageServiceIsTerminated = 0xE0000010u;
constexpr UInt16 kIOUSBFindInterfaceDontCare = 0xFFFF;
inline constexpr const char kIOFirstMatchNotification[] = "IOServiceFirstMatch";
inline constexpr const char kIOGeneralInterest[] = "IOGeneralInterest";
inline constexpr const char kIOUSBDeviceClassName[] = "IOUSBDevice";

// --- CoreFoundation-shaped objects (reference counted, thread-safe counts) ---
struct OpaqueCFObject;
using CFTypeRef = const void *;
using CFMutableDictionaryRef = struct OpaqueCFDictionary *;
using CFDictionaryRef = const struct OpaqueCFDictionary *;
using CFNumberRef = const struct OpaqueCFNumber *;
using CFStringRef = const struct OpaqueCFString *;
using CFRunLoopRef = struct OpaqueCFRunLoop *;
using CFRunLoopSourceRef = struct OpaqueCFRunLoopSource *;
using CFUUIDRef = const struct OpaqueCFUUID *;
using CFAllocatorRef = const void *;
using CFIndex = long;
using CFNumberType = CFIndex;
using CFStringEncoding = UInt32;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
constexpr CFNumberType kCFNumberSInt32Type = 3;
constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
BRELK_PLATFORM_API extern const CFStringRef kCFRunLoopDefaultMode;

struct CFUUIDBytes {
  UInt8 byte[16];
};
using REFIID = CFUUIDBytes;

BRELK_PLATFORM_API CFTypeRef CFRetain(CFTypeRef object);
BRELK_PLATFORM_API void CFRelease(CFTypeRef object);
BRELK_PLATFORM_API CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType type,
                                              const void *valuePtr);
BRELK_PLATFORM_API void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key,
                                             const void *value);
// Keys of matching dictionaries are plain C strings ("idVendor", "idProduct").
BRELK_PLATFORM_API CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char *cStr,
                                                         CFStringEncoding encoding);
BRELK_PLATFORM_API CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

// The run loop of the calling thread: its thread-default GMainContext (the
// global default context on a thread that pushed none). Not retained.
BRELK_PLATFORM_API CFRunLoopRef CFRunLoopGetCurrent();
// Attaches the source's GSource to the run loop's context (once; a source
// already on a run loop stays where it is).
BRELK_PLATFORM_API void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source,
                                           CFStringRef mode);
// Takes the source off every run loop; nothing of it is dispatched afterwards.
// A callout of the source running on another thread has returned when this
// returns (one on the calling thread is not waited for), so the caller must not
// hold a lock that such a callout may take.
BRELK_PLATFORM_API void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);

// --- Registry and notifications ---
using IONotificationPortRef = struct IONotificationPort *;
using IOServiceMatchingCallback = void (*)(void *refcon, io_iterator_t iterator);
using IOServiceInterestCallback = void (*)(void *refcon, io_service_t service, UInt32 messageType,
                                           void *messageArgument);
using IOAsyncCallback1 = void (*)(void *refcon, IOReturn result, void *arg0);

BRELK_PLATFORM_API CFMutableDictionaryRef IOServiceMatching(const char *name);
BRELK_PLATFORM_API IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort);
// Waits, like CFRunLoopSourceInvalidate, for a callout of the port running on
// another thread.
BRELK_PLATFORM_API void IONotificationPortDestroy(IONotificationPortRef port);
BRELK_PLATFORM_API CFRunLoopSourceRef
IONotificationPortGetRunLoopSource(IONotificationPortRef port);
// Consumes one reference to `matching`; takes the criteria as they are now.
BRELK_PLATFORM_API kern_return_t IOServiceAddMatchingNotification(
    IONotificationPortRef port, const char *notificationType, CFDictionaryRef matching,
    IOServiceMatchingCallback callback, void *refCon, io_iterator_t *notification);
BRELK_PLATFORM_API kern_return_t IOServiceAddInterestNotification(
    IONotificationPortRef port, io_service_t service, const char *interestType,
    IOServiceInterestCallback callback, void *refCon, io_object_t *notification);
BRELK_PLATFORM_API io_object_t IOIteratorNext(io_iterator_t iterator);
BRELK_PLATFORM_API kern_return_t IORegistryEntryGetName(io_object_t entry, char *name);
BRELK_PLATFORM_API kern_return_t IOObjectRelease(io_object_t object);

// --- Plug-in interfaces: a handle is a pointer to a pointer to a function table ---
#define BRELK_IUNKNOWN_FIELDS                                            \
  void *_reserved;                                                       \
  HRESULT (*QueryInterface)(void *thisPointer, REFIID iid, LPVOID *ppv); \
  ULONG (*AddRef)(void *thisPointer);                                    \
  ULONG (*Release)(void *thisPointer)

struct IOCFPlugInInterface {
  BRELK_IUNKNOWN_FIELDS;
};

struct IOUSBFindInterfaceRequest {
  UInt16 bInterfaceClass;
  UInt16 bInterfaceSubClass;
  UInt16 bInterfaceProtocol;
  UInt16 bAlternateSetting;
};

// Standard configuration descriptor header; the bytes after it (interface and
// endpoint descriptors, up to wTotalLength) follow in memory.
struct IOUSBConfigurationDescriptor {
  UInt8 bLength;
  UInt8 bDescriptorType;
  UInt16 wTotalLength;  // little-endian as on the wire
  UInt8 bNumInterfaces;
  UInt8 bConfigurationValue;
  UInt8 iConfiguration;
  UInt8 bmAttributes;
  UInt8 MaxPower;
} __attribute__((packed));
using IOUSBConfigurationDescriptorPtr = IOUSBConfigurationDescriptor *;

struct IOUSBDeviceInterface {
  BRELK_IUNKNOWN_FIELDS;
  IOReturn (*USBDeviceOpen)(void *self);
  IOReturn (*USBDeviceClose)(void *self);
  IOReturn (*GetNumberOfConfigurations)(void *self, UInt8 *numConfig);
  // The descriptor stays valid and unchanged while the caller holds the handle.
  // Its real size is *sizeOut when sizeOut is not null: never read past it,
  // whatever bLength or wTotalLength claim.
  IOReturn (*GetConfigurationDescriptorPtr)(void *self, UInt8 configIndex,
                                            IOUSBConfigurationDescriptorPtr *desc);
  IOReturn (*GetConfigurationDescriptorSize)(void *self, UInt8 configIndex, UInt32 *size);
  IOReturn (*SetConfiguration)(void *self, UInt8 configValue);
  IOReturn (*CreateInterfaceIterator)(void *self, IOUSBFindInterfaceRequest *req,
                                      io_iterator_t *iter);
  IOReturn (*GetLocationID)(void *self, UInt32 *locationID);
  IOReturn (*GetDeviceVendor)(void *self, UInt16 *vendor);
  IOReturn (*GetDeviceProduct)(void *self, UInt16 *product);
  IOReturn (*ResetDevice)(void *self);
};

struct IOUSBInterfaceInterface {
  BRELK_IUNKNOWN_FIELDS;
  IOReturn (*USBInterfaceOpen)(void *self);
  IOReturn (*USBInterfaceClose)(void *self);
  IOReturn (*GetNumEndpoints)(void *self, UInt8 *numEndpoints);
  // direction: 0 out, 1 in; number: endpoint number 1-15; transferType:
  // 0 control, 1 isochronous, 2 bulk, 3 interrupt.
  IOReturn (*GetPipeProperties)(void *self, UInt8 pipeRef, UInt8 *direction, UInt8 *number,
                                UInt8 *transferType, UInt16 *maxPacketSize, UInt8 *interval);
  // The source is owned by the interface; it lives as long as the interface.
  CFRunLoopSourceRef (*GetInterfaceAsyncEventSource)(void *self);
  IOReturn (*CreateInterfaceAsyncEventSource)(void *self, CFRunLoopSourceRef *source);
  IOReturn (*ReadPipe)(void *self, UInt8 pipeRef, void *buf, UInt32 *size);
  IOReturn (*WritePipe)(void *self, UInt8 pipeRef, void *buf, UInt32 size);
  // Timeouts in ms; 0 takes only what the device has ready now. On timeout
  // *size holds the bytes that did arrive.
  IOReturn (*ReadPipeTO)(void *self, UInt8 pipeRef, void *buf, UInt32 *size, UInt32 noDataTimeout,
                         UInt32 completionTimeout);
  IOReturn (*WritePipeTO)(void *self, UInt8 pipeRef, void *buf, UInt32 size, UInt32 noDataTimeout,
                          UInt32 completionTimeout);
  // Completion runs on the run loop holding the interface's event source with
  // (refcon, status, (void *)(uintptr_t)bytesTransferred). `buf` must stay valid
  // until then, or until AbortPipe / USBInterfaceClose / the last Release
  // returns, after which the platform no longer touches it.
  IOReturn (*ReadPipeAsync)(void *self, UInt8 pipeRef, void *buf, UInt32 size,
                            IOAsyncCallback1 callback, void *refcon);
  IOReturn (*WritePipeAsync)(void *self, UInt8 pipeRef, void *buf, UInt32 size,
                             IOAsyncCallback1 callback, void *refcon);
  IOReturn (*AbortPipe)(void *self, UInt8 pipeRef);
  IOReturn (*ResetPipe)(void *self, UInt8 pipeRef);
};

using IOCFPlugInInterfaceHandle = IOCFPlugInInterface **;
using IOUSBDeviceInterfaceHandle = IOUSBDeviceInterface **;
using IOUSBInterfaceInterfaceHandle = IOUSBInterfaceInterface **;

// Type and interface identifiers.
BRELK_PLATFORM_API extern const CFUUIDRef kIOUSBDeviceUserClientTypeID;
BRELK_PLATFORM_API extern const CFUUIDRef kIOUSBInterfaceUserClientTypeID;
BRELK_PLATFORM_API extern const CFUUIDRef kIOCFPlugInInterfaceID;
BRELK_PLATFORM_API extern const CFUUIDRef kIOUSBDeviceInterfaceID;
BRELK_PLATFORM_API extern const CFUUIDRef kIOUSBInterfaceInterfaceID;

BRELK_PLATFORM_API kern_return_t IOCreatePlugInInterfaceForService(
    io_service_t service, CFUUIDRef pluginType, CFUUIDRef interfaceType,
    IOCFPlugInInterfaceHandle *theInterface, SInt32 *theScore);

// Not an IOKit call: the interface of the device at `locationID` that this
// process has opened with USBInterfaceOpen, with a reference the caller gives
// back with Release; null when there is none. Lets tools reach endpoints by
// number on a device that the library holds open.
BRELK_PLATFORM_API IOUSBInterfaceInterfaceHandle CopyOpenInterfaceForLocation(UInt32 locationID);

// Not an IOKit call: what the backend read of a device when it arrived,
// without opening it: its descriptors exactly as the device sent them
// (possibly short or malformed: never trust a length in them), its IDs, the
// backend's name for it and its speed ("" when unknown). For tools that
// describe devices as lsusb -v does (brelk info).
struct DeviceReport {
  UInt32 locationID = 0;
  UInt16 vendor = 0;
  UInt16 product = 0;
  std::string name;
  std::string speed;
  std::vector<UInt8> deviceDescriptor;
  std::vector<std::vector<UInt8>> configDescriptors;  // by index
};
// Every device the backend reports now, oldest arrival first, whatever its
// IDs (the library lists only its family's; the simulated bus carries any).
BRELK_PLATFORM_API std::vector<DeviceReport> CopyDeviceReports();

}  // namespace brelk::platform
