// CoreFoundation.cpp - reference-counted objects, numbers, strings, matching
// dictionaries, UUIDs, and the run loop on GLib's GMainContext.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "PlatformInternal.h"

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
  DeliverySource *source = nullptr;  // owned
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
//
// Every DeliverySource attached to one GMainContext is served by that
// context's one GSource, its ContextHub: GLib looks at every attached GSource
// on every iteration, so a GSource per open interface would make each
// iteration cost more with every device open. The hub keeps the sources that
// have something to deliver: `ready` (due now, in the order they became
// ready) and `waiting` (the first delivery is due later, by due time); an
// idle source costs nothing.
//
// Locks: DeliverySource::lock guards its queue and `destroyed`; ContextHub::
// lock guards the hub's lists and each source's place in them. A thread that
// holds both took the source's first. Deliveries run with neither held.

class ContextHub;

class DeliverySource {
 public:
  OpaqueCFRunLoopSource *owner = nullptr;  // the CF object; holds this source
  std::mutex lock;
  Delivery *head GUARDED_BY(lock) = nullptr;
  Delivery *tail GUARDED_BY(lock) = nullptr;
  bool destroyed GUARDED_BY(lock) = false;  // invalidated, nothing more runs
  // Deliveries of this source running now (more than one only when one
  // iterates the context again), all on `runner`, the thread that iterates the
  // context; `idle` is notified when the last returns.
  int running GUARDED_BY(lock) = 0;
  std::thread::id runner GUARDED_BY(lock);
  std::condition_variable idle;
  ContextHub *hub = nullptr;  // set once, under lock, when added to a run loop

  // Guarded by hub->lock: where the source is in its hub's lists.
  enum class Place { None, Ready, Waiting } place = Place::None;
  DeliverySource *prevReady = nullptr, *nextReady = nullptr;
  std::multimap<int64_t, DeliverySource *>::iterator waitingAt;
};

class ContextHub {
 public:
  GSource base;  // must stay first: GLib allocates the whole struct
  std::mutex lock;
  GMainContext *context;
  DeliverySource *readyHead;                         // guarded by lock
  DeliverySource *readyTail;                         // guarded by lock
  std::multimap<int64_t, DeliverySource *> waiting;  // guarded by lock
};

