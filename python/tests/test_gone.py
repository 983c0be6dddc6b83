"""Every call on a device that was closed or unplugged raises BrelkError, and
nothing else breaks."""

import errno

import pytest

from fresh import fresh

CALLS = {
    "write": lambda d: d.write(b"abc"),
    "write timed": lambda d: d.write(b"abc", timeout=0.1),
    "read": lambda d: d.read(16),
    "read timed": lambda d: d.read(16, timeout=0.1),
    "read exact": lambda d: d.read(16, timeout=0.1, exact=True),
    "read_into": lambda d: d.read_into(bytearray(16)),
    "write_aux": lambda d: d.write_aux(b"abc"),
    "read_interrupt": lambda d: d.read_interrupt(8),
    "abort_read": lambda d: d.abort_read(),
    "abort_write": lambda d: d.abort_write(),
    "abort_interrupt": lambda d: d.abort_interrupt(),
    "reset_read": lambda d: d.reset_read(),
    "reset_write": lambda d: d.reset_write(),
    "reset_interrupt": lambda d: d.reset_interrupt(),
    "reset_aux": lambda d: d.reset_aux(),
    "reset": lambda d: d.reset(),
    "buffered_upload =": lambda d: setattr(d, "buffered_upload", True),
    "buffered_download =": lambda d: setattr(d, "buffered_download", True),
    "buffered_upload": lambda d: d.buffered_upload,
    "buffered_download": lambda d: d.buffered_download,
    "queued_upload": lambda d: d.queued_upload,
    "queued_download": lambda d: d.queued_download,
    "usb_id": lambda d: d.usb_id,
    "config_descriptor": lambda d: d.config_descriptor,
}
TRANSFERS = ["write", "write timed", "read", "read timed", "read exact", "read_into",
             "write_aux", "read_interrupt"]


@pytest.mark.parametrize("how, expected", [("closed", "EBADF"), ("unplugged", "ENODEV")])
@fresh("loopback,loopback")
def test_every_call_raises_once_the_device_is_gone(how, expected):
    import brelk
    import brelk.sim
    from test_gone import CALLS

    first, second = brelk.devices()
    device = brelk.open(first)
    device.buffered_upload = True  # the removal must take down the buffered modes too
    if how == "closed":
        device.close()
    else:
        brelk.sim.unplug(first)
        assert brelk.iterate(5) >= 1  # the library handles the removal
        assert brelk.devices() == [second]
    for name, call in CALLS.items():
        with pytest.raises(brelk.BrelkError) as failed:
            call(device)
        assert failed.value.errno == getattr(errno, expected), (name, failed.value)
        assert f"0x{first:08x}" in str(failed.value)
    device.close()
    with brelk.open(second) as other:  # the rest of the bus works on
        other.write(b"fine")
        assert other.read(16, timeout=1.0) == b"fine"


@fresh("loopback")
def test_transfers_fail_at_once_when_unplugged_before_the_loop_ran():
    import brelk
    import brelk.sim
    from test_gone import CALLS, TRANSFERS

    (location,) = brelk.devices()
    device = brelk.open(location)
    brelk.sim.unplug(location)  # the library has not seen the removal yet
    for name in TRANSFERS:  # the untimed ones too: none waits
        with pytest.raises(brelk.BrelkError) as failed:
            CALLS[name](device)
        assert failed.value.errno == errno.ENODEV, (name, failed.value)
        assert "gone" in str(failed.value) or "unplugged" in str(failed.value)
    brelk.iterate(5)
    assert "unplugged" in repr(device)
    device.close()


@fresh("loopback")
def test_a_blocked_read_ends_when_its_device_is_unplugged():
    import threading
    import time

    import brelk
    import brelk.sim

    (location,) = brelk.devices()
    device = brelk.open(location)
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(pytest.raises(
        brelk.BrelkError, device.read, 64)))
    thread.start()
    time.sleep(0.2)
    brelk.sim.unplug(location)
    thread.join(10)
    assert not thread.is_alive() and outcome
    brelk.iterate(5)
    assert brelk.devices() == []


@fresh("")
def test_a_device_plugged_again_at_the_same_place_is_a_new_one():
    import brelk
    import brelk.sim

    location = brelk.sim.plug("loopback@0x06100000")
    old = brelk.open(location)
    brelk.sim.unplug(location)
    brelk.iterate(5)
    brelk.sim.plug("loopback@0x06100000")
    brelk.iterate(5)
    assert brelk.devices() == [location]
    with pytest.raises(brelk.BrelkError) as stale:
        old.write(b"to the old one")
    assert stale.value.errno == errno.ENODEV
    new = brelk.open(location)
    old.close()  # must not close the new device's session
    del old
    new.write(b"new")
    assert new.read(16, timeout=1.0) == b"new"
    new.close()
