"""kairon at work in a small lab network: clocks that start seconds apart
converge round by round; then the master dies and another host takes over.

Run by demo.sh; every host is a network namespace of the lab with a virtual
clock, and everything is gone when this ends, also on Ctrl-C.
"""

import os
import re
import sys
import time

from lab import Lab, LabError, wait_for

KAIRONCTL = os.environ.get("KAIRONCTL", "kaironctl")
TTY = sys.stdout.isatty()

# name, initial clock offset (ms), may be master
HOSTS = [
    ("ares", 0, True),
    ("boreas", 2400, True),
    ("ceto", -3100, False),
    ("doris", 1200, False),
    ("eos", -1800, False),
]
ROUNDS_BEFORE = 4
ROUNDS_AFTER = 3


def say(text=""):
    print(text, flush=True)


class Table:
    """Rows of clock offsets from the master, one per round, with a live
    line underneath while the next round is awaited."""

    def __init__(self, hosts):
        self.hosts = hosts
        self.live = False
        # Offsets and spread in milliseconds, each cell with its unit.
        head = "%-10s %-8s" % ("round", "master") + "".join("%12s" % h.name for h in hosts) + "%12s" % "spread"
        say(head)
        say("-" * len(head))

    def _line(self, label, master, dead, ref=None):
        ref = (ref or master).offset_ms()
        cells, alive = [], []
        for h in self.hosts:
            if h in dead:
                cells.append("%12s" % "(dead)")
                continue
            off = h.offset_ms() - ref
            alive.append(off)
            cells.append("%+9.1f ms" % off)
        spread = max(alive) - min(alive)
        return "%-10s %-8s" % (label, master.name if master else "none") + "".join(cells) + "%9.1f ms" % spread

    def row(self, label, master, dead=(), ref=None):
        """A row of offsets from master (from ref while there is none)."""
        self._clear()
        say(self._line(label, master, dead, ref))

    def show_live(self, master, dead=(), ref=None):
        if not TTY:
            return
        sys.stdout.write("\r\033[K" + self._line("  now", master, dead, ref))
        sys.stdout.flush()
        self.live = True

    def _clear(self):
        if self.live:
            sys.stdout.write("\r\033[K")
            self.live = False


def ctl(host, *args):
    return host.run([KAIRONCTL] + list(args), timeout=60)


def rounds_done(master):
    return len(re.findall(r"^measurements finished at ", master.trace(), re.M))


def wait_live(table, master, condition, what, dead=(), timeout=40, ref=None):
    # Only the master's exit ends the wait early: the hosts listed as dead
    # were killed on purpose.
    wait_for(lambda: condition() or table.show_live(master, dead, ref), timeout,
                 interval=0.2, what=what, daemons=master.daemons if master else ())


def run_rounds(table, asker, master, first, count, dead=()):
    """Shows count rounds of a master that has just started: its first
    round comes by itself, each further one is asked for with TEST."""
    for n in range(first, first + count):
        done = rounds_done(master)
        if n > first:
            ctl(asker, "test", master.name)
        else:
            done = 0
        wait_live(table, master, lambda: rounds_done(master) > done,
                  "round %d on %s" % (n, master.name), dead, timeout=30)
        # The corrections follow the measurements at once.
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            table.show_live(master, dead)
            time.sleep(0.2)
        table.row("%d" % n, master, dead)


def master_seen_by(asker, host):
    """The master that host reports through kaironctl msite, or None."""
    r = ctl(asker, "msite", host.name)
    m = re.match(r"^\S+: master is (\S+)$", r.stdout.strip())
    return m.group(1) if m else None


def main():
    with Lab() as lab:
        net = lab.network("10.9.0.0/24", name="demonet")
        hosts = [lab.host(n, net, offset_ms=off, slew="instant") for n, off, _ in HOSTS]
        capable = {h.name: cap for h, (_, _, cap) in zip(hosts, HOSTS)}
        ares, boreas, ceto = hosts[0], hosts[1], hosts[2]
        say("Five hosts on network %s, each a network namespace with a clock of its own." % net.net)
        say("Their clocks start seconds apart; ares and boreas may become master.")
        say("(The lab applies each clock slew at once, so that the demonstration takes a")
        say("minute; a real kernel slews 0.5 ms per second.)")
        lab.build()

        say()
        say("Starting the slaves; they look for a master for some 6 s and find none.")
        say("Then ares and boreas, which may be master, start.")
        table = Table(hosts)
        table.row("start", None, ref=ares)
        for h in hosts[2:]:
            h.start_kairon()
        lookout = time.monotonic() + 7
        wait_live(table, None, lambda: time.monotonic() > lookout, "the slaves", ref=ares)
        ares.start_kairon("-M", "-t")
        wait_live(table, None, lambda: "This machine is master" in ares.syslog(), "ares to become master",
                  ref=ares)
        boreas.start_kairon("-M", "-t")

        # The first round comes by itself 3 s after the master starts; the
        # others are started at once with TEST instead of every 4 minutes.
        run_rounds(table, ceto, ares, 1, ROUNDS_BEFORE)

        say()
        say("kaironctl msite, asked on ceto:")
        say(ctl(ceto, "msite", *[h.name for h in hosts]).stdout.rstrip())

        say()
        say("Killing ares, the master.  eos's clock jumps 2 s ahead meanwhile.")
        ares.kairon.kill()
        dead = {ares}
        hosts[4].set_offset_ms(hosts[4].offset_ms() + 2000)
        table.row("killed", None, dead, ref=boreas)
        say("The slaves would hold an election once their timers ran out (6 to 15")
        say("minutes); kaironctl election makes boreas stand at once.")
        say("$ kaironctl election boreas")
        say(ctl(ceto, "election", "boreas").stdout.rstrip())
        wait_live(table, None, lambda: "This machine is master" in boreas.syslog(), "boreas to become master",
                  dead, ref=boreas)
        wait_live(table, boreas, lambda: master_seen_by(ceto, ceto) == "boreas", "ceto to follow boreas",
                  dead)
        run_rounds(table, ceto, boreas, ROUNDS_BEFORE + 1, ROUNDS_AFTER, dead)

        say()
        say("kaironctl msite, asked on ceto:")
        say(ctl(ceto, "msite", *[h.name for h in hosts if h not in dead]).stdout.rstrip())
        failed = [h.name for h in hosts if h not in dead and not capable[h.name]
                  and master_seen_by(ceto, h) != "boreas"]
        if failed:
            raise LabError("%s do not follow boreas" % ", ".join(failed))
        say()
        say("Done; removing the lab.")


if __name__ == "__main__":
    try:
        main()
    except LabError as e:
        print("demo: %s" % e, file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
