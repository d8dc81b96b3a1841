"""The packages' maintainer scripts, run for real by dpkg: install, upgrade,
remove and purge.

The script re-executes itself under unshare(1) in private mount and pid
namespaces.  There each test gets a view of this machine in which /etc, /usr
and /var are overlays whose writes land in a scratch directory (so dpkg works
on a copy of the machine's own package database, and /etc/services is the
test's), /run is a scratch directory in which systemd seems to run, and
systemctl is a stub that records its calls and reports a unit enabled when
its symlink is there.  Nothing reaches this machine's files or services.
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import unittest

from debs import VERSION, deb, run, scratch

ENTRY = "kairon\t\t525/udp\t\t\t# time synchronisation daemon\n"
MARKER = "/var/lib/kairon/services-entry-added"
UPGRADE_VERSION = VERSION + "+1"
DPKG_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive",
            "LC_ALL": "C.UTF-8", "HOME": "/root"}

# Unit files are enabled, disabled and queried by the real systemctl, offline
# on the test's overlay (--root); what would reach the service manager is
# recorded and answered as a manager would that runs none of the units.
SYSTEMCTL_STUB = """#!/bin/sh
echo "$*" >>/run/systemctl.calls
case " $* " in
*" --root="*) exec /run/systemctl.real "$@" ;;
*" is-enabled "* | *" enable "* | *" disable "* | *" reenable "* | *" preset "* | *" mask "* | *" unmask "*)
    exec /run/systemctl.real --root=/ "$@" ;;
*" is-active "*) exit 3 ;;
esac
exit 0
"""


def enter_namespaces():
    if os.environ.get("PACKAGES_IN_NS") == "1":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        return
    env = dict(os.environ, PACKAGES_IN_NS="1")
    cmd = ["unshare", "-m", "-p", "-f", "--kill-child=SIGTERM", "--mount-proc",
           "--propagation", "private", sys.executable] + sys.argv
    os.execvpe(cmd[0], cmd, env)


def mounted_overlay(target, upper):
    with open("/proc/self/mountinfo") as f:
        lines = f.read().splitlines()
    last = [l for l in lines if l.split()[4] == target]
    return bool(last) and " overlay " in last[-1] and "upperdir=" + upper in last[-1]


def upgrade_package(path, dest):
    """PATH repacked with a higher version, as the next release would be."""
    tree = os.path.join(dest, "tree")
    run(["dpkg-deb", "-R", path, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(text.replace("\nVersion: %s\n" % VERSION, "\nVersion: %s\n" % UPGRADE_VERSION))
    out = os.path.join(dest, os.path.basename(path).replace(VERSION, UPGRADE_VERSION))
    run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True)
    shutil.rmtree(tree)
    return out


def setUpModule():
    global PACKAGES, SCRATCH
    SCRATCH = scratch("pkg-maintscripts-")
    PACKAGES = {}
    for name in ("kairon", "mapferry", "whereat"):
        PACKAGES[name] = deb(name)
        PACKAGES[name + "+1"] = upgrade_package(deb(name), SCRATCH)


def tearDownModule():
    shutil.rmtree(SCRATCH)


class Machine:
    """This machine seen through overlays; see the module's description."""

    def __init__(self):
        self.tmp = scratch("pkg-machine-")
        self.mounts = []
        try:
            for target in ("/etc", "/usr", "/var"):
                self._overlay(target)
            run_dir = os.path.join(self.tmp, "run")
            os.makedirs(os.path.join(run_dir, "systemd", "system"))
            subprocess.run(["mount", "--bind", run_dir, "/run"], check=True)
            self.mounts.append("/run")
            shutil.copy2("/usr/bin/systemctl", "/run/systemctl.real")
            os.unlink("/usr/bin/systemctl")
            with open("/usr/bin/systemctl", "w") as f:
                f.write(SYSTEMCTL_STUB)
            os.chmod("/usr/bin/systemctl", 0o755)
            # Whatever this machine's policy says must not decide the test.
            if os.path.lexists("/usr/sbin/policy-rc.d"):
                os.unlink("/usr/sbin/policy-rc.d")
            # The manual page index is not what is tested, and slow to build.
            if os.path.lexists("/var/lib/man-db/auto-update"):
                os.unlink("/var/lib/man-db/auto-update")
        except BaseException:
            self.close()
            raise

    def _overlay(self, target):
        name = target.strip("/")
        upper, work = os.path.join(self.tmp, name), os.path.join(self.tmp, name + ".work")
        os.mkdir(upper)
        os.mkdir(work)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target],
                       check=True)
        self.mounts.append(target)
        # Every write that follows goes to the scratch directory, or nowhere.
        if not mounted_overlay(target, upper):
            raise RuntimeError("%s is not the test's overlay" % target)

    def close(self):
        while self.mounts:
            subprocess.run(["umount", "-l", self.mounts.pop()])
        shutil.rmtree(self.tmp, ignore_errors=True)

    def upper_files(self, target):
        """The files that writes have left in TARGET's scratch layer (not
        directories, not deletions)."""
        root = os.path.join(self.tmp, target.strip("/"))
        found = []
        for d, _, names in os.walk(root):
            for n in names:
                path = os.path.join(d, n)
                st = os.lstat(path)
                if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                    continue
                found.append("/" + os.path.relpath(path, self.tmp))
        return sorted(found)

    def systemctl_calls(self):
        try:
            with open("/run/systemctl.calls") as f:
                calls = f.read().splitlines()
        except FileNotFoundError:
            calls = []
        open("/run/systemctl.calls", "w").close()
        return calls


