"""Prints bench/run's table: medians of the interleaved repetitions, unpinned,
on one CPU and on two CPUs side by side, with the ratios the goals are stated in, and the
system calls per exchange counted from strace's traces."""

import argparse
import collections
import json
import pathlib
import re

p = argparse.ArgumentParser()
p.add_argument("--dir", required=True, type=pathlib.Path)
p.add_argument("--cpu", required=True)
p.add_argument("--cpus", required=True, help="the CPUs of the two-CPU pass")
p.add_argument("--goals", type=pathlib.Path, help="appends each goal's figure here")
p.add_argument("--calls", required=True, type=int)
p.add_argument("--repetitions", required=True)
p.add_argument("--min-time", required=True)
args = p.parse_args()

TRANSPORTS = {"inproc": "in-process", "usb": "USB (unix)", "tcp": "Ethernet (TCP)"}
LEGEND = """raw: the raw ping-pong of the 12-byte request and 13-byte reply on the same kind
  of socket (blocking write and read against a trivial echo peer process: the limit)
lm: libmodbus (modbus_new_tcp, modbus_read_registers) reading the same registers
  from qvd-device; libmodbus has no Unix-socket backend, so it has no USB figures (n/a)
lm8: libmodbus doing the 8 frames one exchange each (it has no call for the mixed batch)
nb: QVD_names_batch_demo with the same two frames
oc: QVD_Open + QVD_Close on the same transport, without the read
rd: the same read_by_name on a handle that is already open"""


def medians(label):
    """Median real time in microseconds per benchmark, or the error text."""
    out = {}
    for b in json.loads((args.dir / f"{label}.json").read_text())["benchmarks"]:
        name = b["run_name"].removesuffix("/real_time")
        if b.get("error_occurred"):
            out[name] = b.get("error_message", "error")
        elif b.get("aggregate_name") == "median" or b.get("run_type") == "iteration":
            # One repetition has no aggregates: its own time is the median.
            if b.get("run_type") == "iteration" and isinstance(out.get(name), float):
                continue
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
            out[name] = b["real_time"] * scale
    return out


PASSES = ("unpinned", "cpu1", "cpu2")
runs = {label: medians(label) for label in PASSES}


def time_text(us):
    if not isinstance(us, float):
        return "failed"
    if us >= 1000:
        return f"{us / 1000:.3g} ms"
    return f"{us:.3g} us"


def ratio(run, name, other):
    a, b = run.get(name), run.get(other) if other else None
    if isinstance(a, float) and isinstance(b, float) and b > 0:
        return a / b
    return None


def ratio_text(run, name, against, limits):
    """'raw 1.05, lm 0.64': name's time over each (label, benchmark); a
    ratio beyond its limit in limits is marked."""
    parts = []
    for label, other in against:
        x = ratio(run, name, other)
        if other is None:
            parts.append(f"{label} n/a")
        elif x is not None:
            miss = label in limits and x > limits[label]
            parts.append(f"{label} {x:.2f}" + (" MISS" if miss else ""))
    return ", ".join(parts)


rows = []  # (figure, transport, benchmark, ratios against, goal[, limits, time limit us])
for kind in ("inproc", "usb", "tcp"):
    if kind == "inproc":
        rows.append(("read_by_name SERIAL_NUMBER", kind, f"read_by_name/{kind}", [], "< 1 us",
                     {}, 1.0))
    else:
        lm = "libmodbus_read/tcp" if kind == "tcp" else None
        rows.append(("read_by_name SERIAL_NUMBER", kind, f"read_by_name/{kind}",
                     [("raw", f"raw_pingpong/{kind}"), ("lm", lm)], "raw <= 1.2, lm <= 0.8",
                     {"raw": 1.2, "lm": 0.8}, None))
for kind in ("inproc", "usb", "tcp"):
    against, goal = [], ""
    if kind != "inproc":
        lm8 = "libmodbus_batch8/tcp" if kind == "tcp" else None
        against, goal = [("raw", f"raw_pingpong/{kind}"), ("lm8", lm8)], "raw <= 1.2"
    rows.append(("names_batch_demo, 8 frames", kind, f"names_batch8/{kind}", against, goal))
for kind in ("usb", "tcp"):
    rows.append(("raw ping-pong (the limit)", kind, f"raw_pingpong/{kind}", [], ""))
rows.append(("libmodbus read, 2 registers", "usb", None, [], ""))
rows.append(("libmodbus read, 2 registers", "tcp", "libmodbus_read/tcp",
             [("raw", "raw_pingpong/tcp")], ""))
rows.append(("libmodbus, the 8 frames", "tcp", "libmodbus_batch8/tcp", [], ""))
rows.append(("MBFBComm: DAC0 w, AIN0 r", "usb", "feedback2/usb",
             [("raw", "raw_pingpong/usb"), ("nb", "names_batch2/usb")], ""))
rows.append(("names_batch_demo: DAC0 w, AIN0 r", "usb", "names_batch2/usb",
             [("raw", "raw_pingpong/usb")], ""))
for kind in ("inproc", "usb", "tcp"):
    rows.append(("QVD_Open + QVD_Close", kind, f"open_close/{kind}", [], "< 20 ms"))
