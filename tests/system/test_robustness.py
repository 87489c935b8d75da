"""The daemon under load, faults and hostile peers: the real binary in the
sandbox, each test under a hard time limit. What is checked is what a machine
depends on: the daemon keeps serving, the slot comes back to Idle, no session
runs unaccounted, and descriptors, children and memory do not creep up."""

import errno
import json
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from sandbox import faults, proc
from sandbox.vt import set_text as set_vt_text
from sandbox.daemon import parse_line
from test_greeter import Probe, greeter_stack
from sandbox.pam import helper_module
from test_login import BUSY, NOBODY, NOBODY_REJECTED, begin, scripted, slot_answer
from test_monitor import release, release_file
from test_painting import elogind_stack, login, login_after_session, ready, session_pid  # noqa: F401,F811
from test_spawn import LOG_DIR, session_log_cleanup, session_logs  # noqa: F401
from wire import MAX_FRAME_LEN, PeerClosed, frame

GREETER_VT = 7


def greeter_takes_its_vt_back():
    """What a real greeter does when its VT comes back to the front: a console
    greeter sets text mode, a graphical one takes the VT through logind. The
    test greeters here never do, and the kernel ignores every switch away from
    a VT left in KD_GRAPHICS that no process controls, so the next session's
    handover would never be confirmed: the test plays the greeter's part."""
    set_vt_text(GREETER_VT)


def scripted(build, *args):
    """The test module's auth script and permit for the rest; no logind
    session, since most tests here run against the fake logind."""
    auth = f"auth required {helper_module(build, 'pam_sentrel_test')} {' '.join(args)}\n"
    return {"sentrel-daemon": auth + "account required pam_permit.so\nsession required pam_permit.so\n"}


# -- what /proc says about the daemon ------------------------------------------

