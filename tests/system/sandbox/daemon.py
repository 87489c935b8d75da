"""build/sentrel-daemon run, started for real as root in a sandbox."""

import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import cgroup, pam, proc, toml

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import wire  # noqa: E402

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# 2026-12-11T13:28:56.123456Z  INFO sentrel_daemon::server: server: listening on /x
LINE = re.compile(r"^(?P<ts>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z) (?P<level>ERROR| WARN| INFO|DEBUG|TRACE) "
                  r"(?P<target>[a-z_:]+): (?P<message>.*)$")


def strip_ansi(text):
    return ANSI.sub("", text)


def parse_line(line):
    """(level, target, message) of a log line without colour, or None."""
    m = LINE.match(strip_ansi(line))
    if not m:
        return None
    return m.group("level").strip(), m.group("target"), m.group("message")


class DaemonExited(AssertionError):
    pass


class Daemon:
    """One `sentrel-daemon run`.

    config: TOML text, or a dict of tables (merged over `base_config`).
    pam_dir: a pam_wrapper service directory (None: no pam_wrapper at all).
    bus_env: {"DBUS_SYSTEM_BUS_ADDRESS": ...}; tools: a FakeTools.
    args: extra words after `run` (replacing the default --socket/--config
    when `raw_args` is true).
    preexec: called in the child just before the exec (a fault to inject);
    umask: the umask the daemon starts with.
    """

    def __init__(self, binary, config=None, base_config=None, pam_dir=None, bus_env=None, tools=None,
                 env=None, args=(), raw_args=False, socket_path=None, no_color=True, cwd=None, preexec=None,
                 umask=None):
        self.binary = binary
        self._preexec = preexec
        self._umask = umask
        self.dir = tempfile.mkdtemp(prefix="sentrel-daemon-")
        os.chmod(self.dir, 0o755)  # other users connect to the socket under it
        self.cwd = cwd or os.path.join(self.dir, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.socket_path = socket_path or os.path.join(self.dir, "run", "ctrl.sock")
        self.run_dir = os.path.dirname(self.socket_path) or self.cwd
        self.config_path = os.path.join(self.dir, "sentrel.toml")
        if isinstance(config, str):
            text = config
        else:
            text = toml.dumps(toml.merge(base_config or {}, config or {}))
        with open(self.config_path, "w") as f:
            f.write(text)
        self.config_text = text

        e = {"PATH": tools.path if tools else "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
        if no_color:
            e["NO_COLOR"] = "1"
        # Never the machine's own system bus: without a bus given, an address
        # where nothing listens.
        e["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={os.path.join(self.dir, 'no-bus')}"
        e.update(bus_env or {})
        e.update(pam.sanitizer_env())
        if pam_dir:
            e.update(pam.daemon_env(pam_dir))
        e.update(env or {})
        self.env = {k: v for k, v in e.items() if v is not None}

        if raw_args:
            self.argv = [binary, *args]
        else:
            self.argv = [binary, "run", "--socket", self.socket_path, "--config", self.config_path, *args]
        self.stdout_path = os.path.join(self.dir, "stdout.log")
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self._marks = 0
        self.cgroup = cgroup.Tracker()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.argv, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, preexec_fn=self._enter)
        self.pid = self.proc.pid

    # The descriptor limits a service manager gives a daemon: a soft limit
    # of 1024 below a higher hard one.
    STARTING_NOFILE_SOFT = 1024

    def _enter(self):
        self.cgroup.enter()
        _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(self.STARTING_NOFILE_SOFT, hard), hard))
        if self._umask is not None:
            os.umask(self._umask)
        if self._preexec is not None:
            self._preexec()

    # -- output ----------------------------------------------------------
    def output(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def lines(self, since=0, raw=False):
        """Complete log lines (colour stripped unless raw)."""
        # The last piece is either empty or a line still being written.
        parts = self.output().split("\n")[:-1]
        if not raw:
            parts = [strip_ansi(p) for p in parts]
        return parts[since:]

    def messages(self, since=0):
        """(level, target, message) of every parsed line."""
        return [p for p in (parse_line(l) for l in self.lines(since)) if p]

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def mark(self):
        """A position in the log; wait_for(..., since=mark) looks only after it."""
        return len(self.lines())

    def wait_for(self, pattern, timeout=10, since=0):
        """The first log line from `since` on that matches the regex; fails
        at the deadline, or at once when the daemon exits without it."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            exited = self.proc.poll() is not None
            for line in self.lines(since):
                if rx.search(line):
                    return line
            if exited:
                raise DaemonExited(f"daemon exited with {self.proc.returncode} before logging /{pattern}/\n"
                                   f"{self.describe()}")
            if time.monotonic() >= deadline:
                raise proc.Deadline(f"no log line matching /{pattern}/ within {timeout}s\n{self.describe()}")
            time.sleep(0.05)

    def assert_no_line(self, pattern, since=0):
        rx = re.compile(pattern)
        hits = [l for l in self.lines(since) if rx.search(l)]
        assert not hits, f"unexpected log lines matching /{pattern}/: {hits}"

    def describe(self):
        return f"--- stdout ---\n{self.output()}--- stderr ---\n{self.stderr()}--- end ---"

    # -- life ------------------------------------------------------------
    @property
    def returncode(self):
        return self.proc.poll()

    def running(self):
        return self.proc.poll() is None

    def wait(self, timeout=10):
        """Exit status of a daemon expected to end by itself."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise proc.Deadline(f"daemon still running after {timeout}s\n{self.describe()}") from None

    def wait_listening(self, timeout=15):
        self.wait_for(r"server: listening on ", timeout)
        proc.wait_until(lambda: os.path.exists(self.socket_path), timeout, "the control socket")

    def stop(self, timeout=10):
        """SIGTERM and wait; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        return self.proc.wait(timeout=10)

    def connect(self, uid=None, gid=None, groups=None, timeout=10):
        """A wire.Client on the control socket, made by root or by uid."""
        if uid is None:
            return wire.Client(self.socket_path, timeout=timeout)
        pw = pwd.getpwuid(uid)
        if gid is None:
            gid = pw.pw_gid
        if groups is None:
            groups = os.getgrouplist(pw.pw_name, gid)
        return wire.connect_as(self.socket_path, uid, gid, groups, timeout=timeout)

    def close(self):
        """Teardown: the daemon and everything it started are ended."""
        if self.proc.poll() is None:
            proc.stop_popen(self.proc, signal.SIGTERM, grace=5)
        self.cgroup.close()
        shutil.rmtree(self.dir, ignore_errors=True)
