"""asyncio integration: the asyncio loop runs the library's GLib main context.

A driver cuts GLib's iteration into its steps and lets asyncio do the waiting:
after each prepare/query it watches the context's descriptors with
add_reader/add_writer and arms one timer for GLib's timeout; when either fires
it checks and dispatches, then prepares again. Nothing is polled on a period.
The context is held (g_main_context_acquire) only during those steps, not
while asyncio waits: so code running in the loop that posts to the context
(a buffered write, a plug on the simulated bus) wakes it like any other
thread does, through the context's wakeup descriptor.

Everything here runs on the asyncio loop's thread, except _EventStream._push,
which runs where the library delivers hot-plug (the loading thread) and hands
over with call_soon_threadsafe when that is another thread.
"""

from __future__ import annotations

import asyncio
import collections
import errno
import threading
import time
from typing import Optional

from . import _glib, _hotplug, _loop
from ._errors import BrelkError, TransferTimeout

_IN = _glib.IO_IN | _glib.IO_PRI | 8 | 16  # with G_IO_ERR and G_IO_HUP
_OUT = _glib.IO_OUT
# How long a driver waits before it looks again at a context that another
# thread is running (that thread's loop delivers meanwhile).
_BUSY_RETRY = 0.1


class Driver:
    """Runs one GMainContext from one asyncio loop; see attach_asyncio()."""

    def __init__(self, loop: asyncio.AbstractEventLoop, context: int) -> None:
        self.loop = loop
        self.context = _glib.context_ref(context)
        self._poller = _glib.ContextPoller(self.context)
        self._readers: set[int] = set()
        self._writers: set[int] = set()
        self._timer: Optional[asyncio.TimerHandle] = None
        self._scheduled = False
        self._busy_told = False
        self.closed = False
        self._schedule()

    def _schedule(self) -> None:
        if not self._scheduled and not self.closed:
            self._scheduled = True
            self.loop.call_soon(self._cycle)

    def _cycle(self) -> None:
        self._scheduled = False
        if self.closed:
            return
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        dispatched = False
        with _glib.Held(self.context) as held:
            if not held.held:
                if not self._busy_told:
                    _loop.log.warning("another thread runs the GLib main context; "
                                      "its loop delivers brelk's events")
                    self._busy_told = True
                self._poller.prepared = False
                self._timer = self.loop.call_later(_BUSY_RETRY, self._schedule)
                return
            self._busy_told = False
            if self._poller.prepared:
                self._poller.poll(0)
                dispatched = self._poller.check_dispatch()
            fds, timeout = self._poller.prepare()
        self._watch(fds)
        if timeout == 0:
            self._schedule()
        elif timeout > 0:
            self._timer = self.loop.call_later(timeout / 1000, self._schedule)
        if dispatched:
            for waiter in _waiters.pop(self.loop, ()):
                if not waiter.done():
                    waiter.set_result(None)
        _loop.raise_pending()

    def _watch(self, fds: list[tuple[int, int]]) -> None:
        readers = {fd for fd, events in fds if events & _IN}
        writers = {fd for fd, events in fds if events & _OUT}
        for fd in self._readers - readers:
            self.loop.remove_reader(fd)
        for fd in readers - self._readers:
            self.loop.add_reader(fd, self._schedule)
        for fd in self._writers - writers:
            self.loop.remove_writer(fd)
        for fd in writers - self._writers:
            self.loop.add_writer(fd, self._schedule)
        self._readers, self._writers = readers, writers

    def close(self) -> None:
        """Stops running the context from this loop."""
        if self.closed:
            return
        self.closed = True
        if self._timer is not None:
            self._timer.cancel()
        if not self.loop.is_closed():
            self._watch([])
        with _drivers_lock:
            if _drivers.get((self.loop, self.context)) is self:
                del _drivers[(self.loop, self.context)]
        _glib.context_unref(self.context)


# (loop, context) -> Driver; a driver runs on its loop's thread, the table is
# shared by the loops of all threads.
_drivers_lock = threading.RLock()
_drivers: dict[tuple[asyncio.AbstractEventLoop, int], Driver] = {}
# Futures of a loop that wait for its drivers' next dispatch (loop's thread only).
_waiters: dict[asyncio.AbstractEventLoop, list[asyncio.Future]] = {}


async def _dispatched(loop: asyncio.AbstractEventLoop) -> None:
    """Returns after the next cycle of one of the loop's drivers that
    dispatched something (a completion, an arrival, ...)."""
    waiter = loop.create_future()
    _waiters.setdefault(loop, []).append(waiter)
    await waiter


def _driver(loop: asyncio.AbstractEventLoop, context: int) -> Driver:
    with _drivers_lock:
        for key in [key for key in _drivers if key[0].is_closed()]:
            _drivers[key].close()
        driver = _drivers.get((loop, context))
        if driver is None:
            driver = Driver(loop, context)
            _drivers[(loop, context)] = driver
    return driver


