"""Desktop sessions chosen at the greeter, and PAM messages relayed to it:
both opt-in members of BeginAuth. The session entries live in test
directories named by session.wayland_sessions_dirs; the session wrapper is
the built sentrel-session, and the session program is the probe of
test_spawn.py, which reports what it sees."""

import os
import subprocess

import pytest

from sandbox import proc
from sandbox.pam import PERMIT, helper_module, with_elogind
from test_login import begin, recorded, scripted
from test_painting import session_pid
from test_spawn import Probe, session_log_cleanup  # noqa: F401

ENTRY = "[Desktop Entry]\nType=Application\nName={name}\nExec={exec}\n{extra}"


@pytest.fixture
def session_dirs(shared_tmp):
    local, share = shared_tmp / "local", shared_tmp / "share"
    local.mkdir()
    share.mkdir()

    def write(where, file, name="Test", exec="/bin/true", extra=""):
        (local if where == "local" else share).joinpath(file).write_text(
            ENTRY.format(name=name, exec=exec, extra=extra))

    write.dirs = [str(local), str(share)]
    return write


@pytest.fixture
def profile(accounts):
    """alice's ~/.profile, which a login shell reads."""
    path = os.path.join(accounts.alice.home, ".profile")
    saved = open(path, "rb").read() if os.path.exists(path) else None
    with open(path, "w") as f:
        f.write("export SENTREL_PROFILE_SEEN=from-profile\n")
    yield path
    if saved is None:
        os.unlink(path)
    else:
        with open(path, "wb") as f:
            f.write(saved)


def logind_desktop(elogind, pid):
    session = proc.wait_until(lambda: elogind.session_of_pid(pid), 10, "logind to know the session")
    rc, out = elogind.bus.call("org.freedesktop.login1", session, "org.freedesktop.DBus.Properties.Get",
                               "string:org.freedesktop.login1.Session", "string:Desktop")
    assert rc == 0, out
    return out


def test_chosen_session_runs_through_the_login_shell_with_its_desktop(daemon, build, accounts, elogind,
                                                                      session_dirs, profile,
                                                                      session_log_cleanup):  # noqa: F811
    probe = Probe(build)
    try:
        session_dirs("share", "testdesk.desktop", exec=f'{probe.path} "arg one" %U',
                     extra="DesktopNames=Test;Extra\n")
        # The local directory wins for the same file name.
        session_dirs("share", "other.desktop", exec="/bin/false")
        session_dirs("local", "other.desktop", exec=probe.path)
        wrapper = build.stage(os.path.join(build.root, "sentrel-session"))
        config = {"session": {"environment": probe.env(hold=True), "wayland_sessions_dirs": session_dirs.dirs,
                              "wrapper": wrapper}}
        d = daemon(config=config, pam={"sentrel-daemon": with_elogind(PERMIT)}, wait=True)
        mark = d.mark()
        g = d.connect(uid=accounts.greeter.uid)
        g.send({"type": "BeginAuth", "username": accounts.alice.name, "session": "testdesk"})
        assert g.recv(timeout=30) == {"type": "AuthAccepted"}
        vt = g.recv(timeout=10)["vt"]
        g.close()
        pid = session_pid(d, vt, mark)
        target = f'server: session exec target {wrapper} (extra args: ["--", "{probe.path}", "arg one"])'
        assert target in [m for (_l, _t, m) in d.messages(mark)]

        report = probe.report()
        env = dict(e.split("=", 1) for e in report["environ"])
        assert report["argv"] == [probe.path, "arg one"]
        # The shell exec'd the program: nothing stays between keeper and session.
        assert report["ppid"] == pid
        assert env["SENTREL_PROFILE_SEEN"] == "from-profile"
        assert env["XDG_SESSION_DESKTOP"] == "testdesk"
        assert env["XDG_CURRENT_DESKTOP"] == "Test:Extra"
        assert env["XDG_SESSION_TYPE"] == "wayland"
        # The wrapper and the programs of the session read the daemon's
        # session directories, not the defaults.
        assert env["SENTREL_WAYLAND_SESSIONS_DIRS"] == ":".join(session_dirs.dirs)
        assert '"testdesk"' in logind_desktop(elogind, pid)
        probe.release()
    finally:
        probe.close()


