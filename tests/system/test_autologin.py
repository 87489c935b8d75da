"""Autologin at start-up: the session starts without the greeter, the greeter
comes only after the session's end, and every failure falls back to the
greeter. The real daemon with the real elogind, PAM under pam_wrapper."""

import os
import re
import shutil
import tempfile

import pytest

from sandbox.pam import DENY, PERMIT, with_elogind
from test_monitor import in_order, release, release_file
from test_painting import login, messages_after, ready  # noqa: F401
from test_spawn import session_log_cleanup  # noqa: F401

GREETER_STARTED = r"greeter: forked pid \d+ on VT 7"
ACTIVE = r"autologin: session for (\S+) active on VT (\d+) \(pid (\d+)\)"


@pytest.fixture
def drop_dir():
    """A directory every user may write to (a splash records its words there)."""
    d = tempfile.mkdtemp(prefix="sentrel-autologin-")
    os.chmod(d, 0o1777)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def autologin(accounts, **kw):
    return {"autologin": {"enabled": True, "username": accounts.alice.name, **kw}}


def stacks(autologin_stack=None):
    return {"sentrel-daemon": with_elogind(PERMIT), "sentrel-autologin": autologin_stack or with_elogind(PERMIT)}


def active(d, timeout=30):
    m = re.search(ACTIVE, d.wait_for(ACTIVE, timeout))
    return m.group(1), int(m.group(2)), int(m.group(3))


@pytest.mark.parametrize("conditions", ["none", "second of two exists"])
def test_armed_session_runs_before_the_greeter(daemon, accounts, ready, vts, tmp_path, conditions):
    """autologin.command replaces the session command (the default command
    here is the idle program, which never paints)."""
    ready.set(byte=1, stay=60, release=release_file(ready))
    paths = []
    if conditions != "none":
        (tmp_path / "present").write_text("")
        paths = [str(tmp_path / "absent"), str(tmp_path / "present")]
    d = daemon(pam=stacks(), config=autologin(accounts, command=ready.path, condition_paths=paths))
    user, vt, pid = active(d)
    assert user == accounts.alice.name
    d.wait_for(rf"server: session \(pid {pid}\) is painting on VT {vt}$", timeout=30)
    assert vts.vt_active() == vt
    msgs = messages_after(d, 0)
    in_order(msgs, [
        f"server: autologin armed for {accounts.alice.name}",
        f"autologin: starting session for {accounts.alice.name}",
        f"server: session exec target {ready.path} (extra args: [])",
        f"server: seat confirmed on VT {vt} for pid {pid}",
        f"autologin: session for {accounts.alice.name} active on VT {vt} (pid {pid})",
        f"server: monitor_session for pid {pid} watching",
    ])
    d.assert_no_line(GREETER_STARTED)

    # The greeter comes once the session has ended and the slot is free.
    end = d.mark()
    release(ready)
    d.wait_for(GREETER_STARTED, timeout=30, since=end)
    in_order(messages_after(d, end), [
        f"server: session pid {pid} exited (raw status 0)",
        "server: seat confirmed back on VT 7",
    ])
    greeter_line = next(i for i, m in enumerate(messages_after(d, end)) if re.match(GREETER_STARTED, m))
    exited_line = messages_after(d, end).index(f"server: session pid {pid} exited (raw status 0)")
    assert exited_line < greeter_line


def test_splash_gets_the_logo_and_the_autologin_command(daemon, build, accounts, ready, drop_dir):
    words = os.path.join(drop_dir, "splash-words")
    splash = build.stage_script("splash", f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {words}\nexec \"$2\"\n")
    logo = "/usr/share/ostrel-sentrel/test logo.svg"
    ready.set(byte=1, stay=60)
    d = daemon(pam=stacks(), config={**autologin(accounts, command=ready.path),
                                     "splash": {"enabled": True, "binary": splash, "logo": logo}})
    _user, vt, pid = active(d)
    d.wait_for(rf"server: session \(pid {pid}\) is painting on VT {vt}$", timeout=30)
    assert f'server: session exec target {splash} (extra args: ["{logo}", "{ready.path}"])' in messages_after(d, 0)
    with open(words) as f:
        assert f.read().splitlines() == [logo, ready.path]


@pytest.mark.parametrize("case", ["empty username", "no condition path exists", "disabled"])
def test_not_armed_starts_the_greeter(daemon, accounts, tmp_path, case):
    table = {
        "empty username": {"enabled": True, "username": ""},
        "no condition path exists": {"enabled": True, "username": accounts.alice.name,
                                     "condition_paths": [str(tmp_path / "a"), str(tmp_path / "b")]},
        "disabled": {"enabled": False, "username": accounts.alice.name},
    }
    d = daemon(pam=stacks(), config={"autologin": table[case]})
    d.wait_for(GREETER_STARTED, timeout=30)
    d.assert_no_line(r"autologin")


@pytest.mark.parametrize("case", ["unknown user", "refusing stack"])
def test_failure_frees_the_slot_and_falls_back_to_the_greeter(daemon, accounts, ready, vts, case):
    name = "sentrel-nosuch" if case == "unknown user" else accounts.alice.name
    expected = {"unknown user": f"autologin: getpwnam( {name} ): user not found",
                "refusing stack": "autologin: pam_authenticate: AUTH_ERR"}[case]
    ready.set(byte=1, stay=60)
    d = daemon(pam=stacks(DENY if case == "refusing stack" else None),
               config={"autologin": {"enabled": True, "username": name, "command": ready.path}})
    d.wait_for(r"autologin: fell back to greeter VT 7$", timeout=30)
    d.wait_for(GREETER_STARTED, timeout=30)
    msgs = d.messages(0)
    assert ("ERROR", "sentrel_daemon::server", expected) in msgs, [m for m in msgs if "autologin" in m[2]]
    in_order([m for (_l, _t, m) in msgs], [f"autologin: starting session for {name}", expected,
                                           "autologin: fell back to greeter VT 7"])
    d.assert_no_line(r"autologin: session for .* active")
    assert vts.vt_active() == 7

    # The slot is Idle: a greeter login goes through.
    mark = d.mark()
    login(d, accounts, accounts.bob)
    d.wait_for(r"server: auth ok for sentrel-bob", since=mark)


def test_unconfirmed_switch_still_runs_and_monitors_the_session(daemon, fake_logind, accounts, ready):
    ready.set(byte=1, stay=60, release=release_file(ready))
    logind = fake_logind(refuse_switch=True)
    d = daemon(pam={"sentrel-daemon": PERMIT, "sentrel-autologin": PERMIT}, logind=logind,
               config=autologin(accounts, command=ready.path))
    _user, vt, pid = active(d)
    msgs = d.messages(0)
    assert ("WARN", "sentrel_daemon::server", f"autologin: session on VT {vt} runs without a confirmed switch") in msgs
    in_order([m for (_l, _t, m) in msgs], [
        f"autologin: session on VT {vt} runs without a confirmed switch",
        f"autologin: session for {accounts.alice.name} active on VT {vt} (pid {pid})",
    ])
    d.wait_for(rf"server: monitor_session for pid {pid} watching", timeout=10)
    release(ready)
    d.wait_for(rf"server: session pid {pid} exited \(raw status 0\)", timeout=30)
    d.wait_for(GREETER_STARTED, timeout=40)