def attach_asyncio(loop: Optional[asyncio.AbstractEventLoop] = None) -> Driver:
    """Makes the asyncio loop (default: the running one) run the library's
    GLib main context, so that watch() callbacks, buffered transfers and any
    other GLib source on that context are served while the loop runs. Also
    the calling thread's own default context, when that is another one.
    Returns the driver of the library's context (``close()`` detaches it).
    Called by next_event(), events(), read_buffered() and drain() as needed;
    calling it again is harmless."""
    if loop is None:
        loop = asyncio.get_running_loop()
    main = _driver(loop, _loop.context())
    own = _glib.ref_thread_default()
    try:
        if own != main.context:
            _driver(loop, own)
    finally:
        _glib.context_unref(own)
    return main


class _EventStream:
    """An async iterator of hot-plug events (brelk.Event), from its creation on."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._thread = threading.get_ident()
        self._queue: collections.deque[_hotplug.Event] = collections.deque()
        self._waiter: Optional[asyncio.Future] = None
        attach_asyncio(loop)
        self._watch = _hotplug.watch(self._push)

    def _push(self, event: str, location: int) -> None:
        item = _hotplug.Event(event, location)
        if self._loop.is_closed():  # its loop is gone: nobody will read on
            self._watch.cancel()
        elif threading.get_ident() == self._thread:
            self._put(item)
        else:
            self._loop.call_soon_threadsafe(self._put, item)

    def _put(self, item: _hotplug.Event) -> None:
        self._queue.append(item)
        if self._waiter is not None and not self._waiter.done():
            self._waiter.set_result(None)

    async def get(self, timeout: Optional[float] = None) -> _hotplug.Event:
        """The next event; asyncio.TimeoutError (TimeoutError) after ``timeout`` s."""
        if timeout is None:
            return await self._get()
        try:
            return await asyncio.wait_for(self._get(), timeout)
        except asyncio.TimeoutError:  # not yet the builtin one before Python 3.11
            raise TimeoutError(f"no hot-plug event within {timeout} s") from None

    async def _get(self) -> _hotplug.Event:
        while not self._queue:
            self._waiter = self._loop.create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None
        return self._queue.popleft()

    def __aiter__(self) -> "_EventStream":
        return self

    async def __anext__(self) -> _hotplug.Event:
        if not self._watch.active:
            raise StopAsyncIteration
        return await self._get()

    def close(self) -> None:
        """Stops collecting events."""
        self._watch.cancel()
        if self._waiter is not None and not self._waiter.done():
            self._waiter.cancel()

    async def __aenter__(self) -> "_EventStream":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()


# The stream next_event() reads, per loop (guarded by _drivers_lock: loops
# may run in several threads).
_streams: dict[asyncio.AbstractEventLoop, _EventStream] = {}


def events() -> _EventStream:
    """An async iterator of hot-plug events from now on (``async for event in
    brelk.events()``); also an async context manager that stops it."""
    return _EventStream(asyncio.get_running_loop())


async def next_event(timeout: Optional[float] = None) -> _hotplug.Event:
    """The next hot-plug event, as a brelk.Event(event, location). Events are
    collected for the running loop from the first call on, so none is missed
    between two calls. Raises TimeoutError after ``timeout`` seconds."""
    loop = asyncio.get_running_loop()
    with _drivers_lock:
        for stale in [key for key in _streams if key.is_closed()]:
            _streams.pop(stale).close()
        stream = _streams.get(loop)
    if stream is None:
        stream = _EventStream(loop)
        with _drivers_lock:
            _streams[loop] = stream
    return await stream.get(timeout)


async def _until(device, ready, timeout: Optional[float], what: str):
    loop = asyncio.get_running_loop()
    attach_asyncio(loop)
    deadline = None if timeout is None else time.monotonic() + timeout
    while True:
        result = ready()
        if result is not None:
            return result
        if deadline is None:
            await _dispatched(loop)
            continue
        left = deadline - time.monotonic()
        if left <= 0:
            raise TransferTimeout(f"{what} on {device!r} timed out after {timeout} s")
        try:
            await asyncio.wait_for(_dispatched(loop), left)
        except asyncio.TimeoutError:
            pass


async def read_buffered(device, size: int, timeout: Optional[float]) -> bytes:
    if device.queued_upload is None:
        raise BrelkError(errno.EINVAL, f"{device!r}: buffered_upload is off")

    def ready() -> Optional[bytes]:
        data = device.read(size)
        return data if data or size == 0 else None

    return await _until(device, ready, timeout, "buffered read")


async def drain(device, timeout: Optional[float]) -> None:
    if device.queued_download is None:
        raise BrelkError(errno.EINVAL, f"{device!r}: buffered_download is off")

    def ready() -> Optional[bool]:
        queued = device.queued_download
        if queued is None:
            raise BrelkError(errno.EINVAL, f"{device!r}: buffered_download went off")
        return True if queued == 0 else None

    await _until(device, ready, timeout, "drain")
