"""The run loop: which GLib context delivers, running it without PyGObject,
and what happens to exceptions raised by callbacks that C code called.
"""

from __future__ import annotations

import errno
import logging
import threading
import time
from typing import Optional

from . import _glib, _lib
from ._errors import BrelkError

log = logging.getLogger("brelk")

# The context that was thread-default on the thread that loaded libBrelkLib:
# the library delivers arrivals and removals there (and, as a rule, buffered
# completions, which go to the context of the thread that first switched a
# buffered mode on). Set once by the load hook; a GMainContext reference.
_context: Optional[int] = None

# KeyboardInterrupt or SystemExit raised in a callback cannot unwind through
# the C frames that called it; it is kept here (first one wins) and raised again
# by brelk.iterate() or the asyncio driver when the C call has returned.
_pending_lock = threading.Lock()
_pending: Optional[BaseException] = None


def _remember_context(_dll: object) -> None:
    global _context
    _context = _glib.ref_thread_default()


_lib._on_load.insert(0, _remember_context)


def context() -> int:
    """The GMainContext (address) that libBrelkLib delivers hot-plug to."""
    _lib.lib()
    assert _context is not None
    return _context


def report(what: str, exc: BaseException) -> None:
    """Reports an exception that a callback raised where C code called it.

    It is logged on the "brelk" logger (with no logging set up, Python prints
    it with its traceback on standard error); the loop goes on.
    """
    global _pending
    log.error("%s raised %s", what, type(exc).__name__, exc_info=exc)
    if not isinstance(exc, Exception):
        with _pending_lock:
            if _pending is None:
                _pending = exc


def raise_pending() -> None:
    """Raises a KeyboardInterrupt or SystemExit that a callback raised."""
    global _pending
    if _pending is None:
        return
    with _pending_lock:
        exc, _pending = _pending, None
    if exc is not None:
        raise exc


# Dispatch rounds that one iterate() runs at most once something is ready, so
# that a source that is always ready (an idle callback) cannot hold it for ever.
_MAX_ROUNDS = 100


def iterate(timeout: Optional[float] = 0) -> int:
    """Runs what the library's GLib main context has ready to deliver.

    Waits up to ``timeout`` seconds (``None``: as long as it takes; ``0``: not
    at all) for something to become ready, then dispatches it and everything
    that is ready right after, and returns the number of dispatch rounds that
    ran something (0 when nothing happened in time). Arrivals, removals and
    buffered-transfer completions all run from here when no other loop
    (GLib.MainLoop, GTK, the asyncio integration) runs the context.

    Raises BrelkError (EBUSY) when another thread is running the context: that
    thread's loop is then the one that delivers.
    """
    if timeout is not None and timeout < 0:
        raise ValueError("timeout must be None or >= 0")
    ctx = context()
    deadline = None if timeout is None else time.monotonic() + timeout
    poller = _glib.ContextPoller(ctx)
    rounds = 0
    while rounds < _MAX_ROUNDS:
        with _glib.Held(ctx) as held:
            if not held.held:
                raise BrelkError(errno.EBUSY, "another thread is running the GLib main context "
                                 "of the device library; its loop delivers the events")
            _fds, wait = poller.prepare()
            if rounds > 0:
                wait = 0
            elif deadline is not None:
                left = max(0, int((deadline - time.monotonic()) * 1000 + 0.999))
                wait = left if wait < 0 else min(wait, left)
            # The context stays held while waiting, as g_main_context_iteration
            # does: whoever posts to it from another thread wakes this poll.
            poller.poll(wait)
            ran = poller.check_dispatch()
        raise_pending()
        if ran:
            rounds += 1
        elif rounds > 0 or (deadline is not None and time.monotonic() >= deadline):
            break
    return rounds