namespace {

// Up to 1 ms early counts as due: a bus-time model keeps its own clock, and a
// poll cannot sleep for less than a millisecond anyway.
bool Due(int64_t notBeforeUs, int64_t *now) {
  if (notBeforeUs == 0) return true;
  if (*now == 0) *now = g_get_monotonic_time();
  return notBeforeUs - *now < 1000;
}

void UnlinkLocked(ContextHub *hub, DeliverySource *s) {
  if (s->place == DeliverySource::Place::Ready) {
    (s->prevReady ? s->prevReady->nextReady : hub->readyHead) = s->nextReady;
    (s->nextReady ? s->nextReady->prevReady : hub->readyTail) = s->prevReady;
    s->prevReady = s->nextReady = nullptr;
  } else if (s->place == DeliverySource::Place::Waiting) {
    hub->waiting.erase(s->waitingAt);
  }
  s->place = DeliverySource::Place::None;
}

void AppendReadyLocked(ContextHub *hub, DeliverySource *s) {
  s->prevReady = hub->readyTail;
  s->nextReady = nullptr;
  (hub->readyTail ? hub->readyTail->nextReady : hub->readyHead) = s;
  hub->readyTail = s;
  s->place = DeliverySource::Place::Ready;
}

// Puts a source whose queue is not empty on its hub's lists, unless it is on
// them already. With s->lock held. True when the context may have to wake up
// for it (it became the hub's first ready source, or its earliest waiting one).
bool ScheduleLocked(DeliverySource *s) REQUIRES(s->lock) {
  ContextHub *hub = s->hub;
  if (hub == nullptr || s->head == nullptr) return false;
  std::lock_guard<std::mutex> guard(hub->lock);
  if (s->place != DeliverySource::Place::None) return false;
  int64_t now = 0;
  if (Due(s->head->notBeforeUs, &now)) {
    const bool first = hub->readyHead == nullptr;
    AppendReadyLocked(hub, s);
    return first;
  }
  s->waitingAt = hub->waiting.emplace(s->head->notBeforeUs, s);
  s->place = DeliverySource::Place::Waiting;
  return s->waitingAt == hub->waiting.begin();
}

void Wake(ContextHub *hub) {
  if (!g_main_context_is_owner(hub->context)) g_main_context_wakeup(hub->context);
}

// Takes a reference to the source's owner unless its last one is being
// dropped right now (its destructor then takes it off the hub).
bool TryRetain(OpaqueCFRunLoopSource *owner) {
  int refs = owner->refs.load(std::memory_order_relaxed);
  while (refs > 0) {
    if (owner->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Moves the waiting sources that are due now to the ready list. hub->lock held.
void PromoteDueLocked(ContextHub *hub) {
  int64_t now = 0;
  while (!hub->waiting.empty() && Due(hub->waiting.begin()->first, &now)) {
    DeliverySource *s = hub->waiting.begin()->second;
    hub->waiting.erase(hub->waiting.begin());
    AppendReadyLocked(hub, s);
  }
}

gboolean HubPrepare(GSource *source, gint *timeout) {
  auto *hub = reinterpret_cast<ContextHub *>(source);
  std::lock_guard<std::mutex> guard(hub->lock);
  *timeout = -1;
  PromoteDueLocked(hub);
  if (hub->readyHead != nullptr) return TRUE;
  if (!hub->waiting.empty()) {
    const int64_t wait = hub->waiting.begin()->first - g_get_monotonic_time();
    *timeout = static_cast<gint>(std::min<int64_t>((wait + 999) / 1000, G_MAXINT));
  }
  return FALSE;
}

gboolean HubCheck(GSource *source) {
  gint timeout;
  return HubPrepare(source, &timeout);
}

// Deliveries one source runs at most per dispatch before the hub turns to the
// next: a transfer chain whose next completion is ready at once (a fast
// device) moves up to this many chunks per iteration of the run loop.
constexpr int kMaxRunsPerDispatch = 64;

// Runs the source's due deliveries one at a time, in order (so that a
// delivery that iterates the context recursively leaves the rest in order),
// then puts the source back on the hub's lists if more is queued.
void RunSource(DeliverySource *s) {
  for (int runs = 0; runs < kMaxRunsPerDispatch; ++runs) {
    Delivery *d;
    {
      std::lock_guard<std::mutex> guard(s->lock);
      int64_t now = 0;
      d = s->head;
      if (s->destroyed || d == nullptr || !Due(d->notBeforeUs, &now)) break;
      s->head = d->next;
      if (s->head == nullptr) s->tail = nullptr;
      ++s->running;
      s->runner = std::this_thread::get_id();
    }
    d->next = nullptr;
    d->Run();
    delete d;
    std::lock_guard<std::mutex> guard(s->lock);
    if (--s->running == 0) s->idle.notify_all();
  }
  std::lock_guard<std::mutex> guard(s->lock);
  if (!s->destroyed) ScheduleLocked(s);  // the hub's own thread: no wake-up needed
}

// Visits each source that is ready when the dispatch begins once (those that
// become ready meanwhile wait for the next iteration, so that the context's
// other sources get their turn).
gboolean HubDispatch(GSource *source, GSourceFunc, gpointer) {
  auto *hub = reinterpret_cast<ContextHub *>(source);
  size_t visits = 0;
  {
    std::lock_guard<std::mutex> guard(hub->lock);
    PromoteDueLocked(hub);
    for (DeliverySource *s = hub->readyHead; s != nullptr; s = s->nextReady) ++visits;
  }
  for (; visits > 0; --visits) {
    DeliverySource *s;
    {
      std::lock_guard<std::mutex> guard(hub->lock);
      s = hub->readyHead;
      if (s == nullptr) break;
      UnlinkLocked(hub, s);
      // Keep the source alive while its deliveries run: one of them may drop
      // the last reference to it.
      if (!TryRetain(s->owner)) continue;
    }
    RunSource(s);
    CFRelease(s->owner);
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs gHubFuncs = {HubPrepare, HubCheck, HubDispatch, nullptr, nullptr, nullptr};

std::mutex gHubsLock;
// One per context, kept for good (never destroyed, also not at exit), like the
// run loops above.
auto &gHubs = *new std::map<GMainContext *, ContextHub *>;

ContextHub *HubFor(GMainContext *context) {
  std::lock_guard<std::mutex> guard(gHubsLock);
  ContextHub *&hub = gHubs[context];
  if (hub == nullptr) {
    GSource *gsource = g_source_new(&gHubFuncs, sizeof(ContextHub));
    hub = reinterpret_cast<ContextHub *>(gsource);
    new (&hub->lock) std::mutex();
    new (&hub->waiting) std::multimap<int64_t, DeliverySource *>();
    hub->context = context;
    hub->readyHead = hub->readyTail = nullptr;
    g_source_set_name(gsource, "Brelk deliveries");
    // A delivery may iterate the context again (a handler that waits for
    // something): the hub then serves the other sources from there.
    g_source_set_can_recurse(gsource, TRUE);
    g_source_attach(gsource, context);
  }
  return hub;
}

void DropQueue(Delivery *d) {
  while (d != nullptr) {
    Delivery *next = d->next;
    delete d;
    d = next;
  }
}

}  // namespace

DeliverySource *NewDeliverySource(const char *) {
  auto *self = new DeliverySource;
  self->owner = new OpaqueCFRunLoopSource;
  self->owner->source = self;  // the owner holds the source
  return self;
}

void PostDelivery(DeliverySource *self, Delivery *delivery) {
  bool wake;
  ContextHub *hub;
  {
    std::lock_guard<std::mutex> guard(self->lock);
    if (self->destroyed) {
      delete delivery;
      return;
    }
    delivery->next = nullptr;
    if (self->tail) {
      self->tail->next = delivery;
    } else {
      self->head = delivery;
    }
    self->tail = delivery;
    hub = self->hub;
    wake = ScheduleLocked(self);
  }
  // A thread that owns the context is running it right now and will look at
  // the hub before it polls again; anyone else must wake the context up.
  if (wake) Wake(hub);
}

CFRunLoopSourceRef AsRunLoopSource(DeliverySource *source) { return source->owner; }

DeliverySource *FromRunLoopSource(CFRunLoopSourceRef source) {
  return source ? source->source : nullptr;
}

void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFStringRef) {
  if (runLoop == nullptr || source == nullptr || source->source == nullptr) return;
  DeliverySource *self = source->source;
  {
    std::lock_guard<std::mutex> guard(self->lock);
    if (self->hub != nullptr || self->destroyed) return;
  }
  // The hub first: the backend's source on this context becomes its child.
  ContextHub *hub = HubFor(runLoop->context);
  if (Backend *backend = ActiveBackend()) backend->AttachContext(runLoop->context, &hub->base);
  {
    std::lock_guard<std::mutex> guard(self->lock);
    if (self->hub != nullptr || self->destroyed) return;
    self->hub = hub;
    // Deliveries posted before the source had a context are waiting.
    ScheduleLocked(self);
  }
  g_main_context_wakeup(runLoop->context);
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  if (source == nullptr || source->source == nullptr) return;
  DeliverySource *self = source->source;
  Delivery *dropped;
  {
    std::unique_lock<std::mutex> guard(self->lock);
    AssertHeld(self->lock);  // for the analysis, which does not follow unique_lock
    self->destroyed = true;
    dropped = self->head;
    self->head = self->tail = nullptr;
    if (self->hub != nullptr) {
      std::lock_guard<std::mutex> hubGuard(self->hub->lock);
      UnlinkLocked(self->hub, self);
    }
    // A delivery running on another thread right now returns before this
    // does, so that once a source is invalidated none of its callbacks runs
    // anywhere (a library being unloaded counts on that). One running on this
    // thread (invalidating its own source) is not waited for.
    while (self->running > 0 && self->runner != std::this_thread::get_id()) {
      self->idle.wait(guard);
    }
  }
  DropQueue(dropped);  // may release references to this source: without its lock
}

OpaqueCFRunLoopSource::~OpaqueCFRunLoopSource() {
  if (source != nullptr) {
    CFRunLoopSourceInvalidate(this);
    delete source;
  }
}

}  // namespace brelk::platform
