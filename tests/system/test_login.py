"""Greeter logins over the control socket, end to end: the real daemon, real
accounts checked by pam_unix (or the scripted test module) under
pam_wrapper, the real elogind on the private bus and the kernel's VTs.

The session program is helpers/session_ready.c (see test_painting.py); the
greeter, where one matters, is helpers/greeter_probe.c (see test_greeter.py).
"""

import os
import re
import socket
import time

import pytest

from sandbox import proc
from sandbox import vt as vtmod
from sandbox.pam import PERMIT, UNIX, helper_module, with_elogind
from test_greeter import Probe, forked_pid, greeter_stack
from test_launch import fd_targets, stat_fields
from test_monitor import in_order, release, release_file
from test_painting import login, messages_after, ready, session_pid  # noqa: F401
from test_spawn import session_log_cleanup  # noqa: F401
from wire import WireTimeout, encode

GREETER_VT = 7
DIALOGUE_LIMIT = 120
# A name without a passwd entry: a BeginAuth for it shows the slot's state
# without any PAM (Idle: the look-up's AuthRejected; otherwise the busy Error).
NOBODY = "sentrel-nobody-x"
NOBODY_REJECTED = {"type": "AuthRejected", "reason": f"getpwnam( {NOBODY} ): user not found"}
BUSY = {"type": "Error", "description": "authentication already in progress"}


def scripted(build, *args):
    """sentrel-daemon's stack: the test module's auth script, permit for the
    rest, and the session registered with elogind."""
    auth = f"auth required {helper_module(build, 'pam_sentrel_test')} {' '.join(args)}\n"
    return {"sentrel-daemon": with_elogind(auth + "account required pam_permit.so\n"
                                           "session required pam_permit.so\n")}


def recorded(path):
    """The responses the test module saw, one per prompt ("NULL" for none)."""
    try:
        with open(path, newline="") as f:  # a "\r" in an answer stays
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        return None


def begin(d, accounts, username):
    """A greeter connection (as the greeter account) that has sent BeginAuth."""
    c = d.connect(uid=accounts.greeter.uid)
    c.send({"type": "BeginAuth", "username": username})
    return c


def slot_answer(d, accounts):
    with begin(d, accounts, NOBODY) as c:
        return c.recv()


def assert_slot_free(d, accounts):
    assert slot_answer(d, accounts) == NOBODY_REJECTED


def ready_socket_of(d, since):
    line = d.wait_for(r"server: ready socket \S+ owner ", since=since)
    return re.search(r"server: ready socket (\S+) owner ", line).group(1)


@pytest.fixture
def greeter(build, shared_tmp):
    return Probe(build, str(shared_tmp))


def test_password_login_runs_the_session_on_its_vt_and_returns_to_the_greeter(daemon, elogind, accounts, ready,
                                                                             greeter, vts):
    alice = accounts.alice
    ready.set(byte=1, stay=90, release=release_file(ready))
    config = greeter.config(accounts.greeter.name)
    config["session"] = {"default_command": ready.path}
    d = daemon(config=config, pam={"sentrel-daemon": with_elogind(UNIX), **greeter_stack(True)}, logind="real")
    d.wait_for(r"greeter: VT 7 active$", 20)
    d.wait_listening()
    mark = d.mark()

    g = begin(d, accounts, alice.name)
    assert g.recv() == {"type": "AuthChallenge", "prompt": "Password: ", "secret": True}
    g.send({"type": "AuthResponse", "answer": alice.password})
    assert g.recv(timeout=30) == {"type": "AuthAccepted"}
    ready_msg = g.recv(timeout=10)
    assert ready_msg["type"] == "SessionReady"
    vt = ready_msg["vt"]
    assert vt not in (0, GREETER_VT)
    assert g.recv_eof(timeout=5)
    g.close()

    pid = session_pid(d, vt, mark)
    assert stat_fields(pid)["ppid"] == d.pid, "the session pid is the keeper, the daemon's child"
    socket_path = ready_socket_of(d, mark)
    d.wait_for(rf"server: session \(pid {pid}\) is painting on VT {vt}$", timeout=30, since=mark)
    in_order(messages_after(d, mark), [
        f"server: BeginAuth for {alice.name}",
        f"server: auth ok for {alice.name}, session forked on VT {vt} (pid {pid})",
        f"server: SessionReady sent, greeter releasing VT {GREETER_VT}",
        f"server: logind registered the session for pid {pid}",
        f"server: tty{vt} \u2192 KD_GRAPHICS",
        f"server: seat confirmed on VT {vt} for pid {pid}",
        f"server: session (pid {pid}) is painting on VT {vt}",
    ])
    assert elogind.session_of_pid(pid), "logind does not know the session"
    assert vts.vt_active() == vt
    assert vts.vt_mode(vt) == vtmod.KD_GRAPHICS
    assert not os.path.lexists(socket_path)

    # The greeter leaves once the user's session has the display; it is not
    # started again while the session runs.
    greeter.set("once")
    d.wait_for(r"greeter: user session active, deferring respawn until the daemon switches back to the greeter "
               r"VT$", 10, since=mark)

    session_end = d.mark()
    release(ready)
    d.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}$", 30, since=session_end)
    d.wait_for(r"greeter: respawning$", 10, since=session_end)
    d.wait_for(r"greeter: forked pid \d+ on VT 7$", 10, since=session_end)
    assert vts.vt_mode(vt) == vtmod.KD_TEXT
    assert vts.vt_active() == GREETER_VT
    assert not proc.pid_alive(pid)

    # The slot is free: the next login gets its challenge, not the busy Error.
    with begin(d, accounts, alice.name) as again:
        assert again.recv()["type"] == "AuthChallenge"
        again.send({"type": "Cancel"})
        assert again.recv_eof()


