"""The daemon's entry and the `run` start-up, seen from outside: command line,
socket directory and socket, plymouth, logind, SIGTERM, the first request of
a connection, colour."""

import datetime
import errno
import fcntl
import os
import re
import shutil
import socket
import stat
import struct
import subprocess
import time

import pytest

from sandbox import proc
from sandbox.daemon import parse_line
import wire

USAGE = """sentrel-daemon \u2014 privileged backend for the Ostrel greeter

USAGE:
    sentrel-daemon auth <username> [--pam-service <name>]
    sentrel-daemon vt-info
    sentrel-daemon spawn <username> [--pam-service <name>] [--shell <path>] [--config <path>]
    sentrel-daemon run    [--socket <path>] [--config <path>]
    sentrel-daemon client <username> [--socket <path>]

spawn: authenticate, pam_open_session, reserve a free VT, fork, drop
       privileges in the child, exec the shell on the new VT, then
       VT_ACTIVATE / VT_WAITACTIVE in the parent. The daemon waits for
       the child to exit and only then closes the PAM session.

run:   start the IPC server on the Unix socket and accept greeter
       connections. Default socket: /run/sentrel/ctrl.sock.

client: stdin-driven IPC client for debugging the server. Connects
       to the socket, sends BeginAuth, walks through any challenges
       by prompting stdin, and reports the final response.

Default PAM service: sentrel-daemon.
Default config:      /etc/ostrel/sentrel.toml
"""

ENOENT_TEXT = f"{os.strerror(errno.ENOENT)} (os error {errno.ENOENT})"


def log_time(line):
    """Seconds since the epoch of a log line's timestamp."""
    stamp = line.split(" ", 1)[0].rstrip("Z")
    whole, _, frac = stamp.partition(".")
    base = datetime.datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return base.timestamp() + (float("0." + frac) if frac else 0.0)


def run_cli(build, *words, timeout=10):
    return subprocess.run([build.daemon, *words], capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          env={"PATH": "/usr/bin:/bin", "NO_COLOR": "1"})


# -- command line -----------------------------------------------------------

@pytest.mark.parametrize("words", [
    [], ["bogus"], ["RUN"], ["Run"], ["VT-INFO"], ["auth"], ["spawn"], ["client"], ["--socket", "/x", "run"],
], ids=lambda w: " ".join(w) or "no-words")
def test_wrong_usage_prints_usage_and_exits_2(build, words):
    r = run_cli(build, *words)
    assert r.returncode == 2
    assert r.stderr.decode() == USAGE
    assert r.stdout == b""


@pytest.mark.parametrize("words", [
    ["run", "--socket"],
    # The socket is looked up first, so a dangling --config does not mask it.
    ["run", "--config", "--socket"],
])
def test_socket_option_without_value(build, words):
    r = run_cli(build, *words)
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: --socket requires a value\n"


# -- socket directory and socket -----------------------------------------

@pytest.mark.parametrize("run_dir_existed", [False, True])
def test_run_dir_and_socket_permissions(daemon, accounts, shared_tmp, run_dir_existed):
    run_dir = shared_tmp / "deep" / "run"
    if run_dir_existed:
        run_dir.mkdir(parents=True)
        os.chmod(run_dir, 0o700)
    sock = str(run_dir / "ctrl.sock")
    d = daemon(socket_path=sock)
    d.wait_listening()

    assert stat.S_IMODE(os.stat(run_dir).st_mode) == 0o711
    st = os.lstat(sock)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o660
    assert (st.st_uid, st.st_gid) == (0, accounts.greeter.gid)

    # What the mode and group are for: the greeter and its group get in,
    # other users do not.
    for who in (accounts.greeter, accounts.member):
        c = d.connect(uid=who.uid)
        c.send({"type": "Cancel"})
        assert c.recv_eof(timeout=10)
        c.close()
    with pytest.raises(PermissionError):
        d.connect(uid=accounts.bob.uid)


def umask_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Umask:"):
                return int(line.split()[1], 8)
    raise AssertionError(f"no Umask in /proc/{pid}/status")


LOG_DIR = "/var/log/ostrel-sentrel"


