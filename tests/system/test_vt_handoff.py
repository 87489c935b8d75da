"""A VT from one program to the next: the greeter's VT is kept for the
greeter, a VT belongs to whoever runs on it and is hung up before the next
program starts there, and a greeter that cannot start leaves a text
console behind."""

import grp
import os
import select
import stat
import subprocess
import time

import pytest

from sandbox import proc
from sandbox import vt as vtmod
from sandbox.pam import PERMIT, helper_module, with_session
from test_autologin import active, autologin
from test_greeter import Probe as GreeterProbe
from test_painting import login, messages_after
from test_spawn import probe, session_log_cleanup  # noqa: F401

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


# A process left by user A: a session leader of its own (it survives the end
# of A's session) holding VT N, which it opened while nobody used it and so
# made its own terminal. It reports what its descriptor does once something
# happens on it.
LEFT_OVER = r"""
import errno, os, select, sys
path, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tty = os.open(path, os.O_RDWR)
os.setgroups([])
os.setgid(gid)
os.setuid(uid)
print("holding", flush=True)
poller = select.poll()
poller.register(tty, select.POLLIN)
while True:
    mask = poller.poll()[0][1]
    data = os.read(tty, 4096)
    if data:
        continue  # keystrokes of nobody in particular
    try:
        os.write(tty, b"x")
        wrote = "written"
    except OSError as e:
        wrote = errno.errorcode[e.errno]
    hup = "POLLHUP" if mask & select.POLLHUP else "no POLLHUP"
    print(f"read {data!r}, {hup}, write {wrote}", flush=True)
    break
"""


def line_within(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline().strip() if ready else None


def test_greeter_start_hangs_up_what_others_hold_on_its_vt(daemon, accounts, build, shared_tmp, vts):
    """Before the greeter runs on its VT, every descriptor others hold there
    is hung up, even when a left-over process made the VT its own terminal;
    the greeter gets the VT as its controlling terminal all the same."""
    alice = accounts.alice
    holder = subprocess.Popen(["/usr/bin/python3", "-c", LEFT_OVER, f"/dev/tty{GREETER_VT}", str(alice.uid),
                               str(alice.gid)], stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert line_within(holder.stdout, 10) == "holding"
        greeter = GreeterProbe(build, str(shared_tmp))
        d = daemon(logind="fake", config=greeter.config(accounts.greeter.name), wait=True)
        proc.wait_until(lambda: greeter.starts(), 15, "the greeter to start")
        outcome = line_within(holder.stdout, 10)
        assert outcome is not None, f"A's descriptor on VT {GREETER_VT} still works after the greeter started there"
        assert outcome == "read b'', POLLHUP, write EIO"
        assert greeter.starts()[0]["ctty"] == f"/dev/tty{GREETER_VT}", d.output()
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.wait(timeout=10)


def owner(vt):
    st = os.stat(f"/dev/tty{vt}")
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def settled(read, expected, seconds=10):
    """read() once it gives `expected`, else its last value after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = read()
        if value == expected or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


def test_a_vt_belongs_to_whoever_runs_on_it(daemon, accounts, probe, vts):
    """As login programs leave a terminal: the user's, group tty, mode 0620
    while the session runs (so a program may open its terminal by name),
    root's again after it; the greeter's VT likewise for the greeter
    account."""
    tty = grp.getgrnam("tty").gr_gid
    greeter = accounts.greeter
    p = probe()
    d = daemon(logind="fake", config={"session": {"default_command": p.path, "environment": p.env(hold=True)}},
               wait=True)
    d.wait_for(rf"greeter: forked pid \d+ on VT {GREETER_VT}$", timeout=15)
    assert settled(lambda: owner(GREETER_VT), (greeter.uid, tty, 0o620)) == (greeter.uid, tty, 0o620)

    mark = d.mark()
    vt = login(d, accounts)
    report = p.report()
    assert report["ttyname0"] == f"/dev/tty{vt}"
    assert report["tty_by_name"] == "opened"
    assert report["tty_owner"] == [accounts.alice.uid, tty, 0o620]

    p.release()
    d.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}$", timeout=30, since=mark)
    assert owner(vt) == (0, tty, 0o620)
