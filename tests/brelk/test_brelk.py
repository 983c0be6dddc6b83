#!/usr/bin/env python3
"""brelk, the command-line tool: each command's output and exit status.

Run by ctest, one group per test:
    test_brelk.py --brelk PATH --watch-host PATH [--umockdev-host PATH]
                  [--sanitize WHAT] [--tsan-suppressions FILE] GROUP

On the simulated bus every run gets its own BRELK_SIM (the bus belongs to the
process). `watch` sees plugs and unplugs made while it runs in two ways: in
watch_host, which runs the watch command in-process while a timer plugs and
unplugs on the same simulated bus, and under umockdev, where the real brelk
process follows devices that umockdev_host adds to and removes from its
testbed (libusb's hot-plug path).
"""
import argparse
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

OPTS = None
UNSET = object()  # BRELK_SIM not set at all

# The simulated bus hands out location IDs in order: 0x01100000, 0x01200000, ...
L1, L2, L3 = "0x01100000", "0x01200000", "0x01300000"
TOP = "0x81200000"  # a location ID with the top bit set


class Result:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __str__(self):
        return f"status {self.status}\n--- stdout ---\n{self.out[:3000]}\n--- stderr ---\n{self.err[:3000]}"


def environment(sim, extra=None):
    env = dict(os.environ)
    env.pop("BRELK_SIM", None)
    if sim is not UNSET:
        env["BRELK_SIM"] = sim
    env.update(extra or {})
    return env


def run(args, sim="loopback", stdin=b"", env=None, timeout=120, binary=False):
    p = subprocess.run([OPTS.brelk] + args, input=stdin, capture_output=True, timeout=timeout,
                       env=env if env is not None else environment(sim))
    out = p.stdout if binary else p.stdout.decode(errors="replace")
    return Result(p.returncode, out, p.stderr.decode(errors="replace"))


def run_on_terminal(args, sim, timeout=120):
    """Runs with standard output on a pseudo-terminal; returns what it showed."""
    master, slave = pty.openpty()
    p = subprocess.Popen([OPTS.brelk] + args, stdout=slave, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, env=environment(sim))
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal's other end closed
                break
            if not chunk:
                break
            shown += chunk
        elif p.poll() is not None:
            break
    os.close(master)
    err = p.stderr.read().decode()
    return Result(p.wait(timeout=10), shown.decode(errors="replace"), err)


def one_line(text):
    return len(text.splitlines()) == 1


# ----------------------------------------------------------------- the table
# Each case: name, BRELK_SIM, arguments, exit status, and checks:
#   out / err: regular expressions searched in stdout / stderr (multi-line)
#   out_is: stdout exactly;  usage: stderr is one line
#   json: a function given the parsed stdout
#   stdin: bytes on standard input

THREE = f"loopback,sourcesink:vid=2e4d,trio@{TOP}"
# The library's list, oldest first: it takes in the devices present at load
# vendor by vendor (0x5A17, then 0x2E4D).


def check_list_json(case, devices):
    case.assertIsInstance(devices, list)
    case.assertEqual([d["location"] for d in devices], [L1, TOP, L2])
    for d in devices:
        case.assertEqual(set(d), {"location", "vendor", "product", "configuration", "interfaces",
                                  "speed"})
        case.assertEqual((d["product"], d["configuration"], d["interfaces"]), ("0x6c2b", 1, 1))
    case.assertEqual([d["vendor"] for d in devices], ["0x5a17", "0x5a17", "0x2e4d"])
    # The family's chips run at full speed, the trio at high speed.
    case.assertEqual([d["speed"] for d in devices], ["full", "high", "full"])


def check_unusable_json(case, devices):
    # Its IDs and speed are known without opening it; it has no configuration.
    case.assertEqual(devices, [{"location": L1, "vendor": "0x5a17", "product": "0x6c2b",
                                "configuration": None, "interfaces": None, "speed": "full"}])


USAGE = dict(status=2, usage=True)

