"""The handover of the display to a new session and the session monitor's
way back to the greeter, with the real elogind and with a fake logind for
the faults a real one will not produce on demand."""

import os
import time

import pytest

from sandbox import vt as vtmod
from sandbox.pam import PERMIT
from test_painting import elogind_stack, login, messages_after, ready, session_pid  # noqa: F401
from test_spawn import session_log_cleanup  # noqa: F401

GREETER_VT = 7


def in_order(msgs, expected):
    """Indexes of `expected` in `msgs`, each found after the one before."""
    at, found = 0, []
    for want in expected:
        try:
            at = msgs.index(want, at)
        except ValueError:
            raise AssertionError(f"{want!r} missing after {expected[len(found) - 1] if found else 'start'!r}"
                                 f" in:\n" + "\n".join(msgs)) from None
        found.append(at)
        at += 1
    return found


def release_file(ready):
    return os.path.join(ready.dir, "release")


def release(ready):
    with open(release_file(ready), "w"):
        pass


def test_normal_exit_returns_to_the_greeter_and_frees_the_slot(daemon, accounts, ready, vts):
    ready.set(byte=1, stay=60, release=release_file(ready), exit=2)
    d = daemon(pam=elogind_stack(), config={"session": {"default_command": ready.path}}, wait=True)
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    d.wait_for(rf"server: seat confirmed on VT {vt} for pid {pid}$", timeout=30, since=mark)
    assert vts.vt_active() == vt
    assert vts.vt_mode(vt) == vtmod.KD_GRAPHICS

    release(ready)
    d.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}$", timeout=30, since=mark)
    msgs = messages_after(d, mark)
    in_order(msgs, [
        f"server: logind registered the session for pid {pid}",
        f"server: tty{vt} \u2192 KD_GRAPHICS",
        f"server: seat confirmed on VT {vt} for pid {pid}",
    ])
    in_order(msgs, [
        f"server: monitor_session for pid {pid} watching",
        # exit code 2 is the raw wait status 512
        f"server: session pid {pid} exited (raw status 512)",
        f"server: reset tty{vt} to KD_TEXT/VT_AUTO",
        f"server: tty{GREETER_VT} \u2192 KD_GRAPHICS",
        f"server: switching back to greeter VT {GREETER_VT}",
        f"server: seat confirmed back on VT {GREETER_VT}",
    ])
    assert not [m for m in msgs if "so the console stays usable" in m]
    assert vts.vt_active() == GREETER_VT
    assert vts.vt_mode(vt) == vtmod.KD_TEXT

    # The slot is Idle again: the next login is not refused as busy.
    os.unlink(release_file(ready))
    ready.set(byte=1, stay=60)
    again = d.mark()
    assert login(d, accounts, accounts.bob) > 0
    d.wait_for(r"server: auth ok for sentrel-bob", since=again)


@pytest.mark.long_wait
@pytest.mark.timeout(90)
def test_logind_without_a_session_for_the_pid(daemon, fake_logind, accounts, ready, vts):
    """The wait for logind's registration gives up after 10 s; the switch is
    made all the same."""
    ready.set(byte=1, stay=60)
    logind = fake_logind(no_session=True)
    d = daemon(pam={"sentrel-daemon": PERMIT}, logind=logind, config={"session": {"default_command": ready.path}},
               wait=True)
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    d.wait_for(rf"server: seat confirmed on VT {vt} for pid {pid}$", timeout=40, since=mark)
    msgs = d.messages(mark)
    warn = ("WARN", "sentrel_daemon::server",
            f"server: logind still has no session for pid {pid} after 10 s; switching anyway, a getty may claim "
            f"tty{vt}")
    assert warn in msgs
    assert msgs.index(warn) < [m for (_l, _t, m) in msgs].index(f"server: seat confirmed on VT {vt} for pid {pid}")
    assert vts.vt_active() == vt
    assert any(c.get("method") == "SwitchTo" for c in logind.calls())


