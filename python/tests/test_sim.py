"""brelk.sim: plugs and faults before and after the library loads, and clear
errors for bad descriptions or a real bus."""

import errno

import pytest

from fresh import fresh


@fresh(None)
def test_without_brelk_sim_the_calls_say_how_to_get_the_bus():
    import brelk.sim

    assert not brelk.sim.active()
    for call in (lambda: brelk.sim.plug("loopback"), lambda: brelk.sim.unplug(0x01100000),
                 lambda: brelk.sim.fail("USBDeviceOpen", 1, 1)):
        with pytest.raises(brelk.BrelkError) as inactive:
            call()
        assert inactive.value.errno == errno.ENOTSUP and "BRELK_SIM" in str(inactive.value)


@fresh("")
def test_plugs_and_faults_made_before_the_library_loads():
    import brelk
    import brelk.sim

    assert brelk.sim.active()
    location = brelk.sim.plug("trio")  # only the platform is loaded so far
    gone = brelk.sim.plug("loopback")
    brelk.sim.unplug(gone)
    assert brelk.devices() == [location]  # present when the library loaded
    with brelk.open(location) as device:
        assert device.usb_id == (0x5A17, 0x6C2B)


@fresh("loopback")
def test_a_fault_on_the_library_start_up_leaves_it_empty():
    import brelk
    import brelk.sim

    brelk.sim.fail("IOServiceMatching", 1, 1)
    assert brelk.devices() == []  # the loopback is there, the library could not look


@fresh("")
def test_bad_descriptions_and_locations_fail_clearly():
    import brelk
    import brelk.sim

    assert brelk.devices() == []
    for description, error in [("nonsense", brelk.BrelkError), ("loopback:speed=warp",
                                brelk.BrelkError), ("loopback\0", ValueError), (7, TypeError)]:
        with pytest.raises(error) as failed:
            brelk.sim.plug(description)
        if error is brelk.BrelkError:
            assert failed.value.errno == errno.EINVAL and repr(description) in str(failed.value)
    brelk.sim.plug("loopback@0x05100000")
    with pytest.raises(brelk.BrelkError):
        brelk.sim.plug("sourcesink@0x05100000")  # location in use
    with pytest.raises(brelk.BrelkError) as absent:
        brelk.sim.unplug(0x05200000)
    assert absent.value.errno == errno.ENODEV and "0x05200000" in str(absent.value)
    for status, count, error in [(1 << 32, 1, ValueError), (1, -1, ValueError),
                                 ("1", 1, TypeError)]:
        with pytest.raises(error):
            brelk.sim.fail("USBDeviceOpen", status, count)
    brelk.sim.fail("USBDeviceOpen", 0, 0)  # clearing a fault that is not there
    brelk.iterate(5)
    assert brelk.devices() == [0x05100000]