for kind in ("usb", "tcp"):
    rows.append(("QVD_Open + first read + QVD_Close", kind, f"first_read/{kind}",
                 [("oc", f"open_close/{kind}"), ("rd", f"read_by_name/{kind}")], "< 20 ms"))
rows.append(("QVD_ListAllExtended, 256 devices, 2 registers", "all", "list_all_extended/256", [],
             "<= 15 ms", {}, 15000.0))
rows.append(("QVD_ListAllExtended, 256 devices, no register", "all", "list_all_plain/256", [],
             "<= 15 ms", {}, 15000.0))

table = [("figure", "transport", "unpinned", "ratio", f"one CPU ({args.cpu})", "ratio",
          f"two CPUs ({args.cpus})", "ratio", "goal")]
for figure, kind, name, against, goal, *limits in rows:
    ratio_limits, time_limit = limits if limits else ({}, None)
    cells = [figure, TRANSPORTS.get(kind, "USB + Ethernet")]
    for label in PASSES:
        run = runs[label]
        if name is None:
            cells += ["n/a", ""]
        else:
            t = run.get(name)
            miss = time_limit is not None and isinstance(t, float) and t > time_limit
            cells += [time_text(t) + (" MISS" if miss else ""),
                      ratio_text(run, name, against, ratio_limits)]
    cells.append(goal)
    table.append(tuple(cells))

widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]


def line(cells):
    return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()


print(f"\nMedian real time per call of {args.repetitions} interleaved repetitions "
      f"(at least {args.min_time} s each); ratio: this figure over the named one.\n")
print(line(table[0]))
print(line(["-" * w for w in widths]))
for r in table[1:]:
    print(line(r))
print()
print(LEGEND)

# The summary's lines: section, figure, value, goal, 1 when met.
goals = []


def goal_line(figure, value, text, goal, met):
    goals.append(("round trips", figure, text if value is not None else "failed", goal,
                  int(bool(met) and value is not None)))


un = runs["unpinned"]
for kind in ("usb", "tcp"):
    for label, run in (("unpinned", un), ("one CPU", runs["cpu1"]), ("two CPUs", runs["cpu2"])):
        x = ratio(run, f"read_by_name/{kind}", f"raw_pingpong/{kind}")
        goal_line(f"read vs raw ping-pong, {TRANSPORTS[kind]} ({label})", x,
                  f"{x:.2f}x" if x else "", "<= 1.2x", x is not None and x <= 1.2)
x = ratio(un, "read_by_name/tcp", "libmodbus_read/tcp")
goal_line("read vs libmodbus, Ethernet (unpinned)", x, f"{x:.2f}x" if x else "", "<= 0.96x",
          x is not None and x <= 0.96)
t = un.get("read_by_name/inproc")
goal_line("in-process read", t if isinstance(t, float) else None,
          f"{t:.3g} us" if isinstance(t, float) else "", "< 1 us", isinstance(t, float) and t < 1)
for name, what in (("list_all_extended/256", "2 registers each"),
                   ("list_all_plain/256", "no register")):
    t = un.get(name)
    ok = isinstance(t, float)
    goal_line(f"listing 256 devices (512 entries), {what}", t if ok else None,
              f"{t / 1000:.1f} ms" if ok else "", "<= 15 ms", ok and t <= 15000)

errors = [(label, n, v) for label, run in runs.items() for n, v in run.items()
          if not isinstance(v, float)]
for label, name, text in errors:
    print(f"{label} {name}: {text}")

# strace -f lines: "PID name(args) = result"; a call that blocked shows as
# "name(... <unfinished ...>" and later "<... name resumed>": count it once.
CALL = re.compile(r"^\d+\s+(\w+)\(")
syscalls = {}
print(f"\nSystem calls per exchange (strace -f over {args.calls} calls, client side; "
      "goal: one write and one read, libmodbus makes about seven)")
for trace in sorted(args.dir.glob("syscalls.*")):
    what = trace.name.removeprefix("syscalls.").replace(".", "/", 1)
    counts = collections.Counter()
    inside = finished = False
    for text in trace.read_text().splitlines():
        if "qvd_bench: begin" in text:
            inside = True
        elif "qvd_bench: end" in text:
            inside, finished = False, True
        elif inside and (m := CALL.match(text)):
            counts[m.group(1)] += 1
    if not finished:
        print(f"  {what:22} failed")
        continue
    per_call = {n: c / args.calls for n, c in counts.most_common()}
    total = sum(per_call.values())
    detail = ", ".join(f"{n} {v:g}" for n, v in per_call.items()) or "none"
    batch = " (8 exchanges per call)" if what == "libmodbus_batch8/tcp" else ""
    print(f"  {what:22} {total:5.2f} per call{batch}: {detail}")
    syscalls[what] = total
lm = syscalls.get("libmodbus_read/tcp")
for kind in ("usb", "tcp"):
    n = syscalls.get(f"read_by_name/{kind}")
    against = f" (libmodbus {lm:g})" if lm is not None else ""
    goal_line(f"system calls per read, {TRANSPORTS[kind]}", n,
              f"{n:g}{against}" if n is not None else "", "2 (a write, a read)",
              n is not None and n <= 2)
if args.goals:
    with args.goals.open("a") as f:
        for g in goals:
            f.write("\t".join(str(c) for c in g) + "\n")
