#!/usr/bin/python3
"""Runs one example program scenario and compares what it prints.

A scenario file (TOML) holds [[scenario]] tables:

  name     unique within the file
  program  executable in --bin-dir
  args     program arguments (default none)
  device   qvd-device options: model, serial, firmware, count, fail_address,
           bench (a file beside the scenario file), state (power-up settings:
           a file beside the scenario file, copied so the device may rewrite
           it); "none" runs the program with no device to find. Default: one
           device with factory settings.
  library  "absent": the program runs from a copy with no device library
           beside it; "stub": with the test stub library instead
  stdin    default "\\n" (the Enter that ends every run)
  stdout   expected lines, each ending in a line end. An entry "@name" stands
           for the lines of block "name" (blocks.toml, or a [blocks] table of
           the file); "<<ANY>>" within a line matches any text on that line;
           "${VAR}" is replaced by a --var value (${PROGRAM}: the program's
           path as run, its first argument); "<<~0.1|2.5>>" matches a
           number printed with three or more decimals whose first three are
           within one thousandth of one of the values listed. Where output varies in form
           (lines glued to dots, counts of lines that depend on timing), an
           entry may instead be { re = "PATTERN" }: a Python regular
           expression for one line, or several joined by \n; or
           { lines = [...], min = M, max = N } (or repeat = N): those entries
           M to N times in a row.
  stderr   expected standard error, as stdout; not compared when absent
  status   the exit status the program ends with; compared as the operating
           system reports it, that is modulo 256.
  then     further runs, in order, each a table of program, args, stdin,
           stdout, stderr and status: each starts the device again from the
           state file the runs before it left, as a restart would.
  steps    in place of stdin, for a run driven while it goes on: a list of
           { wait = "TEXT" } (until stdout so far holds TEXT),
           { stdin = "TEXT" }, { control = ["ARG", ...] } (qvd-device control
           ARG..., which must succeed), { sleep = SECONDS } and
           { interrupt = true } (SIGINT to the run); standard input is closed
           after the last step.
  trace    expected lines of the device's trace of the run (as stdout).

The device options may also hold extra = ["--OPTION", "VALUE", ...], passed
to qvd-device as they stand.

With --list FILE, prints the names of the file's scenarios, one a line.
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import signal
import tempfile
import threading
import time
import tomllib

WILDCARD = "<<ANY>>"
RUN_GUARD_SECONDS = 120  # a hung program fails the test instead of blocking it
WAIT_SECONDS = 60  # for a { wait } step


def load(path):
    with open(path, "rb") as f:
        return tomllib.load(f)


def load_blocks(scenario_file, data):
    blocks = {}
    common = os.path.join(os.path.dirname(scenario_file), "blocks.toml")
    if os.path.exists(common):
        blocks.update(load(common).get("blocks", {}))
    blocks.update(data.get("blocks", {}))
    return blocks


def expand(lines, blocks, variables):
    out = []
    for line in lines:
        if isinstance(line, dict):
            out.append(expand_entry(line, blocks, variables))
            continue
        if line.startswith("@"):
            if line[1:] not in blocks:
                raise SystemExit(f"unknown block {line}")
            out.extend(expand(blocks[line[1:]], blocks, variables))
            continue
        for key, value in variables.items():
            line = line.replace("${" + key + "}", value)
        out.append(line)
    return out


def expand_entry(entry, blocks, variables):
    keys = set(entry)
    if keys == {"re"}:
        return entry
    if "lines" in keys and keys - {"lines"} in ({"repeat"}, {"min", "max"}):
        low = entry.get("repeat", entry.get("min"))
        high = entry.get("repeat", entry.get("max"))
        return {"lines": expand(entry["lines"], blocks, variables), "min": low, "max": high}
    raise SystemExit(f"unknown stdout entry {entry}")


def near(values):
    """Numbers whose first three decimals are within one thousandth of any
    of values ("0.1|2.5")."""
    prefixes = []
    for value in values.split("|"):
        thousandths = round(float(value) * 1000)
        for k in range(thousandths - 1, thousandths + 2):
            prefixes.append(("-" if k < 0 else "") + "%d\\.%03d" % (abs(k) // 1000, abs(k) % 1000))
    return "(?:%s)\\d*" % "|".join(prefixes)


def line_pattern(line):
    parts = re.split(r"(<<ANY>>|<<~[^>]*>>)", line)
    return "".join(".*?" if p == WILDCARD else near(p[3:-2]) if p.startswith("<<~") else
                   re.escape(p) for p in parts)


def pattern(expected):
    """One regular expression for the whole output; a line's "." never
    crosses its line end."""
    parts = []
    for entry in expected:
        if isinstance(entry, str):
            parts.append(line_pattern(entry) + "\n")
        elif "re" in entry:
            parts.append("(?:" + entry["re"] + ")\n")
        else:
            parts.append("(?:%s){%d,%d}" % (pattern(entry["lines"]), entry["min"], entry["max"]))
    return "".join(parts)


def outputs_match(expected, actual):
    return re.fullmatch(pattern(expected), actual) is not None


def shown(expected):
    """The expected entries as lines, for the difference shown on failure."""
    lines = []
    for entry in expected:
        if isinstance(entry, str):
            lines.append(entry)
        elif "re" in entry:
            lines.append("<<re>> " + entry["re"])
        else:
            lines.append("<<%d to %d times>>" % (entry["min"], entry["max"]))
            lines.extend("    " + line for line in shown(entry["lines"]))
    return lines


def device_command(qvd_device, device, scenario_dir, workdir, controlled=False,
                   traced=False):
    """The qvd-device run prefix; a state file is copied into workdir once,
    so that later runs find what earlier ones saved. A controlled run
    registers its devices where qvd-device control finds them."""
    command = [qvd_device, "run"]
    if controlled:
        command += ["--registry-dir", os.path.join(workdir, "devices")]
    if traced:
        command += ["--trace", os.path.join(workdir, "trace.log")]
    options = {"model": "--model", "serial": "--serial", "firmware": "--firmware",
               "count": "--count", "fail_address": "--fail-address"}
    for key, value in device.items():
        if key == "bench":
            command += ["--bench", os.path.join(scenario_dir, value)]
        elif key == "state":
            copy = os.path.join(workdir, os.path.basename(value))
            shutil.copyfile(os.path.join(scenario_dir, value), copy)
            command += ["--state", copy]
        elif key == "extra":
            command += [str(v) for v in value]
        elif key in options:
            command += [options[key], str(value)]
        else:
            raise SystemExit(f"unknown device option {key}")
    return command + ["--"]


def isolated_copy(program, library, stub_library, workdir):
    """Copies program to workdir/bin, so that its run path ../lib finds only
    what this test puts there."""
    bin_dir = os.path.join(workdir, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    copy = os.path.join(bin_dir, os.path.basename(program))
    shutil.copy2(program, copy)
    if library == "stub":
        lib_dir = os.path.join(workdir, "lib")
        os.makedirs(lib_dir, exist_ok=True)
        shutil.copy2(stub_library, lib_dir)
    elif library != "absent":
        raise SystemExit(f"unknown library choice {library}")
    return copy


def differs(what, expected, actual):
    """Prints how actual differs from the expected entries; True if it does."""
    if outputs_match(expected, actual):
        return False
    print(f"{what} differs (- expected, + actual):")
    actual_lines = actual.split("\n")
    if actual_lines and actual_lines[-1] == "":
        actual_lines.pop()
    for line in difflib.unified_diff(shown(expected), actual_lines, lineterm="", n=2):
        print(repr(line)[1:-1] if "\t" in line else line)
    return True


def run_step(args, step, prefix, workdir, env, blocks, variables):
    """Runs one program of a scenario and compares what it did; True if as
    expected."""
    program = os.path.join(args.bin_dir, step["program"])
    library = step.get("library")
    env = dict(env)
    if library:
        program = isolated_copy(program, library, args.stub_library, workdir)
        env.pop("LD_LIBRARY_PATH", None)
    command = prefix + [program] + [str(a) for a in step.get("args", [])]
    # What the program sees as its own name.
    variables = dict(variables, PROGRAM=program)

    if "steps" in step:
        returncode, stdout, stderr, ok = run_driven(args, command, step["steps"], env, workdir)
    else:
        result = subprocess.run(command, input=step.get("stdin", "\n").encode(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                cwd=workdir, timeout=RUN_GUARD_SECONDS)
        returncode = result.returncode
        stdout = result.stdout.decode(errors="replace")
        stderr = result.stderr.decode(errors="replace")
        ok = True
    ok = not differs("stdout", expand(step["stdout"], blocks, variables), stdout) and ok
    if "stderr" in step:
        ok = not differs("stderr", expand(step["stderr"], blocks, variables), stderr) and ok
    if "trace" in step:
        with open(os.path.join(workdir, "trace.log"), errors="replace") as f:
            trace = f.read()
        ok = not differs("trace", expand(step["trace"], blocks, variables), trace) and ok
    want_status = step.get("status", 0) % 256
    if returncode % 256 != want_status:
        ok = False
        print(f"exit status {returncode}, expected {want_status}")
    if not ok:
        print("command:", " ".join(command))
        if stderr and "stderr" not in step:
            print("stderr:\n" + stderr)
    return ok


class Collector(threading.Thread):
    """Reads a pipe to its end, so that a step can wait for text."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.data = b""
        self.changed = threading.Condition()

    def run(self):
        for chunk in iter(lambda: os.read(self.pipe.fileno(), 65536), b""):
            with self.changed:
                self.data += chunk
                self.changed.notify_all()
        with self.changed:
            self.done = True
            self.changed.notify_all()

    def wait_for(self, text, seconds):
        with self.changed:
            return self.changed.wait_for(
                lambda: text.encode() in self.data or getattr(self, "done", False), seconds
            ) and text.encode() in self.data

    def text(self):
        return self.data.decode(errors="replace")