CASES = {
    "Cli": [
        ("no command", "", [], dict(USAGE, err=r"^usage: brelk \[--version\] \[--help\] <command>")),
        ("--help", "", ["--help"], dict(status=0, out=r"^usage: brelk .*\n(.*\n)*  watch ")),
        ("help list", "", ["help", "list"], dict(status=0, out=r"^usage: brelk list \[--json\]")),
        ("--version", "", ["--version"],
         dict(status=0, out_is="brelk 1.0.0 (library interface version 1)\n")),
        ("unknown command", "", ["frobnicate"],
         dict(USAGE, err=r"^brelk: 'frobnicate' is not a brelk command")),
        ("unknown tool option", "", ["--frob"], dict(USAGE, err="unknown option '--frob'")),
        ("unknown option", "", ["list", "--frob"],
         dict(USAGE, err=r"^brelk list: unknown option '--frob' \(see 'brelk list --help'\)")),
        ("short option", "", ["list", "-j"], dict(USAGE, err="unknown option '-j'")),
        ("option without its value", "", ["watch", "--count"],
         dict(USAGE, err="option '--count' needs a value")),
        ("flag with a value", "", ["list", "--json=yes"], dict(USAGE, err="takes no value")),
        ("extra argument", "", ["list", "now"], dict(USAGE, err="unexpected argument 'now'")),
        ("not a number", "", ["watch", "--count", "ten"],
         dict(USAGE, err="--count: 'ten' is not a number")),
        ("count 0", "", ["watch", "--count=0"], dict(USAGE, err="--count: '0' is not a number")),
        ("size too large", "", ["loopback", L1, "--size", "65537"], dict(USAGE, err="--size")),
        ("missing location", "", ["info"], dict(USAGE, err="missing LOCATION")),
        ("bad location", "", ["info", "0xfeedfacecafe"],
         dict(USAGE, err=r"'0xfeedfacecafe' is not a location ID")),
    ] + [(f"{c} --help", "", [c, "--help"], dict(status=0, out=rf"^usage: brelk {c}\b"))
         for c in ("list", "watch", "info", "loopback", "read", "write", "demo", "inter", "aux",
                   "reset", "throughput")] + [
        ("help lists every command", "", ["--help"],
         dict(status=0, out=[rf"^  {c} " for c in ("inter", "aux", "reset", "throughput")])),
        ("reset without what", "", ["reset", L1], dict(USAGE, err="missing what to reset")),
        ("reset of an unknown pipe", "", ["reset", L1, "bulk"],
         dict(USAGE, err="'bulk' is not read, write, inter, aux, pipes or device")),
        ("throughput direction", "", ["throughput", L1, "--direction", "up"],
         dict(USAGE, err="--direction: 'up' is not in, out or both")),
    ],
    "List": [
        ("three devices", THREE, ["list"],
         dict(status=0, out_is="LOCATION    ID         CONFIG  INTERFACES  SPEED\n"
                               f"{L1}  5a17:6c2b  1       1           full\n"
                               f"{TOP}  5a17:6c2b  1       1           high\n"
                               f"{L2}  2e4d:6c2b  1       1           full\n")),
        ("speed=high", "loopback:speed=high,trio:speed=full", ["list"],
         dict(status=0, out=[rf"^{L1}  5a17:6c2b  1       1           high$",
                             rf"^{L2}  5a17:6c2b  1       1           full$"])),
        ("three devices, JSON", THREE, ["list", "--json"], dict(status=0, json=check_list_json)),
        ("no device", "", ["list"],
         dict(status=1, out_is="", err=r"^brelk list: no devices \(simulated bus")),
        ("a model BRELK_SIM cannot plug", "loopbak", ["list"],
         dict(status=1, out_is="",
              err=r"^BRELK_SIM: cannot plug \"loopbak\": unknown model 'loopbak'.*\n"
                  r"brelk list: no devices \(simulated bus: BRELK_SIM plugged none\)$")),
        ("no device, JSON", "", ["list", "--json"],
         dict(status=1, json=lambda case, d: case.assertEqual(d, []))),
        ("a device without configuration", "loopback:config=none", ["list"],
         dict(status=0, out=rf"^{L1}  5a17:6c2b  -       -           full$")),
        ("a device the library does not list", "loopback:vid=1234,sourcesink:pid=1", ["list"],
         dict(status=1, out_is="", usage=True,
              err=r"^brelk list: no devices: the simulated bus has 2 devices with IDs the library "
                  rf"does not list \({L1} 1234:6c2b, {L2} 5a17:0001; it lists 5a17:6c2b or "
                  r"2e4d:6c2b\)$")),
        ("a device without configuration, JSON", "loopback:config=none", ["list", "--json"],
         dict(status=0, json=check_unusable_json)),
    ],
    "Info": [
        ("decoded", "loopback:vid=2e4d", ["info", L1],
         dict(status=0, out_is=f"Device at location {L1}: Brelk loopback\n"
                               "  Speed              full (12 Mb/s)\n"
                               "Device Descriptor:\n"
                               "  bLength                18\n"
                               "  bDescriptorType         1\n"
                               "  bcdUSB               2.00\n"
                               "  bDeviceClass            0 (Defined at Interface level)\n"
                               "  bDeviceSubClass         0\n"
                               "  bDeviceProtocol         0\n"
                               "  bMaxPacketSize0        64\n"
                               "  idVendor           0x2e4d\n"
                               "  idProduct          0x6c2b\n"
                               "  bcdDevice            1.00\n"
                               "  iManufacturer           0\n"
                               "  iProduct                0\n"
                               "  iSerial                 0\n"
                               "  bNumConfigurations      1\n"
                               "  Configuration Descriptor:\n"
                               "    bLength                 9\n"
                               "    bDescriptorType         2\n"
                               "    wTotalLength       0x002e\n"
                               "    bNumInterfaces          1\n"
                               "    bConfigurationValue     1\n"
                               "    iConfiguration          0\n"
                               "    bmAttributes         0x80\n"
                               "      (Bus Powered)\n"
                               "    MaxPower              100mA\n"
                               "    Interface Descriptor:\n"
                               "      bLength                 9\n"
                               "      bDescriptorType         4\n"
                               "      bInterfaceNumber        0\n"
                               "      bAlternateSetting       0\n"
                               "      bNumEndpoints           4\n"
                               "      bInterfaceClass       255 Vendor Specific Class\n"
                               "      bInterfaceSubClass      0\n"
                               "      bInterfaceProtocol      0\n"
                               "      iInterface              0\n" + "".join(
                                   "      Endpoint Descriptor:\n"
                                   "        bLength                 7\n"
                                   "        bDescriptorType         5\n"
                                   f"        bEndpointAddress     0x{a:02x}  EP {a & 15} "
                                   f"{'IN' if a & 0x80 else 'OUT'}\n"
                                   f"        bmAttributes            {t}\n"
                                   f"          Transfer Type            "
                                   f"{'Bulk' if t == 2 else 'Interrupt'}\n"
                                   "        wMaxPacketSize     0x0040  1x 64 bytes\n"
                                   f"        bInterval               {1 if t == 3 else 0}\n"
                                   for a, t in ((0x82, 2), (0x02, 2), (0x81, 3), (0x01, 2))))),
        ("raw", "loopback", ["info", "--raw", "01100000"],
         dict(status=0, out_is="12 01 00 02 00 00 00 40 17 5a 2b 6c 00 01 00 00\n00 01\n"
                               "09 02 2e 00 01 01 00 80 32 09 04 00 00 04 ff 00\n"
                               "00 00 07 05 82 02 40 00 00 07 05 02 02 40 00 00\n"
                               "07 05 81 03 40 00 01 07 05 01 02 40 00 00\n")),
        ("high speed", "trio:speed=high", ["info", L1],
         dict(status=0, out=[r"^  Speed              high \(480 Mb/s\)$",
                             r"wMaxPacketSize     0x0200  1x 512 bytes"])),
        # bLength lies: the device sent all 46 bytes, interfaces and endpoints too.
        ("whole descriptor", "loopback:desc=long", ["info", L1],
         dict(status=0, out=[r"bLength says 255", r"bNumEndpoints           4",
                             r"bEndpointAddress     0x82  EP 2 IN\n.*\n +Transfer Type +Bulk\n"
                             r" +wMaxPacketSize     0x0040  1x 64 bytes",
                             r"0x02  EP 2 OUT", r"0x81  EP 1 IN\n.*\n +Transfer Type +Interrupt",
                             r"0x01  EP 1 OUT",
                             r"^Warning: the library cannot open this device: its configuration "
                             r"descriptor's bLength says 255 \(9 expected\), so no interface "
                             r"descriptor can be found$"])),
    ] + [
        (f"what the library cannot open: {knob}", f"loopback:{knob}", ["info", L1],
         dict(status=0, out=[r"^  idVendor           0x5a17$",
                             rf"^Warning: the library cannot open this device: {why}$"]))
        for knob, why in (
            ("desc=short", r"its configuration descriptor is cut short: 4 of at least 9 bytes "
                           r"came"),
            ("config=none", "it has no configuration"),
            ("iface=none", "its configuration has no interface"))
    ] + [
        ("short descriptor", "loopback:desc=short", ["info", L1],
         dict(status=0, out=[r"\(4 more bytes, not a whole descriptor\)",
                             r"\(the device sent 4 of the configuration's 46 bytes\)"])),
        ("pipes the library cannot use", "trio", ["info", L1],
         dict(status=0, out=r"^Warning: the first interface lacks the library's four pipes "
                            r"\(pipe 2 \(BrelkWriteData\) is an IN endpoint\): it opens, and the "
                            r"calls on those pipes fail$")),
        ("every pipe there", "sourcesink", ["info", L1],
         dict(status=0, out=r"bInterval +0\n$")),
        ("unknown location", "loopback", ["info", "0x0badbeef"],
         dict(status=1, usage=True,
              err=r"^brelk info: no device at location 0x0badbeef \(see 'brelk list'\)$")),
        ("a device the library does not list", "loopback:vid=1234", ["info", L1],
         dict(status=1, usage=True, out_is="",
              err=rf"^brelk info: the device at location {L1} has the IDs 1234:6c2b, which the "
                  r"library does not list \(it lists 5a17:6c2b or 2e4d:6c2b\)$")),
    ],
    "Open": [
        # Each open failure says what is known of it.
        (f"{command[0]} on {knob}", f"loopback:{knob}", command[:1] + [L1] + command[1:],
         dict(status=1, err=rf"^brelk {command[0]}: cannot use the device at {L1}: {why}$"))
        for command in (["read"], ["loopback"], ["reset", "device"])
        for knob, why in (
            ("desc=short", r"its configuration descriptor is cut short: 4 of at least 9 bytes "
                           r"came"),
            ("desc=long", r"its configuration descriptor's bLength says 255 \(9 expected\), so "
                          r"no interface descriptor can be found"),
            ("config=none", "it has no configuration"),
            ("iface=none", "its configuration has no interface"))
    ] + [
        ("write to a device the library does not list", "loopback:pid=1", ["write", L1],
         dict(status=1, err=rf"^brelk write: the device at location {L1} has the IDs "
                            r"5a17:0001, which the library does not list")),
    ],
    "Loopback": [
        ("every byte back", "loopback", ["loopback", L1, "--count", "200", "--size", "1000"],
         dict(status=0, out=[r"^20/200 blocks  20\.0 kB  ", r"^200/200 blocks  200\.0 kB  ",
                             rf"^loopback {L1}: 200 blocks of 1000 bytes, 200000 bytes sent, "
                             r"200000 back, 0 bytes wrong in 0 blocks, .*B/s in [0-9.]+ s$",
                             r"^OK: every byte came back$"])),
        ("pieces of a block", "loopback:short=100", ["loopback", L1, "--count", "5"],
         dict(status=0, out=r"^OK: every byte came back$")),
        ("wrong bytes", "sourcesink", ["loopback", L1, "--count", "3"],
         dict(status=1, out=r"3 blocks of 512 bytes, 1536 bytes sent, 1536 back, \d+ bytes wrong "
                            r"in 3 blocks", err=r"^brelk loopback: \d+ bytes differ$")),
        ("stalled write", "loopback:stall=0x02", ["loopback", L1],
         dict(status=1, out=r"0 blocks of 512 bytes, 0 bytes sent",
              err=r"stopped: the write of block 0 failed or timed out")),
        ("nothing comes back", "loopback:stall=0x82", ["loopback", L1, "--timeout", "100"],
         dict(status=1, err=r"stopped: block 0: 0 of 512 bytes came back")),
        ("unknown location", "loopback", ["loopback", L2],
         dict(status=1, err=rf"^brelk loopback: no device at location {L2}")),
    ] + [
        # Blocks larger than the device's FIFO come back while they are written.
        (f"{size}-byte blocks through a {fifo} FIFO", f"loopback:fifo={fifo}",
         ["loopback", L1, "--count", "20", "--size", str(size)],
         dict(status=0, out=[rf"20 blocks of {size} bytes, {20 * size} bytes sent, {20 * size} "
                             r"back, 0 bytes wrong", r"^OK: every byte came back$"]))
        for size, fifo in ((65536, 8192), (65536, 64), (9000, 4096), (8193, 8192))
    ] + [
        ("summary as JSON", "loopback", ["loopback", L1, "--count", "30", "--json"],
         dict(status=0, json=lambda case, d: case.assertEqual(
             {k: v for k, v in d.items() if k not in ("seconds", "bytes_per_second")},
             {"location": L1, "blocks": 30, "size": 512, "sent": 15360, "back": 15360,
              "wrong_bytes": 0, "wrong_blocks": 0, "ok": True, "stopped": None}))),
        ("failure as JSON", "loopback:stall=0x02", ["loopback", L1, "--json", "--timeout", "100"],
         dict(status=1, json=lambda case, d: case.assertEqual(
             (d["ok"], d["blocks"], d["stopped"]),
             (False, 0, "the write of block 0 failed or timed out")))),
    ],
    "Pipes": [
        ("throughput both ways", "sourcesink", ["throughput", L1, "--count", "50"],
         dict(status=0, out=[rf"^out {L1}: 50 blocks of 4096 bytes, 204800 bytes in [0-9.]+ s: "
                             r"[0-9.]+ [kMG]?B/s\n"
                             rf"in  {L1}: 50 blocks of 4096 bytes, 204800 bytes in "])),
        ("throughput in, JSON", "sourcesink", ["throughput", L1, "--direction", "in", "--count",
                                               "20", "--size", "512", "--json"],
         dict(status=0, json=lambda case, d: case.assertEqual(
             [{k: v for k, v in r.items() if k not in ("seconds", "bytes_per_second")} for r in d],
             [{"location": L1, "direction": "in", "blocks": 20, "size": 512, "bytes": 10240,
               "complete": True}]))),
        # Nothing takes the echo: the FIFO fills and a write times out.
        ("throughput into a full FIFO", "loopback:fifo=8192",
         ["throughput", L1, "--direction", "out", "--timeout", "100", "--json"],
         dict(status=1, err=r"^brelk throughput: the write of block 2 failed or timed out$",
              json=lambda case, d: case.assertEqual(
                  [(r["direction"], r["blocks"], r["complete"]) for r in d],
                  [("out", 2, False)]))),
        ("interrupt pipe", "sourcesink", ["inter", L1, "--count", "300"], dict(status=0, length=300)),
        ("interrupt pipe, quiet", "loopback", ["inter", L1, "--timeout", "100"],
         dict(status=0, out_is="")),
        ("interrupt pipe short of its count", "loopback",
         ["inter", L1, "--count", "3", "--timeout", "100"],
         dict(status=1, err=r"^brelk inter: the device sent nothing for 100 ms after 0 bytes$")),
        ("interrupt pipe stalls", "loopback:stall=0x81", ["inter", L1],
         dict(status=1, err=r"^brelk inter: an interrupt read failed after 0 bytes$")),
        ("auxiliary pipe", "sourcesink", ["aux", L1], dict(status=0, stdin=bytes(20000), out_is="")),
        ("auxiliary pipe to a full FIFO", "loopback:fifo=4096", ["aux", L1, "--timeout", "100"],
         dict(status=1, stdin=bytes(10000), err=r"^brelk aux: an auxiliary write did not "
                                                r"complete within 100 ms after 4096 bytes$")),
        ("auxiliary pipe stalls", "loopback:stall=0x01", ["aux", L1],
         dict(status=1, stdin=b"x", err=r"^brelk aux: an auxiliary write failed after 0 bytes$")),
        ("reset everything", "loopback", ["reset", L1, "pipes", "device"],
         dict(status=0, out_is="reset bulk IN pipe 1: done\nreset bulk OUT pipe 2: done\n"
                               "reset interrupt IN pipe 3: done\nreset auxiliary OUT pipe 4: done\n"
                               "reset device (USB reset): done\n")),
        ("reset, JSON", "loopback", ["reset", L1, "inter", "write", "--json"],
         dict(status=0, json=lambda case, d: case.assertEqual(
             d, {"location": L1, "inter": True, "write": True}))),
        ("reset nowhere", "loopback", ["reset", L2, "device"],
         dict(status=1, err=rf"^brelk reset: no device at location {L2}")),
    ],
    "Stream": [
        ("read a count", "sourcesink", ["read", L1, "--count", "100000"],
         dict(status=0, length=100000)),
        ("read until quiet", "loopback", ["read", L1, "--timeout", "100"],
         dict(status=0, out_is="")),
        ("read short of its count", "loopback", ["read", L1, "--count", "5", "--timeout", "100"],
         dict(status=1, err=r"^brelk read: the device sent nothing for 100 ms after 0 bytes$")),
        ("read stalls", "loopback:stall=0x82", ["read", L1],
         dict(status=1, err=r"^brelk read: a read failed after 0 bytes$")),
        ("buffered read short of its count", "loopback",
         ["read", L1, "--buffered", "--count", "5", "--timeout", "100"],
         dict(status=1, err=r"nothing for 100 ms after 0 bytes")),
        ("write", "sourcesink", ["write", L1], dict(status=0, stdin=bytes(100000), out_is="")),
        ("buffered write", "sourcesink", ["write", L1, "--buffered"],
         dict(status=0, stdin=bytes(range(256)) * 400)),
        ("write to a full FIFO", "loopback:fifo=4096", ["write", L1, "--timeout", "100"],
         dict(status=1, stdin=bytes(20000),
              err=r"^brelk write: a write failed or timed out after 4096 bytes$")),
        ("buffered write to a full FIFO", "loopback:fifo=4096",
         ["write", L1, "--buffered", "--timeout", "100"],
         dict(status=1, stdin=bytes(20000), err=r"^brelk write: the download queue did not ")),
        ("write nowhere", "", ["write", L1], dict(status=1, err="no device at location")),
    ],
}

