"""Hot-plug: watch() under PyGObject's GLib.MainLoop, under brelk.iterate() and
under asyncio; arrival and removal told apart for location IDs of either sign;
callbacks that raise."""

import pytest

from fresh import fresh

# Bit 31 set: as a signed number the arrival is negative and the removal positive.
HIGH = 0x81300000


def recording_log():
    """Collects what the binding reports on its logger."""
    import logging

    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logging.getLogger("brelk").addHandler(handler)
    return records


@fresh("loopback")
def test_watch_in_a_glib_main_loop():
    from gi.repository import GLib

    import brelk
    import brelk.sim
    from test_hotplug import HIGH, recording_log

    records = recording_log()
    seen = []
    loop = GLib.MainLoop()

    def broken(event, location):
        raise RuntimeError("a watcher's own bug")

    def record(event, location):
        seen.append((event, location, location in brelk.devices()))
        if len(seen) == 4:
            loop.quit()

    brelk.watch(broken)
    brelk.watch(record)
    plugged = []

    def plug_then_unplug():
        plugged.append(brelk.sim.plug(f"loopback@{HIGH:#x}"))
        plugged.append(brelk.sim.plug("sourcesink"))
        GLib.timeout_add(20, lambda: [brelk.sim.unplug(p) for p in plugged] and False)
        return False

    GLib.timeout_add(20, plug_then_unplug)
    GLib.timeout_add_seconds(10, loop.quit)
    loop.run()
    other = plugged[1]
    # While the routine runs, a removed device is still listed.
    assert seen == [("arrived", HIGH, True), ("arrived", other, True),
                    ("removed", HIGH, True), ("removed", other, True)]
    assert brelk.devices() == [0x01100000]
    assert len(records) == 4 and all("a watcher's own bug" in str(r.exc_info[1])
                                     for r in records)
    assert "RuntimeError" in records[0].getMessage()


@fresh("")
def test_watch_with_iterate_and_cancel():
    import time

    import brelk
    import brelk.sim

    seen = []
    watch = brelk.watch(lambda event, location: seen.append((event, location)))
    started = time.monotonic()
    assert brelk.iterate() == 0 and brelk.iterate(0.2) == 0  # nothing to deliver
    assert time.monotonic() - started >= 0.19
    location = brelk.sim.plug("loopback@0x02100000")
    assert brelk.iterate(5) >= 1
    assert seen == [("arrived", 0x02100000)] and brelk.devices() == [0x02100000]
    watch.cancel()
    brelk.sim.unplug(location)
    assert brelk.iterate(5) >= 1
    assert seen == [("arrived", 0x02100000)] and brelk.devices() == []
    with pytest.raises(ValueError):
        brelk.iterate(-1)
    with pytest.raises(TypeError):
        brelk.watch("not callable")

    def interrupted(event, location):
        raise KeyboardInterrupt
    brelk.watch(interrupted)
    brelk.sim.plug("loopback@0x02200000")
    with pytest.raises(KeyboardInterrupt):  # cannot unwind through C: raised after it
        brelk.iterate(5)
    assert brelk.devices() == [0x02200000]


@fresh("")
def test_a_glib_loop_in_another_thread_delivers():
    import errno
    import threading

    from gi.repository import GLib

    import brelk
    import brelk.sim

    assert brelk.devices() == []
    loop = GLib.MainLoop()
    runner = threading.Thread(target=loop.run)
    seen = []
    arrived = threading.Event()

    def record(event, location):
        seen.append((event, location, threading.current_thread() is runner))
        arrived.set()

    brelk.watch(record)
    runner.start()
    while not loop.is_running():
        threading.Event().wait(0.01)
    with pytest.raises(brelk.BrelkError) as busy:
        brelk.iterate(0.1)
    assert busy.value.errno == errno.EBUSY and "another thread" in str(busy.value)
    brelk.sim.plug("sourcesink@0x04100000")
    assert arrived.wait(10)
    loop.quit()
    runner.join(10)
    assert seen == [("arrived", 0x04100000, True)]


@fresh("")
def test_asyncio_delivers_hotplug_from_the_loop_and_from_other_threads():
    import asyncio
    import threading

    import brelk
    import brelk.sim
    from test_hotplug import HIGH

    def broken(event, location):
        raise RuntimeError("a watcher's own bug")

    async def main():
        assert brelk.devices() == []  # the library is loaded: later plugs are arrivals
        brelk.watch(broken)  # reported on the log; the events still come
        location = brelk.sim.plug(f"trio@{HIGH:#x}")  # from the loop's own thread
        assert await brelk.next_event(timeout=5) == ("arrived", HIGH)
        threading.Timer(0.1, brelk.sim.unplug, [location]).start()  # from another thread
        event = await brelk.next_event(timeout=5)
        assert event.event == brelk.REMOVED and event.location == HIGH
        with pytest.raises(TimeoutError):
            await brelk.next_event(timeout=0.2)

        async with brelk.events() as stream:
            threading.Timer(0.05, brelk.sim.plug, ["loopback@0x03100000"]).start()
            threading.Timer(0.10, brelk.sim.unplug, [0x03100000]).start()
            got = []
            async for event in stream:
                got.append(tuple(event))
                if len(got) == 2:
                    break
        assert got == [("arrived", 0x03100000), ("removed", 0x03100000)]
        assert brelk.devices() == []

    asyncio.run(main())


@fresh("")
def test_asyncio_runs_the_context_without_busy_polling():
    import asyncio
    import time

    import brelk
    import brelk.sim

    async def main():
        seen = []
        brelk.watch(lambda event, location: seen.append(event))
        brelk.attach_asyncio()
        cpu, wall = time.process_time(), time.monotonic()
        await asyncio.sleep(1.0)
        idle_cpu = time.process_time() - cpu
        assert time.monotonic() - wall >= 0.99
        assert idle_cpu < 0.2, f"{idle_cpu:.3f} s of CPU in one idle second"
        brelk.sim.plug("loopback")
        for _ in range(100):
            if seen:
                break
            await asyncio.sleep(0.05)
        assert seen == ["arrived"]

    asyncio.run(main())


@pytest.mark.parametrize("value, listed, known, expected", [
    (0x01100000, {0x01100000}, set(), ("arrived", 0x01100000)),
    (-0x01100000, {0x01100000}, {0x01100000}, ("removed", 0x01100000)),
    # Bit 31 set: a negative argument is an arrival, a positive one a removal.
    (0x81300000 - (1 << 32), {0x81300000}, set(), ("arrived", 0x81300000)),
    ((1 << 32) - 0x81300000, {0x81300000}, {0x81300000}, ("removed", 0x81300000)),
    # Both an ID and its negation listed: what was seen before decides.
    (0x01100000, {0x01100000, 0xFEF00000}, {0xFEF00000}, ("arrived", 0x01100000)),
    (0x01100000, {0x01100000, 0xFEF00000}, {0x01100000, 0xFEF00000}, ("removed", 0xFEF00000)),
    (0x80000000 - (1 << 32), {0x80000000}, {0x80000000}, ("removed", 0x80000000)),
    # No list to go by.
    (-0x01100000, set(), {0x01100000}, ("removed", 0x01100000)),
    (0x01100000, set(), set(), ("arrived", 0x01100000)),
])
def test_arrival_and_removal_are_told_apart_by_the_list(value, listed, known, expected):
    from brelk._hotplug import classify

    assert classify(value, listed, known) == expected