@pytest.mark.parametrize("opening,error", [
    ("close at once", "read first message: io: early eof"),
    ("AuthResponse first", "expected BeginAuth as first message"),
])
def test_a_connection_that_opens_wrongly_is_closed_with_nothing_written(daemon, accounts, opening, error):
    d = daemon(wait=True)
    mark = d.mark()
    c = d.connect(uid=accounts.greeter.uid)
    if opening == "close at once":
        c.sock.shutdown(socket.SHUT_WR)
    else:
        c.send({"type": "AuthResponse", "answer": "pw"})
    assert c.recv_eof()
    c.close()
    line = d.wait_for(r"server: connection failed: ", since=mark)
    assert line.endswith(f"ERROR sentrel_daemon::server: server: connection failed: {error}"), line
    assert_slot_free(d, accounts)


def test_second_greeter_is_told_a_login_is_in_progress(daemon, build, accounts, tmp_path):
    record = tmp_path / "responses"
    d = daemon(pam=scripted(build, "prompt=secret:Password:", f"record={record}"), wait=True)
    first = begin(d, accounts, accounts.alice.name)
    assert first.recv()["type"] == "AuthChallenge"

    mark = d.mark()
    with begin(d, accounts, accounts.bob.name) as second:
        assert second.recv() == BUSY
        assert second.recv_eof()
    # A refusal is an answer, not a fault: nothing about it in the log, and
    # the first login goes on undisturbed.
    time.sleep(0.3)
    d.assert_no_line(r"connection failed|auth rejected", since=mark)
    first.send({"type": "AuthResponse", "answer": "typed"})
    assert first.recv(timeout=20) == {"type": "AuthAccepted"}
    assert recorded(record) == ["typed"]


def test_login_while_a_session_runs_names_its_vt_and_pid(daemon, accounts, ready):
    ready.set(byte=1, stay=60)
    d = daemon(pam={"sentrel-daemon": with_elogind(PERMIT)}, config={"session": {"default_command": ready.path}},
               wait=True)
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    assert proc.pid_alive(pid)
    with begin(d, accounts, accounts.bob.name) as c:
        assert c.recv() == {"type": "Error", "description": f"session already active on VT {vt} (pid {pid})"}
        assert c.recv_eof()
    d.assert_no_line(r"connection failed|auth ok for sentrel-bob", since=mark)
    assert slot_answer(d, accounts)["description"].startswith(f"session already active on VT {vt} ")


@pytest.mark.timeout(60)
def test_two_greeters_racing_for_the_slot_get_one_login(daemon, build, accounts):
    d = daemon(pam=scripted(build, "prompt=secret:Password:", "expect=0:pw"), wait=True)
    for _round in range(5):
        a = d.connect(uid=accounts.greeter.uid)
        b = d.connect(uid=accounts.greeter.uid)
        a.send({"type": "BeginAuth", "username": accounts.alice.name})
        b.send({"type": "BeginAuth", "username": accounts.bob.name})
        answers = [a.recv(), b.recv()]
        kinds = sorted(m["type"] for m in answers)
        assert kinds == ["AuthChallenge", "Error"], answers
        loser = answers[0] if answers[0]["type"] == "Error" else answers[1]
        assert loser == BUSY
        winner = a if answers[0]["type"] == "AuthChallenge" else b
        winner.send({"type": "Cancel"})
        assert winner.recv_eof()
        a.close()
        b.close()
    assert_slot_free(d, accounts)


