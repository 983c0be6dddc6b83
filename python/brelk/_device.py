"""Devices: opening one by its location ID and every call on an open one."""

from __future__ import annotations

import ctypes
import errno
import signal
import threading
import time
import weakref
from typing import Optional

from . import _hotplug, _lib, _loop
from ._buffers import ReadableBuffer, WritableBuffer, export
from ._errors import BrelkError, ReadInterrupted, TransferTimeout, location_text

try:
    # The signal module's own functions without its enum wrapping, which
    # costs more than a transfer's setup (an exception per call for a
    # Python handler).
    from _signal import getsignal as _get_handler
    from _signal import signal as _set_handler
except ImportError:
    _get_handler, _set_handler = signal.getsignal, signal.signal

_NONE = _lib.TIMEOUT_NONE
_MAIN_THREAD = threading.main_thread().ident
_monotonic = time.monotonic
_c_uint32 = ctypes.c_uint32
_byref = ctypes.byref
# How long one wait of a read stays in the library before Python looks again
# (for Ctrl-C, an abort or the caller's deadline): a longer or untimed read is
# made of timed parts of this length, which lose no byte (a part that runs out
# of time hands over what it brought).
_SLICE_MS = 100


def _signed(status: int) -> int:
    return status - (1 << 32) if status > 0x7FFFFFFF else status


# The statuses UsbTakeTransferStatus gives for a synchronous pipe transfer.
_TIMED_OUT = _signed(0xE00002D6)
_STATUSES = {
    _signed(0xE000404F): (errno.EPIPE, "the pipe is stalled (the device halted it; a reset "
                          "of the pipe clears it)"),
    _signed(0xE00002C0): (errno.ENODEV, "the device is gone (unplugged)"),
    _signed(0xE00002EB): (errno.ECANCELED, "the transfer was aborted"),
    _signed(0xE00002CD): (errno.EBADF, "the device is not open"),
    _signed(0xE00002E8): (errno.EOVERFLOW, "the device sent more than was asked for"),
    _signed(0xE00002BC): (errno.EIO, "the transfer failed (I/O error)"),
}
_DESCRIPTOR_ROOM = 255  # the longest descriptor a bLength can announce

# The Device objects with an open device, by location (one at most: the
# library opens a device for exclusive use). Weak, so that a Device that is
# dropped without close() still gets closed by its finaliser. Reentrant: a
# finaliser that the garbage collector runs inside open() closes under it.
_open_lock = threading.RLock()
_open_devices: "weakref.WeakValueDictionary[int, Device]" = weakref.WeakValueDictionary()


def _device_removed(location: int) -> None:
    # Runs inside the library's removal notification, before it closes the
    # record: from now on every call on that Device raises ENODEV.
    with _open_lock:
        device = _open_devices.get(location)
    if device is not None:
        device._gone = True


_hotplug.removal_listeners.append(_device_removed)


def check_location(location: object) -> int:
    """A location ID as the library takes it, or TypeError/ValueError."""
    if isinstance(location, bool) or not isinstance(location, int):
        raise TypeError(f"a location ID is an int, not {type(location).__name__}")
    if not 0 <= location <= _lib.U32_MAX:
        raise ValueError(f"location ID {location} is not a 32-bit unsigned number")
    return location


def _timeout_ms(timeout: Optional[float]) -> int:
    if timeout is None:
        return _NONE
    if timeout != timeout or timeout < 0:  # NaN or negative
        raise ValueError(f"timeout must be None or a number of seconds >= 0, not {timeout!r}")
    if timeout == 0:
        return 0
    # Rounded up (a positive timeout never becomes a poll); capped below the
    # value that means "none".
    return min(_NONE - 1, max(1, int(timeout * 1000 + 0.999)))


def _size(size: object) -> int:
    if isinstance(size, bool) or not isinstance(size, int):
        raise TypeError(f"size must be an int, not {type(size).__name__}")
    if size < 0:
        raise ValueError("size must be >= 0")
    return _length(size)


def _length(n: int) -> int:
    if n > _lib.U32_MAX:
        raise ValueError(f"{n} bytes is more than one transfer can move (4 GiB - 1)")
    return n


