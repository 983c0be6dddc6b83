"""The few GLib main-context calls the binding needs, through ctypes.

PyGObject is not needed: brelk.iterate() and the asyncio integration run one
GMainContext iteration in its four steps (prepare and query, poll, check,
dispatch), with the poll done by Python (select.poll) or by the asyncio loop.
GLib's poll flags are the poll(2) flags on Linux, so they pass through as they
are. The platform library links the same libglib-2.0.so.0 as PyGObject, so
there is one GLib in the process whoever loads it first.
"""

from __future__ import annotations

import ctypes
import select
from typing import Optional

_glib = ctypes.CDLL("libglib-2.0.so.0")
_ctx = ctypes.c_void_p


class GPollFD(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_ushort), ("revents", ctypes.c_ushort)]


def _fn(name: str, restype, argtypes):
    function = getattr(_glib, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


ref_thread_default = _fn("g_main_context_ref_thread_default", _ctx, [])
context_ref = _fn("g_main_context_ref", _ctx, [_ctx])
context_unref = _fn("g_main_context_unref", None, [_ctx])
acquire = _fn("g_main_context_acquire", ctypes.c_int, [_ctx])
release = _fn("g_main_context_release", None, [_ctx])
is_owner = _fn("g_main_context_is_owner", ctypes.c_int, [_ctx])
wakeup = _fn("g_main_context_wakeup", None, [_ctx])
_prepare = _fn("g_main_context_prepare", ctypes.c_int, [_ctx, ctypes.POINTER(ctypes.c_int)])
_query = _fn("g_main_context_query", ctypes.c_int,
             [_ctx, ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(GPollFD),
              ctypes.c_int])
_check = _fn("g_main_context_check", ctypes.c_int,
             [_ctx, ctypes.c_int, ctypes.POINTER(GPollFD), ctypes.c_int])
_dispatch = _fn("g_main_context_dispatch", None, [_ctx])

IO_IN = 1
IO_PRI = 2
IO_OUT = 4


class ContextPoller:
    """One GMainContext's iteration cut into steps that a foreign loop can run.

    The caller holds the context (acquire) around each of prepare() and
    check_dispatch(); in between, it waits on the returned descriptors for at
    most the returned timeout. Not thread-safe: one poller per driving thread.
    """

    def __init__(self, context: int) -> None:
        self.context = context
        self._fds = (GPollFD * 8)()
        self._count = 0
        self._priority = ctypes.c_int(0)
        self._timeout = ctypes.c_int(-1)
        self.prepared = False

    def prepare(self) -> tuple[list[tuple[int, int]], int]:
        """Prepares the sources; returns the (fd, events) to wait on and the
        timeout in ms (-1: none, 0: something is ready now)."""
        _prepare(self.context, ctypes.byref(self._priority))
        while True:
            needed = _query(self.context, self._priority.value, ctypes.byref(self._timeout),
                            self._fds, len(self._fds))
            if needed <= len(self._fds):
                break
            self._fds = (GPollFD * needed)()
        self._count = needed
        self.prepared = True
        return [(self._fds[i].fd, self._fds[i].events) for i in range(needed)], self._timeout.value

    def poll(self, timeout_ms: int) -> None:
        """Waits up to timeout_ms (-1: for ever) on the prepared descriptors and
        records what they report. Blocks without the GIL."""
        poller = select.poll()
        for i in range(self._count):
            poller.register(self._fds[i].fd, self._fds[i].events)
            self._fds[i].revents = 0
        ready = dict(poller.poll(timeout_ms))
        for i in range(self._count):
            self._fds[i].revents = ready.get(self._fds[i].fd, 0) & 0xFFFF

    def check_dispatch(self) -> bool:
        """Checks the sources against the last poll and dispatches the ready
        ones (their callbacks run now, on this thread). True when any ran."""
        self.prepared = False
        ready = _check(self.context, self._priority.value, self._fds, self._count)
        if ready:
            _dispatch(self.context)
        return bool(ready)


class Held:
    """Holds a context (g_main_context_acquire) for a with-block, if it can."""

    def __init__(self, context: int) -> None:
        self.context = context
        self.held = False

    def __enter__(self) -> "Held":
        self.held = bool(acquire(self.context))
        return self

    def __exit__(self, *exc: object) -> Optional[bool]:
        if self.held:
            release(self.context)
        return None
