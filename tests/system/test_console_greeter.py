"""sentrel-greeter against the real daemon: the test types into the greeter's
terminal (a pty, with the greeter running as the greeter account) and reads
what it shows, while the daemon runs real PAM, a real logind and real VTs."""

import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time

import pytest

from sandbox import proc
from sandbox.defaults import greeter_environment
from sandbox.pam import UNIX, helper_module, with_elogind


class GreeterOnPty:
    """sentrel-greeter with a pty as its controlling terminal."""

    def __init__(self, binary, socket_path, account, columns=100, context=None, args=(), env=None):
        self.context = context  # more to show when an expectation fails (the daemon's log)
        self.master, slave = os.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
        # Kept open by the test to look at the line discipline from outside.
        self.slave = slave
        self.stderr_path = f"/tmp/sentrel-greeter-{os.getpid()}-{id(self)}.err"
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [binary, "--socket", socket_path, *args], stdin=slave, stdout=slave, stderr=err,
                env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", **(env or {})}, cwd="/", start_new_session=True,
                user=account.uid, group=account.gid, extra_groups=list(account.groups),
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.screen = ""
        self.pos = 0

    def _pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(self.master, 4096)
        except OSError:  # EIO: the greeter is gone
            time.sleep(timeout)
            return
        self.screen += data.decode("utf-8", errors="replace")

    def expect(self, pattern, timeout=15):
        """Waits for pattern after the last match; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.screen, self.pos)
            if m:
                self.pos = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and not select.select([self.master], [], [], 0)[0]:
                raise proc.Deadline(f"greeter never showed /{pattern}/ (exit {self.proc.poll()})\n"
                                    f"--- screen ---\n{self.screen}\n--- stderr ---\n{self.stderr()}\n"
                                    f"{self.context() if self.context else ''}")
            self._pump(min(left, 0.2))

    def since_last(self):
        """Everything shown after the last expected match."""
        self._pump(0.1)
        return self.screen[self.pos:]

    def type(self, text):
        os.write(self.master, text.encode())

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def lflag(self):
        return termios.tcgetattr(self.slave)[3]

    def close(self):
        proc.stop_popen(self.proc, signal.SIGKILL, grace=5)
        os.close(self.master)
        os.close(self.slave)
        os.unlink(self.stderr_path)


@pytest.fixture
def greeter_on_pty(build, accounts):
    binary = build.stage(os.path.join(build.root, "sentrel-greeter"))
    started = []

    def start(daemon, args=()):
        g = GreeterOnPty(binary, daemon.socket_path, accounts.greeter, context=daemon.describe, args=args,
                         env=greeter_environment(build))
        started.append(g)
        g.expect(r"console login")
        return g

    yield start
    for g in started:
        g.close()


def unix_daemon(daemon, **kw):
    """Real passwords, and the session registered with elogind."""
    return daemon(pam={"sentrel-daemon": with_elogind(UNIX)}, wait=True, **kw)


def log_in(g, account, password):
    g.expect(r"login: ")
    g.type(account.name + "\n")
    g.expect(r"Password: ")
    g.type(password + "\n")


def painting_session(build):
    """A session that reports its first picture through sentrel-session-ready."""
    ready = build.stage(os.path.join(build.root, "sentrel-session-ready"))
    return build.stage_script("painting-session", f"#!/bin/sh\n{ready} || exit 1\nexec sleep 3600\n")


def test_login_after_a_wrong_password(daemon, greeter_on_pty, accounts, vts, build):
    d = unix_daemon(daemon, config={"session": {"default_command": painting_session(build)}})
    alice = accounts.alice
    g = greeter_on_pty(d)

    log_in(g, alice, "wrong-" + alice.password)
    g.expect(r"Login incorrect\.")
    d.wait_for(r"server: auth rejected for sentrel-alice: pam_authenticate: AUTH_ERR")

    g.expect(r"login: ")
    g.type(alice.name + "\n")
    g.expect(r"Password: ")
    # Secret prompts are read without echo, and echo is back afterwards.
    assert not g.lflag() & termios.ECHO
    # A resize while the prompt waits changes nothing of the dialogue.
    fcntl.ioctl(g.master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    time.sleep(0.2)
    g.type(alice.password + "\n")
    g.expect(r"Welcome, sentrel-alice\.")
    vt = int(g.expect(r"Session started on VT (\d+)\.").group(1))
    d.wait_for(rf"server: auth ok for sentrel-alice, session forked on VT {vt} ")
    d.wait_for(r"server: SessionReady sent, greeter releasing VT 7")
    # After the daemon has closed the connection, the greeter is ready for
    # the next login.
    g.expect(r"login: ", timeout=30)
    assert g.lflag() & termios.ECHO
    assert alice.password not in g.screen
    proc.wait_until(lambda: vts.vt_active() == vt, 15, f"VT {vt} in front")
    d.wait_for(rf"server: session \(pid \d+\) is painting on VT {vt}$", timeout=20)


def test_a_chosen_session_with_pam_messages_shown_and_remembered(daemon, greeter_on_pty, accounts, vts, build,
                                                                 shared_tmp):
    dirs = shared_tmp / "sessions"
    dirs.mkdir()
    session = painting_session(build)
    for sid, name in (("alpha", "Alpha"), ("beta", "Beta")):
        (dirs / f"{sid}.desktop").write_text(f"[Desktop Entry]\nType=Application\nName={name}\nComment={name} desk\n"
                                             f"Exec={session} {sid}\nDesktopNames={name}\n")
    (dirs / "quiet.desktop").write_text(f"[Desktop Entry]\nType=Application\nName=Quiet\nExec=/bin/true\nNoDisplay=true\n")
    wrapper = build.stage(os.path.join(build.root, "sentrel-session"))
    auth = (f"auth required {helper_module(build, 'pam_sentrel_test')} [info=Place your finger] "
            "prompt=secret:Password: [error=Account expires in 3 days]\n")
    d = daemon(pam={"sentrel-daemon": with_elogind(auth + "account required pam_permit.so\n"
                                                   "session required pam_permit.so\n")}, wait=True,
               config={"session": {"wayland_sessions_dirs": [str(dirs)], "wrapper": wrapper}})
    state = os.path.join(accounts.greeter.home, "last-sessions")
    try:
        g = greeter_on_pty(d, args=("--sessions-dir", str(dirs)))
        g.expect(r"login: ")
        mark = d.mark()
        g.type(accounts.alice.name + "\n")
        g.expect(r" \*1\) Alpha - Alpha desk\r?\n  2\) Beta - Beta desk\r?\nSession \[1\]: ")
        assert "Quiet" not in g.screen
        g.type("3\n")
        # Typed-ahead keys are dropped before each prompt: answer the prompt
        # that follows the hint, not the hint.
        g.expect(r"Type a number from 1 to 2, or Enter\.\r?\nSession \[1\]: ")
        g.type("2\n")
        g.expect(r"Place your finger\r?\nPassword:")
        g.type("anything\n")
        g.expect(r"Error: Account expires in 3 days\r?\nWelcome, sentrel-alice\.")
        vt = int(g.expect(r"Session started on VT (\d+)\.").group(1))
        assert f'(extra args: ["--", "{session}", "beta"])' in d.wait_for(r"server: session exec target ", since=mark)
        d.wait_for(rf"server: session \(pid \d+\) is painting on VT {vt}$", timeout=30, since=mark)
        with open(state) as f:
            assert f.read() == f"{accounts.alice.name}\tbeta\n"
    finally:
        if os.path.exists(state):
            os.unlink(state)


def test_power_requests_reach_systemctl(daemon, greeter_on_pty, fake_tools, accounts):
    d = daemon(wait=True)
    g = greeter_on_pty(d)
    for word in ("poweroff", "reboot", "suspend"):
        g.expect(r"login: ")
        g.type(f"!{word}\n")
    g.expect(r"login: ")
    proc.wait_until(lambda: len(fake_tools.records("systemctl")) == 3, 10, "three systemctl calls")
    # Each request has a connection of its own, served concurrently: the
    # calls may come in any order.
    assert sorted(fake_tools.records("systemctl")) == [["poweroff"], ["reboot"], ["suspend"]]
    # Sent as the greeter account, which is allowed to ask.
    d.wait_for(rf"server: Reboot requested by uid=Some\({accounts.greeter.uid}\)")


def test_daemon_restarted_while_the_greeter_waits(daemon, greeter_on_pty, accounts):
    first = unix_daemon(daemon)
    alice = accounts.alice
    g = greeter_on_pty(first)
    log_in_started = g.expect(r"login: ")
    assert log_in_started
    g.type(alice.name + "\n")
    g.expect(r"Password: ")

    assert first.stop() == 0
    g.expect(r"connection to the login daemon was lost")
    g.expect(r"Waiting for the login daemon")
    # Keys typed while nobody answers are not taken as the next answer.
    g.type("typed-ahead\n")
    time.sleep(0.3)

    second = unix_daemon(daemon, socket_path=first.socket_path)
    # The same login goes on: no new user-name prompt, the password is asked.
    g.expect(r"Password: ", timeout=40)
    assert "login: " not in g.screen[log_in_started.end():g.pos]
    g.type(alice.password + "\n")
    g.expect(r"Session started on VT \d+\.")
    second.wait_for(r"server: auth ok for sentrel-alice")
    second.assert_no_line(r"auth rejected")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_a_signal_at_a_secret_prompt_restores_the_terminal(daemon, greeter_on_pty, accounts, sig):
    d = unix_daemon(daemon)
    g = greeter_on_pty(d)
    g.expect(r"login: ")
    g.type(accounts.alice.name + "\n")
    g.expect(r"Password: ")
    assert not g.lflag() & termios.ECHO
    g.proc.send_signal(sig)
    # The greeter dies of the signal itself, after putting the terminal back.
    assert g.proc.wait(timeout=10) == -sig
    assert g.lflag() & termios.ECHO


def test_an_unknown_name_and_a_wrong_password_look_the_same(daemon, greeter_on_pty, accounts):
    """The screen does not tell whether an account exists: both are asked
    for a password and both get login(1)'s words; the daemon's reasons,
    which differ, are in the greeter's log."""
    d = unix_daemon(daemon)
    # No installed session to choose, whatever this machine has.
    g = greeter_on_pty(d, args=("--sessions-dir", tempfile.mkdtemp(prefix="sentrel-no-sessions-")))
    shown = {}
    g.expect(r"login: ")
    for name in (accounts.alice.name, "sentrel-nosuchuser"):
        g.type(name + "\n")
        g.expect(r"Password: ")
        assert not g.lflag() & termios.ECHO
        g.type("not-the-password\n")
        g.expect(r"login: ", timeout=30)
        shown[name] = g.screen[g.screen.index(name + "\r\n") + len(name):g.pos]
    assert shown[accounts.alice.name] == shown["sentrel-nosuchuser"], shown
    assert "Login incorrect." in shown["sentrel-nosuchuser"], shown
    assert "AUTH_ERR" not in g.screen and "not found" not in g.screen
    assert "not-the-password" not in g.screen
    proc.wait_until(lambda: "user not found" in g.stderr(), 5, "the daemon's reason in the greeter's log")
    log = g.stderr()
    assert f"login of {accounts.alice.name} refused: pam_authenticate: AUTH_ERR" in log, log
    assert "login of sentrel-nosuchuser refused: getpwnam( sentrel-nosuchuser ): user not found" in log, log


