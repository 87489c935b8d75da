"""A daemon started again while what an earlier instance started still
runs (a restart or a crash; the service stops only the daemon itself): the
earlier greeter is ended before the new one starts, and a running session
is adopted, not covered by a second greeter or a second login."""

import os
import re

import pytest

from sandbox import proc
from sandbox.pam import PERMIT
from test_autologin import stacks as autologin_stacks
from test_monitor import release, release_file
from test_painting import elogind_stack, login, ready, session_pid  # noqa: F401
from test_spawn import session_log_cleanup  # noqa: F401

GREETER_VT = 7


def forked_pid(line):
    return int(re.search(r"greeter: forked pid (\d+) on VT", line).group(1))


def greeter_processes(accounts, *daemons):
    """Live processes of the greeter account that the daemons started."""
    found = []
    for d in daemons:
        for pid in d.cgroup.pids():
            try:
                uid = os.stat(f"/proc/{pid}").st_uid
            except FileNotFoundError:
                continue
            if uid == accounts.greeter.uid and proc.pid_alive(pid):
                found.append(pid)
    return found


def stop(d, how):
    if how == "SIGKILL":
        d.kill()
    else:
        d.stop()


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL"])
def test_restart_during_the_greeter_leaves_exactly_one_greeter(daemon, elogind, accounts, vts, how):
    first = daemon(wait=True)
    earlier = forked_pid(first.wait_for(r"greeter: forked pid \d+ on VT 7$", 20))
    first.wait_for(r"greeter: VT 7 active$", 20)
    proc.wait_until(lambda: greeter_processes(accounts, first), 10, "the first greeter")
    stop(first, how)

    second = daemon(socket_path=first.socket_path, wait=True)
    second.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    proc.wait_until(lambda: greeter_processes(accounts, second), 10, "the second greeter")
    assert len(greeter_processes(accounts, first, second)) == 1
    assert not proc.pid_alive(earlier), "the earlier greeter's keeper is gone"
    second.assert_no_line(r"TIOCSCTTY")
    assert vts.vt_active() == GREETER_VT


def test_restart_during_a_session_adopts_it(daemon, elogind, accounts, ready, vts):
    ready.set(byte=1, stay=60, release=release_file(ready))
    config = {"session": {"default_command": ready.path}}
    first = daemon(pam=elogind_stack(), config=config, wait=True)
    mark = first.mark()
    vt = login(first, accounts)
    pid = session_pid(first, vt, mark)
    first.wait_for(rf"server: seat confirmed on VT {vt} for pid {pid}$", timeout=30, since=mark)
    first.stop()

    second = daemon(pam=elogind_stack(), config=config, socket_path=first.socket_path, wait=True)
    greeter = second.connect(uid=accounts.greeter.uid)
    try:
        greeter.send({"type": "BeginAuth", "username": accounts.bob.name})
        answer = greeter.recv(timeout=10)
    finally:
        greeter.close()
    assert answer == {"type": "Error", "description": f"session already active on VT {vt} (pid {pid})"}
    assert proc.pid_alive(pid), "the session runs on"
    assert vts.vt_active() == vt, "the display stays with the session"
    second.assert_no_line(r"greeter: forked pid")
    assert not greeter_processes(accounts, first, second), "no greeter runs beside the session"

    # Its end is seen although it is not the new daemon's child, and the
    # greeter comes back as after any session.
    release(ready)
    second.wait_for(rf"server: session pid {pid} exited$", timeout=30)
    second.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}$", timeout=30)
    second.wait_for(r"greeter: forked pid \d+ on VT 7$", timeout=10)
    assert vts.vt_active() == GREETER_VT
    os.unlink(release_file(ready))
    ready.set(byte=1, stay=60)
    assert login(second, accounts, accounts.bob) > 0


def test_a_stale_or_foreign_record_changes_nothing(daemon, elogind, accounts, vts):
    """A record naming a process that is not the one it recorded (a reused
    pid), or a record anyone but root could have written, is not acted on."""
    first = daemon(wait=True)
    first.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    first.stop()
    record = os.path.join(os.path.dirname(first.socket_path), "daemon-state")
    assert os.path.exists(record)
    # This test's own process: alive, root's, but started at another time.
    me = os.getpid()
    with open(record, "w") as f:
        f.write(f"greeter {me} 1\nsession {me} 1 3\n")
    os.chmod(record, 0o600)
    second = daemon(socket_path=first.socket_path, wait=True)
    second.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    second.assert_no_line(r"adopted|earlier instance")
    second.stop()

    # A record others may write is ignored, even when it names the greeter
    # that runs.
    with open(record) as f:
        assert f.read().startswith("greeter "), "the second daemon recorded its greeter"
    os.chmod(record, 0o644)
    third = daemon(socket_path=first.socket_path, wait=True)
    third.wait_for(r"runtime record .* ignored: not a file of the daemon's alone", 20)
    third.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    third.assert_no_line(r"earlier instance")


