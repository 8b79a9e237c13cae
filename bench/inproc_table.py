"""Prints bench/run's in-process scaling table: host CPU and context switches
of the in-process stream at 8, 16 and 32 M samples/s, as ratios to 8 M/s."""

import json
import pathlib
import sys

path = pathlib.Path(sys.argv[1])
goals_path = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else None
goals = []
runs = [json.loads(l) for l in path.read_text().splitlines() if l.strip()] if path.exists() else []
by_rate = {round(r["samples_per_s"] / 1e6): r for r in runs if not r["rc"]}

print("\nIn-process stream, model limit lifted: 8 channels, 10 ms reads, 256 KiB device buffer")
print("(goal: CPU and context switches grow at most about linearly with the rate, as the")
print("transfers do, not the scans; no scan lost at 32 M samples/s)")
for r in runs:
    if r["rc"]:
        print(f"  {r['requested_rate'] * r['channels'] / 1e6:.0f} M/s: failed: {r['failed_call']} "
              f"{r['rc']} ({r['error']})")
base = by_rate.get(8)
print(f"  {'M samples/s':>11}  {'CPU %':>7}  {'CPU per M/s':>11}  {'vs 8':>6}  "
      f"{'switches/s':>10}  {'vs 8':>6}  skipped")
for rate in (8, 16, 32):
    r = by_rate.get(rate)
    if r is None:
        print(f"  {rate:>11}  not run")
        continue
    per = r["client_cpu"] / rate
    cpu_ratio = sw_ratio = None
    if base and base["client_cpu"] > 0 and base["switches_per_s"] > 0:
        cpu_ratio = r["client_cpu"] / base["client_cpu"]
        sw_ratio = r["switches_per_s"] / base["switches_per_s"]
    linear = rate / 8
    # About linear: up to a quarter above the rate's own ratio.
    def mark(x):
        if x is None:
            return f"{'n/a':>6}  "
        return f"{x:5.2f}x" + (" MISS" if x > 1.25 * linear else "     ")
    lost = f"{r['skipped']} of {r['scans']}" + (" MISS" if r["skipped"] else "")
    if cpu_ratio is not None and rate > 8:
        goals.append(("in-process channel", f"CPU at {rate} vs 8 M samples/s",
                      f"{cpu_ratio:.2f}x", f"<= {1.25 * linear:g}x",
                      int(cpu_ratio <= 1.25 * linear)))
        goals.append(("in-process channel", f"context switches at {rate} vs 8 M samples/s",
                      f"{sw_ratio:.2f}x", f"<= {1.25 * linear:g}x",
                      int(sw_ratio <= 1.25 * linear)))
    goals.append(("in-process channel", f"skipped scans at {rate} M samples/s",
                  f"{r['skipped']} of {r['scans']}", "0", int(r["skipped"] == 0)))
    print(f"  {rate:>11}  {r['client_cpu']:7.1f}  {per:11.2f}  {mark(cpu_ratio)}"
          f"{r['switches_per_s']:10.0f}  {mark(sw_ratio)}{lost}")
if goals_path:
    with goals_path.open("a") as f:
        for g in goals:
            f.write("\t".join(str(c) for c in g) + "\n")
print("  (linear is 2x at 16 and 4x at 32; CPU is the process's, device engine included)")
