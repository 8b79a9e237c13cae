"""Prints script_share_bench's figures: in-process requests a second with a
script looping on register accesses, as a ratio to none (median of the runs),
and the longest single request, unpinned and on one CPU; '!!' marks a miss.
  script_share_table.py OUT.jsonl..."""

import collections
import json
import statistics
import sys

rows = collections.defaultdict(list)
for path in sys.argv[1:]:
    for line in open(path):
        if line.strip():
            r = json.loads(line)
            rows[(r["cpu"], r["requests"], r["script"])].append(r)

print("\nRequests against a script that loops on register accesses (in-process)")
print("(goal: at least 0.8x the requests a second with no script, and no request over")
print("1 ms; the row with none shows what the machine itself adds; '!!' marks a miss)")
print(f"  {'pass':<10} {'requests':<8} {'script':<7} {'M/s':>6} {'x none':>7} "
      f"{'p99 us':>7} {'max us':>8} {'script k/s':>10}")
for cpu in sorted({k[0] for k in rows}):
    for req in ("reads", "writes"):
        base = rows.get((cpu, req, "none"))
        if not base:
            continue
        base_rate = statistics.median(r["per_second"] for r in base)
        for script in ("none", "writes", "reads", "prints", "loop"):
            runs = rows.get((cpu, req, script))
            if not runs:
                continue
            rate = statistics.median(r["per_second"] for r in runs)
            ratio = rate / base_rate
            longest = max(r["max_us"] for r in runs)
            p99 = statistics.median(r["p99_us"] for r in runs)
            theirs = statistics.median(r["script_per_second"] for r in runs) / 1e3
            mark_rate = "!!" if ratio < 0.8 else "  "
            mark_max = "!!" if longest > 1000 else "  "
            restarts = sum(r["restarts"] for r in runs)
            stopped = f"  ({restarts} restarts)" if restarts else ""
            where = "unpinned" if cpu < 0 else f"CPU {cpu}"
            print(f"  {where:<10} {req:<8} {script:<7} {rate / 1e6:6.2f} {ratio:5.2f}x{mark_rate}"
                  f"{p99:7.2f} {longest:8.1f}{mark_max}{theirs:9.1f}{stopped}")
