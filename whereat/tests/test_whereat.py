#!/usr/bin/env python3
"""Tests of whereat through its real command line.

Fixtures are compiled at test time from the sources in fixtures/.  Expected
answers come from independent oracles: the "@name" markers in those sources,
the symbol addresses printed by nm, and the line table decoded by readelf.

Run one group:  WHEREAT=... python3 test_whereat.py Translation
"""

import bisect
import itertools
import os
import random
import re
import socket
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

WHEREAT = os.environ.get("WHEREAT", "whereat")
WHEREAT_BADTARGET = os.environ.get("WHEREAT_BADTARGET", "")
DEFAULT_TARGET = os.environ.get("WHEREAT_DEFAULT_TARGET", "")
FIXTURES = os.environ.get("WHEREAT_FIXTURES", os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
RUN_TIMEOUT = 20
# Only the tests that start a debuginfod server of their own name one: a
# machine's own setting would send the others' questions to the network.
os.environ.pop("DEBUGINFOD_URLS", None)

USAGE = ("Usage: {0} [-CfisHV] [-b bfdname] [--target=bfdname]\n"
         "       [-e executable] [--exe=executable] [--demangle] [--lang=language]\n"
         "       [--basenames] [--functions] [--inlines] [addr addr ...]\n")

VERSION = ("Tessel whereat 2.9.1\n"
           "Copyright (C) 2026 The Tessel developers.\n"
           "This program is free software; you may redistribute it under the terms of\n"
           "the GNU General Public License version 3 or (at your option) any later version.\n"
           "This program has absolutely no warranty.\n")


def run(args, stdin_data=None, argv0=None, cwd=None, binary=None):
    """Run whereat with `args`; returns the completed process (text)."""
    binary = binary or WHEREAT
    return subprocess.run([argv0 or binary] + list(args), executable=binary, input=stdin_data,
                          stdin=None if stdin_data is not None else subprocess.DEVNULL,
                          capture_output=True, text=True, cwd=cwd, timeout=RUN_TIMEOUT)


def markers(path):
    """Line numbers of the "@name" markers of a source file."""
    found = {}
    with open(path, encoding="utf-8") as source:
        for number, text in enumerate(source, 1):
            for name in re.findall(r"@(\w+)", text):
                found[name] = number
    return found


def nm_symbols(path):
    """Addresses of the defined symbols, as nm prints them."""
    out = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return symbols


def section_address(path, name):
    """The address of a section, as readelf prints the section headers."""
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        m = re.search(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s", line)
        if m and m.group(1) == name:
            return int(m.group(2), 16)
    raise AssertionError("no section %s in %s" % (name, path))


def decoded_rows(path):
    """(address, file, line) for each address that exactly one statement row
    of readelf's decoded line table describes."""
    out = subprocess.run(["readelf", "-W", "--debug-dump=decodedline", path],
                         capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        m = re.match(r"^(\S+)\s+(\d+|-)\s+(0x[0-9a-f]+)(.*)$", line)
        if not m or m.group(2) == "-":
            continue
        rows.setdefault(int(m.group(3), 16), []).append((m.group(1), int(m.group(2)), "x" in m.group(4)))
    return sorted((addr, r[0][0], r[0][1]) for addr, r in rows.items() if len(r) == 1 and r[0][2])


def line_sequences(path):
    """The sequences of readelf's decoded line table: (low, end, rows), rows
    being (address, file, line) in table order; identical sequences once."""
    out = subprocess.run(["readelf", "-W", "--debug-dump=decodedline", path],
                         capture_output=True, text=True, check=True).stdout
    sequences, rows = [], []
    for line in out.splitlines():
        m = re.match(r"^(\S+)\s+(\d+|-)\s+(0x[0-9a-f]+)(.*)$", line)
        if not m:
            continue
        address = int(m.group(3), 16)
        if m.group(2) == "-":
            if rows and rows[0][0] < address:
                sequences.append((rows[0][0], address, tuple(rows)))
            rows = []
        else:
            rows.append((address, m.group(1), int(m.group(2))))
    return sorted(set(sequences))


class LineOracle:
    """What readelf's decoded line table holds at an address: the last row
    at the greatest address not above it, in the one sequence covering it
    (None where no sequence, or more than one, covers it)."""

    def __init__(self, path):
        self.sequences = line_sequences(path)
        self.lows = [s[0] for s in self.sequences]
        self.longest = max((s[1] - s[0] for s in self.sequences), default=0)

    def at(self, address):
        begin = bisect.bisect_right(self.lows, address - self.longest)
        end = bisect.bisect_right(self.lows, address)
        covering = [s for s in self.sequences[begin:end] if s[1] > address]
        if len(covering) != 1:
            return None
        rows = covering[0][2]
        holding = bisect.bisect_right([r[0] for r in rows], address) - 1
        return rows[holding][1], rows[holding][2]

    def probe_addresses(self):
        """Each row's address, and the byte after it where that is still
        the row's, in every sequence that alone covers them."""
        found = set()
        for low, end, rows in self.sequences:
            starts = sorted({r[0] for r in rows}) + [end]
            for address, after in zip(starts, starts[1:]):
                found.add(address)
                if address + 1 < after:
                    found.add(address + 1)
        return sorted(a for a in found if self.at(a) is not None)


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    return m.group(1) if m else None


def run_with_debug_root(root, args, stdin_data):
    """Runs whereat in a private mount namespace in which `root` is
    /usr/lib/debug: the machine's own tree is neither seen nor touched."""
    script = 'mount --bind "$1" /usr/lib/debug && shift && exec "$@"'
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                           root, WHEREAT, *args], input=stdin_data, capture_output=True, text=True,
                          timeout=RUN_TIMEOUT)


def private_debug_root_usable():
    if os.geteuid() != 0 or shutil.which("unshare") is None or not os.path.isdir("/usr/lib/debug"):
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    return probe.returncode == 0


# Where Debian's debhelper puts the alternate file that dwz makes for a
# package, and how the package's debug files name it.
DWZ_DIRECTORY = ".dwz/x86_64-linux-gnu"


def dwz_lay_out(exe, directory, kind):
    """`exe` as dwz leaves it, with the entries and strings that it shares
    with a twin (dwz shares only between two files at least) moved to an
    alternate file. kind: "beside" (the alternate beside the program, by a
    relative path), "sup" (the same through DWARF 5's .debug_sup), "debian"
    (the debug file found by build id, the alternate by an absolute path
    under /usr/lib/debug/.dwz/), "build-id" (the alternate found only by its
    build id). Returns the program, the tree to mount on /usr/lib/debug (or
    None) and the alternate file; None when dwz cannot rewrite `exe`."""
    os.makedirs(directory, exist_ok=True)
    target, twin = os.path.join(directory, "prog"), os.path.join(directory, "twin")
    shutil.copy(exe, target)
    shutil.copy(exe, twin)
    root = os.path.join(directory, "debug-root") if kind in ("debian", "build-id") else None
    if kind == "debian":
        alternate = os.path.join(root, DWZ_DIRECTORY, "prog.debug")
        link = "/usr/lib/debug/%s/prog.debug" % DWZ_DIRECTORY
    elif kind == "build-id":
        alternate, link = os.path.join(directory, "prog.alt"), "gone/prog.alt"
    else:
        alternate, link = os.path.join(directory, "prog.alt"), "prog.alt"
    os.makedirs(os.path.dirname(alternate), exist_ok=True)
    extra = ["-5"] if kind == "sup" else []
    done = subprocess.run(["dwz", *extra, "-m", alternate, "-M", link, target, twin], capture_output=True,
                          text=True, timeout=RUN_TIMEOUT)
    if done.returncode != 0 or not os.path.exists(alternate):
        return None
    if kind == "build-id":
        ident = build_id(alternate)
        moved = os.path.join(root, ".build-id", ident[:2], ident[2:] + ".debug")
        os.makedirs(os.path.dirname(moved))
        os.rename(alternate, moved)
        alternate = moved
    if kind == "debian":
        ident = build_id(target)
        debug = os.path.join(root, ".build-id", ident[:2], ident[2:] + ".debug")
        os.makedirs(os.path.dirname(debug))
        subprocess.run(["objcopy", "--only-keep-debug", target, debug], check=True)
        subprocess.run(["objcopy", "--strip-debug", target], check=True)
    return target, root, alternate


def package_tool(driver, dwarf):
    """The tool that gathers .dwo files into a package: binutils' for DWARF
    4, LLVM's for clang's DWARF 5. None for gcc's DWARF 5, which neither
    reads here (binutils' crashes on it, LLVM 14's never ends)."""
    if dwarf < 5:
        return shutil.which("dwp")
    if not driver.startswith("clang"):
        return None
    return next((shutil.which(n) for n in ("llvm-dwp", "llvm-dwp-14") if shutil.which(n)), None)


def split_build(driver, flags, cwd, names, directory, package):
    """The program of `names` built with -gsplit-dwarf into `directory`,
    each unit compiled apart so that its .dwo file lies beside its object
    file there; or with them gathered into prog.dwp and removed. None
    without a package tool for this build."""
    os.makedirs(directory, exist_ok=True)
    target = os.path.join(directory, "prog")
    objects = []
    for number, name in enumerate(names):
        objects.append(os.path.join(directory, "unit%d.o" % number))
        subprocess.run([driver, *flags, "-gsplit-dwarf", "-c", "-o", objects[-1], name], check=True, cwd=cwd)
    subprocess.run([driver, *flags, "-o", target, *objects], check=True, cwd=cwd)
    dwos = [o[:-2] + ".dwo" for o in objects]
    if package:
        dwarf = int(re.search(r"-gdwarf-(\d)", " ".join(flags)).group(1))
        tool = package_tool(driver, dwarf)
        if tool is None:
            return None
        subprocess.run([tool, "-e", target, "-o", target + ".dwp"], check=True, cwd=cwd, capture_output=True,
                       timeout=RUN_TIMEOUT)
        for dwo in dwos:
            os.unlink(dwo)
    return target


def strip_form(value):
    """An attribute's value as readelf prints it, without the form names
    and indirection that some versions put in front."""
    value = value.strip()
    while re.match(r"^\([\w ]+\)\s", value):
        value = re.sub(r"^\([\w ]+\)\s*", "", value, count=1)
    if "): " in value:
        value = value.rsplit("): ", 1)[1]
    return value.strip()


def debug_entries(path):
    """The entries of readelf's .debug_info dump: offset -> {tag, parent,
    unit, attrs}, attribute values as strip_form leaves them."""
    out = subprocess.run(["readelf", "-W", "--debug-dump=info", path], capture_output=True, text=True,
                         check=True).stdout
    entries, stack, current, unit = {}, [], None, None
    for line in out.splitlines():
        m = re.match(r"^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: (\d+)(?: \((\w+)\))?", line)
        if m:
            depth, offset = int(m.group(1)), int(m.group(2), 16)
            if m.group(3) == "0":
                current = None
                continue
            del stack[depth:]
            if m.group(4) == "DW_TAG_compile_unit":
                unit = offset
            current = {"tag": m.group(4), "parent": stack[-1] if stack else None, "unit": unit, "attrs": {}}
            entries[offset] = current
            stack.append(offset)
            continue
        m = re.match(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$", line)
        if m and current is not None:
            current["attrs"][m.group(1)] = strip_form(m.group(2))
    return entries


def line_table_files(path):
    """For each line table (by its offset in .debug_line): its version and
    the names of its file entries by number, as readelf's raw dump lists
    them."""
    out = subprocess.run(["readelf", "-W", "--debug-dump=rawline", path], capture_output=True, text=True,
                         check=True).stdout
    tables, current, in_files = {}, None, False
    for line in out.splitlines():
        m = re.match(r"^\s*Offset:\s+(0x[0-9a-f]+|\d+)\s*$", line)
        if m:
            current = {"files": {}}
            tables[int(m.group(1), 0)] = current
            in_files = False
            continue
        if current is None:
            continue
        m = re.match(r"^\s*DWARF Version:\s+(\d+)", line)
        if m:
            current["version"] = int(m.group(1))
        if "The File Name Table" in line:
            in_files = True
            continue
        if in_files:
            m = re.match(r"^\s*(\d+)\s+(.*)$", line)
            if m:
                fields = m.group(2).split("\t")
                current["files"][int(m.group(1))] = strip_form(fields[-1])
            elif line.strip() and not line.strip().startswith("Entry"):
                in_files = False
    return tables


class InlineOracle:
    """The inlined calls at the entry of each innermost inlined subroutine,
    from readelf's .debug_info and line table dumps."""

    def __init__(self, path):
        self.entries = debug_entries(path)
        self.tables = line_table_files(path)

    def name(self, offset, depth=0):
        attrs = self.entries[offset]["attrs"]
        for key in ("DW_AT_linkage_name", "DW_AT_MIPS_linkage_name"):
            if key in attrs:
                return attrs[key]
        for key in ("DW_AT_abstract_origin", "DW_AT_specification"):
            if key in attrs and depth < 8:
                origin = int(re.search(r"<0x([0-9a-f]+)>", attrs[key]).group(1), 16)
                named = self.name(origin, depth + 1)
                if named:
                    return named
        return attrs.get("DW_AT_name", "")

    def call_file(self, offset):
        entry = self.entries[offset]
        table = self.tables[int(self.entries[entry["unit"]]["attrs"]["DW_AT_stmt_list"], 0)]
        return table["files"][int(entry["attrs"]["DW_AT_call_file"], 0)]

    def cases(self):
        """(address, [innermost name, (caller, call file, call line)...])."""
        inlined = {o for o, e in self.entries.items() if e["tag"] == "DW_TAG_inlined_subroutine"}
        with_inner = {self.entries[o]["parent"] for o in inlined}
        found = []
        for offset in sorted(inlined - with_inner):
            attrs = self.entries[offset]["attrs"]
            entry = attrs.get("DW_AT_entry_pc", attrs.get("DW_AT_low_pc"))
            if entry is None:
                continue
            chain, at = [self.name(offset)], offset
            while self.entries[at]["tag"] == "DW_TAG_inlined_subroutine":
                caller = self.entries[at]["parent"]
                while self.entries[caller]["tag"] not in ("DW_TAG_inlined_subroutine", "DW_TAG_subprogram"):
                    caller = self.entries[caller]["parent"]
                chain.append((self.name(caller), self.call_file(at),
                              int(self.entries[at]["attrs"]["DW_AT_call_line"], 0)))
                at = caller
            found.append((int(entry, 16), chain))
        return found


def read_to_end(stream):
    """All that a child writes to `stream` until it closes it, within the
    time limit (a child that waits for input it should not read fails)."""
    data = b""
    while True:
        ready, _, _ = select.select([stream.fileno()], [], [], RUN_TIMEOUT)
        if not ready:
            raise AssertionError("no end of output within %d s; got %r" % (RUN_TIMEOUT, data))
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            return data.decode()
        data += chunk


def run_with_open_stdin(args, stdin_text=""):
    """Runs whereat with `stdin_text` on a standard input that stays open
    until the child has closed its outputs; a child that reads it hangs
    and fails. Returns the status and both outputs."""
    proc = subprocess.Popen([WHEREAT, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        try:
            proc.stdin.write(stdin_text)
            proc.stdin.flush()
        except BrokenPipeError:
            pass  # whereat was done already, without reading it
        out = read_to_end(proc.stdout)
        err = read_to_end(proc.stderr)
        return proc.wait(timeout=RUN_TIMEOUT), out, err
    finally:
        proc.kill()
        proc.wait()
        for stream in (proc.stdout, proc.stderr):
            stream.close()
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass


def answers(text, per_address):
    lines = text.splitlines()
    return [lines[i:i + per_address] for i in range(0, len(lines), per_address)]


class Scratch(unittest.TestCase):
    """A test group with its own scratch directory, removed afterwards."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="whereat-test-", dir=os.environ.get("LAB_TMPDIR") or None)
        try:
            cls.build()
        except BaseException:
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def build(cls):
        pass

    @classmethod
    def path(cls, *names):
        return os.path.join(cls.scratch, *names)

    @classmethod
    def copy_fixture(cls, name, subdir=""):
        os.makedirs(cls.path(subdir), exist_ok=True)
        shutil.copy(os.path.join(FIXTURES, name), cls.path(subdir, name))
        return cls.path(subdir, name)

    @classmethod
    def compile(cls, output, sources, flags=("-g", "-O0"), compiler="gcc", cwd=None):
        subprocess.run([compiler, *flags, "-o", output, *sources], check=True, cwd=cwd or cls.scratch)
        return output

    @classmethod
    def build_program(cls):
        """The two-file C program, with -g and without."""
        for name in ("prog.h", "prog_main.c", "prog_util.c"):
            cls.copy_fixture(name)
        cls.prog = cls.compile(cls.path("prog"), ["prog_main.c", "prog_util.c"])
        cls.symbols = nm_symbols(cls.prog)
        cls.marks = {"prog_main.c": markers(cls.path("prog_main.c")),
                     "prog_util.c": markers(cls.path("prog_util.c"))}

    def translate(self, exe, addresses, *options):
        result = run(["-e", exe, *options, *["%x" % a for a in addresses]])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout


class Texts(unittest.TestCase):
    """Usage, target list, version and option errors."""

    def target_list(self, name):
        return "%s: supported targets:" % name

    def check_usage(self, text, name):
        self.assertTrue(text.startswith(USAGE.format(name)), text)
        targets = text[len(USAGE.format(name)):].split("\n")[0]
        self.assertTrue(targets.startswith(self.target_list(name) + " "), targets)
        if DEFAULT_TARGET:
            self.assertIn(DEFAULT_TARGET, targets.split()[3:])

    def test_help_on_stdout_with_report_line(self):
        for option in ("-H", "--help", "--he"):
            result = run([option], argv0="my-whereat")
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stderr, "")
            self.check_usage(result.stdout, "my-whereat")
            lines = result.stdout.split("\n")
            self.assertEqual(len(lines), 6)
            self.assertRegex(lines[4], r"^Report bugs to \S.*")
            self.assertEqual(lines[5], "")

    def test_version_names_program_whereat(self):
        for option in ("-V", "--version"):
            result = run([option], argv0="other-name")
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, VERSION, ""))

    def test_help_and_version_act_when_met(self):
        result = run(["-V", "-H", "-e", "/nonexistent"])
        self.assertEqual((result.returncode, result.stdout), (0, VERSION))
        result = run(["-H", "--bogus"])
        self.assertEqual(result.returncode, 0)
        self.assertIn("Report bugs to ", result.stdout)

    def test_bad_options_give_usage_on_stderr(self):
        cases = [["-x"], ["--bogus"], ["-e"], ["-b"], ["--exe"], ["--target"], ["--lang"], ["--version=1"]]
        for args in cases:
            with self.subTest(args=args):
                result = run(args, argv0="wa")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                # getopt's own line names the option, then the usage follows.
                usage_at = result.stderr.index("Usage: wa ")
                self.assertTrue(result.stderr[:usage_at].startswith("wa: "), result.stderr)
                self.check_usage(result.stderr[usage_at:], "wa")
                self.assertNotIn("Report bugs", result.stderr)
                self.assertTrue(result.stderr.endswith("\n"))

    def test_default_target_that_cannot_be_set(self):
        if not WHEREAT_BADTARGET:
            self.skipTest("no build with a bad default target")
        result = run(["-H"], binary=WHEREAT_BADTARGET, argv0="wbt")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr,
                         "wbt: can't set BFD default target to `no-such-target': invalid bfd target\n")


class Translation(Scratch):
    """Function, file and line across two source files."""

    @classmethod
    def build(cls):
        cls.build_program()

    def expected(self, function, source, marker=None):
        return [function, "%s:%d" % (self.path(source), self.marks[source][marker or function])]

    def test_functions_files_lines(self):
        table = [("helper", "prog_main.c"), ("main", "prog_main.c"),
                 ("util_scale", "prog_util.c"), ("util_sum", "prog_util.c")]
        out = self.translate(self.prog, [self.symbols[f] for f, _ in table], "-f")
        self.assertEqual(answers(out, 2), [self.expected(f, s) for f, s in table])

    def test_every_row_of_the_line_table(self):
        rows = decoded_rows(self.prog)
        self.assertGreater(len(rows), 8)
        out = self.translate(self.prog, [a for a, _, _ in rows], "-s")
        self.assertEqual(out.splitlines(), ["%s:%d" % (f, line) for _, f, line in rows])

    def test_basenames(self):
        out = self.translate(self.prog, [self.symbols["util_sum"]], "-s", "-f")
        self.assertEqual(out, "util_sum\nprog_util.c:%d\n" % self.marks["prog_util.c"]["util_sum"])
        out = self.translate(self.prog, [self.symbols["util_sum"]], "--basenames")
        self.assertEqual(out, "prog_util.c:%d\n" % self.marks["prog_util.c"]["util_sum"])

    def test_below_every_section(self):
        for options, expected in (([], "??:0\n"), (["-f"], "??\n??:0\n")):
            self.assertEqual(self.translate(self.prog, [0, 0x10], *options), expected * 2)

    def test_hex_with_and_without_prefix(self):
        address = "%x" % self.symbols["util_scale"]
        result = run(["-e", self.prog, address, "0x" + address, "0X" + address.upper()])
        self.assertEqual(result.returncode, 0)
        lines = result.stdout.splitlines()
        self.assertEqual(lines, [lines[0]] * 3)
        self.assertTrue(lines[0].endswith("prog_util.c:%d" % self.marks["prog_util.c"]["util_scale"]))

    def test_addresses_from_stdin(self):
        addrs = ["%x" % self.symbols[f] for f in ("util_sum", "helper")]
        result = run(["-e", self.prog, "-f", "-s"], stdin_data="\n".join(addrs) + "\n")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(answers(result.stdout, 2),
                         [["util_sum", "prog_util.c:%d" % self.marks["prog_util.c"]["util_sum"]],
                          ["helper", "prog_main.c:%d" % self.marks["prog_main.c"]["helper"]]])

    def test_operands_never_read_stdin(self):
        # Standard input holds data and stays open: reading it would hang.
        status, out, _ = run_with_open_stdin(["-e", self.prog, "-s", "%x" % self.symbols["main"]],
                                             "%x\n" % self.symbols["helper"])
        self.assertEqual(status, 0)
        self.assertEqual(out, "prog_main.c:%d\n" % self.marks["prog_main.c"]["main"])

    def test_line_longer_than_99_characters(self):
        # 120 zeros and an address: the first read takes 99 zeros (address 0),
        # the second the remaining zeros and the address.
        address = "%x" % self.symbols["util_scale"]
        result = run(["-e", self.prog, "-s"], stdin_data="0" * 120 + address + "\n")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "??:0\nprog_util.c:%d\n" % self.marks["prog_util.c"]["util_scale"])

    def test_default_file_is_a_out(self):
        shutil.copy(self.prog, self.path("a.out"))
        result = run(["-s"], stdin_data="%x\n" % self.symbols["main"], cwd=self.scratch)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "prog_main.c:%d\n" % self.marks["prog_main.c"]["main"])

    def test_explicit_target(self):
        if not DEFAULT_TARGET:
            self.skipTest("default target unknown")
        result = run(["-b", DEFAULT_TARGET, "-e", self.prog, "-s", "%x" % self.symbols["main"]])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "prog_main.c:%d\n" % self.marks["prog_main.c"]["main"])
        result = run(["--target=no-such-target", "-e", self.prog, "0"], argv0="wa")
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, "wa: %s: invalid bfd target\n" % self.prog)

    def test_write_error_is_reported(self):
        with open("/dev/full", "w") as full:
            result = subprocess.run([WHEREAT, "-e", self.prog, "0"], stdout=full, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("write error", result.stderr)


class NoFunctionName(Scratch):
    """A line found where no function is known."""

    @classmethod
    def build(cls):
        cls.copy_fixture("tiny_main.c")
        source = cls.copy_fixture("stray.s")
        cls.exe = cls.compile(cls.path("stray"), ["tiny_main.c", "stray.s"])
        cls.marks = markers(source)
        cls.start = section_address(cls.exe, ".stray")

    def test_function_unknown(self):
        out = self.translate(self.exe, [self.start, self.start + 1], "-f", "-s")
        self.assertEqual(answers(out, 2), [["??", "stray.s:%d" % self.marks["stray"]],
                                           ["??", "stray.s:%d" % self.marks["stray_second"]]])


class Coprocess(Scratch):
    """Driven one address at a time, with the input kept open."""

    @classmethod
    def build(cls):
        cls.build_program()

    def read_answer(self, fd, lines):
        data = b""
        while data.count(b"\n") < lines:
            ready, _, _ = select.select([fd], [], [], RUN_TIMEOUT)
            self.assertTrue(ready, "no answer within %d s; got %r" % (RUN_TIMEOUT, data))
            chunk = os.read(fd, 4096)
            self.assertTrue(chunk, "output closed early")
            data += chunk
        self.assertEqual(data.count(b"\n"), lines, "more than one answer: %r" % data)
        return data.decode().splitlines()

    def test_one_answer_per_address(self):
        proc = subprocess.Popen([WHEREAT, "-e", self.prog, "-f", "-s"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        try:
            for function, source in (("util_scale", "prog_util.c"), ("main", "prog_main.c"), (None, None)):
                address = self.symbols[function] if function else 0
                proc.stdin.write(b"%x\n" % address)
                got = self.read_answer(proc.stdout.fileno(), 2)
                want = [function, "%s:%d" % (source, self.marks[source][function])] if function else ["??", "??:0"]
                self.assertEqual(got, want)
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=RUN_TIMEOUT), 0)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()


class Names(Scratch):
    """Function names of C++ code, with and without demangling."""

    @classmethod
    def build(cls):
        source = cls.copy_fixture("names.cpp")
        cls.exe = cls.compile(cls.path("names"), [source], compiler="g++")
        cls.symbols = nm_symbols(cls.exe)
        cls.marks = markers(source)
        # The symbol of the function at each marker.
        cls.symbol_of = {"twice": "_ZN5outer5inner5twiceEi", "get": "_ZNK5outer5inner3BoxIlE3getEv",
                         "bogus": "_Zbogus_name", "ada": "pkg__sub_prog"}

    def function_names(self, marker_names, *options):
        addrs = [self.symbols[self.symbol_of[m]] for m in marker_names]
        out = self.translate(self.exe, addrs, "-f", "-s", *options)
        got = answers(out, 2)
        self.assertEqual([a[1] for a in got], ["names.cpp:%d" % self.marks[m] for m in marker_names])
        return [a[0] for a in got]

    def test_without_demangling(self):
        self.assertEqual(self.function_names(["twice", "get"]), [self.symbol_of["twice"], self.symbol_of["get"]])

    def test_demangled(self):
        want = ["outer::inner::twice(int)", "outer::inner::Box<long>::get() const"]
        self.assertEqual(self.function_names(["twice", "get"], "-C"), want)
        self.assertEqual(self.function_names(["twice", "get"], "--demangle", "--lang=c"), want)

    def test_undecodable_name_printed_raw(self):
        self.assertEqual(self.function_names(["bogus"], "-C"), ["_Zbogus_name"])

    def test_ada_style(self):
        self.assertEqual(self.function_names(["ada"], "-C", "--lang=ADALANG"), ["pkg.sub_prog"])
        self.assertEqual(self.function_names(["ada"], "-C", "--lang=AdaLang"), ["pkg.sub_prog"])
        self.assertEqual(self.function_names(["ada"], "-C"), ["pkg__sub_prog"])


class IncludedCode(Scratch):
    """The file of code that a unit includes before any code of its own.

    libbfd names the including file for such DWARF 5 rows; the right name is
    the one in readelf's decoded line table, under every DWARF version and
    directory form."""

    # compiler, flags, directory to compile in, source as named to the compiler
    VARIANTS = [
        ("gcc", "-gdwarf-5", "", "dir/top.c"),
        ("gcc", "-gdwarf-4", "", "dir/top.c"),
        ("gcc", "-gdwarf-5", "", "./dir/top.c"),
        ("gcc", "-gdwarf-4", "", "./dir/top.c"),
        ("gcc", "-gdwarf-5", "dir", "./top.c"),
        ("gcc", "-gdwarf-5", "dir", "top.c"),
        # compressed debugging sections (by objcopy, below)
        ("gcc", "-gdwarf-5 compress", "", "dir/top.c"),
        ("clang", "-gdwarf-5", "", "./dir/top.c"),
        ("clang", "-gdwarf-4", "", "dir/top.c"),
    ]

    @classmethod
    def build(cls):
        cls.copy_fixture("top.c", "dir")
        cls.copy_fixture("body.inc.c", "dir")
        cls.marks = markers(cls.path("dir", "body.inc.c"))
        cls.main_marks = markers(cls.path("dir", "top.c"))
        cls.builds = []
        for number, (compiler, dwarf, subdir, source) in enumerate(cls.VARIANTS):
            if shutil.which(compiler) is None:
                continue
            exe = cls.path("top%d" % number)
            flags = dwarf.split()
            compress = "compress" in flags
            flags = [f for f in flags if f != "compress"]
            cls.compile(exe, [source], flags=("-g", "-O0", *flags), compiler=compiler, cwd=cls.path(subdir))
            if compress:
                subprocess.run(["objcopy", "--compress-debug-sections=zlib", exe], check=True)
            cls.builds.append(((compiler, dwarf, subdir, source), exe))

    def test_function_in_included_file(self):
        for variant, exe in self.builds:
            with self.subTest(variant=variant):
                symbols = nm_symbols(exe)
                out = self.translate(exe, [symbols["skel"], symbols["main"]], "-f")
                (skel_fn, skel_at), (main_fn, main_at) = answers(out, 2)
                self.assertEqual((skel_fn, main_fn), ("skel", "main"))
                file, line = skel_at.rsplit(":", 1)
                # The name must lead to the file itself, without a doubled directory.
                self.assertEqual(os.path.normpath(os.path.join(self.path(variant[2]), file)),
                                 self.path("dir", "body.inc.c"))
                self.assertEqual(int(line), self.marks["skel"])
                file, line = main_at.rsplit(":", 1)
                self.assertEqual(os.path.normpath(os.path.join(self.path(variant[2]), file)),
                                 self.path("dir", "top.c"))
                self.assertEqual(int(line), self.main_marks["main"])

    def test_every_row_matches_readelf(self):
        for variant, exe in self.builds:
            with self.subTest(variant=variant):
                rows = decoded_rows(exe)
                self.assertTrue(any(f == "body.inc.c" for _, f, _ in rows))
                out = self.translate(exe, [a for a, _, _ in rows], "-s")
                self.assertEqual(out.splitlines(), ["%s:%d" % (f, line) for _, f, line in rows])


class WithoutLineInfo(Scratch):
    """Files without debugging information or without symbols."""

    @classmethod
    def build(cls):
        for name in ("prog.h", "prog_main.c", "prog_util.c"):
            cls.copy_fixture(name)
        cls.plain = cls.compile(cls.path("plain"), ["prog_main.c", "prog_util.c"], flags=("-O0",))
        cls.symbols = nm_symbols(cls.plain)
        cls.stripped = cls.path("stripped")
        shutil.copy(cls.compile(cls.path("debug"), ["prog_main.c", "prog_util.c"]), cls.stripped)
        subprocess.run(["strip", cls.stripped], check=True)
        cls.stripped_symbols = nm_symbols(cls.path("debug"))

    def test_only_the_holding_section_answers(self):
        # An address inside main lies beyond the end of .init, which starts
        # lower: .init must not answer with its own function.
        for function in ("main", "util_scale", "util_sum"):
            with self.subTest(function=function):
                out = self.translate(self.plain, [self.symbols[function] + 4], "-f")
                self.assertEqual(out, "%s\n??:0\n" % function)

    def test_stripped_binary(self):
        addrs = [self.stripped_symbols["main"], self.stripped_symbols["util_sum"], 0]
        self.assertEqual(self.translate(self.stripped, addrs, "-f"), "??\n??:0\n" * 3)


class BadFiles(Scratch):
    """Files that cannot be translated."""

    @classmethod
    def build(cls):
        for name in ("prog.h", "prog_util.c"):
            cls.copy_fixture(name)
        subprocess.run(["gcc", "-g", "-c", "-o", cls.path("util.o"), cls.path("prog_util.c")], check=True)
        subprocess.run(["ar", "rc", cls.path("libutil.a"), cls.path("util.o")], check=True)
        with open(cls.path("notes.txt"), "w") as f:
            f.write("not an object file\n")

    def check_failure(self, args, message):
        # Standard input stays open: the failure must come before any read.
        status, out, err = run_with_open_stdin(args)
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        self.assertEqual(err, "%s: %s\n" % (WHEREAT, message))

    def test_failures(self):
        missing = self.path("missing")
        cases = [
            (["-e", self.path("libutil.a")], "%s: can not get addresses from archive" % self.path("libutil.a")),
            (["--exe=" + missing], "%s: No such file or directory" % missing),
            (["-e", self.path("notes.txt")], "%s: file format not recognized" % self.path("notes.txt")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.check_failure(args, message)

    def test_missing_default_file(self):
        result = run([], cwd=self.scratch, argv0="wa")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "wa: a.out: No such file or directory\n"))

    def test_relocatable_object(self):
        marks = markers(self.path("prog_util.c"))
        result = run(["-e", self.path("util.o"), "-s", "0"])
        self.assertEqual((result.returncode, result.stdout), (0, "prog_util.c:%d\n" % marks["util_scale"]))


class Damaged(Scratch):
    """Truncated and corrupted object files: a diagnostic and status 1, or
    answers; never a crash or a hang."""

    @classmethod
    def build(cls):
        cls.build_program()
        with open(cls.prog, "rb") as f:
            cls.image = f.read()

    def check(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        addrs = ["%x" % self.symbols[f] for f in ("main", "helper", "util_sum")] + ["0"]
        result = subprocess.run([WHEREAT, "-f", "-e", path, *addrs], capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=RUN_TIMEOUT)
        os.unlink(path)
        self.assertIn(result.returncode, (0, 1), "%s: status %d" % (name, result.returncode))
        self.assertNotIn(b"Sanitizer", result.stderr, name)
        if result.returncode == 1:
            self.assertTrue(result.stderr.startswith(WHEREAT.encode() + b": "), result.stderr)
            self.assertEqual(result.stdout, b"")
        else:
            self.assertEqual(result.stdout.count(b"\n"), 2 * len(addrs), result.stdout)

    def test_truncated(self):
        size = len(self.image)
        for cut in sorted({0, 1, 16, 63, 64, 200, 1000, size // 4, size // 2, size - 100, size - 1}):
            with self.subTest(cut=cut):
                self.check("cut%d" % cut, self.image[:cut])

    def test_corrupted(self):
        import random
        rng = random.Random(20261220)
        for round_number in range(60):
            data = bytearray(self.image)
            for _ in range(rng.choice((1, 4, 32))):
                data[rng.randrange(len(data))] = rng.randrange(256)
            with self.subTest(round=round_number):
                self.check("bad%d" % round_number, bytes(data))

    def test_corrupted_headers(self):
        # The ELF and section headers, byte by byte.
        for offset in range(0, 64, 3):
            data = bytearray(self.image)
            data[offset] ^= 0xff
            with self.subTest(offset=offset):
                self.check("hdr%d" % offset, bytes(data))


class Layouts(Scratch):
    """Each fixture, compiler, DWARF version and compilation directory,
    crossed with the ways debugging information is laid out: every answer
    is the file and line of readelf's decoded line table at the address,
    under a name that leads to the source file itself (the directory once),
    and the split and compressed variants give the unsplit file's answers."""

    # fixture: (files, sources compiled)
    FIXTURES = {
        "included": (["top.c", "body.inc.c"], ["top.c"]),
        "two files": (["prog.h", "prog_main.c", "prog_util.c"], ["prog_main.c", "prog_util.c"]),
        "c++": (["names.cpp"], ["names.cpp"]),
    }
    COMPILERS = {"gcc": ("gcc", "g++"), "clang": ("clang", "clang++")}
    # name: compression of the file itself, where the detached file goes, its compression
    LAYOUTS = [
        ("in the file", None, None, None),
        ("in the file, zlib", "zlib", None, None),
        ("in the file, zstd", "zstd", None, None),
        ("debuglink beside", None, "beside", None),
        ("debuglink in .debug, zlib", None, ".debug", "zlib"),
        ("debuglink under /usr/lib/debug, zstd", None, "global", "zstd"),
        ("build id", None, "build-id", None),
        ("build id, zstd", None, "build-id", "zstd"),
        # dwz's alternate file, as Debian's debug packages have it and others
        ("dwz, alternate beside", None, "dwz", "beside"),
        ("dwz, .debug_sup beside", None, "dwz", "sup"),
        ("dwz, build id, alternate under /usr/lib/debug/.dwz", None, "dwz", "debian"),
        ("dwz, alternate by build id", None, "dwz", "build-id"),
        # split DWARF: skeleton units, the rest in .dwo files or one package
        ("split, .dwo files", None, "split", "dwo"),
        ("split, .dwp package", None, "split", "dwp"),
    ]

    @classmethod
    def build(cls):
        cls.builds = []
        cls.commands = {}
        for fixture, (files, sources) in cls.FIXTURES.items():
            root = cls.path("src-" + fixture.replace(" ", "-").replace("+", "p"))
            for name in files:
                os.makedirs(os.path.join(root, "sub"), exist_ok=True)
                shutil.copy(os.path.join(FIXTURES, name), os.path.join(root, "sub", name))
            for compiler, dwarf, relative in itertools.product(cls.COMPILERS, (4, 5), (False, True)):
                driver = cls.COMPILERS[compiler][1 if sources[0].endswith(".cpp") else 0]
                if shutil.which(driver) is None:
                    continue
                number = len(cls.builds)
                exe = cls.path("build%d" % number)
                flags = ["-g", "-O2", "-gdwarf-%d" % dwarf, "-Wl,--build-id"]
                if relative:
                    # Debian's way: compiled inside the source directory, which
                    # the line tables name relative to the top of the tree.
                    cwd, names = os.path.join(root, "sub"), ["./" + n for n in sources]
                    flags.append("-ffile-prefix-map=%s=." % root)
                else:
                    cwd, names = root, ["sub/" + n for n in sources]
                subprocess.run([driver, *flags, "-o", exe, *names], check=True, cwd=cwd)
                cls.commands[exe] = (driver, flags, cwd, names)
                title = "%s, %s, DWARF %d, %s directory" % (fixture, compiler, dwarf,
                                                            "relative" if relative else "absolute")
                oracle = LineOracle(exe)
                cls.builds.append((title, exe, root, oracle, oracle.probe_addresses()))
        cls.namespaces = private_debug_root_usable()

    @classmethod
    def lay_out(cls, exe, number, layout):
        """The file to translate and the tree to mount on /usr/lib/debug
        (None when the machine's own may stay)."""
        _, compress, place, debug_compress = layout
        directory = cls.path("case%d" % number)
        if place == "dwz":
            laid = dwz_lay_out(exe, directory, debug_compress)
            if laid is None:
                raise unittest.SkipTest("dwz cannot rewrite this build")
            return laid[:2]
        if place == "split":
            driver, flags, cwd, names = cls.commands[exe]
            target = split_build(driver, flags, cwd, names, directory, debug_compress == "dwp")
            if target is None:
                raise unittest.SkipTest("no package tool for this build")
            return target, None
        os.makedirs(directory)
        target = os.path.join(directory, "prog")
        if place is None:
            args = ["--compress-debug-sections=" + compress] if compress else []
            subprocess.run(["objcopy", *args, exe, target], check=True)
            return target, None
        root = None
        if place == "beside":
            debug = os.path.join(directory, "prog.debug")
        elif place == ".debug":
            debug = os.path.join(directory, ".debug", "prog.debug")
        else:
            root = os.path.join(directory, "debug-root")
            if place == "global":
                debug = os.path.join(root, directory.lstrip("/"), "prog.debug")
            else:
                ident = build_id(exe)
                debug = os.path.join(root, ".build-id", ident[:2], ident[2:] + ".debug")
        os.makedirs(os.path.dirname(debug), exist_ok=True)
        args = ["--compress-debug-sections=" + debug_compress] if debug_compress else []
        subprocess.run(["objcopy", "--only-keep-debug", *args, exe, debug], check=True)
        link = [] if place == "build-id" else ["--add-gnu-debuglink=" + debug]
        subprocess.run(["objcopy", "--strip-debug", *link, exe, target], check=True)
        return target, root

    def translate_all(self, exe, root, addresses):
        text = "".join("%x\n" % a for a in addresses)
        if root is None:
            result = run(["-f", "-e", exe], stdin_data=text)
        else:
            result = run_with_debug_root(root, ["-f", "-e", exe], text)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Valid files: nothing of the library's complaints either.
        self.assertEqual(result.stderr, "")
        return result.stdout

    def check_against_readelf(self, title, root, oracle, addresses, out):
        got = answers(out, 2)
        self.assertEqual(len(got), len(addresses), title)
        for address, (_, location) in zip(addresses, got):
            file, line = location.rsplit(":", 1)
            want_file, want_line = oracle.at(address)
            where = "%s at %x: %s" % (title, address, location)
            self.assertEqual((os.path.basename(file), int(line)),
                             (os.path.basename(want_file), want_line), where)
            # The name leads to the source itself: no directory twice.
            self.assertEqual(os.path.normpath(os.path.join(root, file)),
                             os.path.join(root, "sub", os.path.basename(want_file)), where)

    def test_every_layout(self):
        number = 0
        for title, exe, root, oracle, addresses in self.builds:
            self.assertTrue(addresses, title)
            unsplit = None
            for layout in self.LAYOUTS:
                number += 1
                with self.subTest(build=title, layout=layout[0]):
                    if (layout[2] in ("global", "build-id") or layout[3] in ("debian", "build-id")) \
                            and not self.namespaces:
                        self.skipTest("no private mount namespace for /usr/lib/debug")
                    if layout[3] == "sup" and "DWARF 4" in title:
                        self.skipTest(".debug_sup is DWARF 5's")
                    target, debug_root = self.lay_out(exe, number, layout)
                    out = self.translate_all(target, debug_root, addresses)
                    self.check_against_readelf("%s, %s" % (title, layout[0]), root, oracle, addresses, out)
                    if unsplit is None:
                        unsplit = out
                    else:
                        self.assertEqual(out, unsplit, "%s, %s" % (title, layout[0]))

    def test_no_detached_file_found(self):
        # Split, but the debug file is nowhere that is searched: the
        # library's own answer for a file without line information.
        title, exe, root, oracle, addresses = self.builds[0]
        target, _ = self.lay_out(exe, 1000, ("lost", None, "beside", None))
        os.rename(target + ".debug", target + ".lost")
        if not self.namespaces:
            self.skipTest("no private mount namespace for /usr/lib/debug")
        result = run_with_debug_root(self.path("case1000"), ["-e", target], "%x\n" % addresses[0])
        self.assertEqual((result.returncode, result.stdout), (0, "??:0\n"), result.stderr)


class Inlines(Scratch):
    """-i: the chain of inlined calls, checked against readelf's
    DW_TAG_inlined_subroutine entries with their call files and lines."""

    VARIANTS = [(c, d) for c in ("gcc", "clang") for d in (4, 5)]
    # layout: (place of the debugging information, its compression)
    LAYOUTS = [("in the file", None), ("debuglink beside, zlib", "zlib"), ("build id, zstd", "zstd"),
               ("dwz, alternate beside", "dwz beside"), ("dwz, .debug_sup beside", "dwz sup"),
               ("dwz, build id, alternate under /usr/lib/debug/.dwz", "dwz debian"),
               ("dwz, alternate by build id", "dwz build-id"),
               ("split, .dwo files", "split dwo"), ("split, .dwp package", "split dwp")]
    FIXTURES = {"inline_chain.c": ("gcc", "clang"), "inline_names.cpp": ("g++", "clang++")}

    @classmethod
    def build(cls):
        cls.copy_fixture("inline_chain.h")
        cls.builds = []
        cls.commands = {}
        for fixture, drivers in cls.FIXTURES.items():
            source = cls.copy_fixture(fixture)
            for (compiler, dwarf), driver in zip(cls.VARIANTS, [drivers[0], drivers[0], drivers[1], drivers[1]]):
                if shutil.which(driver) is None:
                    continue
                exe = cls.path("%s-%s-%d" % (fixture.split(".")[0], compiler, dwarf))
                flags = ("-g", "-O2", "-gdwarf-%d" % dwarf, "-Wl,--build-id")
                cls.compile(exe, [source], flags=flags, compiler=driver)
                cls.commands[exe] = (driver, flags, cls.scratch, [source])
                cls.builds.append(("%s, %s, DWARF %d" % (fixture, compiler, dwarf), exe))
        cls.namespaces = private_debug_root_usable()

    def lay_out(self, exe, layout):
        title, compress = layout
        if compress is None:
            return exe, None
        directory = tempfile.mkdtemp(dir=self.scratch)
        if compress.startswith("dwz "):
            laid = dwz_lay_out(exe, directory, compress.split()[1])
            if laid is None:
                self.skipTest("dwz cannot rewrite this build")
            return laid[:2]
        if compress.startswith("split "):
            target = split_build(*self.commands[exe], directory, compress == "split dwp")
            if target is None:
                self.skipTest("no package tool for this build")
            return target, None
        target = os.path.join(directory, "prog")
        if title.startswith("build id"):
            root = os.path.join(directory, "root")
            ident = build_id(exe)
            debug = os.path.join(root, ".build-id", ident[:2], ident[2:] + ".debug")
            link = []
        else:
            root, debug = None, os.path.join(directory, "prog.debug")
            link = ["--add-gnu-debuglink=" + debug]
        os.makedirs(os.path.dirname(debug), exist_ok=True)
        subprocess.run(["objcopy", "--only-keep-debug", "--compress-debug-sections=" + compress, exe, debug],
                       check=True)
        subprocess.run(["objcopy", "--strip-debug", *link, exe, target], check=True)
        return target, root

    def run_whereat(self, root, args):
        result = run(args) if root is None else run_with_debug_root(root, args, "")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return result.stdout.splitlines()

    def test_chains_match_readelf(self):
        for title, exe in self.builds:
            cases = InlineOracle(exe).cases()
            lines = LineOracle(exe)
            self.assertTrue(cases, title)
            for layout in self.LAYOUTS:
                with self.subTest(build=title, layout=layout[0]):
                    if (layout[0].startswith("build id") or "build id" in layout[0] or "/usr/lib" in layout[0]) \
                            and not self.namespaces:
                        self.skipTest("no private mount namespace for /usr/lib/debug")
                    if layout[1] == "dwz sup" and "DWARF 4" in title:
                        self.skipTest(".debug_sup is DWARF 5's")
                    target, root = self.lay_out(exe, layout)
                    out = self.run_whereat(root, ["-f", "-i", "-s", "-e", target, *["%x" % a for a, _ in cases]])
                    for address, chain in cases:
                        file, line = lines.at(address)
                        want = [chain[0], "%s:%d" % (os.path.basename(file), line)]
                        for caller, call_file, call_line in chain[1:]:
                            want += [caller, "%s:%d" % (os.path.basename(call_file), call_line)]
                        self.assertEqual(out[:len(want)], want, "%s at %x" % (title, address))
                        out = out[len(want):]
                    self.assertEqual(out, [], title)

    def test_without_i_nothing_changes(self):
        for title, exe in self.builds:
            with self.subTest(build=title):
                addresses = ["%x" % a for a, _ in InlineOracle(exe).cases()]
                plain = self.run_whereat(None, ["-f", "-e", exe, *addresses])
                with_i = self.run_whereat(None, ["-f", "-i", "-e", exe, *addresses])
                self.assertEqual(len(plain), 2 * len(addresses))
                self.assertGreater(len(with_i), len(plain))
                # The first answer's location is the same; only callers are added.
                first = []
                for address in addresses:
                    single = self.run_whereat(None, ["-f", "-i", "-e", exe, address])
                    first.append(single[1])
                self.assertEqual(plain[1::2], first)

    def test_demangled_chain(self):
        marks = markers(self.path("inline_names.cpp"))
        want = ["shapes::Square::area() const", "inline_names.cpp:%d" % marks["area_body"],
                "shapes::doubled(shapes::Square const&)", "inline_names.cpp:%d" % marks["doubled_calls"],
                "measure(int)", "inline_names.cpp:%d" % marks["measure_calls"]]
        for title, exe in self.builds:
            if "inline_names" not in title:
                continue
            with self.subTest(build=title):
                inner = [a for a, chain in InlineOracle(exe).cases() if chain[0] == "_ZNK6shapes6Square4areaEv"]
                self.assertTrue(inner, title)
                out = self.run_whereat(None, ["-f", "-i", "-C", "-s", "-e", exe, "%x" % inner[0]])
                self.assertEqual(out, want)

    def test_header_function_named_by_its_dwarf_name(self):
        # scale_inl has no linkage name and no symbol: -i names it anyway.
        marks = markers(self.path("inline_chain.h"))
        for title, exe in self.builds:
            if "inline_chain" not in title:
                continue
            with self.subTest(build=title):
                inner = [a for a, chain in InlineOracle(exe).cases() if chain[0] == "scale_inl"]
                self.assertTrue(inner, title)
                out = self.run_whereat(None, ["-f", "-i", "-s", "-e", exe, "%x" % inner[0]])
                self.assertEqual(out[:2], ["scale_inl", "inline_chain.h:%d" % marks["scale_body"]])
                self.assertEqual(out[-2], "outer")


class Alternates(Scratch):
    """dwz's alternate file missing or damaged: it costs the names it holds
    (??) and one line on standard error naming it; the lines stay."""

    # case: what is done to the alternate file, the message
    CASES = [("missing", "alternate debug file not found"),
             ("not an object file", "alternate debug file not recognised"),
             ("of another build", "alternate debug file is of another build"),
             ("strings cut away", "alternate debug file damaged")]

    @classmethod
    def build(cls):
        source = cls.copy_fixture("inline_names.cpp")
        cls.builds = []
        for dwarf in (4, 5):
            exe = cls.compile(cls.path("names%d" % dwarf), [source],
                              flags=("-g", "-O2", "-gdwarf-%d" % dwarf, "-Wl,--build-id"), compiler="g++")
            addresses = sorted({a for a, _ in InlineOracle(exe).cases()} |
                               {a for name, a in nm_symbols(exe).items() if name.startswith("_Z")})
            cls.builds.append((dwarf, exe, addresses))
        cls.copy_fixture("inline_chain.h")
        other = cls.compile(cls.path("other"), [cls.copy_fixture("inline_chain.c")], flags=("-g", "-O2"))
        cls.other_alternate = dwz_lay_out(other, cls.path("other-dwz"), "beside")[2]

    def damage(self, case, alternate):
        if case == "missing":
            os.unlink(alternate)
        elif case == "not an object file":
            with open(alternate, "w") as f:
                f.write("not an object file\n")
        elif case == "of another build":
            shutil.copy(self.other_alternate, alternate)
        else:
            subprocess.run(["objcopy", "--remove-section=.debug_str", alternate], check=True)

    def test_names_lost_lines_kept_one_message(self):
        for (dwarf, exe, addresses), (case, message) in itertools.product(self.builds, self.CASES):
            with self.subTest(dwarf=dwarf, case=case):
                args = ["-f", "-i", "-C", "-s", *["%x" % a for a in addresses]]
                whole = run(["-e", exe, *args])
                target, _, alternate = dwz_lay_out(exe, self.path("%s-%d" % (case.replace(" ", "-"), dwarf)),
                                                   "beside")
                self.damage(case, alternate)
                result = run(["-e", target, *args])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "%s: %s: %s\n" % (WHEREAT, alternate, message))
                want, got = whole.stdout.splitlines(), result.stdout.splitlines()
                self.assertEqual(got[1::2], want[1::2])
                for name, whole_name in zip(got[0::2], want[0::2]):
                    self.assertIn(name, (whole_name, "??"))
                self.assertIn("??", got[0::2])


class SplitFiles(Scratch):
    """A split unit's .dwo file missing: one line on standard error naming
    it, however many addresses ask; the lines, which stay with the
    skeleton, are kept, and the functions are named as the symbols name
    them."""

    def test_missing_dwo(self):
        for name in ("prog.h", "prog_main.c", "prog_util.c"):
            self.copy_fixture(name)
        for dwarf in (4, 5):
            with self.subTest(dwarf=dwarf):
                flags = ("-g", "-O0", "-gdwarf-%d" % dwarf)
                sources = [self.path("prog_main.c"), self.path("prog_util.c")]
                whole = self.compile(self.path("whole%d" % dwarf), sources, flags=flags)
                directory = self.path("split%d" % dwarf)
                target = split_build("gcc", flags, self.scratch, sources, directory, False)
                symbols = nm_symbols(whole)
                args = ["-f", "-s", *["%x" % symbols[f] for f in ("util_scale", "util_sum", "main", "helper")] * 2]
                want = run(["-e", whole, *args]).stdout.splitlines()
                lost = os.path.join(directory, "unit1.dwo")
                os.unlink(lost)
                result = run(["-e", target, *args])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "%s: %s: split debug file not found\n" % (WHEREAT, lost))
                # Without inlined code (-O0) the symbols name the same functions.
                self.assertEqual(result.stdout.splitlines(), want)


def server_namespace_usable():
    return (os.geteuid() == 0 and all(shutil.which(t) for t in ("unshare", "nsenter", "ip", "debuginfod")))


class Debuginfod(Scratch):
    """Debug files fetched by build id from a debuginfod server that the test
    starts over this project's fixtures, in a network namespace of its own
    (so that it listens on nothing but that namespace's loopback), and from
    servers that are gone or never answer: those end in the local answer
    and one message."""

    PORT = 8002

    @classmethod
    def build(cls):
        if not server_namespace_usable():
            raise unittest.SkipTest("needs root, unshare, nsenter, ip and debuginfod")
        source = cls.copy_fixture("inline_names.cpp")
        serve = cls.path("serve")
        os.makedirs(serve)
        cls.whole = cls.compile(cls.path("whole"), [source], flags=("-g", "-O2", "-Wl,--build-id"), compiler="g++")
        cls.addresses = ["%x" % a for a in sorted({a for a, _ in InlineOracle(cls.whole).cases()} |
                                                  {a for n, a in nm_symbols(cls.whole).items() if n == "main"})]
        # Stripped, its debug file only on the server.
        cls.stripped = cls.path("stripped")
        subprocess.run(["objcopy", "--only-keep-debug", cls.whole, os.path.join(serve, "prog.debug")], check=True)
        subprocess.run(["objcopy", "--strip-debug", cls.whole, cls.stripped], check=True)
        # Stripped, with a debug file of more than a megabyte on the server
        # (a section of random bytes, which no compression shrinks).
        cls.large = cls.compile(cls.path("large"), [source], compiler="g++",
                                flags=("-g", "-O2", "-Wl,--build-id=0x" + "5a" * 20))
        with open(cls.path("padding"), "wb") as f:
            f.write(random.Random(20270101).randbytes(3 << 20))
        subprocess.run(["objcopy", "--only-keep-debug", "--add-section", ".debug_padding=" + cls.path("padding"),
                        cls.large, os.path.join(serve, "large.debug")], check=True)
        subprocess.run(["objcopy", "--strip-debug", cls.large], check=True)
        # dwz'd, its alternate file only on the server.
        cls.dwz, _, alternate = dwz_lay_out(cls.whole, cls.path("dwz"), "build-id")
        served = [build_id(cls.whole), "5a" * 20, build_id(alternate)]
        shutil.move(alternate, os.path.join(serve, "prog.alt"))
        cls.log = open(cls.path("server.log"), "w")
        cls.server = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", "debuginfod", "-F",
             "-p", str(cls.PORT), "-d", cls.path("index.sqlite"), "-t", "0", "-g", "0", serve],
            stdin=subprocess.DEVNULL, stdout=cls.log, stderr=subprocess.STDOUT)
        try:
            for ident in served:
                cls.wait_until_served(ident)
        except BaseException:
            cls.stop_server()
            raise

    @classmethod
    def wait_until_served(cls, ident):
        """Until the server hands out the debug file: it scans its tree
        after it starts."""
        own = os.readlink("/proc/self/ns/net")
        url = "http://127.0.0.1:%d/buildid/%s/debuginfo" % (cls.PORT, ident)
        probe = "import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=2)"
        for _ in range(200):
            if cls.server.poll() is not None:
                raise AssertionError("debuginfod ended: %s" % open(cls.path("server.log")).read())
            try:
                entered = os.readlink("/proc/%d/ns/net" % cls.server.pid) != own
            except OSError:
                entered = False
            if entered and subprocess.run(cls.in_namespace([sys.executable, "-c", probe, url]),
                                          capture_output=True, timeout=RUN_TIMEOUT).returncode == 0:
                return
            cls.server_log_wait()
        raise AssertionError("debuginfod did not serve %s in time" % ident)

    @classmethod
    def server_log_wait(cls):
        try:
            cls.server.wait(timeout=0.1)
        except subprocess.TimeoutExpired:
            pass

    @classmethod
    def in_namespace(cls, command):
        return ["nsenter", "--net=/proc/%d/ns/net" % cls.server.pid, *command]

    @classmethod
    def stop_server(cls):
        cls.server.kill()
        cls.server.wait()
        cls.log.close()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None) is not None:
            cls.stop_server()
        super().tearDownClass()

    def whereat(self, exe, urls, cache, namespace=True, timeout=None):
        env = dict(os.environ, DEBUGINFOD_CACHE_PATH=cache, DEBUGINFOD_TIMEOUT=str(timeout or 5))
        if urls is not None:
            env["DEBUGINFOD_URLS"] = urls
        command = [WHEREAT, "-f", "-C", "-i", "-s", "-e", exe, *self.addresses]
        if namespace:
            command = self.in_namespace(command)
        return subprocess.run(command, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=RUN_TIMEOUT)

    def local(self):
        return "http://127.0.0.1:%d" % self.PORT

    def test_fetched_files_answer_as_the_whole_program(self):
        want = run(["-f", "-C", "-i", "-s", "-e", self.whole, *self.addresses]).stdout
        for title, exe in (("debug file", self.stripped), ("alternate file", self.dwz)):
            with self.subTest(title):
                cache = tempfile.mkdtemp(dir=self.scratch)
                result = self.whereat(exe, self.local(), cache)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(result.stdout, want)
                # Kept in the client's cache: answered again with the server gone.
                result = self.whereat(exe, "http://127.0.0.1:9", cache, namespace=False)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, want, ""))

    def test_without_urls_nothing_is_asked(self):
        cache = self.path("unused-cache")
        # The server that has the file is there to be asked.
        result = self.whereat(self.stripped, None, cache)
        local = run(["-f", "-C", "-i", "-s", "-e", self.stripped, *self.addresses]).stdout
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, local, ""))
        self.assertIn("??:0", local)
        self.assertFalse(os.path.exists(cache))

    def test_progress_on_a_terminal(self):
        want = run(["-f", "-C", "-i", "-s", "-e", self.whole, *self.addresses]).stdout
        cache = tempfile.mkdtemp(dir=self.scratch)
        env = dict(os.environ, DEBUGINFOD_CACHE_PATH=cache, DEBUGINFOD_TIMEOUT="5", DEBUGINFOD_URLS=self.local())
        ours, theirs = os.openpty()
        try:
            proc = subprocess.Popen(self.in_namespace([WHEREAT, "-f", "-C", "-i", "-s", "-e", self.large,
                                                       *self.addresses]),
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=theirs)
            os.close(theirs)
            theirs = None
            terminal = b""
            while True:
                ready, _, _ = select.select([ours], [], [], RUN_TIMEOUT)
                self.assertTrue(ready, "no end of standard error within %d s" % RUN_TIMEOUT)
                try:
                    chunk = os.read(ours, 65536)
                except OSError:  # the terminal's other side is closed
                    break
                if not chunk:
                    break
                terminal += chunk
            out = proc.stdout.read().decode()
            self.assertEqual(proc.wait(timeout=RUN_TIMEOUT), 0)
            proc.stdout.close()
        finally:
            os.close(ours)
            if theirs is not None:
                os.close(theirs)
        self.assertEqual(out, want)
        self.assertIn(b"fetching the debug file of %s: " % self.large.encode(), terminal)
        self.assertIn(b"KiB", terminal)
        # The line is cleared when the download ends.
        self.assertTrue(terminal.endswith(b"\r\x1b[K"), terminal[-80:])

    def unreachable(self, urls, timeout):
        cache = tempfile.mkdtemp(dir=self.scratch)
        local = run(["-f", "-C", "-i", "-s", "-e", self.stripped, *self.addresses]).stdout
        result = self.whereat(self.stripped, urls, cache, namespace=False, timeout=timeout)
        self.assertEqual((result.returncode, result.stdout), (0, local))
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("%s: %s: no debug file from the debuginfod servers: "
                                            % (WHEREAT, self.stripped)), lines[0])

    def test_server_gone(self):
        with socket.socket() as placeholder:
            placeholder.bind(("127.0.0.1", 0))
            port = placeholder.getsockname()[1]
        self.unreachable("http://127.0.0.1:%d" % port, 5)

    def test_alternate_from_a_server_gone(self):
        with socket.socket() as placeholder:
            placeholder.bind(("127.0.0.1", 0))
            port = placeholder.getsockname()[1]
        cache = tempfile.mkdtemp(dir=self.scratch)
        result = self.whereat(self.dwz, "http://127.0.0.1:%d" % port, cache, namespace=False)
        want = run(["-f", "-C", "-i", "-s", "-e", self.whole, *self.addresses]).stdout.splitlines()
        got = result.stdout.splitlines()
        self.assertEqual(result.returncode, 0)
        self.assertEqual(got[1::2], want[1::2])
        self.assertIn("??", got[0::2])
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertRegex(lines[0], r"^%s: %s: alternate debug file not found \(debuginfod servers: .+\)$"
                         % (re.escape(WHEREAT), re.escape(os.path.join(self.path("dwz"), "gone", "prog.alt"))))

    def test_server_that_never_answers(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            # Connections are taken (the kernel's backlog) but never answered.
            self.unreachable("http://127.0.0.1:%d" % silent.getsockname()[1], 1)


class Flushing(Scratch):
    """Answers are flushed when no further input is waiting: a coprocess
    gets each answer at once, a batch gets full buffers. Standard output is
    a SOCK_SEQPACKET socket, on which every write is one record."""

    @classmethod
    def build(cls):
        cls.build_program()

    def start(self, stdin):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        proc = subprocess.Popen([WHEREAT, "-e", self.prog, "-f", "-s"], stdin=stdin, stdout=theirs,
                                stderr=subprocess.DEVNULL)
        theirs.close()
        ours.settimeout(RUN_TIMEOUT)
        return proc, ours

    def test_batch_in_full_buffers(self):
        addresses = [self.symbols[f] for f in ("main", "helper", "util_scale", "util_sum")] * 500
        batch = self.path("batch")
        with open(batch, "w") as f:
            f.write("".join("%x\n" % a for a in addresses))
        with open(batch) as stdin:
            proc, ours = self.start(stdin)
            try:
                records = []
                while True:
                    record = ours.recv(1 << 20)
                    if not record:
                        break
                    records.append(record)
                self.assertEqual(proc.wait(timeout=RUN_TIMEOUT), 0)
            finally:
                proc.kill()
                proc.wait()
                ours.close()
        text = b"".join(records).decode()
        self.assertEqual(text.count("\n"), 2 * len(addresses))
        # 2,000 answers of about 25 bytes: a write per answer would be 2,000
        # records; buffers of a few KiB make a few dozen at most.
        self.assertLess(len(records), 100, [len(r) for r in records[:10]])

    def test_coprocess_gets_each_answer_alone(self):
        proc, ours = self.start(subprocess.PIPE)
        try:
            for function in ("util_scale", "main", "util_sum", "helper"):
                proc.stdin.write(b"%x\n" % self.symbols[function])
                proc.stdin.flush()
                record = ours.recv(1 << 16).decode()
                self.assertEqual(record.splitlines()[0], function)
                self.assertEqual(record.count("\n"), 2, record)
            proc.stdin.close()
            self.assertEqual(ours.recv(1 << 16), b"")
            self.assertEqual(proc.wait(timeout=RUN_TIMEOUT), 0)
        finally:
            proc.kill()
            proc.wait()
            ours.close()


class RealLibrary(unittest.TestCase):
    """The machine's C library, whose DWARF the detached file of libc6-dbg
    holds (found by build id, compressed, DWARF 5, relative compilation
    directories)."""

    COUNT = 2000

    def test_libc_against_readelf(self):
        library = subprocess.run(["gcc", "-print-file-name=libc.so.6"], capture_output=True, text=True).stdout.strip()
        if not os.path.isabs(library):
            self.skipTest("no C library found")
        library = os.path.realpath(library)
        ident = build_id(library)
        debug = "/usr/lib/debug/.build-id/%s/%s.debug" % (ident[:2], ident[2:]) if ident else ""
        if not os.path.exists(debug):
            self.skipTest("libc6-dbg is not installed")
        out = subprocess.run(["readelf", "-S", "-W", library], capture_output=True, text=True, check=True).stdout
        m = re.search(r"\]\s+\.text\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", out)
        start, size = int(m.group(1), 16), int(m.group(2), 16)
        rng = random.Random(20261220)
        addresses = [rng.randrange(start, start + size) for _ in range(self.COUNT)]
        oracle = LineOracle(debug)
        result = run(["-e", library], stdin_data="".join("%x\n" % a for a in addresses))
        self.assertEqual(result.returncode, 0, result.stderr)
        got = result.stdout.splitlines()
        self.assertEqual(len(got), len(addresses))
        checked = 0
        for address, location in zip(addresses, got):
            want = oracle.at(address)
            if want is None:
                continue
            checked += 1
            file, line = location.rsplit(":", 1)
            self.assertEqual((os.path.basename(file), int(line)), (os.path.basename(want[0]), want[1]),
                             "%x: %s" % (address, location))
            # The relative compilation directory ("./stdlib") comes once.
            parts = os.path.normpath(file).split("/")
            self.assertFalse(len(parts) > 2 and parts[0] == parts[1], "%x: %s" % (address, location))
        self.assertGreater(checked, 0.9 * len(addresses))


MEMORY_BOUND = 2 << 30  # bytes


def sanitized(binary):
    """Whether the binary was built with AddressSanitizer, whose shadow
    memory no address-space limit admits."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libasan" in out


def run_bounded(args, stdin_text):
    """Runs whereat under a 2 GiB address-space limit (without one when it
    is sanitized); returns the status, both outputs and the peak resident
    set in bytes, which must stay under the bound either way."""
    import resource
    import threading

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BOUND, MEMORY_BOUND))

    with tempfile.TemporaryFile("w+") as inp, tempfile.TemporaryFile("w+") as out, \
            tempfile.TemporaryFile("w+") as err:
        inp.write(stdin_text)
        inp.seek(0)
        proc = subprocess.Popen([WHEREAT, *args], stdin=inp, stdout=out, stderr=err,
                                preexec_fn=None if sanitized(WHEREAT) else limit)
        overdue = threading.Timer(RUN_TIMEOUT, proc.kill)
        overdue.start()
        _, status, usage = os.wait4(proc.pid, 0)
        overdue.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), usage.ru_maxrss * 1024


def libc_debug_file():
    """The C library and its detached debug file, or (None, None)."""
    library = subprocess.run(["gcc", "-print-file-name=libc.so.6"], capture_output=True, text=True).stdout.strip()
    if not os.path.isabs(library):
        return None, None
    library = os.path.realpath(library)
    ident = build_id(library)
    debug = "/usr/lib/debug/.build-id/%s/%s.debug" % (ident[:2], ident[2:]) if ident else ""
    return (library, debug) if os.path.exists(debug) else (None, None)


def section_extent(path, name):
    """File offset and size of a section, as readelf prints the headers."""
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.replace("[ ", "[").split()
        if len(parts) > 5 and parts[1] == name:
            return int(parts[4], 16), int(parts[5], 16)
    raise AssertionError("no section %s in %s" % (name, path))


def uleb(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7f) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def abbrev_list_ends(data):
    """Offsets of the (0, 0) pairs that end the attribute lists of an
    abbreviation section."""
    ends, at = [], 0
    while at < len(data):
        code, at = uleb(data, at)
        if code == 0:
            continue
        _, at = uleb(data, at)
        at += 1
        while True:
            start = at
            name, at = uleb(data, at)
            form, at = uleb(data, at)
            if form == 0x21:  # DW_FORM_implicit_const
                _, at = uleb(data, at)
            if name == 0 and form == 0:
                ends.append(start)
                break
    return ends


class Hostile(Scratch):
    """Damaged copies of the C library's debug file, given to whereat as the
    file itself: answers within the time and memory that the file's size
    allows, never a crash."""

    @classmethod
    def build(cls):
        cls.library, debug = libc_debug_file()
        if cls.library is None:
            return
        cls.plain = cls.path("libc.debug")
        subprocess.run(["objcopy", "--decompress-debug-sections", debug, cls.plain], check=True)
        with open(cls.plain, "rb") as f:
            cls.image = f.read()
        start, size = section_extent(cls.library, ".text")
        rng = random.Random(20270101)
        cls.addresses = ["%x" % rng.randrange(start, start + size) for _ in range(200)]

    def setUp(self):
        if self.library is None:
            self.skipTest("libc6-dbg is not installed")

    def run_limited(self, image, *options):
        path = self.path("damaged.debug")
        with open(path, "wb") as f:
            f.write(image)
        status, out, err, peak = run_bounded([*options, "-e", path], "\n".join(self.addresses) + "\n")
        per_address = 2 if "-f" in options else 1
        self.assertEqual(status, 0, err[-2000:])
        self.assertLess(peak, MEMORY_BOUND)
        self.assertGreaterEqual(out.count("\n"), per_address * len(self.addresses))

    def test_abbreviation_lists_without_their_ends(self):
        offset, size = section_extent(self.plain, ".debug_abbrev")
        data = bytearray(self.image)
        ends = abbrev_list_ends(self.image[offset:offset + size])
        self.assertGreater(len(ends), 1000)
        for end in ends:
            # DW_AT_sibling in DW_FORM_flag_present: a pair without data, so
            # the list runs on into the abbreviations after it.
            data[offset + end:offset + end + 2] = b"\x01\x19"
        for options in (["-f"], ["-f", "-C", "-i"]):
            with self.subTest(options=options):
                self.run_limited(bytes(data), *options)


class HostileDwarf(Scratch):
    """Object files and programs whose DWARF was damaged the ways that make
    a reader recurse or grow without end: answers under a 2 GiB limit,
    never a crash."""

    @classmethod
    def build(cls):
        # Enough types that .debug_info is long: a DW_FORM_indirect chain as
        # long as the section outruns any stack.
        with open(cls.path("big.c"), "w") as f:
            for i in range(3000):
                f.write("struct s%d { int a; long b%d; char c[%d]; } v%d;\n" % (i, i, i % 7 + 1, i))
            f.write("int work(int x) { return x * 3 + 1; }\nint main(void) { return work(2); }\n")
        cls.files = {}
        for dwarf in (4, 5):
            obj = cls.path("big%d.o" % dwarf)
            exe = cls.path("big%d" % dwarf)
            subprocess.run(["gcc", "-g", "-gdwarf-%d" % dwarf, "-O0", "-c", "big.c", "-o", obj], check=True,
                           cwd=cls.scratch)
            subprocess.run(["gcc", "-g", "-gdwarf-%d" % dwarf, "-O0", "big.c", "-o", exe], check=True,
                           cwd=cls.scratch)
            cls.files["object, DWARF %d" % dwarf] = obj
            cls.files["program, DWARF %d" % dwarf] = exe

    @staticmethod
    def indirect_chain(image, path):
        """The first attribute of the first abbreviation in DW_FORM_indirect,
        and .debug_info from the first entry's attributes on a chain of
        DW_FORM_indirect forms."""
        abbrev_at, abbrev_size = section_extent(path, ".debug_abbrev")
        info_at, info_size = section_extent(path, ".debug_info")
        data = bytearray(image)
        abbrevs = image[abbrev_at:abbrev_at + abbrev_size]
        _, at = uleb(abbrevs, 0)  # code
        _, at = uleb(abbrevs, at)  # tag
        at += 1  # children
        _, at = uleb(abbrevs, at)  # the first attribute's name, then its form
        data[abbrev_at + at] = 0x16
        version = int.from_bytes(image[info_at + 4:info_at + 6], "little")
        first_entry = info_at + (12 if version >= 5 else 11)
        data[first_entry + 1:info_at + info_size] = b"\x16" * (info_at + info_size - first_entry - 1)
        return bytes(data)

    @staticmethod
    def line_header_byte(field):
        def damage(image, path):
            at, _ = section_extent(path, ".debug_line")
            version = int.from_bytes(image[at + 4:at + 6], "little")
            if field == "address_size":
                if version < 5:
                    return None
                offset = 6
            else:  # minimum_instruction_length
                offset = 12 if version >= 5 else 10
            data = bytearray(image)
            data[at + offset] = 4 if field == "address_size" else 255
            return bytes(data)
        return damage

    @staticmethod
    def wrapping_sequence(image, path):
        """Every DW_LNE_set_address of the line programs set just below the
        top of the address space: the sequences wrap."""
        at, size = section_extent(path, ".debug_line")
        data = bytearray(image)
        found = 0
        for m in re.finditer(re.escape(b"\x00\x09\x02"), image[at:at + size]):
            start = at + m.end()
            data[start:start + 8] = (2 ** 64 - 16).to_bytes(8, "little")
            found += 1
        return bytes(data) if found else None

    def test_damaged_dwarf(self):
        damages = {"DW_FORM_indirect chain": self.indirect_chain,
                   "instruction length 255": self.line_header_byte("min_length"),
                   "address size 4": self.line_header_byte("address_size"),
                   "wrapping sequences": self.wrapping_sequence}
        for title, original in self.files.items():
            with open(original, "rb") as f:
                image = f.read()
            symbols = nm_symbols(original)
            addresses = ["%x" % symbols.get(n, 0) for n in ("work", "main")] + ["0", "10", "ffffffffffffff00"]
            for damage, make in damages.items():
                damaged = make(image, original)
                if damaged is None:
                    continue
                with self.subTest(file=title, damage=damage):
                    path = self.path("damaged")
                    with open(path, "wb") as f:
                        f.write(damaged)
                    status, out, err, peak = run_bounded(["-f", "-i", "-e", path, *addresses], "")
                    self.assertEqual(status, 0, err[-2000:])
                    self.assertNotIn("Sanitizer", err)
                    self.assertLess(peak, MEMORY_BOUND)
                    self.assertGreaterEqual(out.count("\n"), 2 * len(addresses))


class LibraryNames(Scratch):
    """Function names against libbfd's own nearest-line answers, through a
    test-only loop that asks the library for every address in the same
    order: whereat names them from its own tables, the same names."""

    ORACLE = os.environ.get("WHEREAT_LIBBFD_NAMES", "")
    # name: (source, compiler, flags)
    BUILDS = {
        "c++ names, g++": ("names.cpp", "g++", ("-g", "-O0")),
        "c++ names, clang++": ("names.cpp", "clang++", ("-g", "-O0")),
        "inline chain, gcc -O2": ("inline_chain.c", "gcc", ("-g", "-O2")),
        "inline chain, clang -O2 DWARF 4": ("inline_chain.c", "clang", ("-g", "-O2", "-gdwarf-4")),
        "inline names, g++ -O2": ("inline_names.cpp", "g++", ("-g", "-O2")),
        "two files": ("prog_main.c prog_util.c", "gcc", ("-g", "-O1")),
    }

    @classmethod
    def build(cls):
        for name in ("names.cpp", "inline_chain.c", "inline_chain.h", "inline_names.cpp", "prog.h",
                     "prog_main.c", "prog_util.c"):
            cls.copy_fixture(name)
        cls.programs = {}
        for number, (title, (sources, compiler, flags)) in enumerate(cls.BUILDS.items()):
            if shutil.which(compiler) is None:
                continue
            exe = cls.path("names%d" % number)
            cls.compile(exe, sources.split(), flags=flags, compiler=compiler)
            cls.programs[title] = exe
        # Stripped, its DWARF and full symbol table in a debuglink's file.
        if "inline names, g++ -O2" in cls.programs:
            exe = cls.programs["inline names, g++ -O2"]
            debug = cls.path("split.debug")
            subprocess.run(["objcopy", "--only-keep-debug", exe, debug], check=True)
            subprocess.run(["objcopy", "--strip-all", "--add-gnu-debuglink=" + debug, exe, cls.path("split")],
                           check=True, cwd=cls.scratch)
            cls.programs["inline names, stripped, debuglink"] = cls.path("split")

    def setUp(self):
        if not self.ORACLE:
            self.skipTest("no libbfd oracle built")

    def compare(self, exe, addresses, title):
        text = "".join("%x\n" % a for a in addresses)
        want = subprocess.run([self.ORACLE, exe], input=text, capture_output=True, text=True,
                              timeout=RUN_TIMEOUT)
        self.assertEqual(want.returncode, 0, want.stderr)
        got = run(["-f", "-e", exe], stdin_data=text)
        self.assertEqual(got.returncode, 0, got.stderr)
        want_names = want.stdout.splitlines()[0::2]
        got_names = got.stdout.splitlines()[0::2]
        self.assertEqual(len(got_names), len(addresses), title)
        for address, w, g in zip(addresses, want_names, got_names):
            self.assertEqual(g, w, "%s at %x" % (title, address))

    def test_fixtures(self):
        for title, exe in self.programs.items():
            with self.subTest(build=title):
                debug = self.path("split.debug") if "debuglink" in title else exe
                addresses = LineOracle(debug).probe_addresses()
                addresses += sorted(nm_symbols(debug).values())
                self.assertTrue(addresses, title)
                self.compare(exe, addresses, title)

    def test_c_library(self):
        library, _ = libc_debug_file()
        if library is None:
            self.skipTest("libc6-dbg is not installed")
        if sanitized(self.ORACLE):
            # libbfd's choice among inlined functions of the same range
            # follows where its allocator puts them: under the sanitizer's
            # allocator it names a few of the C library's differently.
            self.skipTest("the oracle is sanitized")
        start, size = section_extent(library, ".text")
        start = section_address(library, ".text")
        rng = random.Random(20261220)
        self.compare(library, [rng.randrange(start, start + size) for _ in range(2000)], "C library")


class Install(unittest.TestCase):
    """cmake --install puts the program and its manual page in place."""

    def test_install(self):
        build = os.environ.get("WHEREAT_BUILD_DIR")
        if not build:
            self.skipTest("build directory unknown")
        prefix = tempfile.mkdtemp(prefix="whereat-install-")
        try:
            subprocess.run([os.environ.get("CMAKE_COMMAND", "cmake"), "--install", build, "--prefix", prefix,
                            "--component", "whereat"], check=True, capture_output=True, timeout=60)
            program = os.path.join(prefix, "bin", "whereat")
            page = os.path.join(prefix, "share", "man", "man1", "whereat.1")
            self.assertTrue(os.access(program, os.X_OK))
            self.assertEqual(subprocess.run([program, "-V"], capture_output=True, text=True).stdout, VERSION)
            with open(page, encoding="utf-8") as f:
                self.assertTrue(f.read().startswith(".TH WHEREAT 1"))
        finally:
            shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