DEMO = f"""Brelk device library, interface version 1
1 device present
  device at location {L1}  configuration 1, 1 interface
[demo] plugging loopback
arrived: device at location {L2}  configuration 1, 1 interface  (notify argument 18874368)
  opened it: vendor 0x5a17, product 0x6c2b
[demo] plugging sourcesink:vid=2E4D
arrived: device at location {L3}  configuration 1, 1 interface  (notify argument 19922944)
  opened it: vendor 0x2e4d, product 0x6c2b
[demo] plugging trio@{TOP}
arrived: device at location {TOP}  configuration 1, 1 interface  (notify argument -2128609280)
  opened it: vendor 0x5a17, product 0x6c2b
[demo] unplugging {L2}
removed: device at location {L2}  (notify argument -18874368)
[demo] unplugging {L3}
removed: device at location {L3}  (notify argument -19922944)
[demo] unplugging {TOP}
removed: device at location {TOP}  (notify argument 2128609280)
done: 6 events
"""


class Table(unittest.TestCase):
    group = None

    def check(self, name, result, want):
        with self.subTest(name):
            self.assertEqual(result.status, want["status"], result)
            if "out_is" in want:
                self.assertEqual(result.out, want["out_is"], result)
            outs = want.get("out", [])
            for pattern in [outs] if isinstance(outs, str) else outs:
                self.assertRegex(result.out, re.compile(pattern, re.M), result)
            if "err" in want:
                self.assertRegex(result.err, re.compile(want["err"], re.M), result)
            if want.get("usage"):
                self.assertTrue(one_line(result.err), result)
            if "json" in want:
                want["json"](self, json.loads(result.out))
            if "length" in want:
                self.assertEqual(len(result.out), want["length"], result)

    def test_cases(self):
        if self.group is None:
            self.skipTest("no group")
        for name, sim, args, want in CASES[self.group]:
            binary = "length" in want
            self.check(name, run(args, sim, stdin=want.get("stdin", b""), binary=binary), want)