def run_driven(args, command, steps, env, workdir):
    """Runs command through its steps; returns the status, stdout, stderr
    and whether every step could be taken."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, cwd=workdir)
    out, err = Collector(process.stdout), Collector(process.stderr)
    out.start()
    err.start()
    ok = True
    signalled = False
    for step in steps:
        if "wait" in step:
            if not out.wait_for(step["wait"], WAIT_SECONDS):
                print(f"step {step}: the text did not come")
                ok = False
                break
        elif "stdin" in step:
            try:
                process.stdin.write(step["stdin"].encode())
                process.stdin.flush()
            except BrokenPipeError:
                pass
        elif "control" in step:
            control = subprocess.run([args.qvd_device, "control"] + step["control"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=dict(env, QVD_DEVICE_DIR=os.path.join(workdir, "devices")),
                                     timeout=RUN_GUARD_SECONDS)
            if control.returncode != 0:
                print(f"step {step} failed ({control.returncode}):",
                      control.stdout.decode(errors="replace"))
                ok = False
                break
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif step.get("interrupt"):
            process.send_signal(signal.SIGINT)
            signalled = True
        else:
            raise SystemExit(f"unknown step {step}")
    if not ok:
        # The run cannot go as planned: end it now rather than at the guard,
        # through qvd-device, which passes the signal on to the program.
        process.send_signal(signal.SIGTERM)
        signalled = True
    try:
        # A signalled run keeps its input until it has ended: qvd-device
        # passes the signal on a moment later, and a program that met the
        # end of its input first would go on without it.
        if signalled:
            process.wait(timeout=RUN_GUARD_SECONDS)
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        process.wait(timeout=RUN_GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        print("the run did not end")
        ok = False
    out.join()
    err.join()
    return process.returncode, out.text(), err.text(), ok


def run(args, scenario):
    scenario_dir = os.path.dirname(os.path.abspath(args.file))
    data = load(args.file)
    blocks = load_blocks(args.file, data)
    variables = dict(v.split("=", 1) for v in args.var)

    with tempfile.TemporaryDirectory(prefix="qvd-scenario-") as workdir:
        env = dict(os.environ)
        # Devices of other runs must stay invisible to this one.
        device_dir = os.path.join(workdir, "devices")
        os.makedirs(device_dir)
        env["QVD_DEVICE_DIR"] = device_dir

        device = scenario.get("device", {})
        prefix = []
        if device != "none":
            runs = [scenario] + scenario.get("then", [])
            controlled = any("control" in s for r in runs for s in r.get("steps", []))
            traced = any("trace" in r for r in runs)
            prefix = device_command(args.qvd_device, device, scenario_dir, workdir, controlled,
                                    traced)

        for number, step in enumerate([scenario] + scenario.get("then", [])):
            if not run_step(args, step, prefix, workdir, env, blocks, variables):
                print(f"(run {number + 1}: {step['program']})")
                return 1
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", metavar="FILE")
    parser.add_argument("--file")
    parser.add_argument("--name")
    parser.add_argument("--bin-dir")
    parser.add_argument("--qvd-device")
    parser.add_argument("--stub-library")
    parser.add_argument("--var", action="append", default=[], metavar="NAME=VALUE")
    args = parser.parse_args()
    # The programs run in a scratch directory.
    for key in ("bin_dir", "qvd_device", "stub_library"):
        if getattr(args, key):
            setattr(args, key, os.path.abspath(getattr(args, key)))

    if args.list:
        for scenario in load(args.list).get("scenario", []):
            print(scenario["name"])
        return 0

    for scenario in load(args.file).get("scenario", []):
        if scenario["name"] == args.name:
            return run(args, scenario)
    raise SystemExit(f"no scenario {args.name} in {args.file}")


if __name__ == "__main__":
    sys.exit(main())
