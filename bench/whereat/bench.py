#!/usr/bin/env python3
"""Benchmark of whereat against a minimal libbfd translator.

    python3 bench/whereat/bench.py BUILD_DIR [--units N] [--functions N] [--addresses N]
                                             [--included-every N] [--runs N]
    python3 bench/whereat/bench.py BUILD_DIR --real [--runs N]

Generates and compiles (with -g, DWARF 5) a program of several MB, in which
every 20th unit starts with the code of a file it includes, then translates the
same addresses, spread over its code, with `whereat -f` and with the baseline
`whereat_baseline` (open, load symbols, one nearest-line lookup per address,
answer written and flushed).  Prints addresses per second, start-up time and
peak memory of both and the ratio whereat/baseline for each, and the peak
memory for a tenth of the addresses to show that memory does not grow with
their number.  The generated program is cached in BUILD_DIR/bench/whereat/work.

With --real, the same comparison over two large real libraries instead: the
C library, whose DWARF the detached file of libc6-dbg holds (found by build
id, zlib-compressed), and the C++ library of libstdc++6-12-dbg split the way
Debian splits a package (stripped, its DWARF in a zstd-compressed file found
by debuglink in .debug/).  For each, the total time of 2,000 and 20,000
addresses (start-up included), the start-up time (one address) and the peak
memory, with the ratio whereat/baseline.

Progress goes to standard error, the figures to standard output.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import threading
import time

T0 = time.monotonic()
COMPILE_DEADLINE = 600   # seconds for one unit; each takes well under one
RUN_DEADLINE = 300       # seconds for one run of a translator; 100,000 addresses take one


def progress(text):
    print("[%6.1f s] %s" % (time.monotonic() - T0, text), file=sys.stderr, flush=True)

HEADER = """\
#ifndef SHARED_H
#define SHARED_H
struct pair { long a, b; };
static inline long mix(long x, long y) {
  long r = x * 31 + y;
  return r ^ (r >> 7);
}
#endif
"""


def generate(work, units, functions, included_every):
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "shared.h"), "w") as f:
        f.write(HEADER)
    sources = []
    for u in range(units):
        path = os.path.join(work, "unit%03d.c" % u)
        sources.append(path)
        lines = ['#include "shared.h"', "long unit%d_entry(long v);" % u]
        if included_every and u % included_every == 0:
            # Code of an included file before the unit's own: the rows that
            # libbfd misnames under DWARF 5, and whereat reads with libdw.
            inc = "inc%03d.inc.c" % u
            with open(os.path.join(work, inc), "w") as f:
                f.write("".join("long inc%d_g%d(long v) {\n  long r = v;\n  for (long k = 0; k < (v & 3); ++k)\n"
                                "    r = r * %d + k;\n  return r;\n}\n" % (u, i, i + 3)
                                for i in range(functions // 10 + 1)))
            lines.insert(1, '#include "%s"' % inc)
        for i in range(functions):
            lines += [
                "long u%d_f%d(struct pair *p, long v) {" % (u, i),
                "  long acc = mix(p->a, v);",
                "  for (long k = 0; k < (v & 7); ++k)",
                "    acc += mix(acc, k + %d);" % i,
                "  p->b = acc;",
                "  return acc - p->a;",
                "}",
            ]
        lines += ["long unit%d_entry(long v) {" % u, "  struct pair p = {v, 0};", "  long s = 0;"]
        lines += ["  s += u%d_f%d(&p, v + %d);" % (u, i, i) for i in range(functions)]
        if included_every and u % included_every == 0:
            lines += ["  s += inc%d_g%d(v);" % (u, i) for i in range(functions // 10 + 1)]
        lines += ["  return s;", "}"]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
    main = os.path.join(work, "main.c")
    with open(main, "w") as f:
        f.write("".join("long unit%d_entry(long v);\n" % u for u in range(units)))
        f.write("int main(int argc, char **argv) {\n  (void)argv;\n  long s = 0;\n")
        f.write("".join("  s += unit%d_entry(argc);\n" % u for u in range(units)))
        f.write("  return (int)(s & 1);\n}\n")
    return sources + [main]


def build_program(work, units, functions, included_every):
    exe = os.path.join(work, "big-%d-%d-%d" % (units, functions, included_every))
    if os.path.exists(exe):
        return exe
    progress("generating and compiling %d units of %d functions" % (units, functions))
    sources = generate(work, units, functions, included_every)
    objects = []
    procs = []
    for i, src in enumerate(sources):
        obj = src[:-2] + ".o"
        objects.append(obj)
        procs.append((subprocess.Popen(["gcc", "-g", "-O1", "-c", src, "-o", obj]), src))
        if len(procs) >= os.cpu_count():
            finish_compile(*procs.pop(0))
        if i % 20 == 19:
            progress("compiled %d of %d units" % (i + 1 - len(procs), len(sources)))
    for p, src in procs:
        finish_compile(p, src)
    subprocess.run(["gcc", "-o", exe, *objects], check=True, timeout=COMPILE_DEADLINE)
    return exe


def finish_compile(proc, src):
    try:
        status = proc.wait(COMPILE_DEADLINE)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise SystemExit("gcc did not compile %s within %d s" % (src, COMPILE_DEADLINE)) from None
    if status != 0:
        raise SystemExit("gcc failed on %s with status %d" % (src, status))


def text_range(exe):
    out = subprocess.run(["readelf", "-S", "-W", exe], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) > 5 and parts[1] == ".text":
            start, size = int(parts[3], 16), int(parts[5], 16)
            return start, start + size
    raise SystemExit("no .text in " + exe)


def symbol_address(exe, name):
    out = subprocess.run(["nm", exe], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit("no symbol %s in %s" % (name, exe))


def write_single(path, address):
    with open(path, "w") as f:
        f.write("%x\n" % address)


def write_addresses(path, exe, count):
    start, end = text_range(exe)
    rng = random.Random(20261220)
    with open(path, "w") as f:
        for _ in range(count):
            f.write("%x\n" % rng.randrange(start, end))


def measure(argv, input_path):
    """Wall time in seconds, peak resident memory in KiB and processor time
    (user and system) in seconds of one run."""
    with open(input_path) as inp, open(os.devnull, "w") as out:
        begin = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=inp, stdout=out)
        # A blocking wait keeps the timing exact; the deadline kills.
        overdue = threading.Timer(RUN_DEADLINE, proc.kill)
        overdue.start()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - begin
        overdue.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
    if elapsed >= RUN_DEADLINE:
        raise SystemExit("%s did not finish %s within %d s" % (argv[0], input_path, RUN_DEADLINE))
    if status != 0:
        raise SystemExit("%s failed with status %d" % (argv[0], status))
    return elapsed, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def interleaved(programs, input_path, runs):
    """Median wall time and largest peak memory of each program, the runs
    of the programs taking turns so that drifts of the machine hit all."""
    times = {name: [] for name in programs}
    cpu = {name: [] for name in programs}
    peaks = {name: 0 for name in programs}
    every = 1 if runs <= 10 else 5
    for run in range(1, runs + 1):
        if run % every == 0 or run == 1:
            progress("%s: run %d of %d" % (os.path.basename(input_path), run, runs))
        for name, argv in programs.items():
            elapsed, peak, used = measure(argv, input_path)
            times[name].append(elapsed)
            cpu[name].append(used)
            peaks[name] = max(peaks[name], peak)
    return {name: (statistics.median(times[name]), peaks[name], statistics.median(cpu[name]), min(cpu[name]))
            for name in programs}


def build_id_file(library):
    out = subprocess.run(["readelf", "-n", library], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if "Build ID:" in line:
            ident = line.split()[-1]
            return "/usr/lib/debug/.build-id/%s/%s.debug" % (ident[:2], ident[2:])
    return None


def split_library(work, source):
    """The library stripped as a package is, its DWARF in a zstd-compressed
    detached file that its debuglink names, in .debug/ beside it."""
    directory = os.path.join(work, "split")
    stripped = os.path.join(directory, os.path.basename(source))
    debug = os.path.join(directory, ".debug", os.path.basename(source) + ".debug")
    if os.path.exists(stripped):
        return stripped
    os.makedirs(os.path.dirname(debug), exist_ok=True)
    subprocess.run(["objcopy", "--only-keep-debug", "--compress-debug-sections=zstd", source, debug], check=True)
    subprocess.run(["strip", "--remove-section=.comment", "--remove-section=.note", "--strip-unneeded",
                    "-o", stripped + ".tmp", source], check=True)
    subprocess.run(["objcopy", "--add-gnu-debuglink=" + debug, stripped + ".tmp", stripped], check=True)
    os.unlink(stripped + ".tmp")
    return stripped


def real_libraries(build, whereat, baseline, runs):
    work = os.path.join(build, "bench", "whereat", "work")
    os.makedirs(work, exist_ok=True)
    libraries = []
    libc = subprocess.run(["gcc", "-print-file-name=libc.so.6"], capture_output=True, text=True).stdout.strip()
    libc = os.path.realpath(libc)
    debug = build_id_file(libc)
    if debug and os.path.exists(debug):
        libraries.append(("C library, detached by build id", libc))
    else:
        print("skipped the C library: install libc6-dbg")
    cxx = "/usr/lib/x86_64-linux-gnu/debug/libstdc++.so.6.0.30"
    if os.path.exists(cxx):
        libraries.append(("C++ library split, debuglink, zstd", split_library(work, cxx)))
    else:
        print("skipped the split C++ library: install libstdc++6-12-dbg")
    for title, library in libraries:
        tag = os.path.basename(library)
        inputs = {}
        for count in (1, 2000, 20000):
            path = os.path.join(work, "%s-%d" % (tag, count))
            write_addresses(path, library, count)
            inputs[count] = path
        programs = {"whereat": [whereat, "-f", "-e", library], "baseline": [baseline, library],
                    "whereat -i": [whereat, "-f", "-i", "-e", library]}
        measured = {count: interleaved(programs, path, max(runs, 15) if count == 1 else runs)
                    for count, path in inputs.items()}
        print("%s: %s (%.1f MB), median of %d runs" % (title, library, os.path.getsize(library) / 1e6, runs))
        print("%-28s %14s %14s %8s" % ("", "whereat", "baseline", "ratio"))
        rows = [("start-up s (1 address)", 1, 0), ("2,000 addresses s", 2000, 0), ("20,000 addresses s", 20000, 0),
                ("start-up cpu s", 1, 2), ("2,000 addresses cpu s", 2000, 2), ("20,000 addresses cpu s", 20000, 2),
                ("start-up least cpu s", 1, 3), ("2,000 least cpu s", 2000, 3), ("20,000 least cpu s", 20000, 3),
                ("peak KiB, 2,000", 2000, 1), ("peak KiB, 20,000", 20000, 1)]
        for key, count, field in rows:
            w, b = measured[count]["whereat"][field], measured[count]["baseline"][field]
            print("%-28s %14.3f %14.3f %8.3f" % (key, w, b, w / b))
        # -i against the same run without it.
        print("%-28s %14s %14s %8s" % ("", "whereat -i", "whereat", "ratio"))
        for key, count, field in rows[6:]:
            w, b = measured[count]["whereat -i"][field], measured[count]["whereat"][field]
            print("%-28s %14.3f %14.3f %8.3f" % (key, w, b, w / b))
        print()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--units", type=int, default=120)
    parser.add_argument("--functions", type=int, default=150)
    parser.add_argument("--addresses", type=int, default=100000)
    parser.add_argument("--included-every", type=int, default=20,
                        help="every Nth unit starts with code of an included file (0: none)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--real", action="store_true",
                        help="the C library and a split C++ library instead of a generated program")
    args = parser.parse_args()

    # As given, against the directory we were started from.
    build = os.path.abspath(args.build_dir)
    if not os.path.isdir(build):
        raise SystemExit("bench.py: no build directory %s: build the project first" % build)
    whereat = os.path.join(build, "whereat", "whereat")
    baseline = os.path.join(build, "bench", "whereat", "whereat_baseline")
    for program in (whereat, baseline):
        if not os.access(program, os.X_OK):
            raise SystemExit("bench.py: missing %s: build %s first (cmake --build %s --target "
                             "whereat whereat_baseline)" % (program, build, build))
    if args.real:
        return real_libraries(build, whereat, baseline, args.runs)
    work = os.path.join(build, "bench", "whereat", "work")
    exe = build_program(work, args.units, args.functions, args.included_every)
    many = os.path.join(work, "addresses-%d" % args.addresses)
    few = os.path.join(work, "addresses-%d" % (args.addresses // 10))
    one = os.path.join(work, "address-ordinary")
    write_addresses(many, exe, args.addresses)
    write_addresses(few, exe, args.addresses // 10)
    # A function of a unit whose line table libbfd reads right, and one of
    # code included first, whose lookup makes whereat open libdw.
    write_single(one, symbol_address(exe, "u1_f0"))
    singles = {"start-up s": one}
    if args.included_every:
        misread = os.path.join(work, "address-included")
        write_single(misread, symbol_address(exe, "inc0_g0"))
        singles["start-up s (included code)"] = misread

    programs = {"whereat": [whereat, "-f", "-e", exe], "baseline": [baseline, exe]}
    start_ups = {key: interleaved(programs, path, max(25, args.runs)) for key, path in singles.items()}
    full = interleaved(programs, many, args.runs)
    tenth = interleaved(programs, few, 1)
    results = {}
    for name in programs:
        start_up = start_ups["start-up s"][name][0]
        results[name] = {"addresses/s": args.addresses / max(full[name][0] - start_up, 1e-9)}
        for key in singles:
            results[name][key] = start_ups[key][name][0]
        results[name]["peak KiB"] = full[name][1]
        results[name]["peak KiB (1/10 addresses)"] = tenth[name][1]

    size_mb = os.path.getsize(exe) / 1e6
    print("program: %s (%.1f MB, %d units x %d functions, every %s unit with included code first),"
          " %d addresses, median of %d runs"
          % (os.path.basename(exe), size_mb, args.units, args.functions, args.included_every or "no",
             args.addresses, args.runs))
    print("%-28s %14s %14s %8s" % ("", "whereat", "baseline", "ratio"))
    for key in results["whereat"]:
        w, b = results["whereat"][key], results["baseline"][key]
        print("%-28s %14.3f %14.3f %8.3f" % (key, w, b, w / b))
    return 0


if __name__ == "__main__":
    sys.exit(main())