def test_unknown_user_is_rejected_without_pam(daemon, build, accounts, tmp_path):
    record = tmp_path / "responses"
    d = daemon(pam=scripted(build, "prompt=secret:Password:", f"record={record}"), wait=True)
    mark = d.mark()
    name = "sentrel-no-such-user"
    with begin(d, accounts, name) as c:
        assert c.recv() == {"type": "AuthRejected", "reason": f"getpwnam( {name} ): user not found"}
        assert c.recv_eof()
    assert recorded(record) is None, "PAM was started"
    d.assert_no_line(r"auth rejected|ready socket|connection failed", since=mark)
    assert_slot_free(d, accounts)


def test_wrong_password_is_rejected_by_pam(daemon, accounts):
    d = daemon(pam="unix", wait=True)
    mark = d.mark()
    alice = accounts.alice
    with begin(d, accounts, alice.name) as c:
        assert c.recv()["type"] == "AuthChallenge"
        c.send({"type": "AuthResponse", "answer": alice.password + "-wrong"})
        rejected = c.recv(timeout=20)
        # The rejection is logged before it is written.
        logged = [m for (_l, _t, m) in d.messages(mark) if m.startswith("server: auth rejected for ")]
        assert rejected == {"type": "AuthRejected", "reason": "pam_authenticate: AUTH_ERR"}
        assert logged == [f"server: auth rejected for {alice.name}: pam_authenticate: AUTH_ERR"]
        assert c.recv_eof()
    assert not os.path.lexists(ready_socket_of(d, mark))
    d.assert_no_line(r"auth ok|connection failed", since=mark)
    assert_slot_free(d, accounts)


def test_session_socket_that_cannot_be_made_ends_the_login_silently(daemon, accounts, shared_tmp):
    """The control socket's path fits a socket address; the ready socket's
    longer name beside it does not, so the session cannot be prepared."""
    base = str(shared_tmp) + "/"
    padding = 100 - len(base) - len("/ctrl.sock")
    path = base + "d" * padding + "/ctrl.sock"
    assert len(path) == 100
    d = daemon(socket_path=path, wait=True)
    mark = d.mark()
    with begin(d, accounts, accounts.alice.name) as c:
        assert c.recv_eof()
    d.wait_for(r"ERROR sentrel_daemon::server: server: connection failed: path must be shorter than SUN_LEN$",
               since=mark)
    assert_slot_free(d, accounts)


def test_cancel_during_the_dialogue_with_a_stack_that_keeps_prompting(daemon, build, accounts, ready, tmp_path):
    """The module asks three times and accepts whatever it gets, so the
    worker goes on after the Cancel, gets no answer to any prompt and even
    launches a session: that session is ended, and the slot is freed."""
    record = tmp_path / "responses"
    ready.set(byte=1, stay=60)
    d = daemon(pam=scripted(build, "prompt=secret:One:", "prompt=secret:Two:", "prompt=visible:Three:",
                            f"record={record}"),
               config={"session": {"default_command": ready.path}}, wait=True)
    mark = d.mark()
    with begin(d, accounts, accounts.alice.name) as c:
        assert c.recv() == {"type": "AuthChallenge", "prompt": "One:", "secret": True}
        c.send({"type": "Cancel"})
        assert c.recv_eof(timeout=20)
    assert recorded(record) == ["NULL", "NULL", "NULL"]
    line = d.wait_for(r"server: ending session \(pid \d+\) launched after the login was abandoned$", since=mark)
    pid = int(re.search(r"pid (\d+)", line).group(1))
    assert not proc.pid_alive(pid)
    d.assert_no_line(r"connection failed|auth ok|SessionReady", since=mark)
    assert not os.path.lexists(ready_socket_of(d, mark))
    assert_slot_free(d, accounts)


