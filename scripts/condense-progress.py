#!/usr/bin/env python3
"""Passes a program's output through, condensing its progress lines.

The test programs redraw a progress line in place: each ends in a carriage
return instead of a newline, which a terminal overwrites and a pipe keeps
(duoloop's ten million of them are 540 MB). This shows the first few of each
run of them, how many more there were, and the last, each on its own line;
every other line passes unchanged. Reads its input in large chunks and scans
them with bytes methods, so it keeps up with the program.
"""
import sys

SHOW = 3


class Condenser:
    def __init__(self, out):
        self.out = out
        self.first = 0    # records of the current run already shown
        self.count = 0    # records in the current run
        self.last = b""

    def records(self, region):
        """region: one or more records, each ending in a carriage return."""
        n = region.count(b"\r")
        if self.first < SHOW:
            for record in region.split(b"\r", SHOW)[:min(SHOW - self.first, n)]:
                self.write(record + b"\n")
                self.first += 1
        end = len(region) - 1
        self.last = region[region.rfind(b"\r", 0, end) + 1:end]
        self.count += n

    def end_run(self):
        if self.count > self.first:
            if self.count > self.first + 1:
                self.write(b"[... %d more progress lines ...]\n" % (self.count - self.first - 1))
            self.write(self.last + b"\n")
        self.first = self.count = 0

    def write(self, data):
        self.out.write(data)

    def feed(self, data, final=False):
        """Handles all complete records and lines in data; returns the rest."""
        pos = 0
        while True:
            newline = data.find(b"\n", pos)
            end = newline if newline >= 0 else len(data)
            cr = data.rfind(b"\r", pos, end)
            if cr >= 0:
                self.records(data[pos:cr + 1])
                pos = cr + 1
            if newline < 0:
                break
            self.end_run()
            self.write(data[pos:newline + 1])
            pos = newline + 1
        rest = data[pos:]
        if final:
            self.end_run()
            if rest:
                self.write(rest + b"\n")
            rest = b""
        self.out.flush()
        return rest


def main():
    condenser = Condenser(sys.stdout.buffer)
    rest = b""
    while True:
        chunk = sys.stdin.buffer.read1(1 << 20)
        if not chunk:
            break
        rest = condenser.feed(rest + chunk)
    condenser.feed(rest, final=True)


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:  # the reader stopped early (| head): so do we
        sys.stderr.close()
        sys.exit(0)
    except KeyboardInterrupt:
        sys.exit(130)
