"""Prints the last table of bench/run: every goal's figure from the sections
before it (lines of section, figure, value, goal, 1 when met, tab-separated),
a miss marked, and how long the whole run took."""

import pathlib
import sys

rows = []
path = pathlib.Path(sys.argv[1])
if path.exists():
    for text in path.read_text().splitlines():
        cells = text.split("\t")
        if len(cells) == 5:
            rows.append(cells)
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else None

print("\nEvery goal, in one table (MISS: the figure misses its goal)\n")
head = ("section", "figure", "value", "goal", "")
table = [head] + [(s, f, v, g, "" if met == "1" else "MISS") for s, f, v, g, met in rows]
widths = [max(len(r[i]) for r in table) for i in range(len(head))]
for i, r in enumerate(table):
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if i == 0:
        print("  ".join("-" * w for w in widths))
missed = sum(1 for r in rows if r[4] != "1")
print(f"\n{len(rows)} goals, {missed} missed.")
if seconds is not None:
    print(f"The whole run took {int(seconds // 60)} min {int(seconds % 60)} s.")
