"""Prints the stream part of bench/run's table: each run's figures beside
their goals, unpinned and pinned side by side, then the highest rates held."""

import argparse
import json
import pathlib

p = argparse.ArgumentParser()
p.add_argument("--streams", required=True, type=pathlib.Path)
p.add_argument("--search", required=True, type=pathlib.Path)
p.add_argument("--cpus", required=True)
p.add_argument("--pump", type=pathlib.Path, default=pathlib.Path("/nonexistent"))
p.add_argument("--holds", type=pathlib.Path, default=pathlib.Path("/nonexistent"))
p.add_argument("--multi", type=pathlib.Path, default=pathlib.Path("/nonexistent"))
p.add_argument("--goals", type=pathlib.Path, help="appends each goal's figure here")
args = p.parse_args()
goals = []  # section, figure, value, goal, 1 when met


def goal(section, figure, value, target, met):
    goals.append((section, figure, value, target, int(bool(met))))


def lines(path):
    if not path.exists():
        return []
    return [json.loads(l) for l in path.read_text().splitlines() if l.strip()]


KINDS = {"usb": "USB (unix)", "tcp": "Ethernet (TCP)", "inproc": "in-process"}
runs = {(r["pass"], r["kind"]): r for r in lines(args.streams)}


def cell(r, what):
    if r is None:
        return "not run"
    if r["rc"]:
        return f"failed: {r['failed_call']} {r['rc']}"
    if what == "skipped":
        return f"{r['skipped']} of {r['scans']}"
    if what == "cpu":
        dev = "n/a" if r["device_cpu"] < 0 else f"{r['device_cpu']:.2f} %"
        return f"client {r['client_cpu']:.2f} %, device {dev}"
    if what == "delay":
        return (f"p50 {r['delay_p50_ms']:.1f}, p99 {r['delay_p99_ms']:.1f}, "
                f"max {r['delay_max_ms']:.1f} ms (goal < {r['batch_ms'] + 5:.1f})")
    if what == "rtt":
        ratio = r["rtt_stream_us"] / r["rtt_idle_us"] if r["rtt_idle_us"] else 0
        return f"{r['rtt_stream_us']:.0f} us vs idle {r['rtt_idle_us']:.0f} us: {ratio:.2f}x"
    return ""


print()
print("Streams: 8 channels at 12.5 kHz (100 k samples/s), 1000 scans per read (80 ms),")
print(f"unpinned and under taskset -c {args.cpus} (device and client)")
rows = [("skipped scans (goal 0)", "skipped"),
        ("CPU, % of one core (goal < 5 % each)", "cpu"),
        ("delay, scan to read (first scan of each read)", "delay"),
        ("command round trip during the stream (goal < 2x idle)", "rtt")]
for kind in ("usb", "tcp"):
    print(f"\n  {KINDS[kind]}")
    for label, what in rows:
        print(f"    {label}")
        for pass_ in ("unpinned", "pinned"):
            print(f"      {pass_:9} {cell(runs.get((pass_, kind)), what)}")
for kind in ("usb", "tcp") if runs else ():
    for pass_ in ("unpinned", "pinned"):
        r = runs.get((pass_, kind))
        where = f"{KINDS[kind]}, {pass_}"
        if r is None or r["rc"]:
            goal("streams", f"100 kS/s stream, {where}: skipped scans", "failed", "0", False)
            continue
        goal("streams", f"100 kS/s stream, {where}: skipped scans",
             f"{r['skipped']} of {r['scans']}", "0", r["skipped"] == 0)
        ok = r["client_cpu"] < 5 and 0 <= r["device_cpu"] < 5
        goal("streams", f"100 kS/s stream, {where}: CPU host / device",
             f"{r['client_cpu']:.2f} % / {r['device_cpu']:.2f} %", "< 5 % each", ok)
print("\n  The delay is counted from the start call's return: the device's first")
print("  scan is at most one command round trip earlier.")

print("\nRates held with the model's limit lifted (8 channels, reads of 10 ms):")
for r in lines(args.holds):
    what = (f"{r['samples_per_s'] / 1e6:.0f} M samples/s, {KINDS[r['kind']]}, "
            f"{r['buffer']}")
    if r["rc"]:
        state, ok = f"failed: {r['failed_call']} {r['rc']} ({r['error']})", False
    else:
        state, ok = f"skipped {r['skipped']} of {r['scans']}", r["skipped"] == 0
    dev = "" if r["device_cpu"] < 0 else f", device {r['device_cpu']:.1f} %"
    print(f"  {what}: {state}, client {r['client_cpu']:.1f} %{dev}{'' if ok else '  MISS'}")
    goal("streams", f"holds {what}", state, "no scan lost", ok)

