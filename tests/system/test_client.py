"""`sentrel-daemon client` on a real pty against the running daemon: secret
challenges are typed on the controlling terminal with echo off, visible
ones are answered on standard input, and what the server says ends up on
standard output or standard error with the exit status the user sees."""

import dataclasses
import fcntl
import os
import select
import subprocess
import termios
import time

import pytest

from sandbox.pam import PERMIT, with_elogind
from test_login import BUSY, begin, recorded, scripted
from test_painting import ready  # noqa: F401
from test_spawn import session_log_cleanup  # noqa: F401

ACCEPTED = "[client] AuthAccepted \u2014 waiting for SessionReady\n"


@dataclasses.dataclass
class Step:
    where: str      # "tty": a secret prompt on the terminal; "stdout": a visible one
    prompt: bytes
    typed: bytes


@dataclasses.dataclass
class Outcome:
    status: int
    stdout: str
    stderr: str
    terminal: bytes
    echo_at_prompt: list     # ECHO on (True) or off when each step's prompt showed
    echo_restored: bool


def run_client(build, user, socket_path, steps=(), timeout=30):
    """The client with a fresh pty as controlling terminal and standard
    input (CR passed through as typed), standard output and error on pipes.
    Each step is typed once its prompt has appeared."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[0] &= ~termios.ICRNL
    termios.tcsetattr(slave, termios.TCSANOW, attrs)

    def become_tty_owner():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    p = subprocess.Popen([build.daemon, "client", user, "--socket", socket_path], stdin=slave,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=become_tty_owner,
                         env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR": "1"})
    out_fd = p.stdout.fileno()
    os.set_blocking(out_fd, False)
    seen = {"tty": bytearray(), "stdout": bytearray()}
    fds = {master: "tty", out_fd: "stdout"}
    searched = {"tty": 0, "stdout": 0}
    pending = list(steps)
    echoes = []

    def drain(wait):
        ready_fds, _, _ = select.select(list(fds), [], [], wait)
        for fd in ready_fds:
            try:
                chunk = os.read(fd, 4096)
            except (BlockingIOError, OSError):
                continue
            seen[fds[fd]].extend(chunk)

    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and p.poll() is None:
            drain(0.02)
            if not pending:
                continue
            step = pending[0]
            text = seen[step.where]
            at = text.find(step.prompt, searched[step.where])
            if at < 0:
                continue
            echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
            if step.where == "tty" and echo:
                continue  # the reader has not switched echo off yet
            echoes.append(echo)
            searched[step.where] = at + len(step.prompt)
            os.write(master, step.typed)
            pending.pop(0)
        p.wait(timeout=max(1, deadline - time.monotonic()))
        drain(0)
        while True:
            try:
                chunk = os.read(out_fd, 4096)
            except BlockingIOError:
                break
            if not chunk:
                break
            seen["stdout"].extend(chunk)
        err = p.stderr.read()
        echo_restored = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()
        p.stderr.close()
        os.close(master)
        os.close(slave)
    assert not pending, f"prompts never shown: {pending}; terminal {bytes(seen['tty'])!r}, " \
                        f"stdout {bytes(seen['stdout'])!r}"
    return Outcome(p.returncode, seen["stdout"].decode(errors="replace"), err.decode(errors="replace"),
                   bytes(seen["tty"]), echoes, echo_restored)


def test_login_through_a_secret_and_a_visible_prompt(build, daemon, accounts, ready, tmp_path):  # noqa: F811
    record = tmp_path / "responses"
    ready.set(byte=1, stay=60)
    d = daemon(pam=scripted(build, "prompt=secret:Secret:", "prompt=visible:Code:", "expect=0:pw-1",
                            f"record={record}"),
               config={"session": {"default_command": ready.path}}, wait=True)
    r = run_client(build, accounts.alice.name, d.socket_path, [
        Step("tty", b"Secret:", b"pw-1\n"),
        Step("stdout", b"Code:", b"4242\r\n"),
    ])
    assert r.status == 0, r
    vt = int(d.wait_for(r"server: auth ok for ").split("session forked on VT ")[1].split()[0])
    assert r.stdout == f"Code:{ACCEPTED}[client] SessionReady on VT {vt}\n"
    assert r.stderr == ""
    # The password was read with echo off and never shown; the visible
    # answer was echoed, and the client left the terminal as it found it.
    assert r.echo_at_prompt == [False, True]
    assert b"Secret:" in r.terminal and b"pw-1" not in r.terminal
    assert b"4242" in r.terminal
    assert r.echo_restored
    # Only the "\n" of the visible line is removed.
    assert recorded(record) == ["pw-1", "4242\r"]


def test_accepted_login_without_prompts_prints_two_lines(build, daemon, accounts, ready):  # noqa: F811
    ready.set(byte=1, stay=60)
    d = daemon(pam={"sentrel-daemon": with_elogind(PERMIT)}, config={"session": {"default_command": ready.path}},
               wait=True)
    r = run_client(build, accounts.bob.name, d.socket_path)
    assert r.status == 0, r
    lines = r.stdout.splitlines(keepends=True)
    assert lines[0] == ACCEPTED
    assert lines[1].startswith("[client] SessionReady on VT ") and len(lines) == 2, r.stdout


def test_wrong_password_is_reported_on_stderr_with_status_0(build, daemon, accounts):
    d = daemon(pam="unix", wait=True)
    r = run_client(build, accounts.alice.name, d.socket_path, [Step("tty", b"Password: ", b"not-it\n")])
    assert (r.status, r.stdout) == (0, ""), r
    assert r.stderr == "[client] AuthRejected: pam_authenticate: AUTH_ERR\n"


def test_end_of_input_at_a_visible_prompt_answers_empty(build, daemon, accounts, tmp_path):
    record = tmp_path / "responses"
    d = daemon(pam=scripted(build, "prompt=visible:Code:", f"record={record}", "return=authenticate:7"),
               wait=True)
    # ^D at the start of a line: the terminal's end of input.
    r = run_client(build, accounts.alice.name, d.socket_path, [Step("stdout", b"Code:", b"\x04")])
    assert r.status == 0, r
    assert r.stderr == "[client] AuthRejected: pam_authenticate: AUTH_ERR\n"
    assert recorded(record) == [""]


def test_busy_server_ends_the_client_with_its_error(build, daemon, accounts):
    d = daemon(pam=scripted(build, "prompt=secret:Password:", "expect=0:pw"), wait=True)
    with begin(d, accounts, accounts.bob.name) as holder:
        assert holder.recv()["type"] == "AuthChallenge"
        r = run_client(build, accounts.alice.name, d.socket_path)
        holder.send({"type": "Cancel"})
    assert (r.status, r.stdout) == (1, ""), r
    assert r.stderr == f"Error: server: {BUSY['description']}\n"


def test_connection_closed_by_the_server(build, daemon, accounts, shared_tmp):
    """The daemon closes without a word when the session cannot be prepared
    (here: its ready socket's path is too long for a socket address)."""
    base = str(shared_tmp) + "/"
    path = base + "d" * (100 - len(base) - len("/ctrl.sock")) + "/ctrl.sock"
    d = daemon(socket_path=path, wait=True)
    r = run_client(build, accounts.alice.name, d.socket_path)
    assert (r.status, r.stdout) == (1, ""), r
    assert r.stderr == "Error: read response: io: early eof\n"


@pytest.mark.parametrize("name, why", [
    ("absent.sock", "No such file or directory (os error 2)"),
    ("x" * 120 + ".sock", "File name too long (os error 36)"),  # longer than sockaddr_un holds
])
def test_socket_that_cannot_be_reached(build, tmp_path, name, why):
    path = str(tmp_path / name)
    r = run_client(build, "anyone", path)
    assert (r.status, r.stdout) == (1, ""), r
    assert r.stderr == f"Error: connect {path}: {why}\n"