def config_descriptor(location: int) -> bytes:
    """The configuration descriptor of any listed device, open or not (the
    library hands out its first bLength bytes: 9 for a well-formed one)."""
    location = check_location(location)
    room = (ctypes.c_uint8 * _DESCRIPTOR_ROOM)()
    length = ctypes.c_uint32(_DESCRIPTOR_ROOM)
    if not _lib.lib().BrelkGetConfigDscr(location, room, ctypes.byref(length)):
        if location not in _lib.locations():
            raise BrelkError(errno.ENODEV, f"no device at location {location_text(location)}")
        raise BrelkError(errno.EIO, "BrelkGetConfigDscr failed: device "
                         f"{location_text(location)} has no configuration descriptor")
    return bytes(room[:length.value])


def open(location: int) -> "Device":  # noqa: A001 - the name the API promises
    """Opens the device at ``location`` for exclusive use: its first
    configuration and first interface, untimed transfers, both buffered modes
    off. Raises BrelkError (ENODEV: no such device; EBUSY: already open;
    EIO: it could not be set up)."""
    location = check_location(location)
    lib = _lib.lib()
    with _open_lock:
        if lib.BrelkOpenDevice(location) != 0:
            where = location_text(location)
            if location not in _lib.locations():
                raise BrelkError(errno.ENODEV, f"cannot open device {where}: no device there")
            holder = _open_devices.get(location)
            if holder is not None:
                raise BrelkError(errno.EBUSY, f"cannot open device {where}: already open "
                                 f"({holder!r})")
            raise BrelkError(errno.EIO, f"cannot open device {where}: it is in use, or its "
                             "configuration or interface could not be set up")
        device = Device(location)
        _open_devices[location] = device
    return device


