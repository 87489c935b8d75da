"""`sentrel-daemon spawn` end to end: a real PAM stack (pam_wrapper), a real
account, a real VT. The daemon runs on a pty of its own so the password
reader has a /dev/tty; the session program is the probe, which reports what
it sees as JSON.

`Spawn` and `spawn_probe` are shared with test_launch.py."""

import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time

import pytest

from sandbox import cgroup, pam, proc, toml
from sandbox.daemon import parse_line

LOG_DIR = "/var/log/ostrel-sentrel"
SERVICE = "sentrel-launch-test"
# What the daemon has that a session must never see.
DAEMON_ONLY = {"SENTREL_DAEMON_ONLY": "leak"}


class Spawn:
    """One `sentrel-daemon spawn USER ...` on a fresh pty, as its session
    leader with the pty as controlling terminal. Started with SIGQUIT
    ignored and SIGUSR2 blocked, so a child that does not reset its signals
    shows it."""

    def __init__(self, build, user, pam_dir, shell=None, config=None, password="pw", service=SERVICE,
                 extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="sentrel-spawn-")
        self.config_path = os.path.join(self.dir, "sentrel.toml")
        with open(self.config_path, "w") as f:
            f.write(config if isinstance(config, str) else toml.dumps(config or {}))
        self.argv = [build.daemon, "spawn", user, "--pam-service", service, "--config", self.config_path]
        if shell is not None:
            self.argv += ["--shell", shell]
        self.argv += list(extra_args)
        self.password = password
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        self.tty_output = b""
        self.cgroup = cgroup.Tracker()
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8", "NO_COLOR": "1",
               **DAEMON_ONLY, **pam.daemon_env(pam_dir)}
        self.master, slave = os.openpty()

        def child_setup():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            signal.signal(signal.SIGQUIT, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})
            self.cgroup.enter()

        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(self.argv, env=env, cwd=self.dir, stdin=slave, stdout=out, stderr=err,
                                         preexec_fn=child_setup)
        os.close(slave)
        self.pid = self.proc.pid

    def _drain(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if r:
            try:
                data = os.read(self.master, 4096)
            except OSError:  # EIO: the slave side is gone
                data = b""
            self.tty_output += data
            return data
        return None

    def answer_password(self, timeout=10):
        deadline = time.monotonic() + timeout
        while b"Password: " not in self.tty_output:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"no password prompt; tty {self.tty_output!r}\n{self.describe()}")
            self._drain(0.1)
        os.write(self.master, self.password.encode() + b"\n")

    def wait(self, timeout=30):
        """The spawn's exit status; the pty stays open (and drained) until then."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"spawn still running after {timeout}s\n{self.describe()}")
            self._drain(0.05)
        return self.proc.returncode

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")

    def records(self):
        """(level, target, message) of each log line on standard output."""
        return [r for r in map(parse_line, self.stdout().splitlines()) if r]

    def messages(self):
        return [r[2] for r in self.records()]

    def message(self, pattern, level="INFO", target="sentrel_daemon::session"):
        for lvl, tgt, msg in self.records():
            hit = re.fullmatch(pattern, msg)
            if hit:
                assert (lvl, tgt) == (level, target), (lvl, tgt, msg)
                return hit
        raise AssertionError(f"no log message matching {pattern!r}\n{self.describe()}")

    def target_vt(self):
        return int(self.message(r"session: target VT (\d+) \(/dev/tty\d+\)").group(1))

    def describe(self):
        return f"argv {self.argv}\n--- stdout\n{self.stdout()}\n--- stderr\n{self.stderr()}"

    def close(self):
        if self.proc.poll() is None:
            proc.stop_popen(self.proc, signal.SIGKILL, grace=5)
        self.cgroup.close()
        os.close(self.master)
        shutil.rmtree(self.dir, ignore_errors=True)


class Probe:
    """A staged probe and the place its report goes."""

    def __init__(self, build, name="session_probe"):
        self.path = build.stage(build.helper("session_probe"), name=name)
        self.dir = tempfile.mkdtemp(prefix="sentrel-probe-")
        os.chmod(self.dir, 0o1777)
        proc.make_traversable(self.dir)
        self.out = os.path.join(self.dir, "report.json")
        self.release_path = os.path.join(self.dir, "release")

    def env(self, exit=None, kill=None, hold=False):
        pairs = [["PROBE_OUT", self.out]]
        if exit is not None:
            pairs.append(["PROBE_EXIT", str(exit)])
        if kill is not None:
            pairs.append(["PROBE_KILL", str(kill)])
        if hold:
            pairs += [["PROBE_SLEEP", "60"], ["PROBE_RELEASE", self.release_path]]
        return pairs

    def report(self, timeout=15, spawn=None):
        def ready():
            if spawn is not None and spawn.proc.poll() is not None and not os.path.exists(self.out):
                raise AssertionError(f"spawn ended without a report\n{spawn.describe()}")
            return os.path.exists(self.out)

        proc.wait_until(ready, timeout, "the probe's report")
        with open(self.out) as f:
            return json.load(f)

    def release(self):
        open(self.release_path, "w").close()

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def session_config(env_pairs, **session):
    return {"session": {"environment": env_pairs, **session}}


def stack(build, *lines, auth=(), session=()):
    """A service stack: pam_permit everywhere plus the given extra lines."""
    module = pam.helper_module(build, "pam_sentrel_test")
    text = ["auth required pam_permit.so"]
    text += [f"auth required {module} {a}" for a in auth]
    text += ["account required pam_permit.so"]
    text += [f"session required {module} {s}" for s in session]
    text += ["session required pam_permit.so"]
    text += list(lines)
    return "\n".join(text) + "\n"


def session_logs():
    try:
        return {n for n in os.listdir(LOG_DIR) if n.startswith("session-vt")}
    except FileNotFoundError:
        return set()


@pytest.fixture
def session_log_cleanup():
    """Removes the session logs that the test's launches made."""
    before = session_logs()
    yield
    for name in session_logs() - before:
        os.unlink(os.path.join(LOG_DIR, name))


