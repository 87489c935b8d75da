"""The ready socket and the painting watch of a greeter login, end to end:
the real daemon, real accounts, real PAM under pam_wrapper, the real elogind
and the kernel's VTs. The session program is helpers/session_ready.c, told
what to do through a settings file the test rewrites between logins."""

import os
import re
import stat
import time

import pytest

from sandbox import vt as vtmod
from sandbox.pam import PERMIT, with_elogind
from test_spawn import LOG_DIR, session_log_cleanup  # noqa: F401

PAINT_LIMIT = 45


class ReadySession:
    """A session command: a wrapper that reads READY_* settings from a file,
    then runs session_ready."""

    def __init__(self, build):
        binary = build.stage(build.helper("session_ready"))
        self.dir = os.path.dirname(binary)
        self.settings = os.path.join(self.dir, "settings")
        self.set()
        self.path = build.stage_script("ready-session", f"#!/bin/sh\nset -a\n. {self.settings}\nexec {binary} \"$@\"\n")

    def set(self, **settings):
        """READY_<NAME>=value for every keyword (byte="none", stay=30, ...)."""
        text = "".join(f"READY_{k.upper()}={v}\n" for k, v in settings.items())
        tmp = self.settings + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
        os.replace(tmp, self.settings)


@pytest.fixture
def ready(build, session_log_cleanup):  # noqa: F811
    return ReadySession(build)


class SessionBusy(AssertionError):
    pass


def login(d, accounts, user=None, timeout=30):
    """A whole greeter login as the greeter account; returns the session's VT."""
    user = user or accounts.alice
    greeter = d.connect(uid=accounts.greeter.uid)
    try:
        greeter.send({"type": "BeginAuth", "username": user.name})
        while True:
            msg = greeter.recv(timeout=timeout)
            if msg["type"] == "AuthChallenge":
                greeter.send({"type": "AuthResponse", "answer": user.password})
            elif msg["type"] == "SessionReady":
                return msg["vt"]
            elif msg["type"] == "Error" and msg["description"].startswith("session already active on VT "):
                raise SessionBusy(f"login of {user.name} answered {msg}")
            elif msg["type"] != "AuthAccepted":
                raise AssertionError(f"login of {user.name} answered {msg}")
    finally:
        greeter.close()


