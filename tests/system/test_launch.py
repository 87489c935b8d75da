"""What a launched session sees: identity, groups, terminal, descriptors,
signals, environment, its log file, and the keeper that holds its PAM
session. Driven through `sentrel-daemon spawn` with the probe as the session
program (see test_spawn.py for the runner)."""

import ctypes
import grp
import os
import pwd
import re
import signal
import stat
import subprocess

import pytest

from sandbox import proc
from sandbox.accounts import _Lock as accounts_lock
from sandbox.pam import PERMIT, with_elogind
from sandbox import vt as vtmod
from test_painting import login, session_pid
from test_spawn import (LOG_DIR, log_of, probe, session_config, session_log_cleanup, spawn_ended,  # noqa: F401
                        spawner, stack)

FIXED_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def fd_targets(pid):
    d = f"/proc/{pid}/fd"
    out = {}
    for name in os.listdir(d):
        try:
            out[int(name)] = os.readlink(os.path.join(d, name))
        except FileNotFoundError:
            pass
    return out


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return {"ppid": int(rest[1]), "pgrp": int(rest[2]), "sid": int(rest[3])}


def status_ids(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return [int(x) for x in line.split()[1:]]
    raise AssertionError(f"no {key} in /proc/{pid}/status")


def sanitized(program):
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def wait_vt_free(build, vt, timeout=5):
    """Makes `vt` the next free VT again, or skips: the VT in front counts
    as in use, and the kernel lets go of a tty a little after its last user
    left."""
    vtmod.chvt(1)

    def next_free():
        out = subprocess.run([build.daemon, "vt-info"], capture_output=True, text=True, timeout=10).stdout
        return int(out.split("next free VT: ")[1]) == vt

    try:
        proc.wait_until(next_free, timeout, f"VT {vt} to be free")
    except proc.Deadline:
        pytest.skip(f"VT {vt} is still in use")


def test_session_sees_its_account_terminal_and_environment(build, accounts, spawner, probe, vts):
    alice = accounts.alice
    granted = grp.getgrnam(accounts.greeter.name)  # a group alice is not in
    # Named like a shell, so it must run as a login shell.
    p = probe("bash")
    pam_text = stack(build, auth=[f"setcred_group={granted.gr_name}"],
                     session=["putenv=PATH=/pam/bin", "putenv=TERM=pam-term", "putenv=PAM_ONLY=from-pam"])
    caller = p.env(hold=True) + [
        ["TERM", "caller-term"],
        ["WAYLAND_DISPLAY", "wayland-9"],
        ["XDG_CURRENT_DESKTOP", "Tarnwick"],
        ["BAD=NAME", "refused by setenv"],
        ["", "no name"],
    ]
    run = spawner(alice.name, pam_text, shell=p.path, config=session_config(caller))
    run.answer_password()
    report = p.report(spawn=run)
    vt = run.target_vt()
    tty = f"/dev/tty{vt}"
    log_path = os.path.join(LOG_DIR, f"session-vt{vt}.log")

    # Identity: the user's ids, the groups initgroups gives plus the one a
    # PAM module granted at pam_setcred.
    assert (report["uid"], report["euid"], report["gid"], report["egid"]) == (alice.uid, alice.uid, alice.gid,
                                                                              alice.gid)
    assert set(report["groups"]) == {alice.gid, granted.gr_gid}
    assert report["cwd"] == alice.home
    assert report["argv"] == ["-bash"]

    # A process session of its own on the VT, which is its controlling tty
    # and standard input; output goes to the VT's log.
    assert report["sid"] == report["pid"] == report["pgrp"]
    assert report["ttyname0"] == tty
    assert report["tty_nr"] == os.makedev(4, vt)
    assert report["dev_tty_opens"] is True
    fds = {f["fd"]: f["target"] for f in report["fds"] if f["fd"] != report["report_fd"]}
    assert fds == {0: tty, 1: log_path, 2: log_path}

    # Nothing of the daemon's signal state (it was started with SIGQUIT
    # ignored and SIGUSR2 blocked, and ignores SIGPIPE itself). A probe
    # built with ASan has the runtime's own handlers, set up before main.
    own = {str(int(s)) for s in (signal.SIGBUS, signal.SIGFPE, signal.SIGSEGV)} if sanitized(p.path) else set()
    assert {s for s, how in report["signals"].items() if how != "default"} == own
    assert report["blocked"] == []

    # Exactly the fixed variables, then PAM's, then the caller's, in that
    # order of precedence; nothing of the daemon's own environment.
    env = [e for e in report["environ"] if not e.startswith("XKB_DEFAULT_")]
    assert env == [
        "PATH=/pam/bin",
        "TERM=caller-term",
        f"HOME={alice.home}",
        f"USER={alice.name}",
        f"LOGNAME={alice.name}",
        "SHELL=/bin/sh",
        f"XDG_VTNR={vt}",
        "PAM_ONLY=from-pam",
        *[f"{k}={v}" for k, v in p.env(hold=True)],
        "WAYLAND_DISPLAY=wayland-9",
        "XDG_CURRENT_DESKTOP=Tarnwick",
        "LIBSEAT_BACKEND=logind",
    ]
    assert run.message(r"session: env WAYLAND_DISPLAY=wayland-9")
    assert run.message(r"session: env XDG_CURRENT_DESKTOP=Tarnwick")
    assert not [m for m in run.messages() if m.startswith(("session: env PROBE", "session: env TERM"))]

    # The keeper: the daemon's direct child, still root, holding the PAM
    # session in the daemon's process session, and none of its sockets.
    keeper = report["ppid"]
    assert int(run.message(r"session: forked child pid (\d+)").group(1)) == keeper
    assert stat_fields(keeper)["ppid"] == run.pid
    assert stat_fields(keeper)["sid"] == run.pid
    assert status_ids(keeper, "Uid")[0] == 0
    assert granted.gr_gid in status_ids(keeper, "Groups")
    keeper_fds = fd_targets(keeper)
    assert not [t for t in keeper_fds.values() if t.startswith("socket:")], keeper_fds
    assert vts.vt_active() == vt

    p.release()
    assert spawn_ended(run) == 0

    st = os.stat(log_path)
    assert stat.S_IMODE(st.st_mode) == 0o600
    assert (st.st_uid, st.st_gid) == (alice.uid, alice.gid)
    assert log_of(vt).splitlines() == ["probe: stdout line", "probe: stderr line"]


def fdinfo_flags(pid, fd):
    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
        for line in f:
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    raise AssertionError(f"no flags in /proc/{pid}/fdinfo/{fd}")


def test_next_launch_on_the_vt_replaces_the_log_the_last_user_could_touch(build, accounts, spawner, probe):
    """Each launch makes a new log file: whatever the user before could
    still hold of the old one (an open descriptor, a hard link, a mode it
    set) reaches nothing of the next user's output. The session writes to
    it in append mode, so a rotation that copies and truncates leaves no
    hole of zeros."""
    first = probe()
    run = spawner(accounts.alice.name, shell=first.path, config=session_config(first.env()))
    run.answer_password()
    assert spawn_ended(run) == 0
    vt = run.target_vt()
    log_path = os.path.join(LOG_DIR, f"session-vt{vt}.log")
    link_path = os.path.join(LOG_DIR, f"kept-by-alice-vt{vt}.log")
    # What alice, who owns the file, can do before she leaves: open it to
    # keep reading and writing, link it under another name, open it to all.
    kept = os.open(log_path, os.O_RDWR | os.O_APPEND | os.O_CLOEXEC)
    try:
        os.link(log_path, link_path)
        os.chmod(log_path, 0o644)
        os.write(kept, b"alice was here\n")
        old_inode = os.stat(log_path).st_ino
        alice_text = log_of(vt)
        wait_vt_free(build, vt)

        second = probe()
        run = spawner(accounts.bob.name, shell=second.path, config=session_config(second.env(hold=True)))
        run.answer_password()
        report = second.report(spawn=run)
        if run.target_vt() != vt:
            pytest.skip(f"the second launch got VT {run.target_vt()}, not {vt}")
        # Bob's probe has written its lines by the time it reports.
        os.lseek(kept, 0, os.SEEK_SET)
        assert os.read(kept, 65536).decode() == alice_text, "alice's kept descriptor sees bob's output"
        with open(link_path) as f:
            assert f.read() == alice_text, "alice's hard link sees bob's output"
        assert fdinfo_flags(report["pid"], 1) & os.O_APPEND, "the session log is not opened for appending"
        second.release()
        assert spawn_ended(run) == 0

        st = os.stat(log_path, follow_symlinks=False)
        assert st.st_ino != old_inode
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (accounts.bob.uid, accounts.bob.gid, 0o600), \
            run.describe() + log_of(vt)
        assert log_of(vt).splitlines() == ["probe: stdout line", "probe: stderr line"]
    finally:
        os.close(kept)
        if os.path.exists(link_path):
            os.unlink(link_path)


def test_log_file_that_is_a_symlink_is_not_followed(build, accounts, spawner, probe, tmp_path):
    """A link planted at the log's path is replaced, never followed: its
    target stays as it was and the session writes to a file of its own."""
    # Find the VT this launch will get by running one first.
    p = probe()
    run = spawner(accounts.alice.name, shell=p.path, config=session_config(p.env()))
    run.answer_password()
    assert spawn_ended(run) == 0
    vt = run.target_vt()
    log_path = os.path.join(LOG_DIR, f"session-vt{vt}.log")
    victim = tmp_path / "victim"
    victim.write_text("root's file\n")
    os.unlink(log_path)
    os.symlink(victim, log_path)
    try:
        wait_vt_free(build, vt)
        p2 = probe()
        run = spawner(accounts.alice.name, shell=p2.path, config=session_config(p2.env()))
        run.answer_password()
        assert spawn_ended(run) == 0
        if run.target_vt() != vt:
            pytest.skip(f"the second launch got VT {run.target_vt()}, not {vt}")
        assert victim.read_text() == "root's file\n"
        assert os.stat(victim).st_uid == 0
        assert not os.path.islink(log_path)
        assert log_of(vt).splitlines() == ["probe: stdout line", "probe: stderr line"]
    finally:
        if os.path.islink(log_path):
            os.unlink(log_path)


def test_sigterm_to_the_keeper_ends_the_payload_and_closes_the_session(build, accounts, spawner, probe, tmp_path):
    events = tmp_path / "pam-events"
    recorder = build.stage_script("record-pam", f'#!/bin/sh\necho "$PAM_TYPE $PAM_USER" >> {events}\n')
    p = probe()
    pam_text = stack(build, f"session optional pam_exec.so {recorder}")
    run = spawner(accounts.alice.name, pam_text, shell=p.path, config=session_config(p.env(hold=True)))
    run.answer_password()
    report = p.report(spawn=run)
    assert events.read_text().splitlines() == [f"open_session {accounts.alice.name}"]

    os.kill(report["ppid"], signal.SIGTERM)
    # The payload was ended by the forwarded signal (keeper status 1), and
    # the keeper closed the PAM session before it left.
    assert spawn_ended(run, timeout=15) == 1
    assert not proc.pid_alive(report["pid"])
    assert events.read_text().splitlines() == [f"open_session {accounts.alice.name}",
                                               f"close_session {accounts.alice.name}"]


def test_keeper_of_a_greeter_login_holds_none_of_the_daemons_sockets(build, accounts, daemon, probe, vts,
                                                                     session_log_cleanup):
    """In `run`, the keeper is forked from a daemon holding its control
    listener, the greeter's connection, the session's ready-socket listener
    and its bus connection: none of them may live on inside the session's
    process tree, and the greeter sees its connection end."""
    p = probe()
    d = daemon(pam={"sentrel-daemon": with_elogind(PERMIT)}, wait=True,
               config={"session": {"default_command": p.path, "environment": p.env(hold=True)}})
    greeter = d.connect(uid=accounts.greeter.uid)
    greeter.send({"type": "BeginAuth", "username": accounts.alice.name})
    while True:
        msg = greeter.recv(timeout=30)
        if msg["type"] == "AuthChallenge":
            greeter.send({"type": "AuthResponse", "answer": accounts.alice.password})
        elif msg["type"] == "SessionReady":
            break
        else:
            assert msg["type"] == "AuthAccepted", msg
    report = p.report()
    keeper = report["ppid"]
    assert stat_fields(keeper)["ppid"] == d.pid

    daemon_sockets = {t for t in fd_targets(d.pid).values() if t.startswith("socket:")}
    assert len(daemon_sockets) >= 3, daemon_sockets  # listener, connection or bus, ready socket
    keeper_fds = fd_targets(keeper)
    assert not daemon_sockets & set(keeper_fds.values()), keeper_fds
    fds = {f["fd"] for f in report["fds"] if f["fd"] != report["report_fd"]}
    assert fds == {0, 1, 2}
    env = dict(e.split("=", 1) for e in report["environ"])
    assert env["XDG_SESSION_TYPE"] == "wayland"
    assert env["SENTREL_SESSION_SOCK"].startswith("/")
    assert greeter.recv_eof(timeout=10)

    p.release()
    d.wait_for(r"session: child exited \(status raw 0\)", timeout=15)


def test_keepers_hold_nothing_of_the_daemons_but_the_standard_descriptors(build, accounts, daemon, fake_logind,
                                                                         probe, vts, session_log_cleanup):
    """A keeper does not exec, so close-on-exec does not protect it: a
    descriptor another thread of the daemon holds at the moment of the fork
    (a VT device a query has open, the pidfd of a plymouth that still runs)
    would live on in it for the session's whole life, and a VT would look in
    use to the kernel. With a plymouth that never returns the daemon holds
    its pidfd for good; PAM stacks that open nothing leave the keepers their
    standard descriptors and nothing else."""
    p = probe()
    d = daemon(logind=fake_logind(), plymouth="hang",
               config={"session": {"default_command": p.path, "environment": p.env(hold=True)}})
    d.wait_for(r"server: plymouth quit did not return", timeout=15)
    assert any(t == "anon_inode:[pidfd]" for t in fd_targets(d.pid).values())
    greeter_keeper = int(re.search(r"forked pid (\d+)",
                                   d.wait_for(r"greeter: forked pid \d+ on VT 7$", timeout=15)).group(1))
    greeter = d.connect(uid=accounts.greeter.uid)
    greeter.send({"type": "BeginAuth", "username": accounts.alice.name})
    while True:
        msg = greeter.recv(timeout=30)
        if msg["type"] == "SessionReady":
            break
        assert msg["type"] == "AuthAccepted", msg
    session_keeper = p.report()["ppid"]

    for keeper in (greeter_keeper, session_keeper):
        assert stat_fields(keeper)["ppid"] == d.pid
        fds = fd_targets(keeper)
        assert sorted(fds) == [0, 1, 2], sorted(fds.items())
        assert not any(t.startswith("/dev/tty") for t in fds.values()), fds
    p.release()


# -- accounts with unusual password entries -----------------------------------

ODD_USERS = {"noshell": "sentrel-lnoshell", "badhome": "sentrel-lbadhome"}
BAD_HOME = b"/tmp/sentrel-caf\xe9"


@pytest.fixture(scope="module")
def odd_accounts():
    """Two accounts of this module's own; the password database is changed
    under the sandbox's account lock, as other test runs may change it too."""
    def remove():
        with accounts_lock():
            for name in ODD_USERS.values():
                subprocess.run(["userdel", "-f", name], capture_output=True, timeout=30)
                subprocess.run(["groupdel", name], capture_output=True, timeout=30)

    remove()
    home = "/tmp/sentrel-noshell-home"
    os.makedirs(home, exist_ok=True)
    os.makedirs(BAD_HOME, exist_ok=True)
    try:
        with accounts_lock():
            subprocess.run(["useradd", "-U", "-M", "-s", "", "-d", home, ODD_USERS["noshell"]], check=True,
                           capture_output=True, timeout=30)
            subprocess.run([b"useradd", b"-U", b"-M", b"-s", b"/bin/sh", b"-d", BAD_HOME,
                            ODD_USERS["badhome"].encode()], check=True, capture_output=True, timeout=30)
        for path, name in ((home, ODD_USERS["noshell"]), (BAD_HOME, ODD_USERS["badhome"])):
            pw = pwd.getpwnam(name)
            os.chown(path, pw.pw_uid, pw.pw_gid)
        yield {key: pwd.getpwnam(name) for key, name in ODD_USERS.items()}
    finally:
        remove()
        subprocess.run(["rm", "-rf", home, BAD_HOME], timeout=30)


def test_empty_login_shell_reads_as_bin_sh(build, odd_accounts, spawner, probe):
    p = probe()
    run = spawner(odd_accounts["noshell"].pw_name, shell=p.path, config=session_config(p.env()))
    run.answer_password()
    assert spawn_ended(run) == 0
    env = p.report()["environ"]
    assert "SHELL=/bin/sh" in env
    assert f"HOME={odd_accounts['noshell'].pw_dir}" in env


def test_home_that_is_not_utf8_is_replaced(build, odd_accounts, spawner, probe):
    """The record's home is text: the byte that is not UTF-8 becomes U+FFFD,
    so the payload's chdir looks for a directory that does not exist."""
    p = probe()
    run = spawner(odd_accounts["badhome"].pw_name, shell=p.path, config=session_config(p.env()))
    run.answer_password()
    assert spawn_ended(run) == 127
    assert log_of(run.target_vt()).splitlines()[-1] == "chdir: No such file or directory"
    assert not os.path.exists(p.out)


def without_tty_config():
    """In the daemon's child before its exec: CAP_SYS_TTY_CONFIG out of the
    bounding set, as a unit with CapabilityBoundingSet= would leave it."""
    pr_capbset_drop, cap_sys_tty_config = 24, 26
    if ctypes.CDLL(None, use_errno=True).prctl(pr_capbset_drop, cap_sys_tty_config, 0, 0, 0) != 0:
        os._exit(121)


@pytest.mark.timeout(60)
def test_a_vt_that_cannot_be_hung_up_is_reported(daemon, accounts, fake_logind, session_log_cleanup):  # noqa: F811
    """Without CAP_SYS_TTY_CONFIG the hang-up between users does nothing; the
    daemon's log names the VT, and the session's log the failed call."""
    d = daemon(pam={"sentrel-daemon": PERMIT}, logind=fake_logind(), preexec=without_tty_config, wait=True)
    mark = d.mark()
    vt = login(d, accounts)
    session_pid(d, vt, mark)
    d.wait_for(rf"WARN sentrel_daemon::session: session: tty{vt} cannot be hung up before the session: the "
               rf"daemon lacks CAP_SYS_TTY_CONFIG", 10, since=mark)
    proc.wait_until(lambda: "vhangup" in log_of(vt), 10, "the session log's line")
    assert "vhangup (processes left on this VT keep it open): Operation not permitted" in log_of(vt)
