"""The daemon's logind client through the real binary, against the fake
logind for the faults a real one will not produce on demand: a SwitchTo that
never answers, and GetSessionByPID failing for the first seconds."""

import re
import statistics
import time

import pytest

from sandbox import proc
from sandbox.pam import PERMIT


@pytest.mark.timeout(60)
def test_switch_that_never_answers_ends_the_greeter_handover(daemon, fake_logind, vts):
    logind = fake_logind(switch_never_answers=True)
    d = daemon(logind=logind, pam="permit")
    forked = d.wait_for(r"greeter: forked pid (\d+) on VT 7$", 20)
    line = d.wait_for(r"ERROR sentrel_daemon::greeter: greeter: switch to VT 7:", 10)
    assert line.endswith("greeter: switch to VT 7: Seat.SwitchTo( 7 ) did not return in 2 s "
                         "\u2014 the VT holder is not releasing it"), line
    # No retry of a failed switch, and the greeter is left running.
    time.sleep(2.5)
    assert [c["args"] for c in logind.calls() if c["method"] == "SwitchTo"] == [[7]]
    keeper = int(re.search(r"forked pid (\d+)", forked).group(1))
    assert proc.pid_alive(keeper)
    d.assert_no_line(r"greeter: exited|greeter: seat never reported")
    assert d.running()


@pytest.mark.timeout(60)
def test_session_wait_polls_until_logind_knows_the_session(daemon, fake_logind, accounts, vts):
    """Autologin hands its session over only once GetSessionByPID answers."""
    logind = fake_logind(session_fail_seconds=3)
    d = daemon(logind=logind, pam={"sentrel-autologin": PERMIT},
               config={"autologin": {"enabled": True, "username": accounts.alice.name}})
    line = d.wait_for(r"server: logind registered the session for pid (\d+)$", 20)
    pid = int(re.search(r"pid (\d+)$", line).group(1))
    calls = [c for c in logind.calls() if c["method"] == "GetSessionByPID"]
    assert {c["args"][0] for c in calls} == {pid}
    # About ten calls a second until the fake's three seconds are over.
    span = calls[-1]["monotonic"] - calls[0]["monotonic"]
    gaps = [b["monotonic"] - a["monotonic"] for a, b in zip(calls, calls[1:])]
    assert span >= 1.5, span
    assert 0.095 <= statistics.median(gaps) < 0.2, gaps
    assert abs(len(calls) - (span / 0.1 + 1)) <= 0.2 * len(calls) + 2, (len(calls), span)
    d.assert_no_line(r"logind still has no session|could not confirm the logind session")
    d.wait_for(r"server: seat confirmed on VT \d+ for pid " + str(pid), 20)