def children(pid):
    """(pid, state) of every child of pid, zombies included."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append((int(entry), fields[0]))
    return kids


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_targets(pid):
    targets = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            targets.append(f"{fd}:{os.readlink(f'/proc/{pid}/fd/{fd}')}")
        except OSError:
            pass
    return targets


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def nofile_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files limit")


def sanitized(pid):
    """An ASan build keeps freed memory in quarantine, so its RSS says
    nothing about leaks."""
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


def footprint(d, samples=6):
    """(descriptors, live children, zombies) of the daemon: the least of a
    few samples, since the foreground watcher opens a descriptor now and then
    and a child may be between its exit and its reaping."""
    seen = []
    for _ in range(samples):
        kids = children(d.pid)
        seen.append((fd_count(d.pid), sum(1 for _p, s in kids if s != "Z"), sum(1 for _p, s in kids if s == "Z")))
        time.sleep(0.05)
    return tuple(min(s[i] for s in seen) for i in range(3))


def wait_slot_free(d, accounts, timeout=20):
    """The slot is Idle once the daemon has settled (the busy Error means a
    login or session still holds it)."""
    last = []

    def free():
        # As root: the answer is the same, without a helper process per try.
        # A daemon short of descriptors may still close a connection
        # unanswered (its look-up could not open the password file).
        with d.connect() as c:
            c.send({"type": "BeginAuth", "username": NOBODY})
            try:
                last[:] = [c.recv()]
            except PeerClosed as e:
                last[:] = [e]
        return last[0] == NOBODY_REJECTED

    try:
        proc.wait_until(free, timeout, "the slot to be Idle", interval=0.2)
    except proc.Deadline:
        raise AssertionError(f"slot still busy after {timeout}s: {last}\n{d.describe()}") from None


def assert_one_event_per_line(d):
    bad = [line for line in d.lines() if parse_line(line) is None]
    assert not bad, f"log lines that are not one event each: {[b[:200] for b in bad[:5]]}"


@pytest.fixture
def more_files():
    """This process may hold 10,000 connections; the limit is put back after."""
    old = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (old[1], old[1]))
    yield old
    resource.setrlimit(resource.RLIMIT_NOFILE, old)


def raw_connections(path, n):
    conns = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
            # A blocking connect waits while the listen queue is full (a
            # non-blocking one fails with EAGAIN); the test's time limit
            # bounds it.
            s.connect(path)
            s.settimeout(20)
            conns.append(s)
    except BaseException:
        for s in conns:
            s.close()
        raise
    return conns


def close_all(conns):
    for s in conns:
        s.close()
    conns.clear()


def recv_all(sock, timeout=10):
    """Everything the peer writes until it closes the stream (a close with
    our bytes still unread reaches us as a reset)."""
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            return data
        data += chunk


def first_message(data):
    (length,) = struct.unpack("<I", data[:4])
    return json.loads(data[4:4 + length])


# -- load ----------------------------------------------------------------------

@pytest.mark.timeout(180)
def test_ten_thousand_idle_connections_and_a_login_still_completes(daemon, fake_logind, accounts, more_files):
    # The daemon starts with the ordinary soft limit and raises it itself.
    soft, hard = more_files
    if hard < 10_100:
        pytest.skip(f"the hard descriptor limit {hard} is below 10,100")
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    try:
        d = daemon(logind=fake_logind(), wait=True)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    assert nofile_limits(d.pid) == (hard, hard)

    # Low descriptor numbers are kept free for the login's own connection,
    # which select() must be able to watch.
    spare = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(64)]
    try:
        conns = raw_connections(d.socket_path, 10_000)
    finally:
        for fd in spare:
            os.close(fd)
    try:
        proc.wait_until(lambda: fd_count(d.pid) >= 10_000, 60, "the daemon to hold 10,000 connections")
        mark = d.mark()
        vt = login(d, accounts, timeout=30)
        session_pid(d, vt, mark)
        with begin(d, accounts, NOBODY) as c:
            assert c.recv()["description"].startswith(f"session already active on VT {vt} ")
        assert d.running()
        assert fd_count(d.pid) >= 10_000, "idle connections were dropped"
    finally:
        close_all(conns)
    d.assert_no_line(r"accept failed")


@pytest.mark.timeout(120)
def test_connections_trickling_a_byte_at_a_time_while_a_login_completes(daemon, build, accounts, fake_logind):
    """100 peers each write one Cancel frame, padded with blanks, one byte per
    round; the reader must put every frame together from its pieces while a
    login runs beside them."""
    d = daemon(pam=scripted(build, "prompt=secret:Password:", "expect=0:pw"), logind=fake_logind(), wait=True)
    data = frame(b'{"type":"Cancel"' + b" " * 400 + b"}")
    conns = raw_connections(d.socket_path, 100)
    errors = []

    def trickle():
        try:
            for i in range(len(data)):
                for s in conns:
                    s.send(data[i:i + 1])
                time.sleep(0.005)
        except OSError as e:
            errors.append(e)

    mark = d.mark()
    t = threading.Thread(target=trickle)
    t.start()
    try:
        g = begin(d, accounts, accounts.alice.name)
        assert g.recv()["type"] == "AuthChallenge"
        g.send({"type": "AuthResponse", "answer": "pw"})
        assert g.recv(timeout=20) == {"type": "AuthAccepted"}
        assert g.recv()["type"] == "SessionReady"
        g.close()
        assert t.is_alive(), "the trickle ended before the login; make the frames longer"
        t.join(60)
        assert not errors, errors
        # A first request Cancel closes the connection with nothing written.
        for s in conns:
            assert recv_all(s) == b""
    finally:
        t.join(60)
        close_all(conns)
    d.assert_no_line(r"connection failed|accept failed", since=mark)
    assert d.running()


# -- a greeter that goes away --------------------------------------------------

@pytest.mark.timeout(120)
@pytest.mark.parametrize("point", ["before the challenge is read", "after the challenge",
                                   "after AuthAccepted"])
def test_greeter_disconnecting_leaves_no_busy_slot_and_no_stray_session(daemon, build, accounts, fake_logind, ready,  # noqa: F811
                                                                        point):
    """The module accepts whatever it gets, even no answer at all, so a
    session can be launched after the greeter is gone: it must be ended or
    monitored, never left running unaccounted. An accepted session paints
    and is then released, so its handover and painting watch are over too."""
    released = release_file(ready)
    ready.set(byte=1, stay=60, release=released)
    d = daemon(pam=scripted(build, "prompt=secret:Password:"), logind=fake_logind(),
               config={"session": {"default_command": ready.path}}, wait=True)
    d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    baseline = footprint(d)
    for _round in range(3):
        if os.path.exists(released):
            os.unlink(released)
        mark = d.mark()
        g = begin(d, accounts, accounts.alice.name)
        if point != "before the challenge is read":
            assert g.recv()["type"] == "AuthChallenge"
        if point == "after AuthAccepted":
            g.send({"type": "AuthResponse", "answer": "pw"})
            assert g.recv(timeout=20) == {"type": "AuthAccepted"}
        g.close()
        if point == "after AuthAccepted":
            d.wait_for(r"server: session \(pid \d+\) is painting on VT \d+$", 15, since=mark)
            release(ready)
        wait_slot_free(d, accounts)
        # Whatever session was launched has ended and been reaped.
        proc.wait_until(lambda: footprint(d)[1:] == baseline[1:], 15,
                        f"the daemon's children to be back to {baseline[1:]} ({point})")
        launched = [m for (_l, _t, m) in d.messages(mark) if m.startswith("server: auth ok for ")]
        if point == "after AuthAccepted":
            assert launched
            d.wait_for(r"server: seat confirmed back on VT 7$", 15, since=mark)
            greeter_takes_its_vt_back()
    assert footprint(d)[0] <= baseline[0] + 1, \
        f"descriptors grew from {baseline[0]} to {footprint(d)[0]}: {fd_targets(d.pid)}\n{d.describe()}"
    assert d.running()


@pytest.mark.timeout(90)
def test_a_session_launched_after_cancel_that_sigterm_does_not_end_is_killed(daemon, build, accounts, fake_logind):
    """The module accepts even the missing answer of a cancelled dialogue,
    so the session starts after the greeter gave up, and SIGTERM does not
    end it: the program ignores it, as a login shell does, and the module
    takes the one the keeper would forward before the program could set
    that up. After a grace of 5 s its process group gets SIGKILL, the keeper
    closes the PAM session and the slot is free again."""
    stubborn = build.stage_script("ignores-sigterm", "#!/bin/sh\ntrap '' TERM\nexec sleep 300\n")
    module = helper_module(build, "pam_sentrel_test")
    stack = {"sentrel-daemon": f"auth required {module} prompt=secret:Password:\n"
                               "account required pam_permit.so\n"
                               f"session required {module} swallow_sigterm=30\n"}
    d = daemon(pam=stack, logind=fake_logind(), config={"session": {"default_command": stubborn}}, wait=True)
    d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    mark = d.mark()
    g = begin(d, accounts, accounts.alice.name)
    assert g.recv()["type"] == "AuthChallenge"
    g.send({"type": "Cancel"})
    term = d.wait_for(r"WARN sentrel_daemon::server: server: ending session \(pid (\d+)\) launched after the "
                      r"login was abandoned", 15, since=mark)
    keeper = int(re.search(r"\(pid (\d+)\)", term).group(1))
    proc.wait_until(lambda: children(keeper), 10, f"the session to start\n{d.describe()}")
    payload = children(keeper)[0][0]
    # 5 s of grace, then the kill and the keeper's PAM close: the slot is
    # free well within 10 s of the SIGTERM.
    wait_slot_free(d, accounts, timeout=10)
    d.wait_for(rf"WARN sentrel_daemon::server: server: session \(pid {keeper}\) still runs 5 s after SIGTERM, "
               rf"sending SIGKILL to process group {payload}$", since=mark)
    assert not proc.pid_alive(payload)
    assert not proc.pid_alive(keeper)
    g.close()
    assert d.running()


# -- descriptor exhaustion -----------------------------------------------------

@pytest.mark.skipif("UBSAN_OPTIONS" in os.environ,
                    reason="UBSan's vptr check probes memory through a pipe of its own: with the daemon out of "
                           "descriptors it reports a valid object as having an invalid vptr and stops the daemon")
@pytest.mark.timeout(90)
def test_descriptor_exhaustion_is_logged_at_a_bounded_rate_and_the_daemon_recovers(daemon, accounts, fake_logind):
    d = daemon(logind=fake_logind(), wait=True)
    d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    limit = fd_count(d.pid) + 12
    subprocess.run(["prlimit", "--pid", str(d.pid), f"--nofile={limit}:{limit}"], check=True, timeout=10)
    mark = d.mark()
    conns = raw_connections(d.socket_path, 200)
    try:
        first = d.wait_for(r"ERROR sentrel_daemon::server: server: accept failed: Too many open files \(os error 24\)$",
                           10, since=mark)
        start = d.lines().index(first)
        cpu_before = cpu_seconds(d.pid)
        window = 3.0
        time.sleep(window)
        cpu = cpu_seconds(d.pid) - cpu_before
        failures = [l for l in d.lines(start) if "server: accept failed: " in l]
        # One line per 100 ms pause, give or take the scheduler.
        assert 5 <= len(failures) <= window * 10 + 5, f"{len(failures)} accept failures in {window}s"
        assert cpu < 0.5, f"the daemon used {cpu:.2f}s of CPU in {window}s of exhaustion"
        assert d.running()
    finally:
        close_all(conns)
    # Once the peers are gone the daemon serves again, under the same limit.
    wait_slot_free(d, accounts, timeout=30)
    served = d.mark()
    with begin(d, accounts, NOBODY) as c:
        assert c.recv() == NOBODY_REJECTED
    d.assert_no_line(r"accept failed", since=served)


# -- a connection the event loop cannot take ----------------------------------

# Above what the daemon holds once it serves (about 20 descriptors), below
# what 60 idle connections take.
FIRST_UNWATCHED_FD = 48


@pytest.mark.timeout(90)
def test_a_connection_the_event_loop_cannot_watch_is_dropped_and_the_daemon_serves_on(daemon, accounts, fake_logind,
                                                                                       ready):  # noqa: F811
    """Registering a connection with the event loop fails (epoll_ctl ENOSPC,
    as once fs.epoll.max_user_watches is used up) for descriptors from 48
    on: each such connection is closed and logged, and once the idle
    connections are gone a whole login goes through."""
    ready.set(byte=1)
    d = daemon(logind=fake_logind(), preexec=faults.epoll_add_fails_from(FIRST_UNWATCHED_FD),
               config={"session": {"default_command": ready.path}}, wait=True)
    d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    assert fd_count(d.pid) < FIRST_UNWATCHED_FD - 5
    mark = d.mark()
    conns = raw_connections(d.socket_path, 60)
    try:
        d.wait_for(r"ERROR sentrel_daemon::server: server: accept failed: epoll_ctl: No space left on device "
                   r"\(os error 28\)$", 10, since=mark)
        # The connections the loop could not take see the end of the stream.
        dropped = conns[-1]
        assert recv_all(dropped) == b""
        # One line per dropped connection at most.
        failures = [m for (_l, _t, m) in d.messages(mark) if m.startswith("server: accept failed: ")]
        assert 1 <= len(failures) <= 60 - 5
    finally:
        close_all(conns)
    wait_slot_free(d, accounts, timeout=30)
    served = d.mark()
    vt = login(d, accounts)
    d.wait_for(rf"server: session \(pid \d+\) is painting on VT {vt}$", 30, since=served)
    assert d.running()


def test_an_accept_error_the_loop_cannot_survive_ends_the_daemon_with_status_1(daemon, fake_logind):
    """accept4 refused for good (EINVAL, as for a socket that no longer
    listens): the daemon ends with status 1 and says why, so the service
    manager starts it again, instead of holding a socket nobody answers."""
    d = daemon(logind=fake_logind(), preexec=faults.accept4_fails(errno.EINVAL))
    assert d.proc.wait(timeout=30) == 1, d.describe()
    assert "Error: accept: Invalid argument (os error 22)" in d.stderr(), d.describe()


# -- repetition: nothing creeps up ----------------------------------------------

@pytest.mark.long_wait
@pytest.mark.timeout(200)
def test_a_greeter_crashing_100_times_leaks_nothing(daemon, build, accounts, fake_logind):
    crash = build.stage_script("crash-at-once", "#!/bin/sh\nexit 3\n")
    d = daemon(config={"greeter": {"command": crash}}, pam=greeter_stack(False), logind=fake_logind())

    def after_respawn(n):
        proc.wait_until(lambda: d.output().count("greeter: respawning") >= n, 150, f"respawn {n}")
        return footprint(d) + (rss_kib(d.pid),)

    early = after_respawn(10)
    late = after_respawn(100)
    assert late[0] <= early[0], f"descriptors grew from {early[0]} to {late[0]}"
    assert late[1] <= max(early[1], 1), f"children grew from {early[1]} to {late[1]}"
    assert late[2] == 0, f"{late[2]} zombies"
    if not sanitized(d.pid):
        assert late[3] <= early[3] + 512, f"RSS grew from {early[3]} KiB to {late[3]} KiB"
    d.assert_no_line(r"greeter: spawn failed")


@pytest.mark.timeout(240)
def test_fifty_logins_in_a_row_leak_nothing(daemon, accounts, fake_logind, ready):  # noqa: F811
    # Each session stays until it has been seen painting: one that ended
    # sooner would keep its handover waiting for the full 15 s.
    released = release_file(ready)
    ready.set(byte=1, stay=60, release=released)
    d = daemon(config={"session": {"default_command": ready.path}}, logind=fake_logind(), wait=True)
    d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    samples = {}
    for n in range(1, 51):
        if os.path.exists(released):
            os.unlink(released)
        mark = d.mark()
        vt = login(d, accounts)
        pid = session_pid(d, vt, mark)
        d.wait_for(rf"server: session \(pid {pid}\) is painting on VT {vt}$", 20, since=mark)
        release(ready)
        d.wait_for(rf"server: session pid {pid} exited", 20, since=mark)
        d.wait_for(r"server: seat confirmed back on VT 7$", 20, since=mark)
        greeter_takes_its_vt_back()
        wait_slot_free(d, accounts)
        if n in (10, 50):
            samples[n] = footprint(d) + (rss_kib(d.pid),)
    early, late = samples[10], samples[50]
    assert late[0] <= early[0], f"descriptors grew from {early[0]} to {late[0]}: {fd_targets(d.pid)}"
    assert late[1] <= early[1], f"children grew from {early[1]} to {late[1]}"
    assert late[2] == 0, f"{late[2]} zombies"
    if not sanitized(d.pid):
        assert late[3] <= early[3] + 1024, f"RSS grew from {early[3]} KiB to {late[3]} KiB"
    assert d.output().count("server: auth ok for ") == 50


# -- faults of the machinery around the daemon -----------------------------------

@pytest.mark.timeout(150)
def test_logind_killed_while_a_session_runs(daemon, build, elogind, accounts, ready, shared_tmp, vts):  # noqa: F811
    greeter = Probe(build, str(shared_tmp))
    ready.set(byte=1, stay=90, release=release_file(ready))
    config = greeter.config(accounts.greeter.name)
    config["session"] = {"default_command": ready.path}
    d = daemon(config=config, pam={**elogind_stack(), **greeter_stack(True)}, logind="real")
    d.wait_for(r"greeter: VT 7 active$", 20)
    d.wait_listening()
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    d.wait_for(rf"server: session \(pid {pid}\) is painting on VT {vt}$", 30, since=mark)
    greeter.set("once")
    d.wait_for(r"greeter: user session active, deferring respawn", 10, since=mark)

    proc.stop_popen(elogind.proc, signal.SIGKILL)
    killed = d.mark()
    release(ready)
    d.wait_for(rf"server: session pid {pid} exited", 40, since=killed)
    d.wait_for(rf"server: reset tty{vt} to KD_TEXT/VT_AUTO$", 10, since=killed)
    d.wait_for(r"server: switch back to greeter VT failed: |server: seat never reported VT 7", 30, since=killed)
    d.wait_for(r"server: tty7 back to KD_TEXT so the console stays usable$", 10, since=killed)
    d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20, since=killed)
    wait_slot_free(d, accounts)
    assert not proc.pid_alive(pid)
    assert d.running()


@pytest.mark.timeout(90)
def test_a_hanging_pam_module_blocks_only_the_login(daemon, build, accounts, fake_logind, fake_tools, vts):
    hang = 8
    d = daemon(pam=scripted(build, f"hang={hang}", "prompt=secret:Password:"), logind=fake_logind(), wait=True)
    d.wait_for(r"greeter: forked pid \d+ on VT 7$", 20)
    started = time.monotonic()
    stuck = begin(d, accounts, accounts.alice.name)
    time.sleep(0.5)

    with begin(d, accounts, accounts.bob.name) as c:
        assert c.recv(timeout=5) == BUSY
    mark = d.mark()
    with d.connect() as c:
        c.send({"type": "Reboot"})
        assert c.recv_eof(timeout=5)
    d.wait_for(r"server: Reboot requested by uid=Some\(0\)$", 5, since=mark)
    proc.wait_until(lambda: ["reboot"] in fake_tools.records("systemctl"), 5, "systemctl reboot")
    front = 3 if vts.vt_active() != 3 else 4
    vts.chvt(front)
    d.wait_for(rf"server: foreground is now VT {front}$", 5, since=mark)
    assert time.monotonic() - started < hang, "the checks took longer than the hang; lengthen it"

    # Once the module returns, the same login goes on.
    assert stuck.recv(timeout=hang + 10)["type"] == "AuthChallenge"
    stuck.send({"type": "Cancel"})
    assert stuck.recv_eof()
    stuck.close()
    wait_slot_free(d, accounts)


@pytest.mark.timeout(60)
def test_sigterm_in_the_middle_of_a_login(daemon, build, accounts, fake_logind):
    d = daemon(pam=scripted(build, "prompt=secret:Password:"), logind=fake_logind(), wait=True)
    g = begin(d, accounts, accounts.alice.name)
    assert g.recv()["type"] == "AuthChallenge"
    mark = d.mark()
    assert d.stop() == 0
    d.wait_for(rf"server: SIGTERM, releasing {re.escape(d.socket_path)}$", since=mark)
    assert g.recv_eof(timeout=5)
    g.close()
    assert not os.path.exists(d.socket_path)
    assert not d.stderr().strip(), d.stderr()


@pytest.mark.timeout(120)
def test_a_restarted_daemon_serves_while_the_old_session_runs(daemon, accounts, fake_logind, ready, vts):  # noqa: F811
    """The old session is adopted (test_restart.py has the whole story):
    the new daemon answers at once, refuses a second login as busy, and
    after the session's end logs the next user in."""
    ready.set(byte=1, stay=90, release=release_file(ready))
    logind = fake_logind()
    config = {"session": {"default_command": ready.path}}
    first = daemon(config=config, logind=logind, wait=True)
    mark = first.mark()
    vt = login(first, accounts)
    pid = session_pid(first, vt, mark)
    first.wait_for(rf"server: session \(pid {pid}\) is painting on VT {vt}$", 30, since=mark)
    assert first.stop() == 0
    time.sleep(0.5)
    assert proc.pid_alive(pid), "the session ended with the daemon"

    second = daemon(config=config, logind=logind, socket_path=first.socket_path, wait=True)
    assert slot_answer(second, accounts) == {"type": "Error",
                                             "description": f"session already active on VT {vt} (pid {pid})"}
    release(ready)
    second.wait_for(rf"server: session pid {pid} exited$", 30)
    os.unlink(release_file(ready))
    ready.set(byte=1, stay=90)
    mark = second.mark()
    vt2 = login_after_session(second, accounts)
    session_pid(second, vt2, mark)