def test_a_restart_after_an_autologin_session_does_not_log_in_again(daemon, elogind, accounts, ready, vts):
    """Autologin belongs to the machine's start: once its session has ended
    and the greeter runs, a daemon started again leaves the greeter to the
    next person instead of logging the user in again without a password."""
    ready.set(byte=1, stay=60, release=release_file(ready))
    config = {"autologin": {"enabled": True, "username": accounts.alice.name, "command": ready.path}}
    first = daemon(pam=autologin_stacks(), config=config, wait=True)
    first.wait_for(r"autologin: session for \S+ active on VT \d+ \(pid \d+\)$", 30)
    release(ready)
    first.wait_for(r"greeter: forked pid \d+ on VT 7$", 30)
    proc.wait_until(lambda: greeter_processes(accounts, first), 10, "the greeter after the autologin session")
    first.stop()

    second = daemon(pam=autologin_stacks(), config=config, socket_path=first.socket_path, wait=True)
    first_act = second.wait_for(r"greeter: forked pid \d+ on VT 7$|autologin: starting session", 20)
    assert "greeter: forked pid" in first_act, "the restarted daemon logged the user in again"
    second.assert_no_line(r"autologin: starting session")
    second.wait_for(r"server: autologin skipped: an earlier instance's greeter or session was still running$", 5)
    assert vts.vt_active() == GREETER_VT


def test_a_record_of_another_boot_is_ignored(daemon, elogind, accounts, vts):
    """Start times count from the boot: a record written in another boot (a
    run directory that outlives reboots) names nothing of this one, even
    where its numbers match a process that runs now."""
    first = daemon(wait=True)
    earlier = forked_pid(first.wait_for(r"greeter: forked pid \d+ on VT 7$", 20))
    proc.wait_until(lambda: greeter_processes(accounts, first), 10, "the first greeter")
    first.kill()
    record = os.path.join(os.path.dirname(first.socket_path), "daemon-state")
    with open(record) as f:
        kept = [line for line in f.read().splitlines() if not line.startswith("boot ")]
    with open(record, "w") as f:
        f.write("\n".join(kept + ["boot 00000000-0000-4000-8000-000000000000"]) + "\n")
    os.chmod(record, 0o600)

    second = daemon(socket_path=first.socket_path, wait=True)
    second.wait_for(r"server: runtime record \S+ ignored: written in an earlier boot$", 10)
    second.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    second.assert_no_line(r"earlier instance")
    assert proc.pid_alive(earlier), "a process named by another boot's record was signalled"


@pytest.mark.parametrize("window", ["during the handover", "after the session"])
def test_a_crash_after_autologin_never_runs_it_again(daemon, elogind, accounts, ready, vts, window):
    """Autologin runs once per boot, whenever the daemon crashes. During the
    handover (logind never learns of the session here: no pam_elogind, so
    the wait runs its 10 s) the session is already recorded and is adopted;
    after the session's end, before any greeter runs (the greeter account
    is missing), the record still says that autologin has run."""
    autologin = {"enabled": True, "username": accounts.alice.name, "command": ready.path}
    if window == "during the handover":
        ready.set(byte=1, stay=60, release=release_file(ready))
        stacks = {"sentrel-daemon": PERMIT, "sentrel-autologin": PERMIT}
        config = {"autologin": autologin}
    else:
        ready.set(byte=1, stay=0)
        stacks = autologin_stacks()
        config = {"autologin": autologin, "greeter": {"user": "sentrel-no-such-greeter"}}
    first = daemon(pam=stacks, config=config, wait=True)
    pid = int(re.search(r"pid (\d+)", first.wait_for(r"session: forked child pid \d+$", 30)).group(1))
    if window == "during the handover":
        record = os.path.join(os.path.dirname(first.socket_path), "daemon-state")

        def recorded():
            with open(record) as f:
                return f"session {pid} " in f.read()
        proc.wait_until(recorded, 5, "the launched session in the runtime record")
        first.assert_no_line(r"logind registered the session|could not confirm the logind session")
    else:
        first.wait_for(rf"server: session pid {pid} exited", 30)
        first.wait_for(r"greeter: spawn failed", 30)
    first.kill()

    second = daemon(pam=stacks, config=config, socket_path=first.socket_path, wait=True)
    second.wait_for(r"server: autologin skipped: ", 10)
    if window == "during the handover":
        second.wait_for(rf"server: adopted session pid {pid} on VT \d+ of an earlier instance$", 10)
        assert proc.pid_alive(pid)
        release(ready)
        second.wait_for(rf"server: session pid {pid} exited$", 30)
    second.assert_no_line(r"autologin: starting session")
