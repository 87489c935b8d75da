"""Fake outside programs first in PATH: `systemctl` and `plymouth` record
their arguments instead of acting, so no test can power the machine off.
Each is a copy of the build's static `fake_tool` helper (see its source)."""

import os
import shutil
import signal
import tempfile

from . import proc

TOOLS = ("systemctl", "plymouth")
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class FakeTools:
    def __init__(self, program, plymouth="exit"):
        """program: the built test-helpers/fake_tool."""
        self.program = program
        self.dir = tempfile.mkdtemp(prefix="sentrel-tools-")
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(os.path.join(self.dir, "records"))
        os.makedirs(self.bin)
        for tool in TOOLS:
            self._write(tool)
        self.plymouth(plymouth)
        self.path = f"{self.bin}:{SYSTEM_PATH}"

    def _write(self, tool):
        path = os.path.join(self.bin, tool)
        shutil.copyfile(self.program, path)
        os.chmod(path, 0o755)

    def plymouth(self, mode):
        """"exit": exits at once; "hang": sleeps 30 s; "absent": not in PATH."""
        for state in ("hang", "exit"):
            try:
                os.unlink(os.path.join(self.dir, f"plymouth.{state}"))
            except FileNotFoundError:
                pass
        target = os.path.join(self.bin, "plymouth")
        if mode == "absent":
            if os.path.exists(target):
                os.unlink(target)
            for d in SYSTEM_PATH.split(":"):
                if os.path.exists(os.path.join(d, "plymouth")):
                    raise RuntimeError(f"a real plymouth is installed in {d}; cannot make it absent")
        else:
            if not os.path.exists(target):
                self._write("plymouth")
            if mode == "hang":
                self.set("plymouth", hang=30)
            elif mode != "exit":
                raise ValueError(f"plymouth mode {mode!r}")

    def set(self, tool, exit=None, hang=None):
        """Make a fake exit with a status, or hang for some seconds."""
        if exit is not None:
            with open(os.path.join(self.dir, f"{tool}.exit"), "w") as f:
                f.write(f"{int(exit)}\n")
        if hang is not None:
            with open(os.path.join(self.dir, f"{tool}.hang"), "w") as f:
                f.write(f"{int(hang)}\n")

    def records(self, tool):
        """One list of arguments per call, in call order."""
        try:
            with open(os.path.join(self.dir, "records", tool)) as f:
                return [line.rstrip("\n").split("\t") if line.strip("\n") else [] for line in f]
        except FileNotFoundError:
            return []

    def _is_ours(self, pid):
        try:
            return os.path.dirname(os.readlink(f"/proc/{pid}/exe")) == self.bin
        except OSError:
            return False

    def close(self):
        # A hanging fake outlives the daemon by design; it is ours to end.
        try:
            with open(os.path.join(self.dir, "pids")) as f:
                pids = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            pids = []
        for pid in pids:
            if proc.pid_alive(pid) and self._is_ours(pid):
                proc.kill_pid(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)
