"""A VT from one program to the next: the greeter's VT is kept for the
greeter, and a greeter that cannot start leaves a text console behind."""

import pytest

from sandbox import vt as vtmod
from sandbox.pam import PERMIT, helper_module, with_session
from test_autologin import active, autologin
from test_painting import login, messages_after

GREETER_VT = 7


def greeter_session_opening_slowly(build, seconds=3):
    """The greeter's PAM session takes `seconds` to open: its program, which
    opens the VT, starts only then."""
    module = helper_module(build, "pam_sentrel_test")
    return {"sentrel-greeter": with_session(PERMIT, f"session required {module} hang={seconds}")}


@pytest.mark.parametrize("case", ["login while the greeter starts", "autologin before any greeter"])
def test_no_user_session_gets_the_greeter_vt(daemon, fake_logind, build, accounts, vts, case):
    """The greeter's VT looks free to the kernel until the greeter's program
    opens it; a user session must not be put there all the same."""
    if case == "autologin before any greeter":
        d = daemon(pam="permit", logind="fake", config=autologin(accounts))
        _user, vt, _pid = active(d)
    else:
        # The display stays where it is, as at boot while the greeter's first
        # switch is pending: a VT in front counts as in use for the kernel.
        logind = fake_logind(switch_no_vt_change=True)
        d = daemon(pam=greeter_session_opening_slowly(build), logind=logind, wait=True)
        d.wait_for(rf"greeter: forked pid \d+ on VT {GREETER_VT}$", timeout=15)
        vt = login(d, accounts)
    assert vt != GREETER_VT, f"{case}: the user session got the greeter's VT {vt}"


SHORT_SESSION = "#!/bin/sh\nsleep 2\n"


@pytest.mark.parametrize("greeter", ["cannot be started", "dies at once"])
def test_greeter_that_fails_after_a_session_leaves_a_text_console(daemon, build, accounts, vts, greeter):
    """The monitor leaves the greeter VT in front in graphics mode for the
    next greeter; when none takes it, the VT goes back to text mode before
    the pause that precedes the next attempt."""
    command = "sentrel-greeter" if greeter == "cannot be started" else "/bin/false"
    session = build.stage_script("short-session", SHORT_SESSION)
    d = daemon(logind="fake", config={"greeter": {"command": command}, "session": {"default_command": session}},
               wait=True)
    mark = d.mark()
    login(d, accounts)
    d.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}$", timeout=30, since=mark)
    back = d.mark()
    if greeter == "cannot be started":
        # The retry pause of 5 s begins with this line.
        d.wait_for(r"greeter: spawn failed: ", timeout=10, since=back)
    else:
        d.wait_for(r"greeter: exited$", timeout=10, since=back)
        exited = back + next(i for i, line in enumerate(d.lines(back)) if line.endswith("greeter: exited"))
        # The respawn pause of 500 ms begins with this line.
        d.wait_for(r"greeter: respawning$", timeout=10, since=exited)
    assert vts.vt_active() == GREETER_VT
    assert vts.vt_mode(GREETER_VT) == vtmod.KD_TEXT, "\n".join(messages_after(d, mark))

