"""The graphical greeter's login logic against the real daemon: the driver
runs the same code as the window (clients/greeter-gtk/login.cpp), as the
greeter account, with lines in place of key presses, while the daemon runs
real PAM, a real logind and real VTs. What the window shows is the text the
driver prints after "said"."""

import os
import select
import subprocess
import time

import pytest

from sandbox import proc
from sandbox.pam import helper_module, with_elogind
from test_console_greeter import painting_session

REFUSED = "said Login incorrect. Check the user name and the password."


class Driver:
    def __init__(self, build, socket_path, account):
        binary = build.stage(os.path.join(build.root, "test-helpers", "greeter-gtk-login-driver"))
        self.proc = subprocess.Popen([binary, socket_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env={"PATH": "/usr/bin:/bin", "HOME": account.home}, cwd="/",
                                     user=account.uid, group=account.gid, extra_groups=list(account.groups))
        self.buffer = b""

    def send(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def line(self, timeout=20):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            assert ready, f"no event from the greeter within {timeout}s"
            data = os.read(self.proc.stdout.fileno(), 4096)
            assert data, "the driver ended"
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()

    def lines(self, count, timeout=20):
        return [self.line(timeout) for _ in range(count)]

    def close(self):
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def driver(build, accounts):
    started = []

    def start(d):
        drv = Driver(build, d.socket_path, accounts.greeter)
        started.append(drv)
        return drv

    yield start
    for drv in started:
        drv.close()


def scripted_daemon(daemon, build, *args, **kw):
    auth = f"auth required {helper_module(build, 'pam_sentrel_test')} {' '.join(args)}\n"
    return daemon(pam={"sentrel-daemon": with_elogind(auth + "account required pam_permit.so\n"
                                                      "session required pam_permit.so\n")}, wait=True, **kw)


def test_wrong_password_unknown_user_then_a_login_with_pam_messages(daemon, driver, build, accounts, vts):
    d = scripted_daemon(daemon, build, "[info=Place your finger]", "prompt=secret:Password:",
                        "[error=Account expires in 3 days]", "expect=0:right",
                        config={"session": {"default_command": painting_session(build)}})
    g = driver(d)
    alice = accounts.alice.name

    g.send(f"start {alice}")
    assert g.lines(2) == ["message info Place your finger", "prompt secret Password:"]
    g.send("answer wrong")
    assert g.lines(3) == ["message error Account expires in 3 days", "ended Refused pam_authenticate: AUTH_ERR",
                          REFUSED]

    # An account that does not exist reads the same on the screen; only the
    # log has the daemon's reason.
    while True:
        g.send("start no-such-user-here")
        ended = g.line()
        if not ended.startswith("ended Busy authentication already in progress"):
            break
        g.line()
        time.sleep(0.2)  # the refused login's PAM transaction is still ending
    assert ended == "ended Refused getpwnam( no-such-user-here ): user not found"
    assert g.line() == REFUSED

    g.send(f"start {alice}")
    assert g.lines(2) == ["message info Place your finger", "prompt secret Password:"]
    g.send("answer right")
    assert g.lines(2) == ["message error Account expires in 3 days", "accepted"]
    ended = g.line(30)
    assert ended.startswith("ended Started session on VT ")
    vt = int(ended.rsplit(" ", 1)[1])
    assert g.line() == "said Starting your session…"
    d.wait_for(rf"server: auth ok for {alice}, session forked on VT {vt} ")
    proc.wait_until(lambda: vts.vt_active() == vt, 15, f"VT {vt} in front")


def test_cancel_frees_the_daemon_for_the_next_login(daemon, driver, build, accounts):
    d = scripted_daemon(daemon, build, "prompt=visible:Token:", "prompt=secret:Password:")
    g = driver(d)
    g.send(f"start {accounts.alice.name}")
    assert g.line() == "prompt visible Token:"
    g.send("answer 123")
    assert g.line() == "prompt secret Password:"
    g.send("cancel")
    assert g.lines(2) == ["ended Cancelled cancelled", "said "]
    deadline = time.monotonic() + 15
    while True:
        g.send(f"start {accounts.bob.name}")
        first = g.line()
        if first == "prompt visible Token:":
            break
        assert first == "ended Busy authentication already in progress"
        g.line()
        assert time.monotonic() < deadline, "the daemon stayed busy after Cancel"
        time.sleep(0.3)


def test_a_busy_daemon_and_a_daemon_gone_are_said_as_such(daemon, driver, build, accounts):
    d = scripted_daemon(daemon, build, "prompt=secret:Password:")
    other = d.connect()
    other.send({"type": "BeginAuth", "username": accounts.bob.name})
    assert other.recv()["type"] == "AuthChallenge"  # bob's login holds the daemon
    g = driver(d)
    g.send(f"start {accounts.alice.name}")
    assert g.lines(2) == ["ended Busy authentication already in progress",
                          "said Another login is in progress. Please wait a moment and try again."]
    other.close()

    # The daemon goes away in the middle of a login, and is not there for
    # the next one.
    deadline = time.monotonic() + 15
    while True:
        g.send(f"start {accounts.alice.name}")
        first = g.line()
        if first == "prompt secret Password:":
            break
        assert first == "ended Busy authentication already in progress"
        g.line()
        assert time.monotonic() < deadline, "the daemon stayed busy after bob's connection closed"
        time.sleep(0.3)
    assert d.stop() == 0
    gone = "said The login service is not available right now. Please try again."
    assert g.line().startswith("ended DaemonGone read response: io: ")
    assert g.line() == gone
    g.send(f"start {accounts.alice.name}")
    assert g.line().startswith("ended DaemonGone connect ")
    assert g.line() == gone


# The launcher, with a stand-in for cage that records how it was started and
# either shows the greeter (writes the file the window writes when mapped)
# or fails as cage does on a DRM device it cannot drive.
FAKE_CAGE = """#!/bin/sh
echo "cage $* WLR_RENDERER=${WLR_RENDERER:-} GSK_RENDERER=${GSK_RENDERER:-}" >>"$CAGE_RECORD"
[ "$CAGE_SHOWS" = yes ] || exit 1
echo shown >"$SENTREL_GREETER_SHOWN"
exit 0
"""


@pytest.mark.parametrize("shows", [True, False])
def test_the_launcher_renders_in_software_without_a_gpu_and_never_leaves_a_black_screen(build, tmp_path, shows):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "cage").write_text(FAKE_CAGE)
    (bin_dir / "cage").chmod(0o755)
    record = tmp_path / "record"
    launcher = os.path.join(build.root, "sentrel-greeter-gtk-launch")
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "CAGE_RECORD": str(record), "CAGE_SHOWS": "yes" if shows else "no",
           "TMPDIR": str(tmp_path), "GTK_DEBUG": "interactive"}
    run = subprocess.run([launcher], env=env, capture_output=True, text=True, timeout=30)
    calls = record.read_text().splitlines()
    if not os.path.exists("/dev/dri") or not any(n.startswith("renderD") for n in os.listdir("/dev/dri")):
        assert "no GPU rendering on this machine: software rendering" in run.stderr
    assert all(c.endswith("WLR_RENDERER=pixman GSK_RENDERER=cairo") for c in calls[-1:]), calls
    assert all(c.startswith("cage -d -s -- /") and "sentrel-greeter-gtk" in c for c in calls), calls
    if shows:
        assert run.returncode == 0, run.stderr
        assert "console greeter" not in run.stderr
    else:
        # Never shown, also in software: the console greeter takes the VT.
        assert "falling back to the console greeter" in run.stderr, run.stderr
    # The file the window reports through is not left behind.
    assert not list(tmp_path.glob("sentrel-greeter-shown.*"))
