"""X11 sessions chosen at the greeter: the daemon registers them with logind
as X11 sessions, and the session wrapper starts the X server as the user on
the session's VT before it runs the session. The sandbox has no display, so
the X server is a small stand-in named by session.x11_server that records how
it was started and answers the ready handshake (or fails, when told to); the
session runs through the system's /etc/X11/Xsession as on a real machine."""

import glob
import json
import os
import shutil
import tempfile

import pytest

from sandbox import proc
from sandbox.pam import PERMIT, with_elogind
from test_desktop_sessions import session_dirs  # noqa: F401
from test_login import assert_slot_free
from test_painting import session_pid
from test_spawn import LOG_DIR, Probe, session_log_cleanup  # noqa: F401

# The stand-in X server: records its arguments, identity and cookie file,
# signals readiness the way a real server does (SIGUSR1 to its parent when
# it was started with SIGUSR1 ignored) and runs until SIGTERM. With FAIL it
# exits at once, as a server that finds no screen does.
FAKE_SERVER = r'''#!/usr/bin/python3
import json, os, signal, subprocess, sys, time
report, fail = {report!r}, {fail!r}
if fail:
    print("Fatal server error: (EE) no screens found", file=sys.stderr)
    sys.exit(1)
auth = sys.argv[sys.argv.index("-auth") + 1]
st = os.stat(auth)
listed = subprocess.run(["xauth", "-f", auth, "list"], capture_output=True, text=True).stdout
info = {{"argv": sys.argv[1:], "uid": os.getuid(), "auth": auth, "auth_uid": st.st_uid,
        "auth_mode": st.st_mode & 0o777, "cookies": listed.splitlines(),
        "usr1_ignored": signal.getsignal(signal.SIGUSR1) == signal.SIG_IGN}}
with open(report + ".tmp", "w") as f:
    json.dump(info, f)
os.rename(report + ".tmp", report)
def ended(*_):
    open(report + ".ended", "w").close()
    sys.exit(0)
signal.signal(signal.SIGTERM, ended)
if info["usr1_ignored"]:
    os.kill(os.getppid(), signal.SIGUSR1)
time.sleep(120)
'''

XSESSION = "/etc/X11/Xsession"


@pytest.fixture
def x_server(build):
    """Stages a stand-in X server; returns a maker: make(fail=False) -> (path, report)."""
    d = tempfile.mkdtemp(prefix="sentrel-x-")
    os.chmod(d, 0o1777)
    proc.make_traversable(d)

    def make(fail=False):
        report = os.path.join(d, "server.json")
        path = build.stage_script("Xorg", FAKE_SERVER.format(report=report, fail=fail))
        return path, report

    yield make
    shutil.rmtree(d, ignore_errors=True)


def session_property(elogind, pid, name):
    session = proc.wait_until(lambda: elogind.session_of_pid(pid), 10, "logind to know the session")
    rc, out = elogind.bus.call("org.freedesktop.login1", session, "org.freedesktop.DBus.Properties.Get",
                               "string:org.freedesktop.login1.Session", f"string:{name}")
    assert rc == 0, out
    return out


def x11_config(build, session_dirs, server, env):  # noqa: F811
    wrapper = build.stage(os.path.join(build.root, "sentrel-session"))
    return wrapper, {"session": {"environment": env, "wayland_sessions_dirs": session_dirs.dirs[:1],
                                 "x11_sessions_dirs": session_dirs.dirs[1:], "x11_server": server,
                                 "wrapper": wrapper}}


def log_in_choosing(d, accounts, session):
    """alice's login with `session` chosen; the session's VT."""
    g = d.connect(uid=accounts.greeter.uid)
    g.send({"type": "BeginAuth", "username": accounts.alice.name, "session": session})
    assert g.recv(timeout=30) == {"type": "AuthAccepted"}
    vt = g.recv(timeout=10)["vt"]
    g.close()
    return vt


def cookie_files(uid):
    return glob.glob(f"/run/user/{uid}/sentrel-xauth-*")