def test_a_busy_daemon_is_shown_and_the_greeter_asks_again(daemon, greeter_on_pty, accounts):
    d = unix_daemon(daemon)
    other = d.connect()
    other.send({"type": "BeginAuth", "username": accounts.bob.name})
    assert other.recv()["type"] == "AuthChallenge"  # bob's login holds the daemon
    g = greeter_on_pty(d)
    g.expect(r"login: ")
    g.type(accounts.alice.name + "\n")
    g.expect(r"The login daemon refused: authentication already in progress\.")
    g.expect(r"login: ")
    other.close()


def test_cancel_at_the_password_prompt_frees_the_daemon(daemon, greeter_on_pty, accounts):
    d = unix_daemon(daemon)
    g = greeter_on_pty(d)
    g.expect(r"login: ")
    g.type(accounts.alice.name + "\n")
    g.expect(r"Password: ")
    g.type("\x03")  # Ctrl-C
    g.expect(r"Login cancelled\.")
    assert g.proc.poll() is None
    # The daemon ends the abandoned PAM dialogue (pam_unix may still sit in
    # its failure delay for a moment) and then takes the next login.
    deadline = time.monotonic() + 15
    while True:
        g.expect(r"login: ")
        g.type(accounts.alice.name + "\n")
        m = g.expect(r"Password: |refused: authentication already in progress")
        if m.group(0) == "Password: ":
            break
        assert time.monotonic() < deadline, "the daemon stayed busy after Cancel"
        time.sleep(0.5)
    g.type(accounts.alice.password + "\n")
    g.expect(r"Session started on VT \d+\.")


