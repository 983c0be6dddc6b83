// CoreFoundation.cpp - reference-counted objects, numbers, strings, matching
// dictionaries, UUIDs, and the run loop on GLib's GMainContext.
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Internal.h"

namespace brelk::platform {

struct OpaqueCFNumber : OpaqueCFObject {
  int32_t value = 0;
};
struct OpaqueCFString : OpaqueCFObject {
  std::string text;
};
struct OpaqueCFDictionary : OpaqueCFObject {
  std::string className;
  std::map<std::string, int32_t> numbers;  // the matching criteria used here
};
struct OpaqueCFUUID : OpaqueCFObject {
  CFUUIDBytes bytes;
};
struct OpaqueCFRunLoop : OpaqueCFObject {
  GMainContext *context = nullptr;
};
struct OpaqueCFRunLoopSource : OpaqueCFObject {
  ~OpaqueCFRunLoopSource() override;
  GSource *source = nullptr;  // a DeliverySource's GSource
};

// ---------------------------------------------------------------------------
// Objects

CFTypeRef CFRetain(CFTypeRef object) {
  if (object != nullptr) {
    static_cast<const OpaqueCFObject *>(object)->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object == nullptr) return;
  auto *obj = const_cast<OpaqueCFObject *>(static_cast<const OpaqueCFObject *>(object));
  if (obj->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete obj;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void *valuePtr) {
  IOReturn status;
  if (ShouldFail("CFNumberCreate", &status)) return nullptr;
  if (type != kCFNumberSInt32Type || valuePtr == nullptr) return nullptr;
  auto *number = new (std::nothrow) OpaqueCFNumber;
  if (number == nullptr) return nullptr;
  std::memcpy(&number->value, valuePtr, sizeof number->value);
  return number;
}

void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value) {
  if (dict == nullptr || key == nullptr || value == nullptr) return;
  // Keys are C strings; the values used in matching are numbers.
  dict->numbers[static_cast<const char *>(key)] = static_cast<const OpaqueCFNumber *>(value)->value;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char *cStr, CFStringEncoding encoding) {
  IOReturn status;
  if (ShouldFail("CFStringCreateWithCString", &status)) return nullptr;
  if (cStr == nullptr) return nullptr;
  if (encoding == kCFStringEncodingASCII) {
    for (const char *p = cStr; *p; ++p) {
      if (static_cast<unsigned char>(*p) > 0x7F) return nullptr;
    }
  }
  auto *string = new (std::nothrow) OpaqueCFString;
  if (string == nullptr) return nullptr;
  string->text = cStr;
  return string;
}

CFMutableDictionaryRef IOServiceMatching(const char *name) {
  IOReturn status;
  if (ShouldFail("IOServiceMatching", &status) || name == nullptr) return nullptr;
  auto *dict = new (std::nothrow) OpaqueCFDictionary;
  if (dict == nullptr) return nullptr;
  dict->className = name;
  return dict;
}

// Criteria of a matching registration, copied when it is made.
struct MatchCriteria;

namespace {
OpaqueCFUUID *MakeUUID(const uint8_t (&bytes)[16]) {
  auto *uuid = new OpaqueCFUUID;  // lives for the whole process
  std::memcpy(uuid->bytes.byte, bytes, 16);
  return uuid;
}
// Our own identifiers; only their distinctness matters.
constexpr uint8_t kDeviceUserClient[16] = {0x9d, 0xc7, 0xb7, 0x80, 0x9e, 0xc0, 0x11, 0xd4,
                                           0xa5, 0x4f, 0x00, 0x0a, 0x27, 0x05, 0x28, 0x61};
constexpr uint8_t kInterfaceUserClient[16] = {0x2d, 0x97, 0x86, 0xc6, 0x9e, 0xf3, 0x11, 0xd4,
                                              0xad, 0x51, 0x00, 0x0a, 0x27, 0x05, 0x28, 0x61};
constexpr uint8_t kPlugInInterface[16] = {0xc2, 0x44, 0xe8, 0x58, 0x10, 0x9c, 0x11, 0xd4,
                                          0x91, 0xd4, 0x00, 0x50, 0xe4, 0xc6, 0x42, 0x6f};
constexpr uint8_t kDeviceInterface[16] = {0x5c, 0x81, 0x87, 0xd0, 0x9e, 0xf3, 0x11, 0xd4,
                                          0x8b, 0x45, 0x00, 0x0a, 0x27, 0x05, 0x28, 0x61};
constexpr uint8_t kInterfaceInterface[16] = {0x73, 0xc9, 0x7a, 0xe8, 0x9e, 0xf3, 0x11, 0xd4,
                                             0xb1, 0xd0, 0x00, 0x0a, 0x27, 0x05, 0x28, 0x61};
}  // namespace

const CFUUIDRef kIOUSBDeviceUserClientTypeID = MakeUUID(kDeviceUserClient);
const CFUUIDRef kIOUSBInterfaceUserClientTypeID = MakeUUID(kInterfaceUserClient);
const CFUUIDRef kIOCFPlugInInterfaceID = MakeUUID(kPlugInInterface);
const CFUUIDRef kIOUSBDeviceInterfaceID = MakeUUID(kDeviceInterface);
const CFUUIDRef kIOUSBInterfaceInterfaceID = MakeUUID(kInterfaceInterface);

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  CFUUIDBytes bytes{};
  if (uuid != nullptr) bytes = uuid->bytes;
  return bytes;
}

