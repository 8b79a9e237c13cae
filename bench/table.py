"""Prints bench/run's table: medians of the interleaved repetitions, unpinned
and pinned side by side, with the ratios the goals are stated in, and the
system calls per exchange counted from strace's traces."""

import argparse
import collections
import json
import pathlib
import re

p = argparse.ArgumentParser()
p.add_argument("--dir", required=True, type=pathlib.Path)
p.add_argument("--cpu", required=True)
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
        elif b.get("aggregate_name") == "median":
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
            out[name] = b["real_time"] * scale
    return out


runs = {label: medians(label) for label in ("unpinned", "pinned")}


def time_text(us):
    if not isinstance(us, float):
        return "failed"
    if us >= 1000:
        return f"{us / 1000:.3g} ms"
    return f"{us:.3g} us"


def ratio_text(run, name, against):
    """'raw 1.05, lm 0.64': name's time over each (label, benchmark)."""
    parts = []
    for label, other in against:
        a, b = run.get(name), run.get(other) if other else None
        if other is None:
            parts.append(f"{label} n/a")
        elif isinstance(a, float) and isinstance(b, float) and b > 0:
            parts.append(f"{label} {a / b:.2f}")
    return ", ".join(parts)


rows = []  # (figure, transport, benchmark, ratios against, goal)
for kind in ("inproc", "usb", "tcp"):
    if kind == "inproc":
        against, goal = [], "< 1 us"
    else:
        lm = "libmodbus_read/tcp" if kind == "tcp" else None
        against, goal = [("raw", f"raw_pingpong/{kind}"), ("lm", lm)], "raw <= 1.2, lm <= 0.8"
    rows.append(("read_by_name SERIAL_NUMBER", kind, f"read_by_name/{kind}", against, goal))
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
rows.append(("QVD_ListAllExtended, 128 devices", "all", "list_all_extended/128", [], "< 1 s"))

table = [("figure", "transport", "unpinned", "ratio", f"pinned CPU {args.cpu}", "ratio",
          "goal")]
for figure, kind, name, against, goal in rows:
    cells = [figure, TRANSPORTS.get(kind, "USB + Ethernet")]
    for label in ("unpinned", "pinned"):
        run = runs[label]
        if name is None:
            cells += ["n/a", ""]
        else:
            cells += [time_text(run.get(name)), ratio_text(run, name, against)]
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

errors = [(label, n, v) for label, run in runs.items() for n, v in run.items()
          if not isinstance(v, float)]
for label, name, text in errors:
    print(f"{label} {name}: {text}")

# strace -f lines: "PID name(args) = result"; a call that blocked shows as
# "name(... <unfinished ...>" and later "<... name resumed>": count it once.
CALL = re.compile(r"^\d+\s+(\w+)\(")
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
