"""A minimal Debian machine booted with systemd as process 1, for the
system tests: the root (mmdebstrap), the boot in namespaces of its own, the
commands run inside, and the teardown.

The machine lives across several ctest tests, so what they share is kept in
a state directory (SYSTEM_STATE): the root's path, the processes started,
the cgroup made for them, or why the machine cannot run here at all.

Inside, systemd and every command run without CAP_SYS_TIME in their
bounding set, as in a container: nothing there may set the machine's clock.
"""
import errno
import fcntl
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATE = os.environ.get("SYSTEM_STATE", "")
SKIP = 77
HOSTNAME = "tessel-system"
# What the root holds besides the minimal variant: the init system, and what
# the three packages depend on, so that apt installs them offline.  A new
# dependency of a package fails the install with apt's word on what is
# missing: add it here.
INCLUDE = ("systemd", "rpcbind", "libgdbm6", "libwrap0", "libbinutils", "libsystemd0", "netbase")
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class Skip(Exception):
    pass


def log(fmt, *args):
    print(fmt % args if args else fmt, flush=True)


def state_path(name):
    return os.path.join(STATE, name)


def load():
    try:
        with open(state_path("machine.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def save(st):
    os.makedirs(STATE, exist_ok=True)
    tmp = state_path("machine.json.tmp")
    with open(tmp, "w") as f:
        json.dump(st, f)
    os.replace(tmp, state_path("machine.json"))


def skip_if_skipped():
    """Ends a test with the skip status when the machine could not run here."""
    reason = load().get("skip")
    if reason:
        log("SKIP: %s", reason)
        sys.exit(SKIP)


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tessel", "system-debs")


# ---- the root ---------------------------------------------------------------------------

def codename():
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    raise AssertionError("no VERSION_CODENAME in /etc/os-release")


def apt_sources(release):
    """The machine's own archive for RELEASE, its updates and its security
    updates, as one-line sources (the machine may use deb822 or not)."""
    wanted = {release, release + "-updates", release + "-security"}
    found = []

    def add(types, uris, suites, comps):
        if "deb" not in types or "main" not in comps:
            return
        for uri in uris:
            for suite in suites:
                if suite in wanted and (uri, suite) not in [(u, s) for u, s in found]:
                    found.append((uri, suite))

    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    if line.startswith("#") or ":" not in line or line[0].isspace():
                        continue
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.split()
                if fields.get("enabled", ["yes"])[0] == "no":
                    continue
                add(fields.get("types", []), fields.get("uris", []), fields.get("suites", []),
                    fields.get("components", []))
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if len(words) >= 4 and words[0] == "deb":
                    if words[1].startswith("["):  # options
                        while words and not words[0].endswith("]"):
                            words.pop(0)
                        words = ["deb"] + words[1:]
                    add(["deb"], [words[1]], [words[2]], words[3:])
    if not found:
        raise AssertionError("no source of %s in /etc/apt: the machine's archive is unknown" % release)
    return ["deb %s %s main" % (uri, suite) for uri, suite in found]


def build_root():
    """A fresh root in a scratch directory; only the downloaded packages
    are kept between runs, in the user's cache directory."""
    if shutil.which("mmdebstrap") is None:
        raise AssertionError("mmdebstrap is missing (tests/system/packages.txt)")
    release = codename()
    cache = cache_dir()
    os.makedirs(cache, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="system-root-", dir=os.environ.get("LAB_TMPDIR") or None)
    root = os.path.join(scratch, "root")
    st = {"scratch": scratch, "root": root}
    save(st)
    hooks = [
        "--setup-hook=mkdir -p \"$1\"/var/cache/apt/archives",
        "--setup-hook=sync-in %s /var/cache/apt/archives/" % cache,
        "--customize-hook=sync-out /var/cache/apt/archives %s" % cache,
        "--customize-hook=echo %s >\"$1\"/etc/hostname" % HOSTNAME,
        "--customize-hook=printf '127.0.1.1\\t%s\\n' >>\"$1\"/etc/hosts" % HOSTNAME,
        # The console is a plain file: no getty can run on it.
        "--customize-hook=ln -sf /dev/null \"$1\"/etc/systemd/system/console-getty.service",
    ]
    cmd = (["mmdebstrap", "--variant=minbase", "--include=" + ",".join(INCLUDE),
            "--skip=essential/unlink", "--skip=download/empty"] + hooks
           + [release, root] + apt_sources(release))
    # Runs sharing the cache take turns, so that none reads a package that
    # another is still writing.
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=100)
    if r.returncode != 0:
        raise AssertionError("mmdebstrap failed (%d):\n%s" % (r.returncode, r.stderr[-4000:]))
    return root


# ---- booting ----------------------------------------------------------------------------

def cgroup2_base():
    """The directory of this process's own cgroup in a mounted cgroup2
    hierarchy, or None."""
    own = None
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                own = line[3:].strip()
    if own is None:
        return None
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            if fields[sep + 1] != "cgroup2":
                continue
            mroot, mpoint = fields[3], fields[4]
            rel = os.path.relpath(own, mroot)
            path = os.path.normpath(os.path.join(mpoint, rel))
            # A later mount may hide an earlier one (a fresh /sys/fs/cgroup
            # over the machine's own): the last one still in reach wins.
            if not rel.startswith("..") and os.path.exists(os.path.join(path, "cgroup.procs")):
                found = path
    return found


def start_time(pid):
    """The start time of process PID, so that a later test can tell it from
    another process that got the same number."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def alive(pid, started):
    return pid is not None and start_time(pid) == started


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(w) for w in f.read().split()]
    except FileNotFoundError:
        return []


def boot(timeout=60):
    st = load()
    root = st.get("root")
    if not root or not os.path.isdir(os.path.join(root, "etc")):
        raise AssertionError("no root: did system.root pass?")
    if os.geteuid() != 0:
        raise Skip("booting a machine needs root")
    base = cgroup2_base()
    if base is None:
        raise Skip("no cgroup2 hierarchy is mounted: systemd cannot run as process 1 here")
    cgroup = os.path.join(base, "tessel-system.%d" % os.getpid())
    try:
        os.mkdir(cgroup)
    except OSError as e:
        if e.errno not in (errno.EACCES, errno.EPERM, errno.EROFS):
            raise
        raise Skip("cannot make a cgroup for the machine in %s: %s" % (base, e.strerror))
    st["cgroup"] = cgroup
    save(st)
    console = state_path("console.log")
    open(console, "w").close()
    bootlog = open(state_path("boot.log"), "w")
    # The cgroup first, then a cgroup namespace rooted in it: systemd sees
    # only its own part of the hierarchy.
    script = ('echo $$ >"$0/cgroup.procs" && exec unshare --mount --uts --ipc --net --pid --cgroup '
              '--fork setpriv --bounding-set -sys_time -- "$1" "$2" "$3"')
    proc = subprocess.Popen(["sh", "-c", script, cgroup, os.path.join(HERE, "init.sh"), root, console],
                            stdin=subprocess.DEVNULL, stdout=bootlog, stderr=subprocess.STDOUT,
                            start_new_session=True)
    st["unshare"] = [proc.pid, None]
    deadline = time.monotonic() + 10
    init = None
    while time.monotonic() < deadline and proc.poll() is None:
        st["unshare"][1] = st["unshare"][1] or start_time(proc.pid)
        kids = children(proc.pid)
        if kids and os.readlink("/proc/%d/exe" % kids[0]).endswith("/systemd"):
            init = kids[0]
            break
        time.sleep(0.05)
    if init is None:
        proc.wait(5) if proc.poll() is None else None
        with open(state_path("boot.log")) as f:
            text = f.read()
        save(st)
        if "Operation not permitted" in text and "unshare" in text:
            raise Skip("namespaces cannot be made here: " + text.strip()[-300:])
        raise AssertionError("systemd did not start (status %s):\n%s" % (proc.poll(), text))
    st["init"] = [init, start_time(init)]
    save(st)
    while time.monotonic() < deadline + timeout:
        r = run(["systemctl", "is-system-running", "--wait"], timeout=timeout, check=False)
        if r.stdout.strip() in ("running", "degraded"):
            return st
        time.sleep(0.2)
    raise AssertionError("the machine did not come up: %s %s" % (r.stdout, r.stderr))


# ---- inside -----------------------------------------------------------------------------

def init_pid():
    st = load()
    pid, started = st.get("init") or (None, None)
    if not alive(pid, started):
        raise AssertionError("the machine is not running: did system.boot pass?")
    return pid


def inside(cmd):
    """CMD as run in the machine: its namespaces and root, a clean
    environment, and the machine's bounding set."""
    return (["setpriv", "--bounding-set", "-sys_time", "nsenter", "--target", str(init_pid()),
             "--mount", "--uts", "--ipc", "--net", "--pid", "--cgroup", "--root", "--wd",
             "env", "-i", "PATH=" + PATH, "LANG=C.UTF-8", "HOME=/root", "SYSTEMD_PAGER="]
            + list(cmd))


def run(cmd, timeout=60, check=True, input=None):
    r = subprocess.run(inside(cmd), capture_output=True, text=True, timeout=timeout, input=input,
                       stdin=None if input is not None else subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise AssertionError("%s: status %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def sh(script, **kw):
    return run(["sh", "-ec", script], **kw)


def write(path, text):
    """Writes PATH inside the machine (its /run is its own)."""
    run(["sh", "-c", 'mkdir -p "${1%/*}" && cat >"$1"', "sh", path], input=text)


def remove(path):
    run(["rm", "-f", path])


def net(cmd):
    """CMD with the machine's network only, and the machine's tools."""
    r = subprocess.run(["nsenter", "--target", str(init_pid()), "--net"] + list(cmd),
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("%s: status %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def root_path(path):
    """Where PATH of the machine lies on this one."""
    return os.path.join(load()["root"], path.lstrip("/"))


# ---- teardown ---------------------------------------------------------------------------

def wait_gone(pid, started, seconds):
    deadline = time.monotonic() + seconds
    while alive(pid, started) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid, started)


def remove_cgroup(path, seconds=10):
    """Removes the machine's cgroup, its descendants first; a cgroup goes
    only once its last process has been reaped, hence the retries."""
    deadline = time.monotonic() + seconds
    while os.path.isdir(path):
        for d, _, _ in sorted(os.walk(path), key=lambda w: -w[0].count("/")):
            try:
                os.rmdir(d)
            except OSError:
                pass
        if time.monotonic() > deadline:
            raise AssertionError("cgroup %s is still there" % path)
        if os.path.isdir(path):
            time.sleep(0.1)


def teardown():
    st = load()
    problems = []
    init, istart = st.get("init") or (None, None)
    unshare, ustart = st.get("unshare") or (None, None)
    if alive(init, istart):
        # SIGRTMIN+4 asks systemd to power off; a container's manager then exits.
        os.kill(init, signal.SIGRTMIN + 4)
        if not wait_gone(init, istart, 30):
            problems.append("systemd did not power off within 30 s; killed")
            os.kill(init, signal.SIGKILL)
            wait_gone(init, istart, 10)
    if unshare is not None and not wait_gone(unshare, ustart, 10):
        problems.append("unshare %d outlived the machine" % unshare)
    if st.get("cgroup"):
        remove_cgroup(st["cgroup"])
    scratch = st.get("scratch")
    if scratch and os.path.isdir(scratch):
        with open("/proc/self/mountinfo") as f:
            mounted = [line.split()[4] for line in f if line.split()[4].startswith(scratch)]
        if mounted:
            problems.append("left mounted: %s" % mounted)
        else:
            shutil.rmtree(scratch)
    shutil.rmtree(STATE, ignore_errors=True)
    if problems:
        raise AssertionError("; ".join(problems))