@pytest.fixture
def spawner(build, pam_stack, vts, session_log_cleanup):
    runs = []

    def start(user, stack_text=None, **kw):
        pam_dir = pam_stack({SERVICE: stack_text or stack(build)})
        s = Spawn(build, user, pam_dir, **kw)
        runs.append(s)
        return s

    yield start
    for s in reversed(runs):
        s.close()


@pytest.fixture
def probe(build):
    made = []

    def make(name="session_probe"):
        p = Probe(build, name)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def spawn_ended(run, timeout=30):
    assert run.wait(timeout) == 0, run.describe()
    hit = re.search(r"^session ended \(exit=(-?\d+)\)$", run.stdout(), re.M)
    assert hit, run.describe()
    return int(hit.group(1))


def log_of(vt):
    with open(os.path.join(LOG_DIR, f"session-vt{vt}.log"), "rb") as f:
        return f.read().decode("utf-8", errors="replace")


# -- exit statuses -----------------------------------------------------------

EXIT_CASES = [
    # (id, probe env, pam stack extras, expected exit code)
    ("exit-3", dict(exit=3), {}, 3),
    ("exit-0", dict(), {}, 0),
    ("killed", dict(kill=9), {}, 1),
    ("terminated", dict(kill=15), {}, 1),
    ("open-session-refused", dict(), dict(session=["open_session=fail"]), 127),
    ("setcred-refused", dict(), dict(auth=["return=setcred:7"]), 127),
]


@pytest.mark.parametrize("probe_env,extras,code", [c[1:] for c in EXIT_CASES], ids=[c[0] for c in EXIT_CASES])
def test_session_end_is_reported(build, accounts, spawner, probe, probe_env, extras, code):
    p = probe()
    run = spawner(accounts.alice.name, stack(build, **extras), shell=p.path, config=session_config(p.env(**probe_env)))
    run.answer_password()
    assert spawn_ended(run) == code
    assert run.message(r"session: child exited \(status raw (\d+)\)").group(1) == str(code << 8)
    assert run.message(r"session: forked child pid \d+")
    if code == 127:
        assert not os.path.exists(p.out), "the payload ran although the keeper failed"
        if "session" in extras:
            assert "pam_open_session: pam_open_session: SESSION_ERR" in run.stderr().splitlines(), run.describe()
        else:
            assert "pam_setcred: pam_setcred( ESTABLISH ): AUTH_ERR" in run.stderr().splitlines(), run.describe()
    else:
        assert p.report()["uid"] == accounts.alice.uid


def test_program_that_cannot_run_ends_with_execv_in_its_log(build, accounts, spawner, probe):
    p = probe()
    not_executable = os.path.join(os.path.dirname(p.path), "not-executable")
    shutil.copy(p.path, not_executable)
    os.chmod(not_executable, 0o644)
    run = spawner(accounts.alice.name, shell=not_executable, config=session_config(p.env()))
    run.answer_password()
    assert spawn_ended(run) == 127
    lines = log_of(run.target_vt()).splitlines()
    assert lines and lines[-1].startswith("execv: "), lines
    assert lines[-1] == "execv: Permission denied"


def test_relative_command_is_refused_before_any_fork(build, accounts, spawner):
    run = spawner(accounts.alice.name, shell="tarnwick-session")
    run.answer_password()
    assert run.wait() == 1
    assert run.stderr().splitlines()[-1] == \
        'Error: session command must be an absolute path, got "tarnwick-session"'
    assert not any(m.startswith("session: forked child pid") for m in run.messages())


def test_unknown_user(build, spawner):
    run = spawner("sentrel-nobody-here", shell="/bin/true")
    run.answer_password()
    assert run.wait() == 1
    assert "Error: getpwnam( sentrel-nobody-here ): user not found" in run.stderr().splitlines()


def test_without_shell_the_configured_default_command_runs(build, accounts, spawner, probe):
    p = probe()
    run = spawner(accounts.alice.name, config=session_config(p.env(exit=4), default_command=p.path))
    run.answer_password()
    assert spawn_ended(run) == 4
    assert run.message(rf"spawn: service={SERVICE} user={accounts.alice.name} command={re.escape(p.path)}",
                       target="sentrel_daemon")
    assert p.report()["argv"] == ["session_probe"]


def test_console_switches_to_the_session_vt(build, accounts, spawner, probe, vts):
    p = probe()
    run = spawner(accounts.alice.name, shell=p.path, config=session_config(p.env(hold=True)))
    run.answer_password()
    p.report(spawn=run)
    vt = run.target_vt()
    assert vt >= 7
    assert run.message(rf"session: switched to VT {vt}")
    assert vts.vt_active() == vt
    p.release()
    assert spawn_ended(run) == 0
