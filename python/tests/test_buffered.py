"""Buffered upload and download on a loopback, moved by the run loop: PyGObject's
GLib.MainLoop, brelk.iterate(), and asyncio."""

import errno

import pytest

from fresh import fresh

# Three times the queues' size, so both queues wrap; bytes in flight (written
# and not yet read back) are kept under half the upload queue, which the
# library fills as fast as the device answers and cannot overflow then.
TOTAL = 3 * 4096
IN_FLIGHT = 2048


def pattern():
    return bytes((i * 7 + i // 256) & 0xFF for i in range(TOTAL))


class Pump:
    """Writes the pattern through the download queue and collects it from the
    upload queue, one step per call, never with more than IN_FLIGHT on the way."""

    def __init__(self, device):
        self.device = device
        self.data = pattern()
        self.sent = 0
        self.got = bytearray()

    def step(self):
        self.got += self.device.read(4096)
        room = IN_FLIGHT - (self.sent - len(self.got))
        if self.sent < TOTAL and room > 0:
            chunk = memoryview(self.data)[self.sent:self.sent + room]
            self.sent += self.device.write(chunk)
        return len(self.got) < TOTAL


def buffered(device):
    assert device.queued_upload is None and device.queued_download is None
    assert not device.buffered_upload and not device.buffered_download
    device.buffered_upload = True
    device.buffered_download = True
    assert device.buffered_upload and device.buffered_download
    assert device.queued_upload == 0 and device.queued_download == 0


def back_to_synchronous(device, pump):
    assert bytes(pump.got) == pump.data
    assert device.queued_download == 0
    device.buffered_upload = False
    device.buffered_download = False
    assert device.queued_upload is None and device.queued_download is None
    device.write(b"sync")
    assert device.read(64, timeout=1.0) == b"sync"


@fresh("loopback")
def test_buffered_in_a_glib_main_loop():
    from gi.repository import GLib

    import brelk
    from test_buffered import Pump, back_to_synchronous, buffered

    with brelk.open(brelk.devices()[0]) as device:
        buffered(device)
        pump = Pump(device)
        loop = GLib.MainLoop()

        def step():
            if pump.step():
                return True
            loop.quit()
            return False

        GLib.timeout_add(1, step)
        GLib.timeout_add_seconds(20, loop.quit)
        loop.run()
        back_to_synchronous(device, pump)


@fresh("loopback")
def test_buffered_with_iterate():
    import time

    import brelk
    from test_buffered import TOTAL, Pump, back_to_synchronous, buffered

    with brelk.open(brelk.devices()[0]) as device:
        buffered(device)
        pump = Pump(device)
        deadline = time.monotonic() + 20
        while pump.step() and time.monotonic() < deadline:
            brelk.iterate(0.5)
        back_to_synchronous(device, pump)

        # read(exact=True) runs the loop itself while the queue fills.
        device.buffered_upload = True
        device.write(pump.data[:1000])
        assert device.read(1000, timeout=5.0, exact=True) == pump.data[:1000]
        with pytest.raises(TimeoutError) as short:
            device.write(b"12345")
            device.read(10, timeout=0.3, exact=True)
        assert short.value.data == b"12345"
        assert TOTAL > 1000


@fresh("loopback")
def test_buffered_with_asyncio():
    import asyncio

    import brelk
    from test_buffered import TOTAL, Pump, back_to_synchronous, buffered

    async def main():
        with brelk.open(brelk.devices()[0]) as device:
            with pytest.raises(brelk.BrelkError) as off:
                await device.read_buffered(64)
            assert off.value.errno == errno.EINVAL
            buffered(device)
            pump = Pump(device)
            while len(pump.got) < TOTAL:
                pump.step()
                pump.got += await device.read_buffered(4096, timeout=5.0)
            await device.drain(timeout=5.0)
            with pytest.raises(TimeoutError):
                await device.read_buffered(64, timeout=0.2)
            back_to_synchronous(device, pump)

    asyncio.run(main())