// Dictionary contents for the registry's matcher.
bool DictionaryClass(CFDictionaryRef dict, std::string *className) {
  if (dict == nullptr) return false;
  *className = dict->className;
  return true;
}
bool DictionaryNumber(CFDictionaryRef dict, const char *key, int32_t *value) {
  auto it = dict->numbers.find(key);
  if (it == dict->numbers.end()) return false;
  *value = it->second;
  return true;
}

// ---------------------------------------------------------------------------
// Run loops

namespace {
OpaqueCFString gDefaultMode;
std::mutex gRunLoopLock;
// One per context, kept for good (never destroyed, also not at exit).
auto &gRunLoops = *new std::map<GMainContext *, OpaqueCFRunLoop *>;
}  // namespace

const CFStringRef kCFRunLoopDefaultMode = [] {
  gDefaultMode.text = "kCFRunLoopDefaultMode";
  gDefaultMode.refs = 1 << 30;  // static: never freed
  return &gDefaultMode;
}();

CFRunLoopRef CFRunLoopGetCurrent() {
  GMainContext *context = g_main_context_get_thread_default();
  if (context == nullptr) context = g_main_context_default();
  std::lock_guard<std::mutex> lock(gRunLoopLock);
  OpaqueCFRunLoop *&loop = gRunLoops[context];
  if (loop == nullptr) {
    loop = new OpaqueCFRunLoop;
    loop->context = g_main_context_ref(context);
  }
  return loop;
}

// ---------------------------------------------------------------------------
// Delivery sources

class DeliverySource {
 public:
  GSource base;  // must stay first: GLib allocates the whole struct
  OpaqueCFRunLoopSource *owner;
  std::mutex lock;
  Delivery *head;  // guarded by lock
  Delivery *tail;  // guarded by lock
};

