"""Power requests on the control socket: who may ask, what is started (the
fake `systemctl` first in PATH records its arguments), and that nothing is
ever written back or left behind. A power request inside a login dialogue
is the dialogue's unexpected request (test_login.py)."""

import os

import pytest

from sandbox import proc

VERBS = {"PowerOff": "poweroff", "Reboot": "reboot", "Suspend": "suspend"}
REFUSAL = "server: {} rejected \u2014 caller uid=Some({}) is not root or the greeter user"


def ask(d, request, uid=None):
    """Sends the request as the first message; asserts the daemon closes the
    connection without a word."""
    with d.connect(uid=uid) as c:
        c.send({"type": request})
        assert c.recv_eof()


def zombies_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] == "Z":
            found.append(int(entry))
    return found


@pytest.fixture
def powered(daemon):
    # The fake logind: power requests never touch the seat.
    return daemon(logind="fake", wait=True)


@pytest.mark.parametrize("request_type", sorted(VERBS))
def test_root_starts_systemctl_with_the_verb(powered, fake_tools, request_type):
    mark = powered.mark()
    ask(powered, request_type)
    proc.wait_until(lambda: fake_tools.records("systemctl"), 10, "systemctl to be started")
    assert fake_tools.records("systemctl") == [[VERBS[request_type]]]
    assert ("INFO", "sentrel_daemon::server", f"server: {request_type} requested by uid=Some(0)") \
        in powered.messages(mark)


def test_greeter_account_may_suspend(powered, accounts, fake_tools):
    mark = powered.mark()
    ask(powered, "Suspend", uid=accounts.greeter.uid)
    proc.wait_until(lambda: fake_tools.records("systemctl"), 10, "systemctl to be started")
    assert fake_tools.records("systemctl") == [["suspend"]]
    powered.wait_for(rf"INFO sentrel_daemon::server: server: Suspend requested by uid=Some\({accounts.greeter.uid}\)$",
                     since=mark)


@pytest.mark.parametrize("request_type", sorted(VERBS))
def test_member_of_the_greeter_group_is_refused(powered, accounts, fake_tools, request_type):
    """The socket lets the greeter's group in; only the greeter account
    itself (and root) may power the machine."""
    member = accounts.member
    assert accounts.greeter.gid in member.groups
    mark = powered.mark()
    ask(powered, request_type, uid=member.uid)
    line = powered.wait_for(r"rejected", since=mark)
    assert line.endswith("WARN sentrel_daemon::server: " + REFUSAL.format(request_type, member.uid)), line
    powered.assert_no_line(r"requested by", since=mark)
    assert fake_tools.records("systemctl") == []


@pytest.mark.timeout(60)
def test_many_requests_leave_no_zombie(powered, fake_tools):
    count = 40
    for _ in range(count):
        ask(powered, "Reboot")
    proc.wait_until(lambda: len(fake_tools.records("systemctl")) == count, 20, f"{count} systemctl runs")
    # Each fake exits at once; the daemon reaps it in the background.
    proc.wait_until(lambda: not zombies_of(powered.pid), 10, "no zombie child of the daemon")
    assert powered.running()