def test_pam_calls_on_other_threads_never_hang_a_keeper(daemon, build, accounts, fake_logind):
    """A keeper runs PAM session modules in a copy of a multi-threaded
    process. The C library makes its malloc and stdio locks usable again in
    the child, but not its syslog lock: a keeper forked while a module on
    another thread was inside syslog(3) hangs at its own first log line,
    before the session starts. A greeter that exits at once is started again
    and again while greeter dialogues keep a logging module busy on other
    threads; every keeper must get through."""
    module = helper_module(build, "pam_sentrel_test")
    stacks = {
        "sentrel-daemon": (f"auth required {module} syslog=20 return=authenticate:7\n"
                           "account required pam_permit.so\nsession required pam_permit.so\n"),
        "sentrel-greeter": (f"auth required {module} syslog=4\naccount required pam_permit.so\n"
                            f"session required {module} syslog=4\n"),
    }
    d = daemon(pam=stacks, logind=fake_logind(), wait=True, config={"greeter": {"command": "/bin/true"}})
    d.wait_for(r"greeter: forked pid", timeout=15)

    stop = threading.Event()
    answers = []

    def dialogues():
        while not stop.is_set():
            c = d.connect(uid=accounts.greeter.uid)
            try:
                c.send({"type": "BeginAuth", "username": accounts.alice.name})
                answers.append(c.recv(timeout=30)["type"])
            finally:
                c.close()

    threads = [threading.Thread(target=dialogues) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        time.sleep(8)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=40)
    assert "AuthRejected" in answers, answers[:10]

    # Each keeper ends as soon as its greeter has: one stuck in its PAM
    # session would hold the supervisor, and the greeter, for good.
    keepers = [int(m) for m in re.findall(r"greeter: forked pid (\d+)", d.output())]
    proc.wait_until(lambda: not [k for k in keepers if proc.pid_alive(k)], 15,
                    "every greeter keeper to end (a keeper hung in its PAM session)")
    assert len(keepers) > 10, keepers
    mark = d.mark()
    d.wait_for(r"greeter: forked pid", timeout=15, since=mark)