class MachineTest(unittest.TestCase):
    def setUp(self):
        self.machine = Machine()
        self.addCleanup(lambda: self.machine.close())

    def fresh_machine(self):
        self.machine.close()
        self.machine = Machine()

    def dpkg(self, *args):
        r = run(["dpkg"] + list(args), env=DPKG_ENV, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, "dpkg %s:\n%s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def install(self, *names):
        self.dpkg("-i", *[PACKAGES[n] for n in names])

    def status(self, name):
        r = run(["dpkg-query", "-W", "-f", "${Version} ${db:Status-Abbrev}", name], env=DPKG_ENV)
        return r.stdout.strip() if r.returncode == 0 else None


def write(path, text):
    if text is None:
        if os.path.lexists(path):
            os.unlink(path)
        return
    with open(path, "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


class ServicesEntry(MachineTest):
    # /etc/services before installation, and as it is from installation
    # through upgrade and removal to just before the purge; the purge then
    # gives back the file as it was (short of a newline added to end a last line).
    CASES = [
        ("no kairon/udp entry (tcp only, in a comment, 525 under another name)",
         "ssh\t\t22/tcp\ntimed\t\t525/udp\t\ttimeserver\nkairon\t\t525/tcp\n# kairon 525/udp\n",
         "ssh\t\t22/tcp\ntimed\t\t525/udp\t\ttimeserver\nkairon\t\t525/tcp\n# kairon 525/udp\n" + ENTRY),
        ("empty", "", ENTRY),
        ("last line without newline", "ssh\t\t22/tcp", "ssh\t\t22/tcp\n" + ENTRY),
        ("the administrator's own port", "ssh 22/tcp\nkairon\t600/udp\n", None),
        ("kairon as an alias", "timed\t\t525/udp\t\ttimeserver kairon\t# renamed\n", None),
        ("the same line, from an earlier cmake --install", "ssh 22/tcp\n" + ENTRY, None),
    ]

    def test_cases(self):
        for i, (name, before, installed) in enumerate(self.CASES):
            with self.subTest(name):
                if i:
                    self.fresh_machine()
                self.run_case(before, installed or before)

    def run_case(self, before, installed):
        write("/etc/services", before)
        os.chmod("/etc/services", 0o640)
        for step in (("-i", PACKAGES["kairon"]), ("-i", PACKAGES["kairon+1"]), ("-r", "kairon")):
            self.dpkg(*step)
            self.assertEqual(read("/etc/services"), installed, "after dpkg %s" % step[0])
        self.assertEqual(os.path.exists(MARKER), installed != before)
        self.dpkg("-P", "kairon")
        self.assertEqual(read("/etc/services"), before if before.endswith("\n") or not before
                         else before + "\n")
        self.assertEqual(stat.S_IMODE(os.stat("/etc/services").st_mode), 0o640)
        self.assertFalse(os.path.exists("/var/lib/kairon"))

    def test_no_services_file(self):
        write("/etc/services", None)
        self.install("kairon")
        self.assertIsNone(read("/etc/services"))
        self.dpkg("-P", "kairon")
        self.assertIsNone(read("/etc/services"))
        self.assertFalse(os.path.exists("/var/lib/kairon"))

    def test_added_line_changed_by_the_administrator_stays(self):
        write("/etc/services", "ssh 22/tcp\n")
        self.install("kairon")
        write("/etc/services", "ssh 22/tcp\nkairon\t\t600/udp\n")
        self.dpkg("-P", "kairon")
        self.assertEqual(read("/etc/services"), "ssh 22/tcp\nkairon\t\t600/udp\n")
        self.assertFalse(os.path.exists("/var/lib/kairon"))

    def test_entry_deleted_after_install_comes_back_once_on_upgrade(self):
        write("/etc/services", "ssh 22/tcp\n")
        self.install("kairon")
        write("/etc/services", "ssh 22/tcp\nntp 123/udp\n")
        self.install("kairon+1")
        self.install("kairon+1")
        self.assertEqual(read("/etc/services"), "ssh 22/tcp\nntp 123/udp\n" + ENTRY)
        self.dpkg("-P", "kairon")
        self.assertEqual(read("/etc/services"), "ssh 22/tcp\nntp 123/udp\n")


class Units(MachineTest):
    KAIRON = ["kairon.service"]
    MAPFERRY = ["mapferry-inet.service", "mapferry-inet.socket", "mapferry.service"]

    def starts(self, calls):
        """The units that the service manager was told to start or restart."""
        units = []
        for call in calls:
            words = [w for w in call.split() if not w.startswith("-")]
            if words and words[0] in ("start", "restart", "try-restart", "reload-or-restart"):
                units += words[1:]
        return sorted(units)

    def wants_links(self):
        found = []
        for d, _, names in os.walk("/etc/systemd/system"):
            found += [n for n in names if n in self.KAIRON + self.MAPFERRY]
        return sorted(found)

    def test_installed_disabled_and_not_started(self):
        self.install("kairon", "mapferry")
        calls = self.machine.systemctl_calls()
        self.assertIn("--system daemon-reload", calls)
        # Asked whether each unit is enabled, none is, so none is started.
        for unit in self.KAIRON + self.MAPFERRY:
            self.assertIn("--system is-enabled -- %s" % unit, calls)
        self.assertEqual(self.starts(calls), [])
        self.assertEqual(self.wants_links(), [])
        self.assertTrue(os.path.exists("/lib/systemd/system/kairon.service"))

        self.install("kairon+1", "mapferry+1")
        self.assertEqual(self.starts(self.machine.systemctl_calls()), [])
        self.assertEqual(self.wants_links(), [])

    def test_enabled_units_restart_on_upgrade_and_stop_on_removal(self):
        self.install("kairon", "mapferry")
        r = run(["systemctl", "enable", "kairon.service", "mapferry-inet.socket"], env=DPKG_ENV)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.wants_links(), ["kairon.service", "mapferry-inet.socket"])
        self.machine.systemctl_calls()

        self.install("kairon+1", "mapferry+1")
        calls = self.machine.systemctl_calls()
        self.assertEqual(self.starts(calls), ["kairon.service", "mapferry-inet.socket"])
        self.assertEqual(self.wants_links(), ["kairon.service", "mapferry-inet.socket"])

        self.dpkg("-r", "kairon", "mapferry")
        calls = self.machine.systemctl_calls()
        self.assertIn("stop kairon.service", calls)
        self.assertIn("stop " + " ".join(self.MAPFERRY), calls)

        self.dpkg("-P", "kairon", "mapferry")
        self.assertEqual(self.wants_links(), [])


def entries(path):
    """name -> fields of a passwd or group file."""
    with open(path) as f:
        return {l.split(":")[0]: l.rstrip("\n").split(":") for l in f if l.strip()}


class Users(MachineTest):
    """The daemons' system users, made by the packages, and what kairon's
    user is given to write."""

    def owner(self, path):
        st = os.lstat(path)
        users = {int(u[2]): n for n, u in entries("/etc/passwd").items()}
        groups = {int(g[2]): n for n, g in entries("/etc/group").items()}
        return users.get(st.st_uid), groups.get(st.st_gid), stat.S_IMODE(st.st_mode)

    def check_users(self):
        users, groups = entries("/etc/passwd"), entries("/etc/group")
        for name in ("_kairon", "_mapferry"):
            user = users[name]
            self.assertLess(int(user[2]), 1000, user)
            self.assertEqual(groups[name][2], user[3], name)
            self.assertIn(user[6], ("/usr/sbin/nologin", "/sbin/nologin"))
        self.assertIn("_kairon", groups["utmp"][3].split(","))
        self.assertNotIn("_mapferry", groups["utmp"][3].split(","))
        self.assertEqual(self.owner("/var/log/kairon.log"), ("_kairon", "_kairon", 0o644))
        self.assertEqual(self.owner("/var/lib/kairon"), ("_kairon", "_kairon", 0o755))
        self.assertTrue(stat.S_ISDIR(os.lstat("/var/lib/kairon").st_mode))
        return users["_kairon"][2], users["_mapferry"][2]

    def test_install_makes_the_users_and_upgrade_keeps_them(self):
        before = entries("/etc/passwd")
        self.assertNotIn("_kairon", before)
        self.install("kairon", "mapferry")
        ids = self.check_users()
        self.assertEqual(set(entries("/etc/passwd")) - set(before), {"_kairon", "_mapferry"})
        # A trace file left by a daemon that ran as root goes to the user.
        os.chown("/var/log/kairon.log", 0, 0)
        self.install("kairon+1", "mapferry+1")
        self.assertEqual(self.check_users(), ids)

        # Purging takes the trace file and the state directory, not the users.
        self.dpkg("-P", "kairon", "mapferry")
        self.assertFalse(os.path.lexists("/var/log/kairon.log"))
        self.assertFalse(os.path.lexists("/var/lib/kairon"))
        self.assertIn("_kairon", entries("/etc/passwd"))
        # Installed again, the same users serve.
        self.install("kairon", "mapferry")
        self.assertEqual(self.check_users(), ids)

    def test_users_the_administrator_made_are_taken(self):
        r = run(["adduser", "--system", "--group", "--quiet", "--no-create-home", "_kairon"],
                env=DPKG_ENV)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        uid = entries("/etc/passwd")["_kairon"][2]
        self.install("kairon", "mapferry")
        self.assertEqual(self.check_users()[0], uid)


class Lifecycle(MachineTest):
    def test_install_upgrade_remove_purge(self):
        services = read("/etc/services")
        self.install("kairon", "mapferry", "whereat")
        for name in ("kairon", "mapferry", "whereat"):
            self.assertEqual(self.status(name), VERSION + " ii")
        for path in ("/etc/default/kairon", "/etc/mapkeeper.conf", "/usr/sbin/kairon",
                     "/usr/sbin/kaironctl", "/usr/sbin/mapferry", "/usr/bin/whereat"):
            self.assertTrue(os.path.exists(path), path)

        # The administrator's settings survive an upgrade, without a question.
        write("/etc/default/kairon", 'KAIRON_OPTS="-M"\n')
        write("/etc/mapkeeper.conf", "* : * : port\n")
        self.install("kairon+1", "mapferry+1", "whereat+1")
        for name in ("kairon", "mapferry", "whereat"):
            self.assertEqual(self.status(name), UPGRADE_VERSION + " ii")
        self.assertEqual(read("/etc/default/kairon"), 'KAIRON_OPTS="-M"\n')
        self.assertEqual(read("/etc/mapkeeper.conf"), "* : * : port\n")

        # Removal keeps the configuration; the programs go.
        self.dpkg("-r", "kairon", "mapferry", "whereat")
        for name in ("kairon", "mapferry"):
            self.assertEqual(self.status(name), UPGRADE_VERSION + " rc")
        self.assertEqual(read("/etc/default/kairon"), 'KAIRON_OPTS="-M"\n')
        self.assertEqual(read("/etc/mapkeeper.conf"), "* : * : port\n")
        for path in ("/usr/sbin/kairon", "/usr/sbin/mapferry", "/usr/bin/whereat",
                     "/lib/systemd/system/kairon.service"):
            self.assertFalse(os.path.exists(path), path)

        # The purge leaves nothing of the packages behind.
        self.dpkg("-P", "kairon", "mapferry", "whereat")
        for name in ("kairon", "mapferry", "whereat"):
            self.assertIsNone(self.status(name))
        self.assertEqual(self.machine.upper_files("/usr"), ["/usr/bin/systemctl"])
        # The daemons' system users stay, as system users do (Users), with
        # the account files' backups and lock.
        accounts = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow")
        left = [p for p in self.machine.upper_files("/etc") if p != "/etc/services"
                and p.rstrip("-") not in accounts and p != "/etc/.pwd.lock"]
        self.assertEqual(left, [])
        left = [p for p in self.machine.upper_files("/var")
                if not p.startswith(("/var/lib/dpkg/", "/var/log/", "/var/cache/"))]
        self.assertEqual(left, [])
        self.assertEqual(read("/etc/services"), services)


if __name__ == "__main__":
    enter_namespaces()
    unittest.main()