def test_started_with_umask_0_nothing_is_made_writable_by_others(daemon, shared_tmp):
    """The daemon sets umask 022 before it creates anything: the directories
    it makes, and what the programs it launches make, are not writable by
    everyone."""
    kept = LOG_DIR + f".kept-{os.getpid()}"
    if os.path.exists(LOG_DIR):
        os.rename(LOG_DIR, kept)
    try:
        run_dir = shared_tmp / "made" / "run"
        d = daemon(socket_path=str(run_dir / "ctrl.sock"), umask=0)
        line = d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
        greeter = int(re.search(r"forked pid (\d+)", line).group(1))
        assert stat.S_IMODE(os.stat(shared_tmp / "made").st_mode) == 0o755
        assert stat.S_IMODE(os.stat(LOG_DIR).st_mode) == 0o755
        # The greeter's pid is its keeper's; its payload is the program.
        proc.wait_until(lambda: descendants(greeter), 10, "the greeter's program to start")
        assert {umask_of(p) for p in [d.pid, greeter, *descendants(greeter)]} == {0o022}
    finally:
        if os.path.exists(kept):
            shutil.rmtree(LOG_DIR, ignore_errors=True)
            os.rename(kept, LOG_DIR)


def descendants(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError):
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids + [g for k in kids for g in descendants(k)]


def test_unknown_greeter_account_warns_and_keeps_group(daemon):
    d = daemon(config={"greeter": {"user": "sentrel-no-such-user"}})
    line = d.wait_for(r"greeter user")
    assert parse_line(line) == ("WARN", "sentrel_daemon::server",
                                "server: greeter user 'sentrel-no-such-user' not found in passwd; socket left as-is")
    d.wait_listening()
    st = os.lstat(d.socket_path)
    assert stat.S_IMODE(st.st_mode) == 0o660
    assert st.st_gid == os.getgid()


@pytest.mark.parametrize("leftover", ["socket", "file"])
def test_leftover_at_socket_path_is_replaced(daemon, tmp_path, leftover):
    sock = str(tmp_path / "ctrl.sock")
    if leftover == "socket":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(sock)
        s.close()  # the file stays behind, as after a crash
    else:
        with open(sock, "w") as f:
            f.write("stale\n")
    d = daemon(socket_path=sock)
    d.wait_listening()
    assert stat.S_ISSOCK(os.lstat(sock).st_mode)
    c = d.connect()
    c.send({"type": "Cancel"})
    assert c.recv_eof()


def test_dangling_symlink_at_socket_path_is_refused(daemon, tmp_path):
    sock = tmp_path / "ctrl.sock"
    target = tmp_path / "nowhere"
    os.symlink(target, sock)
    d = daemon(socket_path=str(sock), logind="none")
    assert d.wait() == 1
    err = d.stderr()
    assert err.startswith("Error: "), err
    assert f"(os error {errno.EADDRINUSE})" in err
    assert os.path.islink(sock) and os.readlink(sock) == str(target)
    assert not os.path.lexists(target)
    d.assert_no_line(r"server: listening on")


# -- plymouth ----------------------------------------------------------------

@pytest.mark.parametrize("mode,level,message", [
    ("absent", "INFO", f"server: plymouth not running ({ENOENT_TEXT})"),
    ("exit", "INFO", "server: plymouth quit --retain-splash"),
    ("hang", "WARN", "server: plymouth quit did not return in 5s, continuing"),
])
def test_plymouth_outcomes_do_not_stop_start_up(daemon, fake_tools, mode, level, message):
    d = daemon(plymouth=mode)
    listening = d.wait_for(r"server: listening on ")
    line = d.wait_for(r"server: plymouth", timeout=15)
    assert parse_line(line) == (level, "sentrel_daemon::server", message)
    if mode == "absent":
        assert fake_tools.records("plymouth") == []
    else:
        assert fake_tools.records("plymouth") == [["quit", "--retain-splash"]]
    if mode == "hang":
        waited = log_time(line) - log_time(listening)
        assert 4.9 <= waited <= 10, waited
        # It is left running, neither killed nor waited for.
        pids = [p for p in d.cgroup.pids() if proc.cmdline(p) == ["plymouth", "quit", "--retain-splash"]]
        assert pids, "the hanging plymouth was ended by the daemon"
    # And the start-up went on to serve.
    mark = d.mark()
    c = d.connect()
    c.send({"type": "Cancel"})
    assert c.recv_eof()
    d.wait_for(r"server: accepted connection", since=mark)


# -- logind ----------------------------------------------------------------

FATAL_LOGIND = "Error: logind unavailable, refusing to drive VTs blind: "