# -- hostile input ----------------------------------------------------------------

def begin_auth(username_json):
    return b'{"type":"BeginAuth","username":' + username_json + b"}"


def near_limit_name():
    head = b'{"type":"BeginAuth","username":"'
    return head + b"n" * (MAX_FRAME_LEN - len(head) - 2) + b'"}'


CONTROL_NAME = "x\nINFO sentrel_daemon::server: forged\r\x1b[2J\x07\x7f\u2028y"

# (case, body, what the peer gets: a reply, or b"" for the stream closed with
# nothing written, and the connection-failed text (a regex), or None)
HOSTILE = [
    ("control characters in the name", begin_auth(json.dumps(CONTROL_NAME).encode()),
     {"type": "AuthRejected", "reason": f"getpwnam( {CONTROL_NAME} ): user not found"}, None),
    ("a NUL byte in the name", begin_auth(b'"a\\u0000b"'), "AuthRejected", None),
    ("a name of 1 MiB", near_limit_name(), b"", r"write AuthRejected: frame too large: \d+ bytes \(max 1048576\)$"),
    ("deeply nested JSON", begin_auth(b"[" * (MAX_FRAME_LEN - 40)), b"", r"read first message: json: "),
    ("nested objects", b'{"type":"BeginAuth","username":"u","x":' + b'{"a":' * 100_000 + b"1" + b"}" * 100_000 + b"}",
     b"", r"read first message: json: recursion limit exceeded at line 1 column 195$"),
    ("invalid UTF-8", begin_auth(b'"\xff\xfe\xc3("'), b"", r"read first message: json: "),
    ("a lone surrogate escape", begin_auth(b'"\\ud800"'), b"", r"read first message: json: "),
    ("type of the wrong type", b'{"type":5,"username":"u"}', b"", r"read first message: json: "),
    ("type null", b'{"type":null}', b"", r"read first message: json: "),
    ("type in an array", b'{"type":["Cancel"]}', b"", r"read first message: json: "),
    ("an unknown type", b'{"type":"Login"}', b"", r"read first message: json: .*BeginAuth"),
    ("username a number", begin_auth(b"5"), b"", r"read first message: json: "),
    ("username null", begin_auth(b"null"), b"", r"read first message: json: "),
    ("username an object", begin_auth(b'{"name":"u"}'), b"", r"read first message: json: "),
    ("not an object", b'["BeginAuth","u"]', b"", r"read first message: json: "),
    ("an empty body", b"", b"", r"read first message: json: "),
    ("trailing garbage", b'{"type":"Cancel"}x', b"", r"read first message: json: "),
]


