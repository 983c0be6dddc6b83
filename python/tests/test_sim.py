"""brelk.sim: plugs and faults before and after the library loads, and clear
errors for bad descriptions or a real bus."""

import errno

import pytest

from fresh import fresh, run_python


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
    import brelk  # brelk.sim comes with it

    assert brelk.devices() == []
    for description, error, reason in [
            ("nonsense", brelk.BrelkError, "unknown model"),
            ("loopback:speed=warp", brelk.BrelkError, "speed=warp"),
            ("loopback\0", ValueError, "NUL"), (7, TypeError, "str")]:
        with pytest.raises(error) as failed:
            brelk.sim.plug(description)
        assert reason in str(failed.value)
        if error is brelk.BrelkError:  # the bus's own reason, with the description
            assert failed.value.errno == errno.EINVAL and description in str(failed.value)
    brelk.sim.plug("loopback@0x05100000")
    with pytest.raises(brelk.BrelkError) as taken:
        brelk.sim.plug("sourcesink@0x05100000")  # location in use
    assert "0x05100000" in str(taken.value) and "in use" in str(taken.value)
    with pytest.raises(brelk.BrelkError) as absent:
        brelk.sim.unplug(0x05200000)
    assert absent.value.errno == errno.ENODEV and "0x05200000" in str(absent.value)
    for status, count, error in [(1 << 32, 1, ValueError), (1, -1, ValueError),
                                 ("1", 1, TypeError)]:
        with pytest.raises(error):
            brelk.sim.fail("USBDeviceOpen", status, count)
    for name in ("USBDeviceOpenn", "", "usbdeviceopen"):  # no such operation: refused
        with pytest.raises(brelk.BrelkError) as unknown:
            brelk.sim.fail(name, 1, 1)
        assert unknown.value.errno == errno.EINVAL and "operation" in str(unknown.value)
    brelk.sim.fail("USBDeviceOpen", 0, 0)  # clearing a fault that is not there
    brelk.iterate(5)
    assert brelk.devices() == [0x05100000]
    assert brelk.sim.divergences(0x05100000) == 0  # not a replay
    with pytest.raises(brelk.BrelkError) as nothing:
        brelk.sim.divergences(0x05200000)
    assert nothing.value.errno == errno.ENODEV


RECORD = """
import brelk
with brelk.open(brelk.devices()[0]) as device:
    device.write(b"ping", timeout=1.0)
    assert device.read(64, timeout=1.0) == b"ping"
"""

REPLAY = """
import sys
import brelk
location = brelk.devices()[0]
with brelk.open(location) as device:
    try:
        device.write(sys.argv[1].encode(), timeout=1.0)
    except brelk.BrelkError as departed:  # the replay stalls the transfer
        print(departed.strerror, file=sys.stderr)
    print(brelk.sim.divergences(location))
"""


def test_divergences_count_what_departs_from_a_recording(tmp_path):
    capture = tmp_path / "session.pcapng"
    recorded = run_python(["-c", RECORD], "loopback", {"BRELK_CAPTURE": str(capture)})
    assert recorded.returncode == 0, recorded.stderr
    for written, count in [("ping", "0"), ("pong", "1")]:
        replayed = run_python(["-c", REPLAY, written], f"replay:file={capture}")
        assert replayed.stdout == count + "\n", replayed.stderr
        assert ("differs" in replayed.stderr) == (count == "1")