@pytest.mark.parametrize("logind,cause", [
    ("none", "connect to the system bus: "),
    ("bus", "GetSeat( seat0 ): "),       # a bus, but nobody owns login1
    ("no-seat", "GetSeat( seat0 ): "),   # a logind that knows no seat0
])
def test_start_up_without_usable_logind_fails(daemon, fake_logind, logind, cause):
    if logind == "no-seat":
        logind = fake_logind(no_seat=True)
    d = daemon(logind=logind)
    assert d.wait(timeout=30) == 1
    err = d.stderr()
    assert err.startswith(FATAL_LOGIND + cause), err
    # Nothing was started and the socket stays behind for the next start.
    d.assert_no_line(r"greeter: |autologin: ")
    assert stat.S_ISSOCK(os.lstat(d.socket_path).st_mode)


def test_failed_start_resets_front_vt_to_text(daemon, vts):
    front = vts.vt_active()
    fd = os.open(f"/dev/tty{front}", os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.ioctl(fd, vts.KDSETMODE, vts.KD_GRAPHICS)
    finally:
        os.close(fd)
    assert vts.vt_mode(front) == vts.KD_GRAPHICS
    d = daemon(logind="none")
    assert d.wait(timeout=30) == 1
    assert vts.vt_mode(front) == vts.KD_TEXT


def test_serves_with_real_logind_until_sigterm(daemon):
    d = daemon(logind="real")
    line = d.wait_for(r"server: listening on ")
    assert parse_line(line) == ("INFO", "sentrel_daemon::server", f"server: listening on {d.socket_path}")
    d.wait_listening()
    c = d.connect()
    c.send({"type": "Cancel"})
    assert c.recv_eof()

    held = d.connect()  # a greeter in the middle of its dialogue
    assert d.stop() == 0
    line = d.wait_for(r"server: SIGTERM")
    assert parse_line(line) == ("INFO", "sentrel_daemon::server", f"server: SIGTERM, releasing {d.socket_path}")
    assert not os.path.lexists(d.socket_path)
    assert held.recv_eof(timeout=5)


# -- first request of a connection ----------------------------------------

BAD_FIRST = [
    ("auth-response-first", wire.encode({"type": "AuthResponse", "answer": "pw"}),
     r"expected BeginAuth as first message$"),
    ("frame-too-large", struct.pack("<I", 1048577),
     r"read first message: frame too large: 1048577 bytes \(max 1048576\)$"),
    ("garbage-json", wire.frame(b"{not json"), r"read first message: json: \S"),
    ("unknown-type", wire.encode({"type": "Hello"}), r"read first message: json: \S"),
    ("early-eof", b"\x05\x00", r"read first message: io: early eof$"),
]


def test_first_request_handling(daemon):
    d = daemon(logind="real", wait=True)

    # Cancel: closed, nothing written, nothing logged beyond the accept.
    mark = d.mark()
    c = d.connect()
    c.send({"type": "Cancel"})
    assert c.recv_eof()
    d.wait_for(r"server: accepted connection", since=mark)
    time.sleep(0.3)
    # The greeter supervisor logs on its own meanwhile; the connection adds
    # only its accept line.
    about_connections = [m for m in d.messages(since=mark)
                         if m[0] == "ERROR" or "connection" in m[2] or "BeginAuth" in m[2]]
    assert about_connections == [("INFO", "sentrel_daemon::server", "server: accepted connection")]

    for name, data, pattern in BAD_FIRST:
        mark = d.mark()
        c = d.connect()
        c.send_raw(data)
        if name == "early-eof":
            c.sock.shutdown(socket.SHUT_WR)
        # Nothing is written back; the daemon closes the connection.
        assert c.recv_eof(), name
        c.close()
        line = d.wait_for(r"server: connection failed: ", since=mark)
        level, target, message = parse_line(line)
        assert (level, target) == ("ERROR", "sentrel_daemon::server"), name
        assert message.startswith("server: connection failed: ")
        assert re.search(pattern, message), (name, message)

    # Still serving after all of them.
    mark = d.mark()
    c = d.connect()
    c.send({"type": "Cancel"})
    assert c.recv_eof()
    d.wait_for(r"server: accepted connection", since=mark)
    assert d.running()


# -- colour ----------------------------------------------------------------

@pytest.mark.parametrize("no_color,coloured", [(None, True), ("", True), ("1", False), ("0", False)],
                         ids=["unset", "empty", "1", "0"])
def test_colour_follows_no_color(daemon, no_color, coloured):
    d = daemon(logind="none", no_color=False, env={"NO_COLOR": no_color})
    assert d.wait(timeout=30) == 1
    raw = d.output()
    assert any("run: starting IPC server on " in line for line in d.lines()), d.describe()
    assert ("\x1b[" in raw) == coloured, raw