class Device:
    """An open device, named by its USB location ID; get one from brelk.open().

    A context manager: leaving the with-block closes it. Every call raises
    BrelkError when it fails (EBADF after close(), ENODEV once the device was
    unplugged, ECANCELED for a transfer that an abort ended, EIO otherwise) and
    TransferTimeout (a TimeoutError) when a timed transfer ran out of time.

    Calls may be made from any thread, also while another thread is blocked in
    a transfer (abort_read() from a second thread ends a blocked read()).
    Transfers in one direction on one Device share that direction's timeout:
    two threads reading at once with different timeouts each get one of them.
    """

    def __init__(self, location: int) -> None:
        self._location = location
        self._lib = _lib.lib()
        self._take_status = _lib.platform().UsbTakeTransferStatus
        self._closed = False
        self._gone = False
        # The timeouts this Device's transfers asked for last, (write, read):
        # BrelkSetTimeout sets both at once, so a transfer in one direction
        # passes the other direction's on. Guarded by _timeout_lock.
        self._timeout_lock = threading.Lock()
        self._timeouts = [_NONE, _NONE]
        # Bumped by abort_read(): a read made of several parts ends at the
        # next part also when the abort came between two of them.
        self._read_aborts = 0

    # -- life ---------------------------------------------------------------

    @property
    def location(self) -> int:
        """The USB location ID (bus in the top byte, ports in the nibbles below)."""
        return self._location

    @property
    def closed(self) -> bool:
        """True after close()."""
        return self._closed

    def close(self) -> None:
        """Aborts every pipe, frees the queues and closes the device. A
        transfer blocked in another thread ends with an error. Closing twice,
        or a device that was unplugged, does nothing."""
        with _open_lock:
            if self._closed:
                return
            self._closed = True
            if _open_devices.get(self._location) is self:
                del _open_devices[self._location]
        # The library closed an unplugged device itself; its location may
        # already name a new device, maybe opened by another Device.
        if not self._gone:
            self._lib.BrelkCloseDevice(self._location)

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if not self._closed:
                self.close()
        except Exception:  # interpreter shutting down: nothing left to tell
            pass

    def __repr__(self) -> str:
        state = "closed" if self._closed else "unplugged" if self._gone else "open"
        return f"<brelk.Device {location_text(self._location)} {state}>"

    # -- failures -------------------------------------------------------------

    def _check(self) -> None:
        if self._closed:
            raise BrelkError(errno.EBADF, f"device {location_text(self._location)} is closed")
        if self._gone:
            raise BrelkError(errno.ENODEV,
                             f"device {location_text(self._location)} was unplugged")

    def _fail(self, call: str, status: Optional[int] = None) -> BrelkError:
        """The error for a call that the library failed: the status of the
        pipe transfer it made (None: it made none), else what can be told."""
        where = location_text(self._location)
        if self._closed:
            return BrelkError(errno.EBADF, f"{call} failed: device {where} was closed")
        if status in _STATUSES:
            code, why = _STATUSES[status]
            return BrelkError(code, f"{call} failed on device {where}: {why}")
        if self._gone or self._location not in _lib.locations():
            self._gone = True
            return BrelkError(errno.ENODEV, f"{call} failed: device {where} was unplugged")
        if status is not None:
            return BrelkError(errno.EIO, f"{call} failed on device {where}: status "
                              f"{status & 0xFFFFFFFF:#010x}")
        return BrelkError(errno.EIO, f"{call} failed on device {where}")

    def _simple(self, call: str) -> None:
        self._check()
        if not getattr(self._lib, call)(self._location):
            raise self._fail(call)

    def _transfer(self, function, pointer, length: ctypes.c_uint32) -> tuple[bool, Optional[int]]:
        """One library call that may make a synchronous pipe transfer on this
        thread: (its result, the status of that transfer or None when it made
        none, as in a buffered mode or a refusal)."""
        take = self._take_status
        take(None)  # forget a transfer an earlier call made
        ok = function(self._location, pointer, _byref(length))
        status = ctypes.c_int32()
        return bool(ok), (status.value if take(_byref(status)) else None)

    def _set_timeout(self, direction: int, ms: int) -> None:
        with self._timeout_lock:
            self._timeouts[direction] = ms
            if not self._lib.BrelkSetTimeout(self._location, *self._timeouts):
                raise self._fail("BrelkSetTimeout")

    # -- bulk transfers -----------------------------------------------------

    def write(self, data: ReadableBuffer, timeout: Optional[float] = None) -> int:
        """Writes ``data`` (any bytes-like object; a read-only one other than
        bytes is copied once) to the bulk OUT pipe; returns the number of
        bytes accepted.

        Synchronous (the default): waits until the device took everything, or
        ``timeout`` seconds (None: for ever), then raises TransferTimeout. With
        buffered_download on: queues what fits in the download queue at once
        and returns that number (maybe 0); ``timeout`` does not apply.
        """
        self._check()
        ms = _timeout_ms(timeout)
        pointer, count, holder = export(data, writable=False)
        length = _c_uint32(_length(count))
        self._set_timeout(0, ms)
        ok, status = self._transfer(self._lib.BrelkWriteData, pointer, length)
        del holder  # the export ends with the call
        if ok:
            return length.value
        if status == _TIMED_OUT:
            raise TransferTimeout(f"write of {count} bytes to device "
                                  f"{location_text(self._location)} timed out after {timeout} s")
        raise self._fail("BrelkWriteData", status)

    def read(self, size: int, timeout: Optional[float] = None, *, exact: bool = False) -> bytes:
        """Reads up to ``size`` bytes from the bulk IN pipe.

        One transfer (the default): returns what the device sent, up to
        ``size`` bytes (a device ends a transfer early with a short packet).
        With ``exact=True``: goes on until ``size`` bytes came. Either way,
        after ``timeout`` seconds (None: for ever; for the whole call) raises
        TransferTimeout, whose ``data`` holds the bytes that did arrive.
        Ctrl-C raises brelk.ReadInterrupted (a KeyboardInterrupt) within a
        fraction of a second, with the bytes that did arrive in ``data``.

        With buffered_upload on: takes what the upload queue holds, at once
        (maybe b""); with ``exact=True`` it waits for more, running the
        library's GLib context meanwhile (or letting the thread that runs it
        deliver).
        """
        room = bytearray(_size(size))
        n = self.read_into(room, timeout, exact=exact)
        return bytes(memoryview(room)[:n]) if n < len(room) else bytes(room)

    def read_into(self, buffer: WritableBuffer, timeout: Optional[float] = None, *,
                  exact: bool = False) -> int:
        """Like read(), into a writable bytes-like object (bytearray,
        memoryview, numpy array, ...) filled in place from its start; returns
        the number of bytes stored."""
        self._check()
        deadline = None if timeout is None else _timeout_ms(timeout) / 1000 + _monotonic()
        address, count, holder = export(buffer, writable=True)
        try:
            if count == 0:
                return 0
            return self._read(address, _length(count), timeout, deadline, exact)
        finally:
            del holder  # the export ends with the call

    def _read(self, address: int, size: int, timeout: Optional[float],
              deadline: Optional[float], exact: bool) -> int:
        # On the main thread with Python's own Ctrl-C handler, SIGINT is noted
        # while the read runs and raised between two parts, with the bytes
        # that came; another handler runs between two parts as it is.
        interrupts: list = []
        catch = (threading.get_ident() == _MAIN_THREAD
                 and _get_handler(signal.SIGINT) is signal.default_int_handler)
        if catch:
            _set_handler(signal.SIGINT, lambda number, frame: interrupts.append(number))
        try:
            return self._read_parts(address, size, timeout, deadline, exact, interrupts)
        finally:
            if catch:
                _set_handler(signal.SIGINT, signal.default_int_handler)

    def _read_parts(self, address: int, size: int, timeout: Optional[float],
                    deadline: Optional[float], exact: bool, interrupts: list) -> int:
        where = location_text(self._location)
        aborts = self._read_aborts
        got = 0
        while True:
            left = _NONE if deadline is None else _timeout_ms(max(0.0, deadline - _monotonic()))
            last = left <= _SLICE_MS  # the caller's time ends with this part
            self._set_timeout(1, left if last else _SLICE_MS)
            length = _c_uint32(size - got)
            ok, status = self._transfer(self._lib.BrelkReadData, address + got, length)
            got += length.value
            if status is None:  # buffered upload (took from the queue), or refused
                if not ok:
                    raise self._fail("BrelkReadData")
                if got == size or not exact:
                    return got
                if last and left == 0:
                    raise TransferTimeout(
                        f"buffered read from device {where} timed out after {timeout} s with "
                        f"{got} of {size} bytes", ctypes.string_at(address, got), got)
                self._wait_for_upload(min(left, _SLICE_MS) / 1000)
            elif status == 0:  # complete, or ended by a short packet
                if got == size or not exact:
                    return got
            elif status == _TIMED_OUT:  # a part ran out of its time
                if last:
                    raise TransferTimeout(
                        f"read from device {where} timed out after {timeout} s with {got} of "
                        f"{size} bytes", ctypes.string_at(address, got), got)
            else:
                raise self._fail("BrelkReadData", status)
            if interrupts:
                raise ReadInterrupted(f"read from device {where} interrupted with {got} of "
                                      f"{size} bytes", ctypes.string_at(address, got))
            if self._read_aborts != aborts:
                raise BrelkError(errno.ECANCELED, f"BrelkReadData failed on device {where}: "
                                 "the transfer was aborted")
            if self._closed or self._gone:
                raise self._fail("BrelkReadData")

    def _wait_for_upload(self, timeout: float) -> None:
        try:
            _loop.iterate(timeout)
        except BrelkError as exc:
            if exc.errno != errno.EBUSY:
                raise
            # Another thread runs the context and fills the queue meanwhile.
            time.sleep(timeout)

    def write_aux(self, data: ReadableBuffer) -> int:
        """Writes ``data`` to the auxiliary bulk OUT pipe (untimed); returns
        its length."""
        self._check()
        pointer, count, holder = export(data, writable=False)
        length = _c_uint32(_length(count))
        ok, status = self._transfer(self._lib.BrelkWriteAuxData, pointer, length)
        del holder
        if not ok:
            raise self._fail("BrelkWriteAuxData", status)
        return count

    def read_interrupt(self, size: int) -> bytes:
        """Reads up to ``size`` bytes from the interrupt IN pipe (untimed:
        abort_interrupt() from another thread ends a wait)."""
        self._check()
        room = bytearray(max(1, _size(size)))
        holder = ctypes.c_char.from_buffer(room)
        length = _c_uint32(_size(size))
        ok, status = self._transfer(self._lib.BrelkReadInter, ctypes.addressof(holder), length)
        del holder
        if not ok:
            raise self._fail("BrelkReadInter", status)
        return bytes(memoryview(room)[:length.value])

    # -- aborts and resets --------------------------------------------------

    def abort_read(self) -> None:
        """Ends the transfers waiting on the bulk IN pipe (they raise ECANCELED)."""
        self._check()
        self._read_aborts += 1
        self._simple("BrelkAbortRead")

    def abort_write(self) -> None:
        """Ends the transfers waiting on the bulk OUT pipe."""
        self._simple("BrelkAbortWrite")

    def abort_interrupt(self) -> None:
        """Ends the transfers waiting on the interrupt IN pipe."""
        self._simple("BrelkAbortInter")

    def reset_read(self) -> None:
        """Clears a halt of the bulk IN pipe."""
        self._simple("BrelkResetRead")

    def reset_write(self) -> None:
        """Clears a halt of the bulk OUT pipe."""
        self._simple("BrelkResetWrite")

    def reset_interrupt(self) -> None:
        """Clears a halt of the interrupt IN pipe."""
        self._simple("BrelkResetInter")

    def reset_aux(self) -> None:
        """Clears a halt of the auxiliary OUT pipe."""
        self._simple("BrelkResetAux")

    def reset(self) -> None:
        """USB reset of the device; it stays open and configured as it was."""
        self._simple("BrelkResetDevice")

    # -- buffered modes -----------------------------------------------------

    def _set_mode(self, call: str, on: bool) -> None:
        self._check()
        if not getattr(self._lib, call)(self._location, 1 if on else 0):
            raise self._fail(call)

    def _queued(self, call: str) -> Optional[int]:
        self._check()
        count = getattr(self._lib, call)(self._location)
        if count != _lib.U32_MAX:
            return count
        self._check()  # the removal may have come meanwhile
        return None

    @property
    def buffered_upload(self) -> bool:
        """Buffered upload: the library keeps reading the bulk IN pipe into a
        4096-byte queue (64-byte transfers, completed on the GLib context of
        the thread that switched it on) and read() takes from that queue.
        The reads go on while the queue is full, and bytes that do not fit
        are discarded: read at least as fast as the device sends."""
        return self._queued("BrelkQueryBufUpload") is not None

    @buffered_upload.setter
    def buffered_upload(self, on: bool) -> None:
        self._set_mode("BrelkSetBufUpload", bool(on))

    @property
    def buffered_download(self) -> bool:
        """Buffered download: write() queues into a 4096-byte queue that the
        library drains to the bulk OUT pipe in 64-byte transfers."""
        return self._queued("BrelkQueryBufDownload") is not None

    @buffered_download.setter
    def buffered_download(self, on: bool) -> None:
        self._set_mode("BrelkSetBufDownload", bool(on))

    @property
    def queued_upload(self) -> Optional[int]:
        """Bytes waiting in the upload queue; None when buffered upload is off."""
        return self._queued("BrelkQueryBufUpload")

    @property
    def queued_download(self) -> Optional[int]:
        """Bytes not yet sent from the download queue; None when buffered
        download is off."""
        return self._queued("BrelkQueryBufDownload")

    async def read_buffered(self, size: int, timeout: Optional[float] = None) -> bytes:
        """Waits (in asyncio) until the upload queue holds data, then returns
        up to ``size`` bytes of it. Needs buffered_upload on. The asyncio loop
        runs the GLib context meanwhile, so the completions that fill the
        queue arrive; raises TransferTimeout after ``timeout`` seconds."""
        from . import _aio

        return await _aio.read_buffered(self, size, timeout)

    async def drain(self, timeout: Optional[float] = None) -> None:
        """Waits (in asyncio) until the download queue is empty: everything
        written in buffered download mode has gone to the device."""
        from . import _aio

        await _aio.drain(self, timeout)

    # -- identity -----------------------------------------------------------

    @property
    def usb_id(self) -> tuple[int, int]:
        """(vendor ID, product ID)."""
        self._check()
        value = self._lib.BrelkGetUsbID(self._location)
        if value == 0:
            raise self._fail("BrelkGetUsbID")
        return value >> 16, value & 0xFFFF

    @property
    def config_descriptor(self) -> bytes:
        """The configuration descriptor (its first bLength bytes)."""
        self._check()
        return config_descriptor(self._location)
