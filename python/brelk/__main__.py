"""python3 -m brelk list [--json]: the devices present, as `brelk list` shows them.

Exit status: 0 with devices, 1 with none (or when the library cannot be
loaded), 2 for a usage error.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Optional, Sequence

import brelk
from brelk._errors import location_text


def _describe(location: int) -> dict:
    """What can be learnt of one listed device without disturbing another user:
    the same fields, with the same meaning, as `brelk list --json` gives."""
    entry: dict = {"location": location_text(location), "vendor": None, "product": None,
                   "configuration": None, "interfaces": None, "speed": None}
    try:
        descriptor = brelk.config_descriptor(location)
    except brelk.BrelkError:
        descriptor = b""
    if len(descriptor) >= 9:
        entry["configuration"] = descriptor[5]
        entry["interfaces"] = descriptor[4]
    # The IDs are only told for an open device: a short open, unless another
    # program holds it (then they stay unknown).
    try:
        with brelk.open(location) as device:
            entry["vendor"], entry["product"] = (f"0x{v:04x}" for v in device.usb_id)
    except brelk.BrelkError:
        pass
    return entry


_ROW = "{:<12}{:<11}{:<8}{:<12}{}"


def _human(entry: dict) -> str:
    def shown(value) -> str:
        return "-" if value is None else str(value)
    ids = "-"
    if entry["vendor"] is not None:
        ids = f"{entry['vendor'][2:]}:{entry['product'][2:]}"
    return _ROW.format(entry["location"], ids, shown(entry["configuration"]),
                       shown(entry["interfaces"]), shown(entry["speed"]))


def _list(args: argparse.Namespace) -> int:
    try:
        entries = [_describe(location) for location in brelk.devices()]
    except brelk.BrelkError as exc:
        print(f"brelk: {exc}", file=sys.stderr)
        return 1
    if args.json:
        print(json.dumps(entries, separators=(",", ":")))
    elif entries:
        print(_ROW.format("LOCATION", "ID", "CONFIG", "INTERFACES", "SPEED"))
        for entry in entries:
            print(_human(entry))
    if not entries:
        if not args.json:
            print("no device", file=sys.stderr)
        if "BRELK_SIM" not in os.environ:
            print("hint: on real USB, install the udev rules (70-brelk.rules) for access "
                  "without root; BRELK_SIM=loopback runs a simulated device", file=sys.stderr)
        return 1
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m brelk",
                                     description="Brelk USB interface chips.")
    parser.add_argument("--version", action="version",
                        version=f"brelk (Python) {brelk.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    listing = commands.add_parser("list", help="the devices present",
                                  description="The devices present: location ID, "
                                  "vendor:product, configuration, speed when known.")
    listing.add_argument("--json", action="store_true", help="one JSON array")
    listing.set_defaults(run=_list)
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
