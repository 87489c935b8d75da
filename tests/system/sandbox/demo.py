"""The demonstration: the daemon logs a person in for real.

    PYTHONPATH=tests/system /usr/bin/python3 -m sandbox.demo --build-dir build
        [--interactive [--seconds N]] [--verbose]

A private system bus, the real elogind, pam_wrapper stacks (pam_unix for
logins, a logind greeter session for the greeter), a demonstration account
with a fresh password, and sentrel-greeter on VT 7 as the daemon's greeter.
Without --interactive the demo types the account's name and password into
the greeter's VT, follows the login through the daemon's log (the session
paints, ends, and the display comes back to the greeter, which is then
ended once to show it being started again), prints the timings it saw, and
ends everything it started. Every step has a deadline; a step that does not
happen in time ends the demo with status 1.

With --interactive the login is left to a person at the console until
Ctrl-C (or N seconds).
"""

import argparse
import datetime
import fcntl
import grp
import os
import pwd
import re
import secrets
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import termios
import time

from . import vt
from .build import Build
from .bus import SystemBus
from .daemon import LINE, Daemon, strip_ansi
from .defaults import greeter_environment
from .logind import Elogind
from .pam import DENY, PERMIT, UNIX, PamStacks, with_elogind, with_session
from .paths import REPO, pam_elogind
from .tools import FakeTools

USER = "sentrel-demo"
GREETER_USER = "sentrel-demo-gr"
GREETER_VT = 7
SESSION_SECONDS = 4
INTERACTIVE_SESSION_SECONDS = 10
SESSION_LOG_DIR = "/var/log/ostrel-sentrel"

LOCK_DIR = "/run/sentrel-tests"
DEMO_LOCK = os.path.join(LOCK_DIR, "demo.lock")
# The system tests' lock: the demo shares their console and their one
# elogind, so it takes turns with them. A caller that already holds it (the
# system test that runs the demo) says so in this variable.
TESTS_LOCK = os.path.join(LOCK_DIR, "system-tests.lock")
TESTS_LOCK_HELD = "SENTREL_SYSTEM_TESTS_LOCK_HELD"
TESTS_LOCK_WAIT = 600

SESSION_SCRIPT = """#!/bin/sh
# The demonstration's session. A graphical session would draw its first
# frame here; this one writes a banner on its VT (standard input is the VT,
# open for reading and writing), tells the daemon it has painted, stays a
# few seconds and ends, which sends the display back to the greeter.
# The daemon hands the VT over in graphics mode; a text banner needs text
# mode, which the session may set on its own controlling terminal.
/usr/bin/python3 -c 'import fcntl; fcntl.ioctl(0, 0x4B3A, 0)' || echo "demo session: VT left in graphics mode"
printf '\\033[2J\\033[H\\n  sentrel demo session\\n\\n  %s is logged in on VT %s.\\n  This session ends in %s seconds.\\n' \\
    "$USER" "$XDG_VTNR" {seconds} >&0
{ready} || exit 1
echo "demo session: painted VT $XDG_VTNR"
sleep {seconds}
echo "demo session: done"
"""

# The daemon's log lines worth showing as they happen (every WARN and
# ERROR is shown too).
INTERESTING = re.compile(
    r"run: starting|server: listening on|greeter: |server: BeginAuth|server: auth (ok|rejected)|"
    r"server: SessionReady|server: seat |server: session \(pid \d+\) is painting|server: session pid \d+ exited|"
    r"server: switching back|server: logind registered|server: session exec target|session vt\d+:")


class Failed(Exception):
    """A step of the demonstration did not happen."""


class Interrupted(Exception):
    pass


def say(text=""):
    print(f"demo: {text}" if text else "", flush=True)


# -- locks -----------------------------------------------------------------

