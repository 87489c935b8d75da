"""logind on the private bus: the real elogind, unpacked from Debian's
package into a cache directory, or the fake service for faults elogind
will not produce on demand."""

import os
import shutil
import subprocess
import tempfile
import time

from . import paths, proc

LOGIN1 = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"

# Run-time state elogind keeps between starts; cleaned of what a test run
# added so a killed session never reappears in the next elogind.
_RUN_STATE = ["/run/systemd/sessions", "/run/systemd/users", "/run/systemd/seats",
              "/run/systemd/machines", "/run/systemd/inhibit", "/run/systemd/cgroups-agent",
              "/run/systemd/inaccessible"]


def _snapshot():
    seen = set()
    for d in _RUN_STATE:
        if os.path.lexists(d):
            seen.add(d)
            if os.path.isdir(d) and not os.path.islink(d):
                seen.update(os.path.join(d, n) for n in os.listdir(d))
    return seen


def other_elogind_pids(own=()):
    out = subprocess.run(["pgrep", "-x", "elogind"], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split() if int(p) not in own]


class _ExitedEarly(RuntimeError):
    pass


class Elogind:
    """The real elogind on the given bus; waits until GetSeat("seat0") answers."""

    def __init__(self, bus, timeout=15, wait_for_others=120):
        self.bus = bus
        self.binary = paths.elogind_binary()
        self.pam_module = paths.pam_elogind()
        self.libdir = os.path.dirname(self.binary)
        self.dir = tempfile.mkdtemp(prefix="sentrel-elogind-")
        self.log_path = os.path.join(self.dir, "elogind.log")
        self.proc = None
        self._log = None
        self._before = set()
        # One elogind per machine: another one (a run that does not take the
        # test lock, or another program's) is waited out. elogind also quits
        # at once when it finds another instance, so that start is retried.
        deadline = time.monotonic() + wait_for_others
        while True:
            proc.wait_until(lambda: not other_elogind_pids(), max(1.0, deadline - time.monotonic()),
                            "another elogind to exit")
            self._before = _snapshot()
            self._start()
            try:
                proc.wait_until(self._seat_answers, timeout, "elogind to answer GetSeat(seat0)", interval=0.1)
                return
            except _ExitedEarly as e:
                self._reap()
                if other_elogind_pids(own=(self.pid,)) and time.monotonic() < deadline:
                    continue
                self.stop()
                raise RuntimeError(str(e)) from None
            except BaseException:
                self.stop()
                raise

    def _start(self):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LD_LIBRARY_PATH": self.libdir, **self.bus.env}
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.binary], env=env, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd="/")
        self.pid = self.proc.pid

    def _reap(self):
        if self.proc is not None:
            proc.stop_popen(self.proc)
            self.proc = None
        if self._log is not None:
            self._log.close()
            self._log = None

    def _seat_answers(self):
        if self.proc.poll() is not None:
            raise _ExitedEarly(f"elogind exited with {self.proc.returncode}: {self.log()}")
        rc, out = self.bus.call(LOGIN1, MANAGER_PATH, f"{MANAGER}.GetSeat", "string:seat0")
        return rc == 0 and "seat0" in out

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def session_of_pid(self, pid):
        """The session object path logind gives for pid, or None."""
        rc, out = self.bus.call(LOGIN1, MANAGER_PATH, f"{MANAGER}.GetSessionByPID", f"uint32:{pid}")
        if rc != 0:
            return None
        for word in out.split():
            if word.startswith('"/org/freedesktop/login1/session/'):
                return word.strip('"')
        return None

    def stop(self):
        if self.proc is not None:
            self._reap()
            for path in sorted(_snapshot() - self._before, reverse=True):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    try:
                        os.unlink(path)
                    except OSError:
                        pass
        shutil.rmtree(self.dir, ignore_errors=True)


# Flags of tests/system/fake_logind.py; keyword arguments map onto them
# (switch_never_answers=True -> --switch-never-answers, session_fail_seconds=3
# -> --session-fail-seconds 3).
def _fault_args(faults):
    args = []
    for key, value in faults.items():
        flag = "--" + key.replace("_", "-")
        if value is True:
            args.append(flag)
        elif value is False or value is None:
            continue
        else:
            args += [flag, str(value)]
    return args


class FakeLogind:
    """tests/system/fake_logind.py on the bus, with fault flags.

    Its calls are recorded as JSON lines in .log_path (the --log flag).
    """

    script = os.path.join(paths.SYSTEM_TESTS, "fake_logind.py")

    def __init__(self, bus, timeout=10, **faults):
        if not os.path.exists(self.script):
            raise FileNotFoundError(f"{self.script} is missing")
        self.bus = bus
        self.dir = tempfile.mkdtemp(prefix="sentrel-fake-logind-")
        self.log_path = faults.pop("log", None) or os.path.join(self.dir, "calls.jsonl")
        self.out_path = os.path.join(self.dir, "stderr.log")
        self._out = open(self.out_path, "wb")
        argv = ["/usr/bin/python3", self.script, "--address", bus.address, "--log", self.log_path,
                *_fault_args(faults)]
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env={**os.environ, **bus.env})
        self.pid = self.proc.pid
        try:
            proc.wait_until(self._owned, timeout, "the fake logind to own org.freedesktop.login1")
        except BaseException:
            self.stop()
            raise

    def _owned(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"fake logind exited with {self.proc.returncode}: {self.output()}")
        return self.bus.name_has_owner(LOGIN1)

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def calls(self):
        """The recorded calls, one dict per JSON line."""
        import json
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.proc is not None:
            proc.stop_popen(self.proc)
            self.proc = None
            self._out.close()
        shutil.rmtree(self.dir, ignore_errors=True)
