"""scripts/demo, run as CI runs it (no terminal, no standard input): the login
it shows really happens, and it leaves nothing of its own behind."""

import os
import pwd
import re
import subprocess

import pytest

from sandbox import proc
from sandbox import vt as vtmod
from sandbox.demo import GREETER_USER, TESTS_LOCK_HELD, USER
from sandbox.paths import REPO

DEMO = os.path.join(REPO, "scripts", "demo")


def processes_of(uids):
    """(pid, argv) of every process running as one of uids (None: all)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/status") as f:
                uid_line = next(line for line in f if line.startswith("Uid:"))
        except (OSError, StopIteration):
            continue
        if uids is None or any(int(u) in uids for u in uid_line.split()[1:]):
            found.append((int(name), proc.cmdline(int(name))))
    return found


@pytest.mark.timeout(600)
def test_demo_logs_in_through_the_greeter_and_leaves_nothing_running(build):
    env = {**os.environ, TESTS_LOCK_HELD: "1", "NO_COLOR": "1"}  # this test holds the lock already
    out = subprocess.run(["bash", DEMO, "--build-dir", build.root], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=540)
    text = out.stdout
    assert out.returncode == 0, text

    # Every step, in the daemon's own words.
    vt = int(re.search(rf"server: auth ok for {USER}, session forked on VT (\d+)", text).group(1))
    for pattern in [r"greeter: forked pid \d+ on VT 7$", rf"server: BeginAuth for {USER}$",
                    r"server: SessionReady sent, greeter releasing VT 7$", rf"server: seat confirmed on VT {vt} ",
                    rf"server: session \(pid \d+\) is painting on VT {vt}$", r"server: session pid \d+ exited",
                    r"server: seat confirmed back on VT 7$", r"greeter: respawning$"]:
        assert re.search(pattern, text, re.M), f"/{pattern}/ not shown\n{text}"
    assert re.search(rf"VT {vt} is in front and shows: {USER} is logged in on VT {vt}\.", text), text
    assert re.search(rf"session-vt{vt}\.log: demo session: painted VT {vt}$", text, re.M), text
    # Every timing of the summary has a number.
    summary = text[text.index("demo: summary"):]
    timings = re.findall(r"^demo:   (.+?)\s+(-?\d+\.\d+) (ms|s)\s*$", summary, re.M)
    assert len(timings) == 8, summary

    # Nothing of the demo's is left: its daemon, elogind and bus by pid,
    # no process of its accounts (uids taken before they were removed), the
    # accounts themselves, and the console back on VT 1.
    pids = {what: int(pid) for what, pid in
            re.findall(r"(dbus-daemon|elogind|sentrel-daemon)\W+(?:started \()?(?:running \()?pid (\d+)", text)}
    assert set(pids) == {"dbus-daemon", "elogind", "sentrel-daemon"}, text
    assert [what for what, pid in pids.items() if proc.pid_alive(pid)] == []
    uids = {int(u) for u in re.findall(r"\(uid (\d+)\)", text)}
    assert len(uids) == 2, text
    for name in (USER, GREETER_USER):
        with pytest.raises(KeyError):
            pwd.getpwnam(name)

    def assigned(uid):
        try:
            return pwd.getpwuid(uid)
        except KeyError:
            return None

    # A uid the demo freed may already belong to another run's account.
    assert processes_of({u for u in uids if not assigned(u)}) == []
    # Nothing runs from the demo's staged programs or on its control socket.
    stage = re.search(r"session-command=(/tmp/sentrel-stage-[^/]+)/", text).group(1)
    ctrl = re.search(r"--socket (/tmp/sentrel-demo-ctrl-[^/]+)/", text).group(1)
    users = [(pid, argv) for pid, argv in processes_of(None)
             if any(stage in a or ctrl in a for a in argv)]
    assert users == []
    assert not os.path.exists(stage) and not os.path.exists(ctrl)
    assert vtmod.vt_active() == 1
    assert "cleaned up: nothing the demo started is left, VT 1 is in front" in text