def test_session_ready_without_a_socket(build, tmp_path):
    ready = os.path.join(build.root, "sentrel-session-ready")
    env = {"PATH": "/usr/bin:/bin"}
    # Started outside the daemon: nothing to tell, and no complaint.
    out = subprocess.run([ready], env=env, capture_output=True, text=True, timeout=10)
    assert (out.returncode, out.stderr) == (0, "")
    missing = str(tmp_path / "session-ready-vt9.sock")
    out = subprocess.run([ready], env={**env, "SENTREL_SESSION_SOCK": missing}, capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 1
    assert missing in out.stderr and "No such file or directory" in out.stderr


def vt_screen(n):
    """The text VT n shows (rows run together)."""
    with open(f"/dev/vcs{n}", "rb") as f:
        return f.read().decode("latin-1")


def type_on_vt(n, text):
    """Feeds keys into VT n's input queue, as if typed on its keyboard."""
    fd = os.open(f"/dev/tty{n}", os.O_RDWR | os.O_NOCTTY)
    try:
        for ch in text.encode():
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([ch]))
    finally:
        os.close(fd)


@pytest.fixture
def socket_path():
    """A control-socket path known before the daemon starts, in a directory
    the greeter account may traverse."""
    d = tempfile.mkdtemp(prefix="sentrel-ctrl-")
    os.chmod(d, 0o755)
    yield os.path.join(d, "run", "ctrl.sock")
    shutil.rmtree(d, ignore_errors=True)