@pytest.mark.timeout(120)
def test_hostile_first_requests_get_the_right_answer_and_the_daemon_serves(daemon, accounts, fake_logind):
    d = daemon(logind=fake_logind(), wait=True)
    for case, body, reply, failure in HOSTILE:
        mark = d.mark()
        with d.connect(timeout=20) as c:
            c.send_raw(frame(body))
            got = recv_all(c.sock, timeout=20)
        if reply == b"":
            assert got == b"", f"{case}: the daemon wrote {got[:100]!r}"
        elif isinstance(reply, str):
            assert first_message(got)["type"] == reply, f"{case}: {got[:200]!r}"
        else:
            assert first_message(got) == reply, f"{case}: {got[:200]!r}"
        if failure:
            line = d.wait_for(r"server: connection failed: ", 10, since=mark)
            assert re.search(failure, line.split("server: connection failed: ", 1)[1]), f"{case}: {line[:300]}"
        assert d.running(), f"{case}: the daemon exited\n{d.describe()}"
        assert slot_answer(d, accounts) == NOBODY_REJECTED, f"{case}: the slot is not Idle"
    # An announced length beyond the limit is refused before any body is read.
    mark = d.mark()
    with d.connect() as c:
        c.send_raw(struct.pack("<I", 0xFFFFFFFF) + b"{")
        assert recv_all(c.sock) == b""
    d.wait_for(r"server: connection failed: read first message: frame too large: 4294967295 bytes \(max 1048576\)$",
               since=mark)
    assert_one_event_per_line(d)
    d.assert_no_line(r"^INFO sentrel_daemon::server: forged")
    logged = [m for (_l, _t, m) in d.messages() if m.startswith("server: BeginAuth for x")]
    assert logged == ["server: BeginAuth for x\\nINFO sentrel_daemon::server: forged\\r\\x1b[2J\\x07\\x7f\u2028y"], logged


