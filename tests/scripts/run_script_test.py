"""./run's choice of LOCALAPPDATA (where the log and the crash log go), with the dependency
check, the build and the program replaced by stand-ins that only say what they were given: set,
it is kept; unset or empty, it is the program's data folder, XDG_DATA_HOME when that is an
absolute path (the program ignores any other), else ~/.local/share."""

import os
import shutil
import subprocess
import tempfile
import unittest

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "run")


def stand_in(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


class RunScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vedur-run-")
        self.addCleanup(shutil.rmtree, self.dir)
        shutil.copy(RUN, os.path.join(self.dir, "run"))
        stand_in(os.path.join(self.dir, "scripts", "install-deps"), "exit 0\n")
        stand_in(os.path.join(self.dir, "bin", "cmake"), "exit 0\n")
        stand_in(os.path.join(self.dir, "build", "vedur"), 'printf "%s|%s" "${LOCALAPPDATA-unset}" "$*"\n')
        open(os.path.join(self.dir, "build", "build.ninja"), "w").close()

    def run_with(self, env):
        full = {"PATH": os.path.join(self.dir, "bin") + ":/usr/bin:/bin", "HOME": "/home/u"}
        full.update(env)
        done = subprocess.run([os.path.join(self.dir, "run"), "vedur://x"], env=full,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_local_app_data(self):
        rows = [
            ({}, "/home/u/.local/share"),
            ({"XDG_DATA_HOME": "/data/u"}, "/data/u"),
            ({"XDG_DATA_HOME": ""}, "/home/u/.local/share"),
            ({"XDG_DATA_HOME": "data/u"}, "/home/u/.local/share"),
            ({"LOCALAPPDATA": "", "XDG_DATA_HOME": "/data/u"}, "/data/u"),
            ({"LOCALAPPDATA": "/local/u", "XDG_DATA_HOME": "/data/u"}, "/local/u"),
        ]
        for env, expected in rows:
            with self.subTest(env=env):
                self.assertEqual(self.run_with(env), expected + "|vedur://x")


if __name__ == "__main__":
    unittest.main()