def test_daemon_runs_sentrel_greeter_on_its_vt(daemon, build, accounts, vts, socket_path):
    """The daemon's own greeter: started on VT 7 with the VT as its terminal
    (its standard output is the session log), and a login typed on VT 7."""
    greeter = build.stage(os.path.join(build.root, "sentrel-greeter"))
    # An earlier greeter's prompt left on VT 7 would let the name be typed
    # before this greeter reads (and first flushes) its input.
    vts.clear_screen(7)
    d = unix_daemon(daemon, socket_path=socket_path, config={
        "greeter": {"command": greeter, "environment": [["SENTREL_SOCKET", socket_path],
                                                        *greeter_environment(build).items()]},
        "session": {"default_command": painting_session(build)}})
    d.wait_for(r"greeter: forked pid \d+ on VT 7")
    d.wait_for(r"greeter: VT 7 active", timeout=20)
    proc.wait_until(lambda: "login:" in vt_screen(7), 10, "the greeter's prompt on VT 7")

    alice = accounts.alice
    type_on_vt(7, alice.name + "\n")
    proc.wait_until(lambda: "Password:" in vt_screen(7), 10, "the password prompt on VT 7")
    type_on_vt(7, alice.password + "\n")
    vt = int(re.search(r"session forked on VT (\d+)",
                       d.wait_for(r"server: auth ok for sentrel-alice", timeout=20)).group(1))
    d.wait_for(rf"server: session \(pid \d+\) is painting on VT {vt}$", timeout=20)
    proc.wait_until(lambda: vts.vt_active() == vt, 15, f"VT {vt} in front")
    assert alice.password not in vt_screen(7)
