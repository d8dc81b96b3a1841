#!/usr/bin/env python3
"""Checks that everything a build read from outside the tree is declared.

The compiler's dependency files (CMakeFiles/**/*.o.d, the fuzz targets'
compile.d) and the linker's (CMakeFiles/<target>.dir/link.d) name every
header and library a build read.  Each one outside the source and build trees
is mapped to its Debian package with dpkg-query -S, and that package must be
brought in by what the project declares: debian/control's Build-Depends (with
-Arch and -Indep), build-essential, the packages.txt lists of the tree, or a
package of Debian's required priority, each with its dependencies as this
machine's dpkg database has them installed.  A file that no package owns
fails too: a new machine would not have it.

    check_deps.py --build BUILD --source SOURCE [--drop PACKAGE]...

--drop leaves a package out of the declared lists, to see what the build
would miss without it.  Exit status 1 on a finding, with one line per
package naming it and the files it gave.
"""

import argparse
import glob
import os
import re
import subprocess
import sys

# ---------------------------------------------------------------------------
# Dependency fields


def parse_relations(text):
    """A Depends-style field as a list of alternative groups of package names.

    Versions "(>= 1)", architecture lists "[amd64]", build profiles
    "<!nocheck>" and qualifiers ":any" or ":amd64" are dropped:
    "a (>= 1) | b:any, c [amd64]" gives [["a", "b"], ["c"]].
    """
    groups = []
    for clause in text.split(","):
        clause = re.sub(r"\([^)]*\)|\[[^\]]*\]|<[^>]*>", " ", clause)
        names = [alt.strip().split(":")[0] for alt in clause.split("|")]
        names = [n for n in names if n]
        if names:
            groups.append(names)
    return groups


def control_build_depends(path):
    """The source paragraph's Build-Depends, -Arch and -Indep of a control file."""
    fields, name = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            if not line.strip():
                if fields:
                    break
                continue
            if line[0] in " \t":
                if name:
                    fields[name] += " " + line.strip()
                continue
            name, _, value = line.partition(":")
            name = name.strip().lower()
            fields[name] = value.strip()
    text = ", ".join(fields.get(f, "") for f in
                     ("build-depends", "build-depends-arch", "build-depends-indep"))
    return parse_relations(text)


def packages_txt(source):
    """The names of every packages.txt of the tree (outside build*/ and .git/)."""
    names = []
    for top, dirs, files in os.walk(source):
        dirs[:] = sorted(d for d in dirs
                         if not (top == source and (d.startswith("build") or d == ".git")))
        if "packages.txt" in files:
            with open(os.path.join(top, "packages.txt"), encoding="utf-8") as f:
                for line in f:
                    line = line.split("#")[0].strip()
                    if line:
                        names.append(line)
    return names


# ---------------------------------------------------------------------------
# What is installed, and what a set of packages brings in


class Installed:
    """The installed packages: priority, provides and dependencies."""

    def __init__(self, records):
        # records: (name, priority, essential, provides, depends) tuples
        self.priority, self.depends, self.providers = {}, {}, {}
        for name, priority, essential, provides, depends in records:
            self.priority[name] = "required" if essential == "yes" else priority
            self.depends[name] = parse_relations(depends)
            for group in parse_relations(provides):
                for virtual in group:
                    self.providers.setdefault(virtual, set()).add(name)

    @classmethod
    def from_dpkg(cls):
        fmt = ("${binary:Package}\t${db:Status-Abbrev}\t${Priority}\t${Essential}\t"
               "${Provides}\t${Depends}, ${Pre-Depends}\n")
        out = subprocess.run(["dpkg-query", "-W", "-f", fmt], check=True,
                             capture_output=True, text=True).stdout
        records = []
        for line in out.splitlines():
            name, status, priority, essential, provides, depends = line.split("\t")
            if status[:2] in ("ii", "hi"):
                records.append((name.split(":")[0], priority, essential, provides, depends))
        return cls(records)

    def resolve(self, group):
        """The installed packages that satisfy an alternative group: the first
        alternative that is installed or provided, as apt would pick it."""
        for name in group:
            if name in self.priority:
                return {name}
            if name in self.providers:
                return set(self.providers[name])
        return set()

    def closure(self, groups):
        """Every installed package that the groups bring in, with its dependencies."""
        seen, todo = set(), []
        for group in groups:
            todo.extend(self.resolve(group))
        while todo:
            name = todo.pop()
            if name in seen:
                continue
            seen.add(name)
            for group in self.depends.get(name, []):
                todo.extend(self.resolve(group) - seen)
        return seen

    def base(self):
        """What every Debian build host has: required priority and build-essential."""
        required = [[n] for n, p in self.priority.items() if p == "required"]
        return self.closure(required + [["build-essential"]])


# ---------------------------------------------------------------------------
# What the build read


