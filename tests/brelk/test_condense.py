#!/usr/bin/env python3
"""scripts/condense-progress.py, which the demo pipes the programs through:
progress records (ending in a carriage return) condensed, other lines kept,
whatever the chunks the input arrives in."""
import importlib.util
import io
import random
import sys
import unittest

spec = importlib.util.spec_from_file_location("condense", sys.argv.pop(1))
condense = importlib.util.module_from_spec(spec)
spec.loader.exec_module(condense)


def condensed(data, chunk_sizes):
    out = io.BytesIO()
    c = condense.Condenser(out)
    rest, pos = b"", 0
    for size in chunk_sizes:
        rest = c.feed(rest + data[pos:pos + size])
        pos += size
    c.feed(rest + data[pos:], final=True)
    return out.getvalue()


PROGRESS = b"".join(b"Cnt=%4d, Len=..\r" % i for i in range(1000))
CASES = [
    ("plain lines", b"a\nb\n\nc\n", b"a\nb\n\nc\n"),
    ("a long run", b"head\n" + PROGRESS + b"*** passed\nExit.\n",
     b"head\nCnt=   0, Len=..\nCnt=   1, Len=..\nCnt=   2, Len=..\n"
     b"[... 996 more progress lines ...]\nCnt= 999, Len=..\n*** passed\nExit.\n"),
    ("short runs between lines", b"x\rerror 1\ny\rz\rerror 2\n",
     b"x\nerror 1\ny\nz\nerror 2\n"),
    ("four records", b"1\r2\r3\r4\rend\n", b"1\n2\n3\n4\nend\n"),
    ("no final newline", b"a\nlast", b"a\nlast\n"),
]


class Condense(unittest.TestCase):
    def test_cases_in_any_chunks(self):
        rng = random.Random(7)
        for name, data, want in CASES:
            for sizes in ([len(data)], [1] * len(data), [rng.randint(1, 40) for _ in range(400)]):
                with self.subTest(name, chunks=len(sizes)):
                    self.assertEqual(condensed(data, sizes), want)


if __name__ == "__main__":
    unittest.main()
