"""Fake outside programs first in PATH: `systemctl` and `plymouth` record
their arguments instead of acting, so no test can power the machine off."""

import os
import shutil
import signal
import tempfile

from . import proc

SCRIPT = """#!/bin/sh
# Fake {tool}: records its arguments, one call per line, tab-separated.
dir='{dir}'
(IFS='\t'; printf '%s\\n' "$*") >> "$dir/records/{tool}"
echo $$ >> "$dir/pids"
if [ -f "$dir/{tool}.hang" ]; then exec sleep "$(cat "$dir/{tool}.hang")"; fi
if [ -f "$dir/{tool}.exit" ]; then exit "$(cat "$dir/{tool}.exit")"; fi
exit 0
"""

TOOLS = ("systemctl", "plymouth")
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class FakeTools:
    def __init__(self, plymouth="exit"):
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
        with open(path, "w") as f:
            f.write(SCRIPT.format(tool=tool, dir=self.dir))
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

    def close(self):
        # A hanging fake outlives the daemon by design; it is ours to end.
        try:
            with open(os.path.join(self.dir, "pids")) as f:
                pids = [int(p) for p in f.read().split()]
        except FileNotFoundError:
            pids = []
        for pid in pids:
            if proc.pid_alive(pid) and proc.cmdline(pid)[:1] == ["sleep"]:
                proc.kill_pid(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)