namespace {

gboolean ReadyLocked(DeliverySource *self, gint *timeout) {
  if (self->head == nullptr) {
    if (timeout) *timeout = -1;
    return FALSE;
  }
  int64_t due = self->head->notBeforeUs;
  if (due == 0) return TRUE;
  int64_t now = g_get_monotonic_time();
  // Up to 1 ms early counts as due: a bus-time model keeps its own clock, and a
  // poll cannot sleep for less than a millisecond anyway.
  if (due - now < 1000) return TRUE;
  if (timeout) *timeout = static_cast<gint>((due - now + 999) / 1000);
  return FALSE;
}

gboolean SourcePrepare(GSource *source, gint *timeout) {
  auto *self = reinterpret_cast<DeliverySource *>(source);
  std::lock_guard<std::mutex> guard(self->lock);
  return ReadyLocked(self, timeout);
}

gboolean SourceCheck(GSource *source) {
  auto *self = reinterpret_cast<DeliverySource *>(source);
  std::lock_guard<std::mutex> guard(self->lock);
  return ReadyLocked(self, nullptr);
}

// Takes the deliveries that are due now off the queue, in order.
Delivery *TakeDue(DeliverySource *self) {
  Delivery *batch = nullptr;
  Delivery **link = &batch;
  std::lock_guard<std::mutex> guard(self->lock);
  int64_t now = 0;
  while (self->head != nullptr) {
    Delivery *d = self->head;
    if (d->notBeforeUs != 0) {
      if (now == 0) now = g_get_monotonic_time();
      if (d->notBeforeUs - now >= 1000) break;
    }
    self->head = d->next;
    if (self->head == nullptr) self->tail = nullptr;
    d->next = nullptr;
    *link = d;
    link = &d->next;
  }
  return batch;
}

// Deliveries that a dispatch runs at most before it lets the context look at
// its other sources: a transfer chain whose next completion is ready at once
// (a fast device) moves up to this many chunks per iteration of the run loop.
constexpr int kMaxRunsPerDispatch = 64;

gboolean SourceDispatch(GSource *source, GSourceFunc, gpointer) {
  auto *self = reinterpret_cast<DeliverySource *>(source);
  // Keep the source alive while its deliveries run: one of them may drop the
  // last reference to it. They run without the queue lock, so that handlers
  // may post, abort or release freely.
  CFRetain(self->owner);
  int runs = 0;
  while (runs < kMaxRunsPerDispatch) {
    Delivery *batch = TakeDue(self);
    if (batch == nullptr) break;
    while (batch != nullptr) {
      Delivery *d = batch;
      batch = d->next;
      if (!g_source_is_destroyed(source)) {
        d->Run();
        ++runs;
      }
      delete d;  // invalidated meanwhile: the rest is dropped
    }
  }
  CFRelease(self->owner);
  return G_SOURCE_CONTINUE;
}

void SourceFinalize(GSource *source) {
  auto *self = reinterpret_cast<DeliverySource *>(source);
  // Nobody else holds the source any more, but the last invalidation or post
  // may have run on another thread: taking the lock orders this after it
  // (GLib's own reference count is not seen by the thread sanitizer).
  Delivery *d;
  {
    std::lock_guard<std::mutex> guard(self->lock);
    d = self->head;
    self->head = self->tail = nullptr;
  }
  while (d != nullptr) {
    Delivery *next = d->next;
    delete d;
    d = next;
  }
  self->lock.~mutex();
}

GSourceFuncs gDeliveryFuncs = {SourcePrepare, SourceCheck, SourceDispatch, SourceFinalize,
                               nullptr, nullptr};

}  // namespace

DeliverySource *NewDeliverySource(const char *name) {
  GSource *gsource = g_source_new(&gDeliveryFuncs, sizeof(DeliverySource));
  auto *self = reinterpret_cast<DeliverySource *>(gsource);
  new (&self->lock) std::mutex();
  self->head = self->tail = nullptr;
  self->owner = new OpaqueCFRunLoopSource;
  self->owner->source = gsource;  // the owner holds the GSource's reference
  g_source_set_name(gsource, name);
  g_source_set_can_recurse(gsource, TRUE);
  return self;
}

void PostDelivery(DeliverySource *self, Delivery *delivery) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> guard(self->lock);
    if (g_source_is_destroyed(&self->base)) {
      delete delivery;
      return;
    }
    wasEmpty = self->head == nullptr;
    delivery->next = nullptr;
    if (self->tail) {
      self->tail->next = delivery;
    } else {
      self->head = delivery;
    }
    self->tail = delivery;
  }
  // A thread that owns the context is running it right now and will look at the
  // queue before it polls again; anyone else must wake the context up.
  if (wasEmpty) {
    GMainContext *context = g_source_get_context(&self->base);
    if (context != nullptr && !g_main_context_is_owner(context)) g_main_context_wakeup(context);
  }
}

CFRunLoopSourceRef AsRunLoopSource(DeliverySource *source) { return source->owner; }

DeliverySource *FromRunLoopSource(CFRunLoopSourceRef source) {
  return source ? reinterpret_cast<DeliverySource *>(source->source) : nullptr;
}

void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFStringRef) {
  if (runLoop == nullptr || source == nullptr || source->source == nullptr) return;
  if (g_source_get_context(source->source) != nullptr || g_source_is_destroyed(source->source)) {
    return;
  }
  if (Backend *backend = ActiveBackend()) backend->AttachContext(runLoop->context);
  g_source_attach(source->source, runLoop->context);
  // Deliveries posted before the source had a context are waiting: wake it.
  g_main_context_wakeup(runLoop->context);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  if (source == nullptr || source->source == nullptr) return;
  auto *self = reinterpret_cast<DeliverySource *>(source->source);
  Delivery *dropped;
  {
    std::lock_guard<std::mutex> guard(self->lock);
    g_source_destroy(source->source);
    dropped = self->head;
    self->head = self->tail = nullptr;
  }
  while (dropped) {
    Delivery *next = dropped->next;
    delete dropped;
    dropped = next;
  }
}

OpaqueCFRunLoopSource::~OpaqueCFRunLoopSource() {
  if (source != nullptr) {
    CFRunLoopSourceInvalidate(this);
    g_source_unref(source);
  }
}

}  // namespace brelk::platform