@pytest.mark.parametrize("chosen,reason", [
    ("nope", 'unknown session "nope"'),
    ("gone", 'session "gone" is hidden'),
    ("missing", 'unknown session "missing"'),  # its TryExec program is not installed
])
def test_unknown_or_hidden_session_is_refused_before_pam(daemon, build, accounts, session_dirs, tmp_path, chosen,
                                                         reason):
    record = tmp_path / "responses"
    session_dirs("share", "gone.desktop", extra="Hidden=true\n")
    session_dirs("share", "missing.desktop", extra="TryExec=/nonexistent/program\n")
    session_dirs("share", "broken.desktop", extra="Type=Application\n")
    d = daemon(config={"session": {"wayland_sessions_dirs": session_dirs.dirs}},
               pam=scripted(build, "prompt=secret:Password:", f"record={record}"), wait=True)
    mark = d.mark()
    g = d.connect(uid=accounts.greeter.uid)
    g.send({"type": "BeginAuth", "username": accounts.alice.name, "session": chosen})
    assert g.recv() == {"type": "AuthRejected", "reason": reason}
    assert g.recv_eof()
    assert recorded(record) is None, "PAM ran"
    broken = os.path.join(session_dirs.dirs[1], "broken.desktop")
    warned = [m for (lvl, _t, m) in d.messages(mark) if lvl == "WARN" and "broken.desktop" in m]
    assert warned == [f"server: session entry {broken} skipped: line 5: key Type given twice"]
    # The slot is free again: the next login gets its challenge.
    with begin(d, accounts, accounts.alice.name) as again:
        assert again.recv()["type"] == "AuthChallenge"


@pytest.mark.parametrize("opted", [True, False], ids=["messages", "without"])
def test_pam_messages_arrive_in_order_between_challenges(daemon, build, accounts, tmp_path, opted):
    record = tmp_path / "responses"
    d = daemon(pam=scripted(build, "[info=Place your finger]", "prompt=secret:Password:",
                            "[error=Account expires in 3 days]", "prompt=visible:Code:", "info=last",
                            "expect=0:right", f"record={record}"), wait=True)
    mark = d.mark()
    g = d.connect(uid=accounts.greeter.uid)
    begin_auth = {"type": "BeginAuth", "username": accounts.alice.name}
    if opted:
        begin_auth["messages"] = True
    g.send(begin_auth)
    seen = []
    while True:
        msg = g.recv(timeout=15)
        seen.append(msg)
        if msg["type"] == "AuthChallenge":
            g.send({"type": "AuthResponse", "answer": "wrong"})
        elif msg["type"] != "AuthMessage":
            break
    challenges = [{"type": "AuthChallenge", "prompt": "Password:", "secret": True},
                  {"type": "AuthChallenge", "prompt": "Code:", "secret": False}]
    rejected = {"type": "AuthRejected", "reason": "pam_authenticate: AUTH_ERR"}
    if opted:
        assert seen == [{"type": "AuthMessage", "kind": "info", "text": "Place your finger"}, challenges[0],
                        {"type": "AuthMessage", "kind": "error", "text": "Account expires in 3 days"},
                        challenges[1], {"type": "AuthMessage", "kind": "info", "text": "last"}, rejected]
        assert not any("PAM error" in m for (_l, _t, m) in d.messages(mark))
    else:
        assert seen == [challenges[0], challenges[1], rejected]
        d.wait_for(r"PAM error: Account expires in 3 days$", 5, since=mark)
    assert recorded(record) == ["NULL", "wrong", "NULL", "wrong", "NULL"]


@pytest.mark.timeout(30)
def test_the_wrapper_starts_sessions_of_the_configured_directories_only(build, session_dirs, tmp_path):
    """sentrel-session ID, as a session command, picks ID from the directories
    the daemon passes, so it neither misses a session the daemon offers nor
    starts one the administrator hid there."""
    mine, gone = tmp_path / "mine-ran", tmp_path / "gone-ran"
    session_dirs("local", "mine.desktop", exec=f"/usr/bin/touch {mine}")
    session_dirs("local", "gone.desktop", exec=f"/usr/bin/touch {gone}", extra="Hidden=true\n")
    wrapper = os.path.join(build.root, "sentrel-session")
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "SHELL": "/bin/sh",
           "SENTREL_WAYLAND_SESSIONS_DIRS": ":".join(session_dirs.dirs)}
    ran = subprocess.run([wrapper, "mine"], env=env, capture_output=True, text=True, timeout=20)
    assert ran.returncode == 0 and mine.exists(), ran.stderr
    hidden = subprocess.run([wrapper, "gone"], env=env, capture_output=True, text=True, timeout=20)
    assert hidden.returncode != 0 and not gone.exists(), hidden.stderr