def test_refused_switches_leave_a_usable_console(daemon, fake_logind, accounts, ready, vts):
    """A seat that refuses SwitchTo: the handover reports it and the login
    goes on without a confirmed switch; after the session the monitor's
    switch back fails too, so the greeter's VT is put back into text mode,
    and the slot is freed all the same."""
    ready.set(byte=1, stay=60, release=release_file(ready))
    logind = fake_logind(refuse_switch=True)
    d = daemon(pam={"sentrel-daemon": PERMIT}, logind=logind, config={"session": {"default_command": ready.path}},
               wait=True)
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    d.wait_for(rf"server: session on VT {vt} runs without a confirmed switch$", timeout=30, since=mark)
    d.wait_for(rf"server: session \(pid {pid}\) is painting on VT {vt}$", timeout=10, since=mark)

    release(ready)
    d.wait_for(rf"server: tty{GREETER_VT} back to KD_TEXT so the console stays usable$", timeout=30, since=mark)
    msgs = d.messages(mark)
    levels = {m: lvl for (lvl, _t, m) in msgs}
    texts = [m for (_l, _t, m) in msgs]
    handover_error = next(m for m in texts if m.startswith(f"server: VT switch to {vt} failed: "))
    back_error = next(m for m in texts if m.startswith("server: switch back to greeter VT failed: "))
    assert levels[handover_error] == "ERROR" and levels[back_error] == "ERROR"
    assert levels[f"server: session on VT {vt} runs without a confirmed switch"] == "WARN"
    in_order(texts, [
        f"server: session pid {pid} exited (raw status 0)",
        f"server: reset tty{vt} to KD_TEXT/VT_AUTO",
        f"server: switching back to greeter VT {GREETER_VT}",
        back_error,
        f"server: tty{GREETER_VT} back to KD_TEXT so the console stays usable",
    ])
    assert not [m for m in texts if m.startswith("server: seat confirmed")]
    assert vts.vt_mode(GREETER_VT) == vtmod.KD_TEXT

    os.unlink(release_file(ready))
    ready.set(byte=1, stay=60)
    again = d.mark()
    login(d, accounts, accounts.bob)
    d.wait_for(r"server: auth ok for sentrel-bob", since=again)


@pytest.mark.long_wait
@pytest.mark.timeout(90)
@pytest.mark.parametrize("registration", ["registered", "never registered"])
def test_session_that_dies_during_the_handover_leaves_the_greeter_in_front(daemon, fake_logind, accounts, vts,
                                                                           registration):
    """A session program that exits at once usually ends while its handover
    still waits for logind (up to 10 s when logind never lists the dead
    session): the monitor's return to the greeter wins, and the display is
    never moved to the dead VT afterwards."""
    if registration == "registered":
        d = daemon(pam=elogind_stack(), config={"session": {"default_command": "/bin/false"}}, wait=True)
    else:
        logind = fake_logind(no_session=True)
        d = daemon(pam={"sentrel-daemon": PERMIT}, logind=logind,
                   config={"session": {"default_command": "/bin/false"}}, wait=True)
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    d.wait_for(rf"server: session pid {pid} exited", timeout=10, since=mark)
    d.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}$", timeout=5, since=mark)
    # What the console greeter does once its VT is in front again: text
    # mode, in which the kernel also lets the display move away.
    vts.set_text(GREETER_VT)

    # Well past the handover's 10 s wait for the registration and its switch.
    watched = time.monotonic()
    while time.monotonic() - watched < 15:
        active = vts.vt_active()
        assert active == GREETER_VT, \
            f"VT {active} in front {time.monotonic() - watched:.1f} s after the return to the greeter VT"
        time.sleep(0.1)
    assert vts.vt_mode(vt) == vtmod.KD_TEXT, "\n".join(messages_after(d, mark))

    # The slot is free: the next login goes through.
    again = d.mark()
    login(d, accounts, accounts.bob)
    d.wait_for(r"server: auth ok for sentrel-bob", since=again)