def login_after_session(d, accounts, user=None, timeout=30):
    """login() right after a session's end: the slot is freed only once the
    display is back on the greeter VT (up to 15 s after "session pid N
    exited"), and until then a login is rightly refused as busy."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return login(d, accounts, user, timeout)
        except SessionBusy:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


def session_pid(d, vt, since=0, timeout=30):
    line = d.wait_for(rf"server: auth ok for .*, session forked on VT {vt} \(pid (\d+)\)", timeout, since)
    return int(re.search(r"\(pid (\d+)\)", line).group(1))


def elogind_stack():
    return {"sentrel-daemon": with_elogind(PERMIT), "sentrel-autologin": with_elogind(PERMIT)}


def messages_after(d, since):
    return [m for (_lvl, _tgt, m) in d.messages(since)]


@pytest.mark.parametrize("socket", ["default", "bare name"])
def test_session_that_paints_is_reported_and_its_socket_goes(daemon, accounts, ready, socket):
    """With a bare socket name the run_dir is the daemon's working directory:
    the session, which runs in the user's home, still finds its socket
    because the path it is given is absolute."""
    ready.set(byte=1, stay=60)
    kw = {"socket_path": "ctrl.sock"} if socket == "bare name" else {}
    d = daemon(pam=elogind_stack(), config={"session": {"default_command": ready.path}}, **kw)
    d.wait_for(r"server: listening on ", timeout=15)
    run_dir = d.cwd if socket == "bare name" else os.path.dirname(d.socket_path)
    if socket == "bare name":
        d.socket_path = os.path.join(d.cwd, "ctrl.sock")  # where the greeter connects
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    path = os.path.join(run_dir, f"session-ready-vt{vt}.sock")

    d.wait_for(rf"server: session \(pid {pid}\) is painting on VT {vt}$", timeout=30, since=mark)
    msgs = messages_after(d, mark)
    a = accounts.alice
    assert f"server: ready socket {path} owner {a.uid}:{a.gid} mode 0600" in msgs
    assert f"server: exported SENTREL_SESSION_SOCK={path}" in msgs
    assert f"server: session exec target {ready.path} (extra args: [])" in msgs
    assert not os.path.lexists(path)
    assert not [m for m in msgs if "never painted" in m]


def test_ready_socket_belongs_to_the_user_alone(daemon, accounts, ready):
    ready.set(byte="none", delay=60)
    d = daemon(pam=elogind_stack(), config={"session": {"default_command": ready.path}}, wait=True)
    vt = login(d, accounts)
    path = os.path.join(os.path.dirname(d.socket_path), f"session-ready-vt{vt}.sock")
    st = os.stat(path)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert (st.st_uid, st.st_gid) == (accounts.alice.uid, accounts.alice.gid)


def test_wrong_byte_is_reported_at_once_with_the_log_tail(daemon, accounts, ready, vts):
    """0x02 counts as not painted without waiting for the 45 s; the session
    still runs, so its VT keeps graphics mode."""
    ready.set(lines=3, byte=2, stay=60)
    d = daemon(pam=elogind_stack(), config={"session": {"default_command": ready.path}}, wait=True)
    mark = d.mark()
    started = time.monotonic()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    d.wait_for(rf"server: pid {pid} is still alive", timeout=30, since=mark)
    assert time.monotonic() - started < PAINT_LIMIT - 10

    msgs = d.messages(mark)
    never = ("ERROR", "sentrel_daemon::server",
             f"server: session (pid {pid}) never painted on VT {vt} within 45 s \u2014 restoring KD_TEXT so the "
             f"console stays reachable")
    assert never in msgs
    tail = [m for (lvl, _t, m) in msgs[msgs.index(never) + 1:] if m.startswith(f"session vt{vt}: ")
            and lvl == "ERROR"]
    assert tail[:3] == [f"session vt{vt}: ready line {i}" for i in (1, 2, 3)]
    assert tail[3].startswith(f"session vt{vt}: session_ready: connected to ")
    assert ("WARN", "sentrel_daemon::server",
            f"server: pid {pid} is still alive, leaving tty{vt} in KD_GRAPHICS \u2014 it may still be starting up") \
        in msgs
    assert vts.vt_mode(vt) == vtmod.KD_GRAPHICS
    assert not [m for (_l, _t, m) in msgs if m == f"server: tty{vt} back to KD_TEXT"]


@pytest.mark.long_wait
@pytest.mark.timeout(150)
def test_sessions_that_never_connect(daemon, accounts, ready, vts):
    """One daemon run, two logins on the same VT, neither ever connecting.

    The first session exits after 5 s; the second starts on the same VT
    right after, prints 100 lines and stays until the test releases it. At
    the first watch's 45 s the second session holds the VT: the old watch
    leaves the new socket file, the VT's graphics mode and the VT's log
    alone (that log is the second user's now, never to be shown as the
    first session's failure). Then the second session ends; at its watch's
    45 s nobody holds the VT any more, and the watch shows the tail of its
    own log and puts the VT back into text mode."""
    ready.set(byte="none", stay=5)
    d = daemon(pam=elogind_stack(), config={"session": {"default_command": ready.path}}, wait=True)
    run_dir = os.path.dirname(d.socket_path)

    first_mark = d.mark()
    vt = login(d, accounts)
    first = session_pid(d, vt, first_mark)
    d.wait_for(rf"server: session pid {first} exited", timeout=20, since=first_mark)

    release = os.path.join(ready.dir, "release")
    ready.set(lines=100, byte="none", stay=120, release=release)
    second_mark = d.mark()
    assert login_after_session(d, accounts) == vt, "the second login did not get the first one's VT"
    second = session_pid(d, vt, second_mark)
    path = os.path.join(run_dir, f"session-ready-vt{vt}.sock")
    new_inode = os.stat(path).st_ino

    # The first watch gives up while the second session holds the VT.
    d.wait_for(rf"server: session \(pid {first}\) never painted on VT {vt} within 45 s", timeout=60,
               since=second_mark)
    time.sleep(0.5)
    assert os.stat(path).st_ino == new_inode
    assert vts.vt_mode(vt) == vtmod.KD_GRAPHICS
    d.assert_no_line(rf"server: tty{vt} back to KD_TEXT$", since=second_mark)
    d.assert_no_line(rf"server: pid {first} is still alive", since=second_mark)
    d.wait_for(rf"server: tty{vt} and its log belong to a newer session now, leaving both alone$", 10,
               since=second_mark)
    d.assert_no_line(rf"session vt{vt}: ", since=second_mark)

    # The second session ends before its own watch gives up.
    with open(release, "w"):
        pass
    d.wait_for(rf"server: session pid {second} exited", timeout=10, since=second_mark)
    d.wait_for(rf"server: session \(pid {second}\) never painted on VT {vt} within 45 s", timeout=60,
               since=second_mark)
    d.wait_for(rf"WARN sentrel_daemon::server: server: tty{vt} back to KD_TEXT$", timeout=10, since=second_mark)
    msgs = messages_after(d, second_mark)
    start = next(i for i, m in enumerate(msgs) if f"(pid {second}) never painted" in m)
    # Only the last 20 lines of 100, oldest first.
    assert msgs[start + 1:start + 21] == [f"session vt{vt}: ready line {i}" for i in range(81, 101)]
    assert not msgs[start + 21].startswith(f"session vt{vt}: ")
    assert not os.path.lexists(path)
    assert vts.vt_mode(vt) == vtmod.KD_TEXT