@pytest.mark.skipif(not os.access(XSESSION, os.X_OK), reason="needs Debian's x11-common")
def test_x11_session_runs_on_the_users_own_server_and_logind_knows_it_as_x11(daemon, build, accounts, elogind,
                                                                           session_dirs, x_server,  # noqa: F811
                                                                           session_log_cleanup):  # noqa: F811
    probe = Probe(build)
    server, report = x_server()
    try:
        session_dirs("share", "xdesk.desktop", exec=f"{probe.path} one", extra="DesktopNames=XDesk\n")
        wrapper, config = x11_config(build, session_dirs, server, probe.env(hold=True))
        d = daemon(config=config, pam={"sentrel-daemon": with_elogind(PERMIT)}, wait=True)
        mark = d.mark()
        vt = log_in_choosing(d, accounts, "x11/xdesk")
        pid = session_pid(d, vt, mark)
        target = (f'server: session exec target {wrapper} (extra args: ["--x11", "{server}", "--", '
                  f'"{probe.path}", "one"])')
        assert target in [m for (_l, _t, m) in d.messages(mark)]
        # logind registered the session as X11 when PAM opened it.
        assert session_property(elogind, pid, "Type").split()[-1] == '"x11"'
        assert session_property(elogind, pid, "Desktop").split()[-1] == '"xdesk"'

        env = dict(e.split("=", 1) for e in probe.report(timeout=30)["environ"])
        with open(report) as f:
            x = json.load(f)
        uid = accounts.alice.uid
        display = x["argv"][0]
        assert x["argv"] == [display, f"vt{vt}", "-keeptty", "-novtswitch", "-nolisten", "tcp", "-auth", x["auth"]]
        assert x["uid"] == uid and x["usr1_ignored"]
        assert os.path.dirname(x["auth"]) == f"/run/user/{uid}"
        assert (x["auth_uid"], x["auth_mode"]) == (uid, 0o600)
        assert len(x["cookies"]) == 1 and x["cookies"][0].split()[0].endswith(f"/unix{display}")
        assert env["DISPLAY"] == display and env["XAUTHORITY"] == x["auth"]
        assert (env["XDG_SESSION_TYPE"], env["XDG_SESSION_DESKTOP"], env["XDG_CURRENT_DESKTOP"]) == \
            ("x11", "xdesk", "XDesk")

        # The session's end ends the server and takes the cookie with it.
        probe.release()
        d.wait_for(r"session: child exited \(status raw 0\)$", 30, since=mark)
        assert os.path.exists(report + ".ended")
        assert cookie_files(uid) == []
        assert_slot_free(d, accounts)
    finally:
        probe.release()
        probe.close()


def test_x11_session_whose_server_cannot_start_ends_with_a_clear_line(daemon, build, accounts, elogind, session_dirs,
                                                                      x_server, session_log_cleanup):  # noqa: F811
    probe = Probe(build)
    server, _report = x_server(fail=True)
    try:
        session_dirs("share", "xdesk.desktop", exec=probe.path)
        _wrapper, config = x11_config(build, session_dirs, server, probe.env())
        d = daemon(config=config, pam={"sentrel-daemon": with_elogind(PERMIT)}, wait=True)
        mark = d.mark()
        vt = log_in_choosing(d, accounts, "x11/xdesk")
        # The session ends by itself, and the daemon goes back to the greeter.
        d.wait_for(r"session: child exited \(status raw 256\)$", 30, since=mark)
        d.wait_for(r"server: switching back to greeter VT \d+$", 10, since=mark)
        with open(os.path.join(LOG_DIR, f"session-vt{vt}.log")) as f:
            log = f.read()
        assert (f"sentrel-session: the X server did not start: {server} exited with status 1 before accepting "
                f"connections; see {accounts.alice.home}/.local/share/xorg/Xorg.") in log
        assert not os.path.exists(probe.out), "the session ran without its server"
        assert cookie_files(accounts.alice.uid) == []
        assert_slot_free(d, accounts)
    finally:
        probe.close()


@pytest.mark.parametrize("chosen,server,reason", [
    ("x11/nope", "fake", 'unknown session "x11/nope"'),
    ("xdesk", "fake", 'unknown session "xdesk"'),         # an X11 entry is known only by its x11/ id
    ("x11/xdesk", "missing", 'unknown session "x11/xdesk"'),  # no X server: no X11 session is offered
])
def test_x11_ids_that_name_nothing_runnable_are_refused_before_pam(daemon, build, accounts, session_dirs,  # noqa: F811
                                                                  x_server, chosen, server, reason):
    session_dirs("share", "xdesk.desktop")
    path = x_server()[0] if server == "fake" else "/nonexistent/Xorg"
    _wrapper, config = x11_config(build, session_dirs, path, [])
    d = daemon(config=config, pam={"sentrel-daemon": "auth required pam_deny.so\n"}, wait=True)
    g = d.connect(uid=accounts.greeter.uid)
    g.send({"type": "BeginAuth", "username": accounts.alice.name, "session": chosen})
    assert g.recv() == {"type": "AuthRejected", "reason": reason}
    assert g.recv_eof()
    assert_slot_free(d, accounts)
