#!/usr/bin/env python3
# Writes base/printable_ranges.inc: the code points that quoting leaves as they
# are (letters, marks, numbers, punctuation, symbols and the ASCII space), as
# sorted inclusive ranges, from the Unicode tables of the Python that runs it.
import sys
import unicodedata


def printable(cp):
    return cp == 0x20 or unicodedata.category(chr(cp))[0] in "LMNPS"


ranges = []
start = None
for cp in range(0x110000):
    if printable(cp):
        if start is None:
            start = cp
    elif start is not None:
        ranges.append((start, cp - 1))
        start = None
if start is not None:
    ranges.append((start, 0x10FFFF))

out = sys.stdout
out.write("// Printable code points as inclusive ranges (Unicode %s), made by scripts/gen-printable.py.\n"
          % unicodedata.unidata_version)
line = ""
for lo, hi in ranges:
    item = "{0x%x, 0x%x}," % (lo, hi)
    if len(line) + len(item) + 1 > 100:
        out.write(line.rstrip() + "\n")
        line = ""
    line += item + " "
out.write(line.rstrip() + "\n")