@pytest.mark.parametrize("request_sent,error", [
    ({"type": "BeginAuth", "username": "x"}, 'expected AuthResponse, got BeginAuth { username: "x" }'),
    ({"type": "PowerOff"}, "expected AuthResponse, got PowerOff"),
    (None, "read AuthResponse: io: early eof"),
], ids=["BeginAuth", "PowerOff", "disconnect"])
def test_dialogue_broken_by_the_greeter(daemon, build, accounts, fake_tools, tmp_path, request_sent, error):
    record = tmp_path / "responses"
    d = daemon(pam=scripted(build, "prompt=secret:Password:", "expect=0:pw", f"record={record}"), wait=True)
    mark = d.mark()
    c = begin(d, accounts, accounts.alice.name)
    assert c.recv()["type"] == "AuthChallenge"
    if request_sent is None:
        c.close()
    else:
        c.send(request_sent)
        assert c.recv_eof(timeout=20)
        c.close()
    line = d.wait_for(r"server: connection failed: ", timeout=20, since=mark)
    assert line.endswith(f"ERROR sentrel_daemon::server: server: connection failed: {error}"), line
    # The worker got no answer; the slot was freed after it ended.
    assert recorded(record) == ["NULL"]
    assert not os.path.lexists(ready_socket_of(d, mark))
    assert_slot_free(d, accounts)
    assert fake_tools.records("systemctl") == []


def test_two_prompts_are_asked_one_at_a_time_and_messages_stay_in_the_log(daemon, build, accounts, ready,
                                                                         tmp_path):
    record = tmp_path / "responses"
    ready.set(byte=1, stay=60)
    d = daemon(pam=scripted(build, "prompt=secret:Password:", "info=Welcome-home", "error=Card-expired",
                            "prompt=visible:Code:", "expect=0:pw-1", "expect=1:4242", f"record={record}"),
               config={"session": {"default_command": ready.path}}, wait=True)
    mark = d.mark()
    with begin(d, accounts, accounts.alice.name) as c:
        assert c.recv() == {"type": "AuthChallenge", "prompt": "Password:", "secret": True}
        # Lock step: the next prompt waits for this answer.
        with pytest.raises(WireTimeout):
            c.recv(timeout=0.7)
        c.send({"type": "AuthResponse", "answer": "pw-1"})
        # Neither the info nor the error text reaches the greeter.
        assert c.recv() == {"type": "AuthChallenge", "prompt": "Code:", "secret": False}
        c.send({"type": "AuthResponse", "answer": "4242"})
        assert c.recv(timeout=20) == {"type": "AuthAccepted"}
        assert c.recv()["type"] == "SessionReady"
    assert recorded(record) == ["pw-1", "NULL", "NULL", "4242"]
    msgs = d.messages(mark)
    assert ("WARN", "sentrel_daemon::pam_session", "PAM error: Card-expired") in msgs
    assert not [m for m in msgs if "Welcome-home" in m[2]]


def test_greeter_gone_before_the_acceptance_still_leaves_a_watched_session(daemon, build, accounts, ready, vts):
    """A greeter that closes right after its answer: neither AuthAccepted nor
    SessionReady can be written, but the session was launched, so the login
    goes on as accepted and the session is watched to its end."""
    ready.set(byte=1, stay=60, release=release_file(ready))
    # The account check takes a second, so the greeter is surely gone by
    # the time the daemon has something to write.
    module = helper_module(build, "pam_sentrel_test")
    stack = {"sentrel-daemon": with_elogind(f"auth required {module} prompt=secret:Password: expect=0:pw\n"
                                            f"account required {module} hang=1\n"
                                            "session required pam_permit.so\n")}
    d = daemon(pam=stack, config={"session": {"default_command": ready.path}}, wait=True)
    mark = d.mark()
    c = begin(d, accounts, accounts.alice.name)
    assert c.recv()["type"] == "AuthChallenge"
    c.send({"type": "AuthResponse", "answer": "pw"})
    c.close()
    line = d.wait_for(r"server: auth ok for ", timeout=20, since=mark)
    vt, pid = (int(n) for n in re.search(r"on VT (\d+) \(pid (\d+)\)", line).groups())
    d.wait_for(rf"server: seat confirmed on VT {vt} for pid {pid}$", timeout=30, since=mark)
    levels = {m: lvl for (lvl, _t, m) in d.messages(mark)}
    assert [lvl for m, lvl in levels.items() if m.startswith("server: write AuthAccepted failed: ")] == ["WARN"]
    assert [lvl for m, lvl in levels.items() if m.startswith("server: write SessionReady failed: ")] == ["WARN"]
    d.assert_no_line(r"connection failed|ending session", since=mark)
    assert slot_answer(d, accounts) == {"type": "Error",
                                        "description": f"session already active on VT {vt} (pid {pid})"}

    release(ready)
    d.wait_for(rf"server: session pid {pid} exited", timeout=15, since=mark)
    d.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}$", timeout=30, since=mark)
    # Freed right after that line, not with it.
    proc.wait_until(lambda: slot_answer(d, accounts) == NOBODY_REJECTED, 5, "the slot to be free")


