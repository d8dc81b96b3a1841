"""Without -K the daemon behaves exactly as it did before keys existed: the
same scenario (two networks under a submaster, -R on some hosts, a date
change, an operator's queries, the top master killed and an election)
leaves the same traces, syslog, wtmp records, samples, roles, events and
datagram counts, byte for byte, as the daemon before keys.

That daemon's results are kept as digests (unkeyed.digests).  With
KAIRON_BASELINE (and KAIRONCTL_BASELINE) naming binaries of that daemon the
test runs them too and shows the first difference; --record writes the
digests afresh from them."""

import difflib
import hashlib
import json
import os
import re
import sys
import unittest

from sim import Scenario

HERE = os.path.dirname(os.path.abspath(__file__))
DIGESTS = os.path.join(HERE, "unkeyed.digests")


def scenario():
    s = Scenario(duration="3h", seed=7, sample_rounds="top")
    lan = s.network("lan", "10.1.0.0/24", delay="300us", jitter="200us")
    far = s.network("far", "10.2.0.0/24", delay="2ms", jitter="1ms")
    hosts = {
        "top": s.host("top", lan),
        "sub": s.host("sub", lan, far, offset="90ms", drift=12),
        "alpha": s.host("alpha", lan, offset="120ms", drift=20),
        "beta": s.host("beta", lan, offset="-80ms", drift=-15),
        "gamma": s.host("gamma", far, offset="40ms", drift=35),
        "delta": s.host("delta", far, offset="-3s", drift=-40),
    }
    # One start line per host: each draws a start time of its own.
    for at, name, args in [(0, "top", ["-M", "-t"]), ("20s", "sub", ["-M", "-t"]),
                           ("40s", "alpha", ["-M", "-R", "-t"]), ("50s", "beta", ["-t"]),
                           ("60s", "gamma", ["-R", "-t"]), ("70s", "delta", ["-t"])]:
        s.at(at, "start", hosts[name], *args)
    s.at("70m", "run", hosts["beta"], "kaironctl", "date", "+20")
    s.at("80m", "run", hosts["gamma"], "kaironctl", "msite", "sub")
    s.at("90m", "kill", hosts["top"])
    s.at("150m", "run", hosts["alpha"], "kaironctl", "trace", "off")
    return s, list(hosts)


def read(path):
    with open(path) as f:
        return f.read()


def outputs(kairon=None, kaironctl=None):
    """{name: text} of what a run leaves, program paths taken out."""
    s, hosts = scenario()
    extra = []
    if kairon:
        extra += ["--kairon", kairon, "--kaironctl", kaironctl]
    r = s.run(extra=extra)
    got = {}
    for h in hosts:
        for part in ("syslog", "wtmp", os.path.join("log", "kairon.log")):
            path = os.path.join(r.dir, "hosts", h, part)
            got["%s/%s" % (h, part)] = read(path) if os.path.exists(path) else ""
    for name in ("samples.csv", "roles.csv", "events.csv"):
        got[name] = read(os.path.join(r.dir, name))
    got["events.csv"] = re.sub(r"/\S*/(kairon|kaironctl) ", r"\1 ", got["events.csv"])
    got["datagrams"] = json.dumps(r.info["datagrams"], sort_keys=True)
    return got


def digests(out):
    return {k: hashlib.sha256(v.encode()).hexdigest() for k, v in sorted(out.items())}


class Unkeyed(unittest.TestCase):
    def test_byte_for_byte_as_before_keys(self):
        got = outputs()
        baseline = os.environ.get("KAIRON_BASELINE")
        if baseline:
            want = outputs(baseline, os.environ["KAIRONCTL_BASELINE"])
            for name in want:
                if got[name] != want[name]:
                    diff = difflib.unified_diff(want[name].splitlines(), got[name].splitlines(),
                                                "before", "now", lineterm="", n=2)
                    self.fail("%s differs:\n%s" % (name, "\n".join(list(diff)[:40])))
        with open(DIGESTS) as f:
            want = json.load(f)
        self.assertEqual(digests(got), want,
                         "set KAIRON_BASELINE and KAIRONCTL_BASELINE to the daemon before keys "
                         "to see the difference")
        self.assertGreater(len(got["top/log/kairon.log"]), 10000)  # the scenario did run


if __name__ == "__main__":
    if sys.argv[1:] == ["--record"]:
        with open(DIGESTS, "w") as f:
            json.dump(digests(outputs(os.environ["KAIRON_BASELINE"],
                                      os.environ["KAIRONCTL_BASELINE"])), f, indent=1,
                      sort_keys=True)
            f.write("\n")
        sys.exit(0)
    unittest.main()
