"""Listing, opening and closing, identity, and the errors for absent devices and bad input."""

import errno

import pytest

from fresh import fresh


@pytest.mark.parametrize("fresh_sim, expected", [
    ("", []),
    ("loopback", [0x01100000]),
    ("loopback,sourcesink,trio@0x81200000", [0x01100000, 0x01200000, 0x81200000]),
    ("trio@0xF0000001,loopback@0x00000002", [0xF0000001, 0x00000002]),
])
@fresh()
def test_devices_lists_the_bus_in_arrival_order(fresh_sim, expected):
    import brelk

    assert brelk.version() == 1
    assert brelk.devices() == expected


@fresh("loopback:vid=2e4d,sourcesink")
def test_open_close_and_identity():
    import brelk

    # The library looks for its two vendor IDs one after the other.
    second, first = brelk.devices()
    assert (first, second) == (0x01100000, 0x01200000)
    with brelk.open(first) as device:
        assert device.location == first and not device.closed
        assert device.usb_id == (0x2E4D, 0x6C2B)
        descriptor = device.config_descriptor
        assert len(descriptor) == descriptor[0] == 9 and descriptor[1] == 2
        assert brelk.config_descriptor(second) == brelk.config_descriptor(first)
        with pytest.raises(brelk.BrelkError) as busy:
            brelk.open(first)
        assert busy.value.errno == errno.EBUSY and "already open" in str(busy.value)
        with brelk.open(second) as other:  # one open device does not hold the other
            assert other.usb_id == (0x5A17, 0x6C2B)
    assert device.closed and "closed" in repr(device)
    device.close()  # a second close does nothing
    with brelk.open(first) as again:  # the close freed it
        assert again.usb_id == (0x2E4D, 0x6C2B)
    dropped = brelk.open(first)
    del dropped  # the finaliser closes a Device nobody closed
    brelk.open(first).close()


@fresh("loopback")
def test_absent_devices_and_bad_locations_fail_clearly():
    import brelk

    for location in (0x01200000, 0):
        with pytest.raises(brelk.BrelkError) as absent:
            brelk.open(location)
        assert isinstance(absent.value, OSError) and absent.value.errno == errno.ENODEV
        assert f"0x{location:08x}" in str(absent.value) and "no device" in str(absent.value)
        with pytest.raises(brelk.BrelkError):
            brelk.config_descriptor(location)
    for location, error in [(-1, ValueError), (1 << 32, ValueError), ("0x01100000", TypeError),
                            (1.0, TypeError), (True, TypeError), (None, TypeError)]:
        with pytest.raises(error):
            brelk.open(location)
    assert brelk.devices() == [0x01100000]
    brelk.open(0x01100000).close()  # nothing was lost on the way


@pytest.mark.parametrize("fresh_sim", ["loopback:config=none", "loopback:iface=none",
                                       "loopback:desc=short"])
@fresh()
def test_a_device_that_cannot_be_set_up_fails_to_open(fresh_sim):
    import brelk

    (location,) = brelk.devices()
    with pytest.raises(brelk.BrelkError) as failed:
        brelk.open(location)
    assert failed.value.errno == errno.EIO and "could not be set up" in str(failed.value)


@fresh("loopback")
def test_an_injected_open_fault_fails_once():
    import brelk
    import brelk.sim

    (location,) = brelk.devices()
    brelk.sim.fail("USBDeviceOpen", 0xE00002C5, 1)
    with pytest.raises(brelk.BrelkError):
        brelk.open(location)
    with brelk.open(location) as device:
        assert device.usb_id == (0x5A17, 0x6C2B)