def table(group):
    return type(group, (Table,), {"group": group})


Cli, List, Info, Open, Loopback, Stream, Pipes = (table(g) for g in CASES)


class ListUnderCapture(unittest.TestCase):
    # The capture's wrapper of a device passes its speed on.
    def test_speed_while_capturing(self):
        with tempfile.TemporaryDirectory() as folder:
            r = run(["list", "--json"], env=environment(
                "loopback:speed=high", {"BRELK_CAPTURE": os.path.join(folder, "c.pcapng")}))
        self.assertEqual(r.status, 0, r)
        self.assertEqual([d["speed"] for d in json.loads(r.out)], ["high"], r)


class Terminal(unittest.TestCase):
    def test_loopback_progress_bar(self):
        r = run_on_terminal(["loopback", L1, "--count", "3000"], "loopback")
        self.assertEqual(r.status, 0, r)
        # One line redrawn with \r: the bar, percentage, amount, rate and ETA.
        self.assertRegex(r.out, r"\r\[#{30}\] 100%  1\.5 MB  [0-9.]+ [kMG]?B/s  ETA 0s \r?\n", r)
        self.assertNotRegex(r.out, r"blocks  ", r)  # no plain progress lines
        self.assertIn("OK: every byte came back", r.out)

    def test_sync_and_buffered_reads_agree(self):
        sync = run(["read", L1, "--count", "10000"], "sourcesink", binary=True)
        buffered = run(["read", L1, "--count", "10000", "--buffered"], "sourcesink", binary=True)
        self.assertEqual((sync.status, buffered.status), (0, 0), buffered)
        self.assertEqual(len(sync.out), 10000)
        self.assertEqual(sync.out, buffered.out)