def test_missing_and_null_answers_reach_pam_as_no_response(daemon, build, accounts, tmp_path):
    record = tmp_path / "responses"
    d = daemon(pam=scripted(build, "prompt=secret:A:", "prompt=visible:B:", "prompt=secret:C:",
                            f"record={record}", "return=authenticate:7"), wait=True)
    with begin(d, accounts, accounts.alice.name) as c:
        for answer in ({"answer": None}, {}, {"answer": ""}):
            assert c.recv()["type"] == "AuthChallenge"
            c.send({"type": "AuthResponse", **answer})
        assert c.recv() == {"type": "AuthRejected", "reason": "pam_authenticate: AUTH_ERR"}
    assert recorded(record) == ["NULL", "NULL", ""]


def test_each_challenge_takes_the_next_unread_answer(daemon, build, accounts, tmp_path):
    """One request is read per challenge: an answer sent ahead of its
    challenge, or a second one for the same challenge, answers the next."""
    record = tmp_path / "responses"
    d = daemon(pam=scripted(build, "prompt=secret:A:", "prompt=secret:B:", "prompt=secret:C:",
                            f"record={record}", "return=authenticate:7"), wait=True)
    with d.connect(uid=accounts.greeter.uid) as c:
        c.send_raw(encode({"type": "BeginAuth", "username": accounts.alice.name})
                   + encode({"type": "AuthResponse", "answer": "x1"}))
        assert c.recv()["prompt"] == "A:"
        assert c.recv()["prompt"] == "B:"
        c.send_raw(encode({"type": "AuthResponse", "answer": "x2"}) + encode({"type": "AuthResponse", "answer": "x3"}))
        assert c.recv()["prompt"] == "C:"
        assert c.recv()["type"] == "AuthRejected"
    assert recorded(record) == ["x1", "x2", "x3"]


def test_greeter_keepers_hold_none_of_the_daemons_sockets(daemon, accounts, greeter, vts):
    """The first greeter is started once the daemon holds its listener and
    its bus connection; a greeter started again also finds a greeter
    connection open. No keeper holds any of them."""
    d = daemon(config=greeter.config(accounts.greeter.name), pam=greeter_stack(True), logind="real")
    first = forked_pid(d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20))
    d.wait_for(r"greeter: VT 7 active$", 20)
    d.wait_listening()

    def daemon_sockets():
        return {t for t in fd_targets(d.pid).values() if t.startswith("socket:")}

    def assert_holds_none(keeper, sockets):
        assert stat_fields(keeper)["ppid"] == d.pid
        held = sockets & set(fd_targets(keeper).values())
        assert not held, (held, fd_targets(keeper))

    before = daemon_sockets()
    assert len(before) >= 2, before  # listener, bus
    assert_holds_none(first, before)

    held = d.connect(uid=accounts.greeter.uid)  # connected, nothing sent yet
    mark = d.mark()
    greeter.set("once")
    second = forked_pid(d.wait_for(r"greeter: forked pid \d+ on VT 7$", 15, since=mark))
    after = daemon_sockets()
    assert len(after) > len(before), after  # now with the held connection
    assert_holds_none(second, after)
    held.send({"type": "Cancel"})
    assert held.recv_eof()


@pytest.mark.long_wait
@pytest.mark.timeout(DIALOGUE_LIMIT + 60)
def test_greeter_that_never_answers_is_timed_out(daemon, build, accounts, tmp_path):
    """The module prompts twice; after the limit the worker's first prompt
    goes unanswered and its second finds nobody: PAM ends and the slot is
    freed."""
    record = tmp_path / "responses"
    d = daemon(pam=scripted(build, "prompt=secret:Password:", "prompt=secret:Again:", "expect=0:pw",
                            f"record={record}"), wait=True)
    mark = d.mark()
    with begin(d, accounts, accounts.alice.name) as c:
        assert c.recv()["type"] == "AuthChallenge"
        started = time.monotonic()
        assert c.recv(timeout=DIALOGUE_LIMIT + 20) == {"type": "AuthRejected", "reason": "authentication timed out"}
        waited = time.monotonic() - started
        assert c.recv_eof(timeout=10)
    assert DIALOGUE_LIMIT - 5 <= waited <= DIALOGUE_LIMIT + 10, waited
    assert ("WARN", "sentrel_daemon::server", f"server: PAM auth timed out after 120s for {accounts.alice.name}") \
        in d.messages(mark)
    assert recorded(record) == ["NULL", "NULL"]
    assert not os.path.lexists(ready_socket_of(d, mark))
    assert_slot_free(d, accounts)
