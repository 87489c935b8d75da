"""A VT from one program to the next: the greeter's VT is kept for the
greeter, and a greeter that cannot start leaves a text console behind."""

import pytest

from sandbox.pam import PERMIT, helper_module, with_session
from test_autologin import active, autologin
from test_painting import login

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