def run_with_fds_closed(args, sim, fds, stdin=b"", env=None):
    """Runs brelk with the standard descriptors `fds` closed, as `<&-` and `>&-` do."""
    def close():
        for fd in fds:
            os.close(fd)
    p = subprocess.run([OPTS.brelk] + args, input=stdin if 0 not in fds else None,
                       capture_output=True, timeout=120,
                       env=env if env is not None else environment(sim), preexec_fn=close)
    return Result(p.returncode, p.stdout.decode(errors="replace"),
                  p.stderr.decode(errors="replace"))


class Standard(unittest.TestCase):
    """brelk's output is its own: the library's messages go to standard
    error, closed or full standard streams are reported."""

    def test_library_messages_stay_out_of_the_data(self):
        # The library prints "Couldn't get configuration descriptor ..." on its
        # standard output when an open fails.
        for args in (["read", L1, "--count", "4"], ["loopback", L1, "--json"]):
            with self.subTest(args=args):
                r = run(args, "loopback:desc=short")
                self.assertEqual(r.status, 1, r)
                self.assertIn("get configuration descriptor", r.err)
                self.assertNotIn("configuration descriptor", r.out)
                if "--json" not in args:
                    self.assertEqual(r.out, "", r)
        r = run(["list", "--json"], "loopback:desc=short")
        self.assertEqual(r.status, 0, r)
        self.assertEqual([d["location"] for d in json.loads(r.out)], [L1])

    def test_a_full_standard_output_is_a_failure(self):
        for args in (["list"], ["list", "--json"], ["info", L1], ["--help"], ["list", "--help"],
                     ["read", L1, "--count", "100000"], ["throughput", L1, "--json"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    p = subprocess.run([OPTS.brelk] + args, stdout=full, stderr=subprocess.PIPE,
                                       timeout=120, env=environment("sourcesink"))
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertRegex(p.stderr.decode(), r"standard output: No space left on device")
                self.assertEqual(p.stderr.decode().count("standard output"), 1, p.stderr)

    def test_closed_standard_output(self):
        for args in (["list"], ["read", L1, "--count", "10"]):
            with self.subTest(args=args):
                r = run_with_fds_closed(args, "sourcesink", [1])
                self.assertEqual(r.status, 1, r)
                self.assertIn("standard output: not open for writing", r.err)

    def test_closed_standard_input_is_empty(self):
        # Nothing of a descriptor the process opened itself is sent.
        for args in (["write", L1], ["aux", L1]):
            with self.subTest(args=args):
                r = run_with_fds_closed(args, "loopback:stall=0x02,loopback:stall=0x01", [0])
                self.assertEqual((r.status, r.out, r.err), (0, "", ""), r)


def wait_for_signal_handler(pid, sig):
    """Waits until process `pid` catches `sig` (brelk installs its handler
    once the device is open, just before its transfers)."""
    while True:
        with open(f"/proc/{pid}/status") as status:
            caught = next(int(line.split()[1], 16) for line in status if line.startswith("SigCgt:"))
        if caught & (1 << (sig - 1)):
            return
        time.sleep(0.01)


def signal_until_done(p, sig, seconds=60):
    """Sends `sig` to process `p` and returns its output once it ends.
    Under ThreadSanitizer every signal shows as caught from the start (its own
    handlers), so wait_for_signal_handler cannot tell when brelk's is in, and
    ThreadSanitizer drops a signal whose disposition is still the default: the
    first one may come too early and be lost, so there it is sent again each
    second. Elsewhere once: a second one after brelk let its handler go would
    end it by the signal."""
    resend = OPTS.sanitize == "thread"
    for _ in range(seconds if resend else 1):
        try:
            p.send_signal(sig)
        except ProcessLookupError:
            pass
        try:
            return p.communicate(timeout=1 if resend else seconds)
        except subprocess.TimeoutExpired:
            continue
    return p.communicate(timeout=1)


class Interrupt(unittest.TestCase):
    def test_ctrl_c_prints_the_summary_so_far(self):
        # Paced at full speed, the run would take minutes: its ETA has minutes in it.
        master, slave = pty.openpty()
        p = subprocess.Popen([OPTS.brelk, "loopback", L1, "--count", "100000"], stdout=slave,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                             env=environment("loopback:speed=full"))
        os.close(slave)
        shown = b""
        while not re.search(rb"ETA \d+m\d\ds ", shown):
            chunk = os.read(master, 65536)
            self.assertTrue(chunk, shown)
            shown += chunk
        p.send_signal(signal.SIGINT)
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        err = p.stderr.read().decode()
        p.stderr.close()
        self.assertEqual(p.wait(timeout=60), 130, err)
        out = shown.decode()
        self.assertRegex(out, r"\r\[[#-]{30}\] +\d+%.*\r?\nloopback 0x01100000: (\d+) blocks? of "
                              r"512 bytes, \d+ bytes sent, \d+ back, 0 bytes wrong in 0 blocks", err)
        blocks = int(re.search(r"(\d+) blocks? of", out).group(1))
        self.assertGreater(blocks, 0)
        self.assertRegex(err, rf"^brelk loopback: interrupted after {blocks} of 100000 blocks$")
        self.assertNotIn("OK", out)

    def test_signals_stop_blocked_transfers(self):
        # Each waits in a transfer that no timeout ends; the signal ends it.
        for args, sim in ((["inter", L1, "--timeout", "0"], "loopback"),
                          (["aux", L1, "--timeout", "0"], "loopback:fifo=64"),
                          (["throughput", L1, "--direction", "in", "--timeout", "4000000000"],
                           "loopback")):
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(args=args, signal=sig.name):
                    p = subprocess.Popen([OPTS.brelk] + args, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         env=environment(sim))
                    if args[0] == "aux":
                        p.stdin.write(bytes(4096))  # fills the FIFO; the write waits
                        p.stdin.flush()
                    wait_for_signal_handler(p.pid, sig)
                    out, err = signal_until_done(p, sig)
                    self.assertEqual(p.returncode, 128 + sig, err)
                    self.assertIn(b"interrupted", err)


class Demo(unittest.TestCase):
    def test_demo_on_the_simulated_bus(self):
        r = run(["demo"], "loopback")
        self.assertEqual((r.status, r.out), (0, DEMO), r)

    def test_demo_starts_the_simulated_bus_itself(self):
        r = run(["demo"], UNSET)
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, "(brelk demo runs on the simulated bus: BRELK_SIM=loopback)\n"
                         + DEMO, r)


def watch_in_process(steps, args, sim="loopback", binary=False, timeout=120):
    p = subprocess.run([OPTS.watch_host, ",".join(steps)] + args, capture_output=True,
                       timeout=timeout, env=environment(sim))
    return Result(p.returncode, p.stdout if binary else p.stdout.decode(), p.stderr.decode())


# Plugs and unplugs while watch runs: an arrival at the next free location, one
# whose location ID has its top bit set (its notify argument is negative), and
# removals of both and of the device present at start.
STEPS = ["plug:sourcesink:vid=2e4d", f"plug:trio@{TOP}", f"unplug:{TOP}", f"unplug:{L1}",
         f"unplug:{L2}"]
EVENTS = [("arrived", L2), ("arrived", TOP), ("removed", TOP), ("removed", L1), ("removed", L2)]


class Removal(unittest.TestCase):
    # A device unplugged under a buffered read (the in-process host unplugs
    # from the main loop, which a synchronous command does not iterate): the
    # command fails with status 1 and says so, and brings no byte the device
    # did not send.
    def test_a_buffered_read_ends_when_its_device_leaves(self):
        cases = [("sourcesink:speed=full", ["read", L1, "--buffered"])]
        for sim, args in cases:
            with self.subTest(args=args):
                r = watch_in_process([f"unplug:{L1}"], args, sim=sim, binary=True, timeout=10)
                self.assertEqual(r.status, 1, r)
                self.assertIn("gone", r.err, r)
                if args[0] == "read":
                    # What a sourcesink sends, byte k being k % 63, and no more
                    # than it could at full speed in the second before it left.
                    self.assertLess(len(r.out), 1 << 21, "more than the device could send")
                    self.assertEqual(r.out, bytes(k % 63 for k in range(len(r.out))))


class Watch(unittest.TestCase):
    def test_json_events_as_they_happen(self):
        r = watch_in_process(STEPS, ["watch", "--json", "--count", "5"])
        self.assertEqual(r.status, 0, r)
        events = [json.loads(line) for line in r.out.splitlines()]
        self.assertEqual([(e["event"], e["location"]) for e in events], EVENTS, r)
        for e in events:
            self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            extra = {"vendor": "0x2e4d" if e["location"] == L2 else "0x5a17", "product": "0x6c2b"}
            if e["event"] == "arrived":
                extra.update(configuration=1, interfaces=1)
            self.assertEqual({k: v for k, v in e.items() if k not in ("event", "location", "time")},
                             extra)

    def test_human_lines_and_the_count(self):
        r = watch_in_process(STEPS, ["watch", "--count", "3"])
        self.assertEqual(r.status, 0, r)
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"
        self.assertRegex(r.out, rf"^{stamp}  arrived  {L2}  2e4d:6c2b  configuration 1, 1 interface\n"
                                rf"{stamp}  arrived  {TOP}  5a17:6c2b  configuration 1, 1 interface\n"
                                rf"{stamp}  removed  {TOP}  5a17:6c2b\n$", r)

    def test_signals_end_it_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([OPTS.brelk, "watch"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=environment("loopback"))
                ready = p.stderr.readline().decode()
                self.assertIn("watching for arrivals and removals", ready)
                p.send_signal(sig)
                out, _ = p.communicate(timeout=60)
                self.assertEqual((p.returncode, out), (0, b""))


class Umockdev(unittest.TestCase):
    """brelk as its own process on libusb's real Linux code path."""

    def setUp(self):
        if not OPTS.umockdev_host:
            self.skipTest("built without the umockdev tests")
        self.host = subprocess.Popen([OPTS.umockdev_host], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=environment(UNSET))
        line = self.host.stdout.readline().decode().split()
        self.assertEqual(line[:1], ["ready"], line)
        extra = {"LD_PRELOAD": "libumockdev-preload.so.0", "UMOCKDEV_DIR": line[1]}
        if OPTS.sanitize:
            extra["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        if OPTS.tsan_suppressions:
            extra["TSAN_OPTIONS"] = (os.environ.get("TSAN_OPTIONS", "") +
                                     ":suppressions=" + OPTS.tsan_suppressions)
        self.env = environment(UNSET, extra)

    def tearDown(self):
        if hasattr(self, "host"):
            self.host.stdin.close()
            self.host.wait(timeout=60)
            self.host.stdout.close()

    def bus(self, command):
        self.host.stdin.write((command + "\n").encode())
        self.host.stdin.flush()
        self.assertEqual(self.host.stdout.readline().decode().strip(), "ok", command)

    def brelk(self, args, stdin=b"", binary=False):
        return run(args, stdin=stdin, env=self.env, binary=binary)

    def test_commands_on_a_device(self):
        self.bus("plug loopback 2")
        r = self.brelk(["list", "--json"])
        self.assertEqual((r.status, json.loads(r.out)),
                         (0, [{"location": L2, "vendor": "0x5a17", "product": "0x6c2b",
                               "configuration": 1, "interfaces": 1, "speed": "full"}]), r)
        # Interfaces and endpoints come from sysfs here.
        r = self.brelk(["info", L2])
        self.assertEqual(r.status, 0, r)
        for pattern in (rf"^Device at location {L2}: USB device 1-2\n  Bus 001 Device 002: ID "
                        r"5a17:6c2b\n  Speed +full \(12 Mb/s\)\nDevice Descriptor:",
                        r"bcdUSB +2\.00", r"bMaxPacketSize0 +64", r"bNumEndpoints +4", r"0x82  EP 2 IN\n.*\n +Transfer Type +Bulk",
                        r"0x81  EP 1 IN\n.*\n +Transfer Type +Interrupt", r"0x01  EP 1 OUT"):
            self.assertRegex(r.out, pattern, r)
        r = self.brelk(["loopback", L2, "--count", "50"])
        self.assertEqual(r.status, 0, r)
        self.assertIn("OK: every byte came back", r.out)
        # The device keeps what one process wrote for the next to read.
        r = self.brelk(["write", L2], stdin=b"hello, device")
        self.assertEqual(r.status, 0, r)
        r = self.brelk(["read", L2, "--count", "13"], binary=True)
        self.assertEqual((r.status, r.out), (0, b"hello, device"), r)
        # Blocks eight times the device's FIFO.
        r = self.brelk(["loopback", L2, "--count", "4", "--size", "65536"])
        self.assertEqual(r.status, 0, r)
        self.assertIn("OK: every byte came back", r.out)
        # The auxiliary pipe echoes on the interrupt pipe.
        r = self.brelk(["aux", L2], stdin=b"ping")
        self.assertEqual((r.status, r.err), (0, ""), r)
        r = self.brelk(["inter", L2, "--count", "4"], binary=True)
        self.assertEqual((r.status, r.out), (0, b"ping"), r)
        r = self.brelk(["inter", L2, "--timeout", "100"], binary=True)
        self.assertEqual((r.status, r.out), (0, b""), r)
        r = self.brelk(["reset", L2, "pipes", "device", "--json"])
        self.assertEqual((r.status, json.loads(r.out)),
                         (0, {"location": L2, "read": True, "write": True, "inter": True,
                              "aux": True, "device": True}), r)
        # A closed standard input sends nothing.
        for command in ("write", "aux"):
            r = run_with_fds_closed([command, L2], None, [0], env=self.env)
            self.assertEqual((r.status, r.err), (0, ""), r)
        r = self.brelk(["read", L2, "--timeout", "100"], binary=True)
        self.assertEqual((r.status, r.out), (0, b""), r)
        r = self.brelk(["inter", L2, "--timeout", "100"], binary=True)
        self.assertEqual((r.status, r.out), (0, b""), r)

    def test_what_libusb_dropped_is_named(self):
        # Not "missing udev rules": sysfs tells why the chip is not usable.
        for port, kept, why in (
                ("2", 8, "its device descriptor is 8 bytes long (18 expected)"),
                ("3", 22, "its configuration descriptor is cut short (4 of 46 bytes)")):
            with self.subTest(kept=kept):
                self.bus(f"plug loopback {port} {kept}")
                r = self.brelk(["list"])
                self.assertEqual((r.status, r.out), (1, ""), r)
                self.assertIn(f"brelk list: not usable: USB device 1-{port} (5a17:6c2b): libusb "
                              f"dropped it, {why}\n", r.err)
                self.assertNotIn("udev rules", r.err)
                r = self.brelk(["info", f"0x01{port}00000"])
                self.assertEqual(r.status, 1, r)
                self.assertIn(f"libusb dropped it, {why}", r.err)
                self.bus(f"unplug {port}")

    def test_watch_follows_plugs_and_unplugs(self):
        r = self.brelk(["list"])
        self.assertEqual((r.status, r.out), (1, ""), r)
        self.assertIn("udev rules", r.err)
        p = subprocess.Popen([OPTS.brelk, "watch", "--json", "--count", "2"], env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertIn("watching", p.stderr.readline().decode())
        self.bus("plug sourcesink:vid=2e4d 3")
        first = p.stdout.readline().decode()  # the arrival, before the removal
        self.bus("unplug 3")
        out, err = p.communicate(timeout=60)
        events = [json.loads(line) for line in (first + out.decode()).splitlines()]
        self.assertEqual([(e["event"], e["location"]) for e in events],
                         [("arrived", L3), ("removed", L3)], err)
        self.assertEqual(p.returncode, 0)


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--brelk", required=True)
    parser.add_argument("--watch-host", required=True)
    parser.add_argument("--umockdev-host", default="")
    parser.add_argument("--sanitize", default="")
    parser.add_argument("--tsan-suppressions", default="")
    parser.add_argument("group")
    OPTS = parser.parse_args()
    unittest.main(argv=[sys.argv[0], "-v", OPTS.group])


if __name__ == "__main__":
    main()
