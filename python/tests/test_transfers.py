"""Synchronous transfers on a loopback: echo both ways with every kind of buffer,
timeouts (with the bytes that did move), aborts, stalls and bad buffers."""

import errno

import pytest

from fresh import fresh

PAYLOAD = bytes(range(256)) * 4


def source(kind, data):
    """`data` as the bytes-like object of the given kind."""
    import array

    if kind == "bytes":
        return bytes(data)
    if kind == "bytearray":
        return bytearray(data)
    if kind == "memoryview slice":
        return memoryview(b"<" + data + b">")[1:-1]
    if kind == "array":
        return array.array("B", data)
    import numpy

    if kind == "numpy read-only":
        return numpy.frombuffer(data, dtype=numpy.uint8)
    return numpy.frombuffer(bytearray(data), dtype=numpy.uint16).reshape(-1, 2)  # 2-D, writable


def room(kind, size):
    """A writable buffer of `size` bytes of the given kind, and how to read it back."""
    import array

    if kind == "bytearray":
        buffer = bytearray(size)
        return buffer, lambda: bytes(buffer)
    if kind == "memoryview slice":
        whole = bytearray(size + 2)
        return memoryview(whole)[1:-1], lambda: bytes(whole[1:-1])
    if kind == "array":
        buffer = array.array("B", bytes(size))
        return buffer, buffer.tobytes
    import numpy

    buffer = numpy.zeros((size // 4, 2), dtype=numpy.uint16)
    return buffer, buffer.tobytes


@pytest.mark.parametrize("kind", ["bytes", "bytearray", "memoryview slice", "array",
                                  "numpy read-only", "numpy 2-D"])
@fresh("loopback")
def test_echo_both_ways(kind):
    import brelk
    from test_transfers import PAYLOAD, room, source

    with brelk.open(brelk.devices()[0]) as device:
        assert device.write(source(kind, PAYLOAD), timeout=1.0) == len(PAYLOAD)
        assert device.read(4096, timeout=1.0) == PAYLOAD
        assert device.write(source(kind, PAYLOAD)) == len(PAYLOAD)  # untimed
        if kind in ("bytes", "numpy read-only"):
            assert device.read(len(PAYLOAD)) == PAYLOAD
        else:
            buffer, contents = room(kind, len(PAYLOAD))
            assert device.read_into(buffer, timeout=1.0) == len(PAYLOAD)
            assert contents() == PAYLOAD  # filled in place
        assert device.write_aux(source(kind, PAYLOAD[:64])) == 64
        assert device.read_interrupt(64) == PAYLOAD[:64]
        assert device.write(b"") == 0 and device.read(0) == b""


@fresh("loopback:fifo=64")
def test_timeouts_carry_what_did_move():
    import time

    import brelk

    with brelk.open(brelk.devices()[0]) as device:
        started = time.monotonic()
        with pytest.raises(TimeoutError) as nothing:
            device.read(64, timeout=0.2)
        assert time.monotonic() - started >= 0.19
        assert isinstance(nothing.value, brelk.TransferTimeout)
        assert isinstance(nothing.value, brelk.BrelkError)
        assert nothing.value.errno == errno.ETIMEDOUT and "timed out" in str(nothing.value)
        assert nothing.value.data == b"" and nothing.value.transferred == 0
        with pytest.raises(TimeoutError):
            device.read(64, timeout=0)  # only what is there now: nothing

        device.write(b"a" * 40, timeout=1.0)
        with pytest.raises(TimeoutError) as partial:
            device.read(64, timeout=0.2, exact=True)
        assert partial.value.data == b"a" * 40 and partial.value.transferred == 40
        buffer = bytearray(64)
        device.write(b"b" * 24, timeout=1.0)
        with pytest.raises(TimeoutError) as into:
            device.read_into(buffer, timeout=0.2, exact=True)
        assert into.value.data == b"b" * 24 and buffer[:24] == b"b" * 24

        assert device.write(b"c" * 64, timeout=1.0) == 64  # fills the device's FIFO
        with pytest.raises(TimeoutError) as full:
            device.write(b"d" * 10, timeout=0.2)
        assert full.value.transferred is None  # the library does not tell
        assert device.read(64, timeout=0) == b"c" * 64  # what was there is intact
        for timeout in (None, 1.0):  # untimed and timed again after a timeout
            device.write(b"e" * 16, timeout=timeout)
            assert device.read(64, timeout=timeout) == b"e" * 16
        device.write(b"f" * 32)
        assert device.read(32, timeout=1.0, exact=True) == b"f" * 32
        for bad in (-1, float("nan")):
            with pytest.raises(ValueError):
                device.read(1, timeout=bad)
            with pytest.raises(ValueError):
                device.write(b"x", timeout=bad)


@pytest.mark.parametrize("blocked, ender, expected", [
    ("read", "abort_read", "ECANCELED"),
    ("read_interrupt", "abort_interrupt", "ECANCELED"),
    ("write", "abort_write", "ECANCELED"),
    ("read", "close", "EBADF"),
])
@fresh("loopback:fifo=64")
def test_a_blocked_transfer_ends_from_another_thread(blocked, ender, expected):
    import threading
    import time

    import brelk

    device = brelk.open(brelk.devices()[0])
    calls = {"read": lambda: device.read(64), "read_interrupt": lambda: device.read_interrupt(8),
             "write": lambda: device.write(b"x" * 200)}  # more than the FIFO takes
    outcome = []

    def run():
        try:
            calls[blocked]()
            outcome.append(None)
        except BaseException as exc:
            outcome.append(exc)

    thread = threading.Thread(target=run)
    thread.start()
    time.sleep(0.2)
    deadline = time.monotonic() + 10
    while thread.is_alive() and time.monotonic() < deadline:
        getattr(device, ender)()  # again, in case the transfer had not begun to wait
        thread.join(0.2)
    assert not thread.is_alive()
    assert isinstance(outcome[0], brelk.BrelkError), outcome
    assert outcome[0].errno == getattr(errno, expected), outcome[0]
    if ender != "close":
        device.reset_read()
        device.reset_write()
        device.read(4096, timeout=0.1) if blocked == "write" else None
        device.write(b"ok")  # the device works on
        assert device.read(64, timeout=1.0) == b"ok"
    device.close()


@fresh("loopback:stall=0x82")
def test_a_stalled_pipe_fails_and_the_others_work_on():
    import brelk

    with brelk.open(brelk.devices()[0]) as device:
        device.write(b"data")
        with pytest.raises(brelk.BrelkError) as stalled:
            device.read(64, timeout=1.0)
        assert stalled.value.errno == errno.EPIPE and "BrelkReadData" in str(stalled.value)
        assert "stalled" in str(stalled.value)
        for reset in ("reset_read", "reset_write", "reset_interrupt", "reset_aux", "reset"):
            getattr(device, reset)()
        device.write_aux(b"aux")
        assert device.read_interrupt(8) == b"aux"


@fresh("loopback")
def test_bad_buffers_fail_clearly_and_lose_nothing():
    import array

    import numpy

    import brelk

    with brelk.open(brelk.devices()[0]) as device:
        for bad, error in [("text", TypeError), (12, TypeError), (None, TypeError),
                           (memoryview(bytearray(8))[::2], BufferError),
                           (numpy.zeros(8, numpy.uint8)[::2], BufferError)]:
            with pytest.raises(error):
                device.write(bad)
        for bad, error in [(b"read-only", BufferError), (memoryview(b"read-only"), BufferError),
                           (numpy.zeros(8, numpy.uint8)[::2], BufferError), ("text", TypeError)]:
            with pytest.raises(error):
                device.read_into(bad, timeout=0.1)
        for size, error in [(-1, ValueError), (1 << 32, ValueError), (1.5, TypeError)]:
            with pytest.raises(error):
                device.read(size)
        growing = bytearray(16)
        device.write(growing)
        assert device.read_into(growing, timeout=1.0) == 16
        growing.extend(b"more")  # the export ended with the call
        device.write(array.array("I", [1, 2]))
        assert device.read(64, timeout=1.0) == array.array("I", [1, 2]).tobytes()


@pytest.mark.parametrize("call, written, timeout", [
    ("read", b"", None),                 # nothing comes
    ("read", b"", 3600.0),               # a long timeout is no different
    ("read exact", b"a" * 40, None),     # a first part came, the rest does not
    ("read_into exact", b"b" * 24, None),
])
@fresh("loopback")
def test_ctrl_c_ends_a_blocked_read_with_what_came(call, written, timeout):
    import os
    import signal
    import threading
    import time

    import brelk

    def interrupt_once_waiting():
        # The read notes SIGINT while it waits (its own handler is in place).
        while signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            time.sleep(0.01)
        time.sleep(0.3)  # well into the wait
        os.kill(os.getpid(), signal.SIGINT)

    buffer = bytearray(64)
    calls = {"read": lambda: device.read(64, timeout),
             "read exact": lambda: device.read(64, timeout, exact=True),
             "read_into exact": lambda: device.read_into(buffer, timeout, exact=True)}
    with brelk.open(brelk.devices()[0]) as device:
        if written:
            device.write(written)
        threading.Thread(target=interrupt_once_waiting, daemon=True).start()
        with pytest.raises(KeyboardInterrupt) as interrupted:
            calls[call]()
        assert isinstance(interrupted.value, brelk.ReadInterrupted)
        assert interrupted.value.data == written and interrupted.value.transferred == len(written)
        if call.startswith("read_into"):
            assert buffer[:len(written)] == written
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        device.write(b"after")  # the device works on, nothing left over
        assert device.read(64, timeout=1.0) == b"after"