if args.search.exists():
    print("\nHighest rate held with no scan lost (model limit lifted, 8 channels, ~10 ms")
    print("batches; goal 1 M samples/s in-process and over USB at < 10 % of a core per side):")
    search = lines(args.search)
    for kind in ("inproc", "usb"):
        steps = [s for s in search if s.get("kind") == kind and s.get("search")]
        best = [s for s in search if s.get("kind") == kind and "highest_samples_per_s_held" in s]
        if not best:
            print(f"  {KINDS[kind]}: not run")
            continue
        print(f"  {KINDS[kind]}: {best[0]['highest_samples_per_s_held'] / 1e6:.2f} M samples/s")
        for s in steps:
            state = (f"failed: {s['failed_call']} {s['rc']} ({s['error']})" if s["rc"] else
                     f"skipped {s['skipped']} of {s['scans']}")
            dev = "" if s["device_cpu"] < 0 else f", device {s['device_cpu']:.1f} %"
            who = "client+device" if kind == "inproc" else "client"
            print(f"    {s['samples_per_s'] / 1e6:6.2f} M/s: {state}, {who} {s['client_cpu']:.1f} %{dev}")

print("\nThe stream pump's cost per transfer, over USB (8 channels; bench/pump_pass):")
print("  the device's CPU beside a raw sender of the same bytes at the same sends per")
print("  second (goal at most 2x), and its wake-ups (epoll_wait, strace -c) per send")
print("  (goal 1: a wake-up per transfer; the sends include the probes' replies)")
pump = lines(args.pump)
if not pump:
    print("  not run")
for r in pump:
    if r["run"]["rc"] or r["device_cpu"] < 0 or r["raw"]["sender_cpu"] <= 0:
        print(f"  {r['label']}: failed")
        goal("stream pump", f"device CPU vs raw sender, {r['label']}", "failed", "<= 2x", False)
        continue
    ratio = r["device_cpu"] / r["raw"]["sender_cpu"]
    wakes = r["epoll_wait"] / r["sendto"] if r["sendto"] else float("inf")
    miss = lambda bad: "  MISS" if bad else ""
    print(f"  {r['label']}: device {r['device_cpu']:.2f} % vs raw sender "
          f"{r['raw']['sender_cpu']:.2f} % of a core: {ratio:.2f}x (goal <= 2x){miss(ratio > 2)}")
    print(f"    {r['epoll_wait'] / r['traced_s']:.0f} epoll_wait and "
          f"{r['sendto'] / r['traced_s']:.0f} sendto a second: {wakes:.2f} wake-ups a send "
          f"(goal <= 1.5){miss(wakes > 1.5)}; skipped {r['run']['skipped']} of {r['run']['scans']}")
    goal("stream pump", f"device CPU vs raw sender, {r['label']}", f"{ratio:.2f}x", "<= 2x",
         ratio <= 2)
    goal("stream pump", f"wake-ups per send, {r['label']}", f"{wakes:.2f}", "<= 1.5", wakes <= 1.5)

multi = {(r["kind"], r["count"]): r for r in lines(args.multi)}
if multi:
    print("\nMany streams from one host: N devices of one qvd-device --count 128, each")
    print("8 channels at 12.5 kHz (100 k samples/s), 1000 scans per read, a thread each")
    print("(goal: no scan lost; the CPU per stream falls as the count grows)")
for kind in ("usb", "tcp") if multi else ():
    per_prev = None
    for count in (1, 16, 128):
        r = multi.get((kind, count))
        what = f"{count} stream{'s' if count > 1 else ''}, {KINDS[kind]}"
        if r is None or r["rc"]:
            print(f"  {what}: failed" if r else f"  {what}: not run")
            goal("many streams", f"{what}: skipped scans", "failed", "0", False)
            continue
        per = (r["client_cpu"] + max(r["device_cpu"], 0)) / count
        falls = per_prev is None or per <= per_prev
        lost = r["skipped"] != 0
        print(f"  {what}: skipped {r['skipped']} of {r['scans']}, host {r['client_cpu']:.1f} %, "
              f"device {r['device_cpu']:.1f} %: {per:.2f} % a stream"
              f"{'  MISS' if lost or not falls else ''}")
        goal("many streams", f"{what}: skipped scans", f"{r['skipped']} of {r['scans']}", "0",
             not lost)
        if per_prev is not None:
            goal("many streams", f"{what}: CPU per stream (host + device)",
                 f"{per:.2f} % (before {per_prev:.2f} %)", "falls with the count", falls)
        per_prev = per

if args.goals:
    with args.goals.open("a") as f:
        for g in goals:
            f.write("\t".join(str(c) for c in g) + "\n")