def take_locks():
    """The demo's own lock (one demo at a time: the account names are
    fixed) and the system tests' lock; returns the descriptors to keep."""
    os.makedirs(LOCK_DIR, exist_ok=True)
    fds = []
    fd = os.open(DEMO_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise Failed(f"another demo is running on this machine ({DEMO_LOCK} is locked)") from None
    fds.append(fd)
    if os.environ.get(TESTS_LOCK_HELD) == "1":
        return fds
    fd = os.open(TESTS_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    fds.append(fd)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fds
    except BlockingIOError:
        pass
    say(f"waiting for a system-test run to finish its current test ({TESTS_LOCK})")

    # A blocking wait, so the lock can be had between two tests of a run
    # (polling would lose every time to the run's next test).
    def expired(signum, frame):
        raise Failed(f"the system tests held {TESTS_LOCK} for {TESTS_LOCK_WAIT} s")

    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(TESTS_LOCK_WAIT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
    except BaseException:
        for f in fds:
            os.close(f)
        raise
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)
    return fds


# -- accounts --------------------------------------------------------------

def _remove_account(name):
    try:
        pwd.getpwnam(name)
        subprocess.run(["userdel", "-r", "-f", name], timeout=30, capture_output=True)
    except KeyError:
        pass
    try:
        grp.getgrnam(name)
        subprocess.run(["groupdel", name], timeout=30, capture_output=True)
    except KeyError:
        pass


class DemoAccounts:
    """The person who logs in (a fresh password each run) and the greeter's
    account, both made for this run and removed with their homes at close."""

    def __init__(self):
        self.made = []
        alphabet = string.ascii_letters + string.digits
        self.password = "".join(secrets.choice(alphabet) for _ in range(12))
        try:
            for name in (USER, GREETER_USER):
                _remove_account(name)  # left by an interrupted demo (we hold the demo lock)
            self._add(USER, "/bin/sh")
            subprocess.run(["chpasswd"], input=f"{USER}:{self.password}\n", text=True, check=True, timeout=30,
                           capture_output=True)
            # The greeter account logs nobody in: no password, no shell.
            self._add(GREETER_USER, "/usr/sbin/nologin")
        except BaseException:
            self.close()
            raise
        self.user = pwd.getpwnam(USER)
        self.greeter = pwd.getpwnam(GREETER_USER)

    def _add(self, name, shell):
        out = subprocess.run(["useradd", "-U", "-m", "-s", shell, name], timeout=30, capture_output=True, text=True)
        if out.returncode != 0:
            raise Failed(f"useradd {name}: {out.stderr.strip()}")
        self.made.append(name)

    def close(self):
        for name in reversed(self.made):
            _remove_account(name)
        self.made = []


# -- the console -----------------------------------------------------------

def vt_screen(n):
    """The text VT n shows, one string per row (trailing blanks dropped)."""
    with open(f"/dev/vcsa{n}", "rb") as f:
        rows, cols = f.read(2)
    with open(f"/dev/vcs{n}", "rb") as f:
        text = f.read().decode("latin-1")
    return [text[i:i + cols].rstrip() for i in range(0, len(text), cols)][:rows]


def screen_text(n):
    return "\n".join(vt_screen(n))


def write_to_vt(n, data):
    fd = os.open(f"/dev/tty{n}", os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def type_on_vt(n, text):
    """Feeds keys into VT n's input queue, as if typed on its keyboard."""
    fd = os.open(f"/dev/tty{n}", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        for ch in text.encode():
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([ch]))
    finally:
        os.close(fd)


def children_of(pid):
    kids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            kids.append(int(name))
    return kids


def pids_of_uids(uids):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/status") as f:
                for line in f:
                    if line.startswith("Uid:"):
                        if any(int(u) in uids for u in line.split()[1:]):
                            found.append(int(name))
                        break
        except OSError:
            continue
    return found


def proc_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# -- following the daemon's log --------------------------------------------

class Event:
    def __init__(self, line, match, index):
        self.line = line
        self.match = match
        self.index = index
        m = LINE.match(line)
        self.ts = datetime.datetime.fromisoformat(m.group("ts").replace("Z", "+00:00")) if m else None

    def group(self, n):
        return self.match.group(n)


class Follow:
    """Shows the daemon's log as it grows and waits for lines in it."""

    def __init__(self, daemon, verbose, colour):
        self.d = daemon
        self.verbose = verbose
        self.colour = colour
        self.shown = 0

    def pump(self):
        raw = self.d.lines(raw=True)
        for line in raw[self.shown:]:
            plain = strip_ansi(line)
            m = LINE.match(plain)
            if self.verbose or not m or m.group("level").strip() in ("WARN", "ERROR") or INTERESTING.search(plain):
                print("  | " + (line if self.colour else plain), flush=True)
        self.shown = len(raw)

    def mark(self):
        return len(self.d.lines())

    def wait(self, pattern, timeout, what, since=0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            self.pump()
            exited = not self.d.running()
            lines = self.d.lines()
            for i in range(since, len(lines)):
                m = rx.search(lines[i])
                if m:
                    return Event(lines[i], m, i)
            if exited:
                raise Failed(f"the daemon exited with status {self.d.returncode} before {what}")
            if time.monotonic() >= deadline:
                raise Failed(f"{what} did not happen within {timeout} s")
            time.sleep(0.05)

    def until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            self.pump()
            value = predicate()
            if value:
                return value
            if not self.d.running():
                raise Failed(f"the daemon exited with status {self.d.returncode} before {what}")
            if time.monotonic() >= deadline:
                raise Failed(f"{what} did not happen within {timeout} s")
            time.sleep(0.05)


def seconds(a, b):
    if a is None or b is None or a.ts is None or b.ts is None:
        return "?"
    t = (b.ts - a.ts).total_seconds()
    return f"{t * 1000:8.1f} ms" if abs(t) < 1 else f"{t:8.3f} s "


# -- the run ---------------------------------------------------------------

class Demo:
    def __init__(self, opts):
        self.opts = opts
        self.cleanups = []
        self.started = {}  # what -> pid, for the check that nothing is left
        self.uids = set()
        self.daemon = None
        self.left = None  # what check_left found
        self.leftover = []

    def cleanup(self, fn):
        self.cleanups.append(fn)

    def setup(self):
        opts = self.opts
        build = Build(opts.build_dir)
        self.cleanup(build.close)
        for program in ("sentrel-daemon", "sentrel-greeter", "sentrel-session-ready"):
            if not os.path.exists(os.path.join(build.root, program)):
                raise Failed(f"{os.path.join(build.root, program)} is not built")

        self.locks = take_locks()
        self.cleanup(lambda: [os.close(fd) for fd in self.locks])
        # Runs last but one: the console is still ours while it is checked.
        self.cleanup(self.check_left)

        accounts = DemoAccounts()
        self.cleanup(accounts.close)
        # Runs before the accounts go: a uid freed by userdel may be taken
        # by another account at once.
        self.cleanup(self.check_processes)
        self.accounts = accounts
        self.uids = {accounts.user.pw_uid, accounts.greeter.pw_uid}
        say(f"accounts: {USER} (uid {accounts.user.pw_uid}) logs in; "
            f"{GREETER_USER} (uid {accounts.greeter.pw_uid}) runs the greeter")

        bus = SystemBus()
        self.cleanup(bus.stop)
        self.started["dbus-daemon"] = bus.pid
        say(f"private system bus (dbus-daemon pid {bus.pid}) at {bus.address}")
        # Whatever happens from here on, the console ends with VT 1 in front.
        self.cleanup(lambda: vt.restore_console(1))
        logind = Elogind(bus)
        self.cleanup(logind.stop)
        self.logind = logind
        self.started["elogind"] = logind.pid
        say(f"elogind running (pid {logind.pid}), seat0 answers")

        stacks = PamStacks()
        self.cleanup(stacks.close)
        module = pam_elogind()
        pam_dir = stacks({
            # Real passwords from /etc/shadow; the session registered with logind.
            "sentrel-daemon": with_elogind(UNIX, module),
            # The greeter's session is a logind greeter session.
            "sentrel-greeter": with_session(PERMIT, f"session required {module} class=greeter"),
            "sentrel-autologin": DENY,
        }, default=None)
        tools = FakeTools(build.helper("fake_tool"))
        self.cleanup(tools.close)

        greeter = build.stage(os.path.join(build.root, "sentrel-greeter"))
        ready = build.stage(os.path.join(build.root, "sentrel-session-ready"))
        self.session_seconds = INTERACTIVE_SESSION_SECONDS if opts.interactive else SESSION_SECONDS
        session = build.stage_script("demo-session",
                                     SESSION_SCRIPT.format(ready=ready, seconds=self.session_seconds))

        # The control socket's path goes into the greeter's environment, so
        # it is chosen before the daemon starts, under a directory the
        # greeter account may traverse.
        ctrl = tempfile.mkdtemp(prefix="sentrel-demo-ctrl-")
        os.chmod(ctrl, 0o755)
        self.cleanup(lambda: shutil.rmtree(ctrl, ignore_errors=True))
        socket_path = os.path.join(ctrl, "run", "ctrl.sock")

        config = {
            "greeter": {"user": GREETER_USER, "command": greeter, "vt": GREETER_VT,
                        "environment": [["SENTREL_SOCKET", socket_path],
                                        *greeter_environment(build).items()]},
            "session": {"default_command": session, "wayland_sessions_dirs": [build.no_sessions_dir]},
            "splash": {"enabled": False},
        }
        # The greeter VT may still show an earlier greeter's prompt; only
        # the one this daemon starts may count.
        vt.clear_screen(GREETER_VT)
        colour = sys.stdout.isatty() and not os.environ.get("NO_COLOR")
        self.daemon = Daemon(build.daemon, config=config, pam_dir=pam_dir, bus_env=bus.env, tools=tools,
                             socket_path=socket_path, no_color=not colour)
        self.cleanup(self.stop_daemon)
        self.started["sentrel-daemon"] = self.daemon.pid
        say(f"sentrel-daemon started (pid {self.daemon.pid}): {' '.join(self.daemon.argv)}")
        self.follow = Follow(self.daemon, opts.verbose, colour)

    def stop_daemon(self):
        d = self.daemon
        if d.running():
            code = d.stop()
            self.follow.pump()
            say(f"sentrel-daemon stopped with status {code}")
        # The greeter and any session outlive a stopped daemon by design;
        # Daemon.close ends what is left in the daemon's cgroup.
        d.close()

    def start_up(self):
        f = self.follow
        ev = {}
        ev["start"] = f.wait(r"run: starting", 15, "the daemon's first log line")
        ev["listening"] = f.wait(r"server: listening on ", 15, "the daemon listening on its socket")
        ev["greeter"] = f.wait(rf"greeter: forked pid (\d+) on VT {GREETER_VT}$", 20, "the greeter's start")
        ev["greeter_vt"] = f.wait(rf"greeter: VT {GREETER_VT} active$", 20, f"VT {GREETER_VT} in front")
        f.until(lambda: "login:" in screen_text(GREETER_VT), 15, f"the greeter's login prompt on VT {GREETER_VT}")
        self.ev = ev

    def log_in(self):
        f, ev = self.follow, self.ev
        say(f"typing the user name {USER} into VT {GREETER_VT}")
        type_on_vt(GREETER_VT, USER + "\n")
        ev["begin"] = f.wait(rf"server: BeginAuth for {USER}$", 10, "BeginAuth")
        f.until(lambda: "Password:" in screen_text(GREETER_VT), 10, f"the password prompt on VT {GREETER_VT}")
        say(f"typing the password into VT {GREETER_VT} (the greeter does not echo it)")
        type_on_vt(GREETER_VT, self.accounts.password + "\n")
        ok = f.wait(rf"server: auth ok for {USER}, session forked on VT (\d+) \(pid (\d+)\)", 20, "the login")
        ev["accepted"] = ok
        self.vt, self.pid = int(ok.group(1)), int(ok.group(2))
        since = ok.index
        ev["ready"] = f.wait(rf"server: SessionReady sent, greeter releasing VT {GREETER_VT}", 10,
                             "SessionReady", since=since)
        ev["confirmed"] = f.wait(rf"server: seat confirmed on VT {self.vt} for pid {self.pid}", 20,
                                 f"the seat confirming VT {self.vt}", since=since)
        ev["painting"] = f.wait(rf"server: session \(pid {self.pid}\) is painting on VT {self.vt}$", 20,
                                "the session's painting report", since=since)
        f.until(lambda: vt.vt_active() == self.vt, 5, f"VT {self.vt} in front")
        banner = f.until(lambda: [r for r in vt_screen(self.vt) if "logged in on VT" in r], 5,
                         f"the session's banner on VT {self.vt}")
        say(f"VT {self.vt} is in front and shows: {banner[0].strip()}")
        if self.accounts.password in screen_text(GREETER_VT):
            raise Failed(f"the password is visible on VT {GREETER_VT}")

    def log_out(self):
        f, ev = self.follow, self.ev
        ev["exited"] = f.wait(rf"server: session pid {self.pid} exited", self.session_seconds + 20,
                              "the session's end", since=ev["accepted"].index)
        log = os.path.join(SESSION_LOG_DIR, f"session-vt{self.vt}.log")
        try:
            with open(log, errors="replace") as fh:
                for line in fh.read().splitlines():
                    say(f"{log}: {line}")
        except OSError as e:
            say(f"{log}: {e.strerror}")
        ev["back"] = f.wait(rf"server: seat confirmed back on VT {GREETER_VT}$", 20,
                            f"the display back on VT {GREETER_VT}", since=ev["exited"].index)
        f.until(lambda: vt.vt_active() == GREETER_VT, 5, f"VT {GREETER_VT} in front again")
        f.until(lambda: screen_text(GREETER_VT).rstrip().endswith("login:"), 10,
                f"the greeter's login prompt on VT {GREETER_VT} again")
        say(f"VT {GREETER_VT} is in front again, the greeter asks for the next login")

    def respawn(self):
        # sentrel-greeter stays for the next login; the daemon starts it
        # again whenever it ends. Ending it once shows that.
        f, ev = self.follow, self.ev
        keeper = int(ev["greeter"].group(1))
        payload = [p for p in children_of(keeper) if alive(p)]
        if not payload:
            raise Failed(f"no greeter process under its keeper (pid {keeper})")
        mark = f.mark()
        # A mark on the greeter's screen that only a fresh greeter (which
        # clears the screen first) takes away.
        write_to_vt(GREETER_VT, b"\n[demo: ending this greeter]\n")
        say(f"ending the greeter (pid {payload[0]}) to show the daemon starting it again")
        os.kill(payload[0], signal.SIGTERM)
        ev["greeter_exit"] = f.wait(r"greeter: exited$", 10, "the daemon seeing the greeter's end", since=mark)
        f.wait(r"greeter: respawning$", 10, "the greeter's respawn", since=mark)
        ev["greeter_again"] = f.wait(rf"greeter: forked pid (\d+) on VT {GREETER_VT}$", 15,
                                     "the greeter's second start", since=mark)
        # A fresh greeter clears the screen before its banner.
        f.until(lambda: "login:" in screen_text(GREETER_VT) and "[demo:" not in screen_text(GREETER_VT), 15, f"the new greeter's login prompt on VT {GREETER_VT}")
        say(f"the greeter runs again (keeper pid {ev['greeter_again'].group(1)}) on VT {GREETER_VT}")

    def summary(self):
        ev = self.ev
        rows = [
            ("start-up -> listening", ev["start"], ev["listening"]),
            ("start-up -> greeter forked", ev["start"], ev["greeter"]),
            ("BeginAuth -> AuthAccepted", ev["begin"], ev["accepted"]),
            ("AuthAccepted -> SessionReady", ev["accepted"], ev["ready"]),
            (f"SessionReady -> seat confirmed on VT {self.vt}", ev["ready"], ev["confirmed"]),
            ("SessionReady -> painting", ev["ready"], ev["painting"]),
            (f"session exit -> back on VT {GREETER_VT}", ev["exited"], ev["back"]),
            ("greeter exit -> greeter forked again", ev["greeter_exit"], ev["greeter_again"]),
        ]
        say()
        say("summary (from the daemon's log timestamps)")
        width = max(len(r[0]) for r in rows)
        for name, a, b in rows:
            say(f"  {name:<{width}}  {seconds(a, b)}")

    def interactive(self):
        a = self.accounts
        say()
        say("=" * 64)
        say(f"  the greeter is on VT {GREETER_VT}: look at the console (Ctrl-Alt-F{GREETER_VT}, or chvt {GREETER_VT})")
        say(f"  log in as  {USER}  with the password  {a.password}")
        say(f"  the session paints a banner and ends after {self.session_seconds} s; the greeter comes back")
        say("  Ctrl-C ends the demo and removes everything it made"
            + (f" (it stops by itself after {self.opts.seconds:g} s)" if self.opts.seconds else ""))
        say("=" * 64)
        deadline = None if self.opts.seconds is None else time.monotonic() + self.opts.seconds
        while deadline is None or time.monotonic() < deadline:
            self.follow.pump()
            if not self.daemon.running():
                raise Failed(f"the daemon exited with status {self.daemon.returncode}")
            time.sleep(0.1)

    def check_processes(self):
        """Once the daemon, elogind and the bus are gone: no process of the
        demo's accounts is left, and the session logs they own go too."""
        deadline = time.monotonic() + 5
        while pids_of_uids(self.uids) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.leftover = [f"{proc_name(p)} (pid {p}) of a demo account" for p in pids_of_uids(self.uids)]
        try:
            for name in os.listdir(SESSION_LOG_DIR):
                path = os.path.join(SESSION_LOG_DIR, name)
                if os.lstat(path).st_uid in self.uids:
                    os.unlink(path)
        except FileNotFoundError:
            pass

    def check_left(self):
        """After the cleanup: nothing the demo started may still run."""
        left = [f"{what} (pid {pid})" for what, pid in self.started.items() if pid and alive(pid)]
        left += self.leftover
        for name in (USER, GREETER_USER):
            try:
                pwd.getpwnam(name)
                left.append(f"the account {name}")
            except KeyError:
                pass
        if vt.vt_active() != 1:
            left.append(f"VT {vt.vt_active()} in front instead of VT 1")
        self.left = left


def main(argv=None):
    ap = argparse.ArgumentParser(prog="scripts/demo", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    ap.add_argument("--interactive", action="store_true",
                    help="leave the login to a person at the console until Ctrl-C")
    ap.add_argument("--seconds", type=float, default=None,
                    help="with --interactive (which it implies): stop after this many seconds")
    ap.add_argument("--verbose", action="store_true", help="show every line of the daemon's log")
    opts = ap.parse_args(argv)
    if opts.seconds is not None:
        opts.interactive = True
    if os.geteuid() != 0:
        say("must run as root")
        return 1

    def interrupt(signum, frame):
        raise Interrupted()

    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)

    began = time.monotonic()
    demo = Demo(opts)
    status = 0
    try:
        demo.setup()
        demo.start_up()
        if opts.interactive:
            demo.interactive()
        else:
            demo.log_in()
            demo.log_out()
            demo.respawn()
            demo.summary()
    except Interrupted:
        say("interrupted")
        status = 0 if opts.interactive else 130
    except Failed as e:
        say(f"FAILED: {e}")
        status = 1
        if demo.daemon is not None:
            sys.stdout.write(demo.daemon.describe() + "\n")
    except Exception as e:  # the sandbox could not be set up
        say(f"FAILED: {type(e).__name__}: {e}")
        status = 1
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        for fn in reversed(demo.cleanups):
            try:
                fn()
            except Exception as e:  # keep cleaning up the rest
                say(f"cleanup: {type(e).__name__}: {e}")
        if demo.left is None:
            say("cleaned up (the demo had not started anything yet)")
        elif demo.left:
            say("left behind: " + "; ".join(demo.left))
            status = status or 1
        else:
            say("cleaned up: nothing the demo started is left, VT 1 is in front")
    say(f"{'done' if status == 0 else 'failed'} in {time.monotonic() - began:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
