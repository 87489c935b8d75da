"""The greeter supervisor: the greeter started as its account on its VT,
the first VT handover, respawns, and the faults of the seat manager."""

import datetime
import json
import os
import re
import time

import pytest

from sandbox import pam, proc
from sandbox.daemon import Daemon
from test_monitor import in_order, release, release_file
from test_painting import login, messages_after, ready, session_pid  # noqa: F401
from test_spawn import session_log_cleanup  # noqa: F401

GREETER_VT = 7


def log_time(line):
    """The timestamp of a daemon log line, as a datetime."""
    stamp = line.split(" ", 1)[0].rstrip("Z")
    if "." in stamp:
        whole, frac = stamp.split(".")
        stamp = f"{whole}.{frac[:6]}"
    return datetime.datetime.fromisoformat(stamp)


class Probe:
    """The greeter_probe program staged for the greeter account, with its
    start log and its control file in a directory that account may use."""

    def __init__(self, build, directory, mode="stay"):
        self.program = build.stage(build.helper("greeter_probe"))
        self.log = os.path.join(directory, "greeter-starts.jsonl")
        self.control = os.path.join(directory, "greeter-control")
        for path in (self.log, self.control):
            with open(path, "w"):
                pass
            os.chmod(path, 0o666)
        self.set(mode)

    def set(self, mode):
        with open(self.control, "w") as f:
            f.write(mode + "\n")

    def starts(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def config(self, user, **greeter):
        return {"greeter": {"command": self.program, "user": user, "vt": GREETER_VT,
                            "environment": [["GREETER_PROBE_LOG", self.log],
                                            ["GREETER_PROBE_CONTROL", self.control],
                                            ["PROBE_MARK", "from the greeter table"]],
                            **greeter}}


@pytest.fixture
def probe(build, shared_tmp):
    return Probe(build, str(shared_tmp))


def greeter_stack(with_elogind):
    session = pam.PERMIT
    if with_elogind:
        session = pam.with_session(pam.PERMIT, f"session required {pam.paths.pam_elogind()} class=greeter")
    return {"sentrel-greeter": session}


def forked_pid(line):
    return int(re.search(r"greeter: forked pid (\d+) on VT", line).group(1))


def children_of(pid):
    """Live (non-zombie) child processes of pid."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            kids.append(int(entry))
    return kids


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.timeout(90)
def test_greeter_runs_as_its_account_on_its_vt_and_respawns(daemon, elogind, accounts, probe, vts):
    d = daemon(config=probe.config(accounts.greeter.name), pam=greeter_stack(True), logind="real")
    first = d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    d.wait_for(r"INFO sentrel_daemon::greeter: greeter: VT 7 active$", 20)
    assert vts.vt_active() == GREETER_VT

    start = proc.wait_until(probe.starts, 10, "the greeter's first report")[0]
    g = accounts.greeter
    assert (start["uid"], start["euid"], start["gid"], start["egid"]) == (g.uid, g.uid, g.gid, g.gid)
    assert start["ctty"] == "/dev/tty7" and start["stdin"] == "/dev/tty7"
    assert start["sid"] == start["pid"], "the greeter leads a process session of its own"
    # The daemon raised its own descriptor limit; the greeter gets the one
    # the daemon was started with.
    assert start["nofile"][0] == Daemon.STARTING_NOFILE_SOFT, start["nofile"]
    env = start["env"]
    assert env["PROBE_MARK"] == "from the greeter table"
    assert env["LIBSEAT_BACKEND"] == "logind"
    assert (env["USER"], env["LOGNAME"], env["HOME"], env["XDG_VTNR"]) == (g.name, g.name, g.home, "7")
    # pam_elogind registered the keeper's session as a greeter session.
    keeper = forked_pid(first)
    assert start["ppid"] == keeper
    session = proc.wait_until(lambda: elogind.session_of_pid(keeper), 10, "logind to know the greeter's session")
    rc, out = elogind.bus.call("org.freedesktop.login1", session, "org.freedesktop.DBus.Properties.Get",
                               "string:org.freedesktop.login1.Session", "string:Class")
    assert rc == 0 and '"greeter"' in out, out

    # The greeter exits: it is started again after the respawn pause.
    mark = d.mark()
    probe.set("once")
    d.wait_for(r"greeter: exited$", 10, since=mark)
    respawning = d.wait_for(r"greeter: respawning$", 10, since=mark)
    second = d.wait_for(r"greeter: forked pid \d+ on VT 7$", 10, since=mark)
    assert (log_time(second) - log_time(respawning)).total_seconds() >= 0.5
    assert forked_pid(second) != keeper
    starts = proc.wait_until(lambda: len(probe.starts()) >= 2 and probe.starts(), 10, "the second start")
    assert starts[1]["uid"] == g.uid and starts[1]["pid"] != start["pid"]
    assert proc.pid_alive(starts[1]["pid"])
    d.assert_no_line(r"greeter: spawn failed")


@pytest.mark.timeout(60)
def test_respawns_do_not_switch_the_vt(daemon, fake_logind, accounts, probe, vts):
    logind = fake_logind()
    d = daemon(config=probe.config(accounts.greeter.name), pam=greeter_stack(False), logind=logind)
    d.wait_for(r"greeter: VT 7 active$", 20)
    for _ in range(2):
        mark = d.mark()
        probe.set("once")
        d.wait_for(r"greeter: forked pid \d+ on VT 7$", 10, since=mark)
    proc.wait_until(lambda: len(probe.starts()) >= 3, 10, "the third start")
    assert [c["args"] for c in logind.calls() if c["method"] == "SwitchTo"] == [[GREETER_VT]]
    assert len(re.findall(r"greeter: VT 7 active", d.output())) == 1


@pytest.mark.timeout(90)
def test_a_crashing_greeter_is_restarted_without_leaking(daemon, fake_logind, accounts, probe):
    probe.set("crash")
    d = daemon(config=probe.config(accounts.greeter.name), pam=greeter_stack(False), logind=fake_logind())

    def after_respawn(n):
        """The daemon's descriptors and children in the pause after the n-th
        respawn line; the least of a few samples, since other tasks (the
        foreground watcher) open a descriptor now and then."""
        proc.wait_until(lambda: d.output().count("greeter: respawning") >= n, 30, f"respawn {n}")
        samples = []
        for _ in range(5):
            samples.append((open_fds(d.pid), len(children_of(d.pid))))
            time.sleep(0.03)
        return min(s[0] for s in samples), min(s[1] for s in samples)

    early = after_respawn(3)
    late = after_respawn(10)
    assert late[0] <= early[0], f"descriptors grew from {early[0]} to {late[0]}"
    assert late[1] <= max(early[1], 1), f"children grew from {early[1]} to {late[1]}"
    times = [log_time(l) for l in d.lines() if "greeter: forked pid " in l]
    gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
    assert gaps and min(gaps) >= 0.5, gaps
    assert len(probe.starts()) >= 10
    d.assert_no_line(r"greeter: spawn failed")


@pytest.mark.long_wait
@pytest.mark.timeout(60)
def test_missing_greeter_account_is_retried_every_5s(daemon, fake_logind, probe):
    d = daemon(config=probe.config("sentrel-no-such-greeter"), pam=greeter_stack(False), logind=fake_logind())
    text = (r"ERROR sentrel_daemon::greeter: greeter: spawn failed: getpwnam\( sentrel-no-such-greeter \): "
            r"user not found, retrying in 5s$")
    first = d.wait_for(text, 15)
    # Between the attempts the daemon answers logins as ever.
    with d.connect() as c:
        c.send({"type": "BeginAuth", "username": "sentrel-no-such-user"})
        assert c.recv() == {"type": "AuthRejected", "reason": "getpwnam( sentrel-no-such-user ): user not found"}
    proc.wait_until(lambda: len(re.findall(text, d.output(), re.M)) >= 2, 15, "the second attempt")
    second = [l for l in d.lines() if re.search(text, l)][1]
    gap = (log_time(second) - log_time(first)).total_seconds()
    assert 4.9 <= gap < 7, gap
    assert probe.starts() == []
    assert d.running()


@pytest.mark.timeout(60)
def test_switch_refused_is_logged_once_and_the_greeter_stays(daemon, fake_logind, accounts, probe):
    logind = fake_logind(refuse_switch=True)
    d = daemon(config=probe.config(accounts.greeter.name), pam=greeter_stack(False), logind=logind)
    d.wait_for(r"ERROR sentrel_daemon::greeter: greeter: switch to VT 7: Seat\.SwitchTo\( 7 \): "
               r"org\.freedesktop\.DBus\.Error\.AccessDenied: Switching to VT 7 refused$", 20)
    start = proc.wait_until(probe.starts, 10, "the greeter's report")[0]
    time.sleep(1)
    assert proc.pid_alive(start["pid"])
    assert len([c for c in logind.calls() if c["method"] == "SwitchTo"]) == 1
    d.assert_no_line(r"greeter: exited|greeter: VT 7 active")


@pytest.mark.long_wait
@pytest.mark.timeout(90)
def test_vt_that_never_comes_to_the_front_is_reset_each_attempt(daemon, fake_logind, accounts, probe, vts):
    if vts.vt_active() == GREETER_VT:
        vts.chvt(1)  # the switch must have somewhere to come from
    front = vts.vt_active()
    logind = fake_logind(switch_no_vt_change=True)
    d = daemon(config=probe.config(accounts.greeter.name), pam=greeter_stack(False), logind=logind)
    forked = d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    never = d.wait_for(r"ERROR sentrel_daemon::greeter: greeter: seat never reported VT 7 active within 15 s$", 30)
    budget = (log_time(never) - log_time(forked)).total_seconds()
    assert 14.5 <= budget < 18, budget
    warn = re.compile(r"WARN sentrel_daemon::greeter: greeter: VT 7 not active after 2 s, resetting VT (\d+) "
                      r"and retrying$")
    warns = [m.group(1) for m in map(warn.search, d.lines()) if m]
    switches = [c for c in logind.calls() if c["method"] == "SwitchTo"]
    # Attempts of at most 2 s each fill the 15 s budget; after each one the
    # VT in front is reset.
    assert 7 <= len(warns) <= 9, d.describe()
    assert warns[0] == str(front), warns
    assert len(switches) == len(warns)
    start = probe.starts()[0]
    assert proc.pid_alive(start["pid"]), "the greeter keeps running"
    d.assert_no_line(r"greeter: VT 7 active")


@pytest.mark.timeout(120)
def test_greeter_that_exits_during_a_session_waits_for_its_end(daemon, elogind, accounts, probe, ready, vts):
    ready.set(byte=1, stay=90, release=release_file(ready))
    config = probe.config(accounts.greeter.name)
    config["session"] = {"default_command": ready.path}
    stacks = {"sentrel-daemon": pam.with_elogind(pam.PERMIT), **greeter_stack(True)}
    d = daemon(config=config, pam=stacks, logind="real")
    d.wait_for(r"greeter: VT 7 active$", 20)
    d.wait_listening()
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    d.wait_for(rf"server: seat confirmed on VT {vt} for pid {pid}$", 30, since=mark)

    # The greeter ends while the user's session runs: no new greeter yet.
    probe.set("once")
    d.wait_for(r"greeter: exited$", 10, since=mark)
    d.wait_for(r"INFO sentrel_daemon::greeter: greeter: user session active, deferring respawn until the daemon "
               r"switches back to the greeter VT$", 10, since=mark)
    time.sleep(1.5)
    d.assert_no_line(r"greeter: respawning", since=mark)
    assert len(probe.starts()) == 1

    # The session ends: the monitor switches back and frees the slot, and
    # only then is the greeter started again.
    release(ready)
    respawning = d.wait_for(r"greeter: respawning$", 30, since=mark)
    second = d.wait_for(r"greeter: forked pid \d+ on VT 7$", 10, since=mark)
    assert (log_time(second) - log_time(respawning)).total_seconds() >= 0.5
    in_order(messages_after(d, mark), [
        "greeter: exited",
        "greeter: user session active, deferring respawn until the daemon switches back to the greeter VT",
        f"server: seat confirmed back on VT {GREETER_VT}",
        "greeter: respawning",
    ])
    proc.wait_until(lambda: len(probe.starts()) == 2, 10, "the greeter's second start")
    assert vts.vt_active() == GREETER_VT


FELL_BACK = (r"WARN sentrel_daemon::greeter: greeter: (\S+) failed 3 times within 60 s \(last: (.*)\), "
             r"starting the fallback greeter (\S+)$")


@pytest.mark.timeout(120)
def test_a_greeter_that_keeps_failing_gives_way_to_the_fallback(daemon, build, elogind, accounts, probe, ready,
                                                                 vts):
    """The configured greeter exits at once, every time: within 20 s the
    fallback greeter runs on the greeter VT and is told why, the failing
    greeter's output is in the daemon's log, and once the next session has
    ended the fallback greeter gives way and the configured greeter is
    tried again."""
    ready.set(byte=1, stay=90, release=release_file(ready))
    broken = build.stage_script("broken-greeter", "#!/bin/sh\necho 'broken-greeter: no usable display' >&2\n"
                                                  "exit 3\n")
    config = probe.config(accounts.greeter.name, command=broken, fallback_command=probe.program)
    config["session"] = {"default_command": ready.path}
    stacks = {"sentrel-daemon": pam.with_elogind(pam.PERMIT), **greeter_stack(True)}
    started = time.monotonic()
    d = daemon(config=config, pam=stacks, logind="real")
    fell_back = re.search(FELL_BACK, d.wait_for(FELL_BACK, 20))
    assert fell_back.groups() == (broken, "exit status 3", probe.program)
    d.wait_for(r"WARN sentrel_daemon::greeter: greeter vt7: broken-greeter: no usable display$", 5)
    start = proc.wait_until(probe.starts, max(1, 20 - (time.monotonic() - started)), "the fallback greeter")[0]
    assert start["ctty"] == "/dev/tty7" and start["uid"] == accounts.greeter.uid
    reason = start["env"]["SENTREL_FALLBACK_REASON"]
    assert reason == (f"The graphical login screen ({broken}) failed: exit status 3. "
                      "Its log: journalctl -u sentrel-daemon"), reason
    assert start["env"]["PROBE_MARK"] == "from the greeter table"
    proc.wait_until(lambda: vts.vt_active() == GREETER_VT, 10, "the greeter VT in front")

    # A person logs in through the fallback greeter, which stays, as the
    # console greeter does.
    d.wait_listening()
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    # After the session the fallback greeter is ended and the configured
    # one tried again: it fails 3 more times before the fallback comes back.
    release(ready)
    d.wait_for(rf"server: session pid {pid} exited", 30, since=mark)
    tried = d.mark()
    d.wait_for(rf"INFO sentrel_daemon::greeter: greeter: a session has ended, trying {re.escape(broken)} again$",
               30, since=mark)
    d.wait_for(FELL_BACK, 20, since=tried)
    after = d.lines(tried)
    until_fallback = after[:next(i for i, l in enumerate(after) if re.search(FELL_BACK, l))]
    assert len([l for l in until_fallback if "greeter: forked pid" in l]) == 3, d.describe()
    assert not proc.pid_alive(start["pid"]), "the first fallback greeter was ended"
    proc.wait_until(lambda: len(probe.starts()) == 2, 10, "the fallback greeter's second start")
    assert len(re.findall(FELL_BACK, d.output(), re.M)) == 2


@pytest.mark.long_wait
@pytest.mark.timeout(150)
def test_a_greeter_that_fails_after_a_minute_is_respawned_not_replaced(daemon, fake_logind, accounts, probe):
    """Two quick failures, then a greeter that works for over a minute and
    ends: it is started again, not replaced by the fallback."""
    d = daemon(config=probe.config(accounts.greeter.name, fallback_command="/bin/true"), pam=greeter_stack(False),
               logind=fake_logind())
    for n in (2, 3):
        probe.set("once")
        proc.wait_until(lambda: len(probe.starts()) >= n, 10, f"start {n}")
    time.sleep(62)  # the third greeter works for longer than the failure window
    probe.set("once")
    proc.wait_until(lambda: len(probe.starts()) >= 4, 10, "the respawn after a minute")
    time.sleep(1)
    assert proc.pid_alive(probe.starts()[-1]["pid"])
    d.assert_no_line(r"fallback greeter")
