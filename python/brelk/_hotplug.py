"""Hot-plug: one notify routine in the library, fanned out to Python watchers.

The routine is installed as soon as libBrelkLib is loaded and stays installed,
so the set of devices this module has seen is exact from the start. It runs on
the loading thread, inside whatever iterates the library's GLib context, with
the GIL taken by ctypes; it calls the watchers there, outside every lock.

Arrival or removal is told apart by the device list, not by the sign of the
routine's argument (a location ID with bit 31 set is negative as a signed
number, its negation positive): on arrival the new ID is listed, on removal the
negated ID is still listed (the library unlists it after the routine).
"""

from __future__ import annotations

import atexit
import threading
from typing import Callable, NamedTuple, Optional

from . import _lib, _loop

ARRIVED = "arrived"
REMOVED = "removed"


class Event(NamedTuple):
    """One hot-plug event: ``event`` is "arrived" or "removed"."""

    event: str
    location: int


Callback = Callable[[str, int], object]

# Guards _watchers and _known. Never held while a watcher runs.
_lock = threading.Lock()
_watchers: list["Watch"] = []
_known: set[int] = set()
# The ctypes callback object must live as long as the library may call it.
_routine: Optional[object] = None
# Told of every removal before the watchers (the Device bookkeeping).
removal_listeners: list[Callable[[int], None]] = []


def classify(value: int, listed: set[int], known: set[int]) -> Event:
    """Which event the routine's argument ``value`` is, given the devices
    listed now and those seen before."""
    plain = value & 0xFFFFFFFF
    negated = (-value) & 0xFFFFFFFF
    arrival = plain in listed
    removal = negated in listed
    if arrival and removal:
        # Both IDs are listed (or an ID that is its own negation): the one
        # not seen yet is the arrival.
        arrival = plain not in known
        removal = not arrival
    if not arrival and not removal:
        # No list to go by (out of memory in the library): what was seen decides.
        removal = negated in known
    return Event(REMOVED, negated) if removal else Event(ARRIVED, plain)


def _notify(value: int) -> None:
    try:
        listed = set(_lib.locations())
        with _lock:
            event = classify(value, listed, _known)
            if event.event == ARRIVED:
                _known.add(event.location)
            else:
                _known.discard(event.location)
            watchers = list(_watchers)
        if event.event == REMOVED:
            for listener in removal_listeners:
                listener(event.location)
    except BaseException as exc:  # must not unwind into the library
        _loop.report("brelk hot-plug bookkeeping", exc)
        return
    for watch in watchers:
        watch._deliver(event)


def _install(dll) -> None:
    global _routine
    _routine = _lib.NotifyRoutine(_notify)
    dll.BrelkSetDeviceNotify(_routine)
    present = _lib.locations()
    with _lock:
        _known.update(present)
    atexit.register(_uninstall, dll)


def _uninstall(dll) -> None:
    # At exit no Python callback may run any more (a GLib loop iterated from
    # an atexit hook of C code, say); the routine object itself stays alive.
    dll.BrelkSetDeviceNotify(_lib.NotifyRoutine(0))  # the null routine


_lib._on_load.append(_install)


class Watch:
    """A registered hot-plug callback; ``cancel()`` or a with-block ends it."""

    def __init__(self, callback: Callback) -> None:
        self.callback = callback
        self.active = False

    def _deliver(self, event: Event) -> None:
        if not self.active:
            return
        try:
            self.callback(event.event, event.location)
        except BaseException as exc:
            _loop.report(f"hot-plug callback {self.callback!r}", exc)

    def cancel(self) -> None:
        """Stops calling the callback (from any thread; one already running
        finishes)."""
        with _lock:
            self.active = False
            if self in _watchers:
                _watchers.remove(self)

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()

    def __repr__(self) -> str:
        state = "active" if self.active else "cancelled"
        return f"<brelk.Watch {self.callback!r} {state}>"


def watch(callback: Callback) -> Watch:
    """Calls ``callback(event, location)`` for every arrival ("arrived") and
    removal ("removed") from now on, until the returned Watch is cancelled.

    Callbacks run on the thread that loaded the library, while its GLib main
    context is iterated (GLib.MainLoop, GTK, brelk.iterate(), the asyncio
    integration). A callback may call the library. An exception it raises is
    reported on the "brelk" logger and the loop goes on.
    """
    if not callable(callback):
        raise TypeError("callback must be callable as callback(event, location)")
    _lib.lib()
    handle = Watch(callback)
    with _lock:
        handle.active = True
        _watchers.append(handle)
    return handle
