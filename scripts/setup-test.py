#!/usr/bin/env python3
"""Runs scripts/setup.sh against a made-up machine on which every package is
missing and apt-get fails as each case says: a download step is tried three
times and no more once a try passes, and a step that fails three times stops
the set-up with a message that names the step and what to run again.

apt-get, dpkg-query and id are stand-ins on the front of PATH (the set-up
runs as root there, so no sudo); nothing is installed, no network is used.
The console is the placeholder, so no Node is looked for.

  setup-test.py       exits 1 when a case fails
"""

import os
import subprocess
import sys
import tempfile
import unittest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "setup.sh")

# Records each call's first argument (update or install) and fails the calls
# whose numbers (from 1) are listed in FAKE_APT_FAILS.
FAKE_APT = """#!/bin/sh
for a in "$@"; do
  case "$a" in update|install) echo "$a" >> "$FAKE_APT_LOG"; break;; esac
done
n=$(wc -l < "$FAKE_APT_LOG")
case " $FAKE_APT_FAILS " in *" $n "*) echo "apt-get: planted failure $n" >&2; exit 100;; esac
exit 0
"""

UPDATE = "apt-get update (Debian's package lists)"
INSTALL = "apt-get install (Debian's packages)"
AGAIN = "run the same make command (make test or make run), or scripts/setup.sh alone"

# (name, apt-get calls that fail, exit code, calls made, lines stderr holds)
CASES = [
    ("a step that passes at once is run once",
     [], 0, ["update", "install"], []),
    ("a step that passes at its third try goes on, and no try follows one that passed",
     [1, 2], 0, ["update", "update", "update", "install"],
     [f"setup: {UPDATE}: try 1 of 3 failed", f"setup: {UPDATE}: try 2 of 3 failed"]),
    ("a step that fails three times stops the set-up, naming the step and what to run again",
     [1, 2, 3], 1, ["update", "update", "update"],
     [f"setup: {UPDATE}: try 3 of 3 failed",
      f"setup: {UPDATE} failed 3 times (see the messages above); when the network works again, {AGAIN}"]),
    ("the install step is tried and named the same way",
     [2, 3, 4], 1, ["update", "install", "install", "install"],
     [f"setup: {INSTALL}: try 3 of 3 failed",
      f"setup: {INSTALL} failed 3 times (see the messages above); when the network works again, {AGAIN}"]),
]


def run_setup(fails):
    with tempfile.TemporaryDirectory(prefix="setup-test-") as d:
        bin_dir = os.path.join(d, "bin")
        os.makedirs(bin_dir)
        fakes = {
            "apt-get": FAKE_APT,
            # Lists nothing as installed: every package is missing.
            "dpkg-query": "#!/bin/sh\nexit 1\n",
            "id": "#!/bin/sh\necho 0\n",
        }
        for name, body in fakes.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(body)
            os.chmod(path, 0o755)
        log = os.path.join(d, "apt.log")
        open(log, "w").close()
        env = {k: v for k, v in os.environ.items() if not k.startswith("SUDO")}
        env.update(PATH=bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                   FAKE_APT_LOG=log, FAKE_APT_FAILS=" ".join(map(str, fails)),
                   CONSOLE_PLACEHOLDER="ON")
        proc = subprocess.run(["bash", SETUP], env=env, capture_output=True, text=True, timeout=120)
        with open(log) as f:
            calls = f.read().split()
        return proc, calls


class SetupTest(unittest.TestCase):
    def test_cases(self):
        for name, fails, code, calls, said in CASES:
            with self.subTest(name):
                proc, got = run_setup(fails)
                out = proc.stdout + proc.stderr
                self.assertEqual(got, calls, out)
                self.assertEqual(proc.returncode, code, out)
                for line in said:
                    self.assertIn(line, proc.stderr.splitlines(), out)


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=1).result.wasSuccessful() else 1)