def depfile_inputs(path):
    """The prerequisites of every rule of a make-syntax dependency file."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read().replace("\\\n", " ")
    inputs = []
    for line in text.splitlines():
        _, sep, deps = line.partition(": ")
        if not sep:
            continue
        for word in re.split(r"(?<!\\) +", deps.strip()):
            if word:
                inputs.append(word.replace("\\ ", " "))
    return inputs


def this_build(build, pattern):
    """The files matching pattern under build, but not those of another build
    configured inside it (lint.tidy's, which is configured and never built)."""
    others = [os.path.dirname(c) + "/" for c in glob.glob(os.path.join(build, "**/CMakeCache.txt"),
                                                           recursive=True)
              if os.path.dirname(c) != build]
    return sorted(f for f in glob.glob(os.path.join(build, pattern), recursive=True)
                  if not any(f.startswith(o) for o in others))


def linked_without_record(build):
    """Targets that the linker links (link.txt runs no archiver) without a link.d."""
    missing = []
    for link in this_build(build, "**/CMakeFiles/*.dir/link.txt"):
        with open(link, encoding="utf-8") as f:
            first = f.read().split()
        if not first or os.path.basename(first[0]).endswith("ar") or first[1:2] == ["qc"]:
            continue  # a static library: the archiver links nothing
        if not os.path.exists(os.path.join(os.path.dirname(link), "link.d")):
            missing.append(os.path.relpath(os.path.dirname(link), build))
    return sorted(missing)


def outside_files(build, source):
    """{file: a dependency file that names it} for every existing file outside both trees."""
    trees = [os.path.realpath(build) + "/", os.path.realpath(source) + "/"]
    found = {}
    for depfile in this_build(build, "**/CMakeFiles/**/*.d"):
        for word in depfile_inputs(depfile):
            if not os.path.isabs(word):
                continue  # relative to the target's directory: the build tree
            path = os.path.normpath(word)
            if any((os.path.realpath(path) + "/").startswith(t) for t in trees):
                continue
            if os.path.exists(path):  # not the compiler's temporary files
                found.setdefault(path, os.path.relpath(depfile, build))
    return found


def merged_usr_aliases(path):
    """The same file under the other half of a merged /usr (/lib and /usr/lib)."""
    for top in ("/bin/", "/sbin/", "/lib/", "/lib64/", "/lib32/", "/libx32/"):
        if path.startswith(top):
            return ["/usr" + path]
        if path.startswith("/usr" + top):
            return [path[len("/usr"):]]
    return []


def owners(paths):
    """{path: set of packages} from dpkg-query -S for those that a package owns."""
    result = {}
    if not paths:
        return result
    out = subprocess.run(["dpkg-query", "-S", *paths], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("diversion "):
            continue
        pkgs, sep, path = line.partition(": ")
        if sep:
            result[path] = {p.strip().split(":")[0] for p in pkgs.split(",")}
    return result


def packages_of(paths):
    """{path: set of packages}, an empty set for a file that no package owns.

    dpkg knows a file by the path its package ships it under: failing that,
    the other half of a merged /usr, then the file the path resolves to."""
    paths = sorted(paths)
    found = owners(paths)
    tries = {}
    for p in paths:
        if p not in found:
            real = os.path.realpath(p)
            tries[p] = merged_usr_aliases(p) + [real] + merged_usr_aliases(real)
    again = owners(sorted({a for alts in tries.values() for a in alts}))
    result = {}
    for p in paths:
        if p in found:
            result[p] = found[p]
        else:
            result[p] = next((again[a] for a in tries[p] if a in again), set())
    return result


# ---------------------------------------------------------------------------


def check(build, source, drop, installed=None):
    """The findings, as lines of text (none when all is declared)."""
    installed = installed or Installed.from_dpkg()
    dropped = set(drop)
    declared = [[n for n in g if n not in dropped]
                for g in control_build_depends(os.path.join(source, "debian/control"))]
    declared += [[n] for n in packages_txt(source) if n not in dropped]
    allowed = installed.closure([g for g in declared if g]) | installed.base()

    findings = [f"{t}: linked without a record of what the linker read (CMakeFiles/<target>.dir/link.d);"
                " reconfigure and rebuild" for t in linked_without_record(build)]
    files = outside_files(build, source)
    if not files:
        findings.append(f"no compiler or linker dependency files under {build}: is it built?")
    undeclared = {}
    for path, pkgs in packages_of(files).items():
        if not pkgs:
            findings.append(f"{path} (read by {files[path]}) belongs to no Debian package")
        elif not pkgs & allowed:
            undeclared.setdefault(", ".join(sorted(pkgs)), []).append(path)
    for pkg, paths in sorted(undeclared.items()):
        shown = ", ".join(f"{p} (read by {files[p]})" for p in paths[:3])
        more = f" and {len(paths) - 3} more" if len(paths) > 3 else ""
        findings.append(f"{shown}{more}: from {pkg}, which neither debian/control's Build-Depends,"
                        " build-essential, a packages.txt nor a package of required priority brings in")
    return findings, len(files)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--drop", action="append", default=[])
    args = ap.parse_args()
    findings, count = check(os.path.abspath(args.build), os.path.abspath(args.source), args.drop)
    for f in findings:
        print(f"deps: {f}", file=sys.stderr)
    if findings:
        return 1
    print(f"deps: the {count} files the build read from outside the tree all come from declared packages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