@pytest.mark.timeout(60)
@pytest.mark.parametrize("answer", [b"5", b"true", b'["pw"]', b'{"a":"pw"}'])
def test_an_answer_of_the_wrong_type_ends_the_login(daemon, build, accounts, fake_logind, answer):
    d = daemon(pam=scripted(build, "prompt=secret:Password:"), logind=fake_logind(), wait=True)
    mark = d.mark()
    g = begin(d, accounts, accounts.alice.name)
    assert g.recv()["type"] == "AuthChallenge"
    g.send_raw(frame(b'{"type":"AuthResponse","answer":' + answer + b"}"))
    assert g.recv_eof()
    g.close()
    d.wait_for(r"server: connection failed: read AuthResponse: json: ", since=mark)
    d.assert_no_line(r"auth ok for", since=mark)
    wait_slot_free(d, accounts)


# -- secrets -------------------------------------------------------------------

ENV_SESSION = "#!/bin/sh\nenv\necho session environment written\nexec sleep 60\n"


def files_under(top):
    for root, _dirs, names in os.walk(top):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path


@pytest.mark.timeout(90)
def test_typed_passwords_appear_in_no_log_and_no_file(daemon, build, accounts, fake_logind, session_log_cleanup):  # noqa: F811
    session = build.stage_script("env-session", ENV_SESSION)
    d = daemon(pam="unix", config={"session": {"default_command": session}}, logind=fake_logind(), wait=True)
    before = session_logs()
    alice = accounts.alice
    wrong = "Wr0ng-s3cret-typed-here"

    with begin(d, accounts, alice.name) as g:
        assert g.recv()["type"] == "AuthChallenge"
        g.send({"type": "AuthResponse", "answer": wrong})
        assert g.recv(timeout=20)["type"] == "AuthRejected"
    mark = d.mark()
    vt = login(d, accounts)
    session_pid(d, vt, mark)
    log = os.path.join(LOG_DIR, f"session-vt{vt}.log")
    proc.wait_until(lambda: os.path.exists(log) and "session environment written" in open(log, errors="replace").read(),
                    15, "the session's environment in its log")
    d.stop()

    written = {"stdout": d.output(), "stderr": d.stderr()}
    for path in files_under(d.run_dir):
        written[path] = open(path, "rb").read().decode(errors="replace")
    for name in session_logs() - before:
        path = os.path.join(LOG_DIR, name)
        written[path] = open(path, "rb").read().decode(errors="replace")
    assert any("SENTREL_SESSION_SOCK=" in text for text in written.values()), "the scan missed the session log"
    for secret in (wrong, alice.password):
        leaks = [where for where, text in written.items() if secret in text]
        assert not leaks, f"the password {secret!r} was written to {leaks}"


@pytest.mark.timeout(90)
def test_sigterm_during_a_login_dialogue_exits_cleanly(daemon, build, accounts):
    """systemctl stop while PAM waits for an answer: the daemon exits 0, and
    the login worker, whose channels are cut then, touches nothing that the
    shutdown freed (the sanitized runs of the suite catch that). A few
    rounds, as the worker races the exit."""
    for _ in range(3):
        d = daemon(pam=scripted(build, "prompt=secret:A:", "prompt=visible:B:", "prompt=secret:C:"), wait=True)
        with begin(d, accounts, accounts.alice.name) as c:
            assert c.recv()["type"] == "AuthChallenge"
            assert d.stop() == 0, d.describe()
        assert "Sanitizer" not in d.stderr(), d.stderr()
