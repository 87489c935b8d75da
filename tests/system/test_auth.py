"""The `auth` subcommand end to end: the password is typed on a real pty that
is the daemon's controlling terminal, checked by pam_unix (under
pam_wrapper) against a real test account."""

import dataclasses
import fcntl
import os
import select
import subprocess
import termios
import time

import pytest

from sandbox.pam import UNIX, daemon_env


@dataclasses.dataclass
class Outcome:
    status: int
    stdout: str
    stderr: str
    terminal: bytes          # everything the program wrote to the pty
    echo_restored: bool      # ECHO back on after the program ended


def _read_available(fd, into):
    while True:
        r, _, _ = select.select([fd], [], [], 0)
        if not r:
            return
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return
        if not chunk:
            return
        into.extend(chunk)


def run_with_tty(build, user, typed, pam_dir, args=(), subcommand="auth", raw_cr=False,
                 timeout=30, extra_env=None):
    """Runs `sentrel-daemon SUBCOMMAND USER ARGS` with a fresh pty as its
    controlling terminal. Once the program has switched echo off, `typed`
    (bytes, or None to type nothing) goes to the terminal. raw_cr turns off
    the CR-to-NL input translation, so a typed "\\r\\n" arrives as it is."""
    master, slave = os.openpty()
    if raw_cr:
        attrs = termios.tcgetattr(slave)
        attrs[0] &= ~termios.ICRNL
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

    def become_tty_owner():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR": "1", **daemon_env(pam_dir), **(extra_env or {})}
    proc = subprocess.Popen([build.daemon, subcommand, user, *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=become_tty_owner, pass_fds=(slave,))
    terminal = bytearray()
    try:
        deadline = time.monotonic() + timeout
        typed_yet = typed is None
        while proc.poll() is None and not typed_yet and time.monotonic() < deadline:
            _read_available(master, terminal)
            lflag = termios.tcgetattr(slave)[3]
            if b"Password: " in terminal and not lflag & termios.ECHO:
                os.write(master, typed)
                typed_yet = True
            else:
                time.sleep(0.02)
        out, err = proc.communicate(timeout=max(1, deadline - time.monotonic()))
        _read_available(master, terminal)
        echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
        os.close(slave)
    return Outcome(proc.returncode, out.decode(errors="replace"), err.decode(errors="replace"),
                   bytes(terminal), echo)


@pytest.fixture
def unix_pam(pam_stack):
    return pam_stack(default=UNIX)


def test_right_password(build, accounts, unix_pam):
    a = accounts.alice
    r = run_with_tty(build, a.name, a.password.encode() + b"\n", unix_pam)
    assert r.status == 0, r.stderr
    assert f"INFO sentrel_daemon: auth: service=sentrel-daemon user={a.name}\n" in r.stdout
    assert "INFO sentrel_daemon: auth: success\n" in r.stdout
    assert r.stdout.endswith(f"Authentication successful for {a.name}\n")
    assert r.stderr == ""
    # The prompt reaches the terminal, the password does not, the Enter does.
    assert r.terminal.startswith(b"Password: ")
    assert a.password.encode() not in r.terminal
    assert r.terminal.endswith(b"\n")
    assert r.echo_restored


def test_password_with_blanks_and_non_ascii(build, accounts, unix_pam):
    b = accounts.bob
    r = run_with_tty(build, b.name, b.password.encode() + b"\n", unix_pam)
    assert r.status == 0, r.stderr
    assert r.stdout.endswith(f"Authentication successful for {b.name}\n")


def test_carriage_return_line_end_is_removed(build, accounts, unix_pam):
    a = accounts.alice
    r = run_with_tty(build, a.name, a.password.encode() + b"\r\n", unix_pam, raw_cr=True)
    assert r.status == 0, r.stderr


def test_wrong_password(build, accounts, unix_pam):
    a = accounts.alice
    r = run_with_tty(build, a.name, b"not-" + a.password.encode() + b"\n", unix_pam)
    assert r.status == 1
    assert r.stderr == "Error: pam_authenticate: AUTH_ERR\n"
    assert "auth: success" not in r.stdout
    assert "Authentication successful" not in r.stdout
    assert r.echo_restored


def test_unknown_user_is_refused_by_pam(build, unix_pam):
    r = run_with_tty(build, "sentrel-nobody-here", b"whatever\n", unix_pam)
    assert r.status == 1
    assert r.stderr.startswith("Error: pam_authenticate: ")
    assert "Authentication successful" not in r.stdout


@pytest.mark.parametrize("typed,error", [
    (b"\x04", "unexpected end of file"),                  # end of input at the prompt
    (b"half\x04\x04", "unexpected end of file"),          # end of input before the newline
    (b"\xff\xfepw\n", "stream did not contain valid UTF-8"),
])
def test_bad_terminal_input_never_starts_pam(build, accounts, pam_stack, tmp_path, typed, error):
    record = tmp_path / "responses"
    module = os.path.join(build.helpers, "pam_sentrel_test.so")
    pam_dir = pam_stack({"sentrel-daemon": f"auth required {module} prompt=secret:Password: record={record}\n"
                                           "account required pam_permit.so\n"})
    r = run_with_tty(build, accounts.alice.name, typed, pam_dir)
    assert r.status == 1
    assert r.stderr == f"Error: {error}\n"
    assert "auth: success" not in r.stdout
    assert not record.exists(), "PAM was started"
    assert r.echo_restored


def test_without_controlling_terminal(build, accounts, unix_pam):
    env = {"PATH": "/usr/bin:/bin", "NO_COLOR": "1", **daemon_env(unix_pam)}
    r = subprocess.run([build.daemon, "auth", accounts.alice.name], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, env=env, start_new_session=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr == "Error: No such device or address (os error 6)\n"
    assert "Authentication successful" not in r.stdout


def test_pam_service_option(build, accounts, pam_stack):
    # Only the named service permits; the default one would deny.
    pam_dir = pam_stack({"sentrel-test-other": "auth required pam_permit.so\naccount required pam_permit.so\n"},
                        default=None)
    a = accounts.alice
    r = run_with_tty(build, a.name, b"anything\n", pam_dir, args=["--pam-service", "sentrel-test-other"])
    assert r.status == 0, r.stderr
    assert f"auth: service=sentrel-test-other user={a.name}\n" in r.stdout
    denied = run_with_tty(build, a.name, b"anything\n", pam_dir)
    assert denied.status == 1
    assert denied.stderr.startswith("Error: pam_authenticate: ")
