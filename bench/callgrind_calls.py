"""Prints how many calls a callgrind output file records to the functions
whose name contains NAME, over all callers: callgrind_calls.py FILE NAME."""

import re
import sys

path, name = sys.argv[1], sys.argv[2]
names = {}  # compressed id -> function name
target = None
calls = 0
for line in open(path, encoding="utf-8", errors="replace"):
    m = re.match(r"^c?fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
    if m:
        if m.group(2):
            names[m.group(1)] = m.group(2)
        target = names.get(m.group(1), "") if line.startswith("cfn=") else None
        continue
    m = re.match(r"^calls=(\d+) ", line)
    if m and target is not None and name in target:
        calls += int(m.group(1))
print(calls)
