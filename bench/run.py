"""The benchmark driver behind scripts/bench: measures the real daemon in
the system-test sandbox (private bus, real elogind, pam_wrapper stacks, test
accounts, fake tools) and prints one table.

    /usr/bin/python3 bench/run.py --build-dir build-bench [--quick] [--json FILE]

Every figure is the median of repeated runs with its minimum and maximum.
Times come from three clocks that all read CLOCK_REALTIME: the daemon's own
log timestamps (microseconds), the stamps that bench/launch and bench/stamp
write just before an exec and just after a program starts, and the driver's
own time.time_ns() around each frame it sends or receives.
"""

import argparse
import calendar
import json
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "system"))

from sandbox import proc, vt  # noqa: E402
from sandbox.accounts import Accounts  # noqa: E402
from sandbox.build import Build  # noqa: E402
from sandbox.bus import SystemBus  # noqa: E402
from sandbox.daemon import LINE, Daemon, strip_ansi  # noqa: E402
from sandbox.logind import LOGIN1, MANAGER, MANAGER_PATH, Elogind  # noqa: E402
from sandbox.pam import UNIX, PamStacks, helper_module, with_elogind  # noqa: E402
from sandbox.tools import FakeTools  # noqa: E402

GREETER_VT = 7
MS = 1e6  # nanoseconds per millisecond


def note(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# -- clocks and log lines -----------------------------------------------------

def parse_stamp(text):
    """'SECONDS.NANOSECONDS' -> integer nanoseconds."""
    secs, _, frac = text.strip().partition(".")
    return int(secs) * 1_000_000_000 + int((frac + "000000000")[:9])


def log_ns(line):
    """The timestamp of a daemon log line, in integer nanoseconds."""
    m = LINE.match(strip_ansi(line))
    if not m:
        raise ValueError(f"not a log line: {line!r}")
    ts = m.group("ts").rstrip("Z")
    base, _, frac = ts.partition(".")
    secs = calendar.timegm(time.strptime(base, "%Y-%m-%dT%H:%M:%S"))
    return secs * 1_000_000_000 + int((frac + "000000000")[:9])


def stamps(path):
    """[(pid, ns)] of a bench/stamp file."""
    try:
        with open(path) as f:
            out = []
            for line in f:
                pid, _, ts = line.partition(" ")
                if ts:
                    out.append((int(pid), parse_stamp(ts)))
            return out
    except FileNotFoundError:
        return []


def wait_stamp(path, count, timeout=10):
    """The count-th stamp of a file, once it is there."""
    got = proc.wait_until(lambda: len(stamps(path)) >= count and stamps(path), timeout, f"stamp {count} in {path}",
                          interval=0.001)
    return got[count - 1]


# -- /proc --------------------------------------------------------------------

def smaps_rollup(pid):
    """{'Rss': kB, 'Pss': kB, ...} of a process."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def status_field(pid, name, task=None):
    path = f"/proc/{pid}/task/{task}/status" if task else f"/proc/{pid}/status"
    with open(path) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def voluntary_switches(pid):
    """{tid: voluntary context switches} of every thread."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = status_field(pid, "voluntary_ctxt_switches", tid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def switches_between(before, after):
    """Switches made in a window by threads alive at its end (a thread born
    inside it counts from zero)."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# -- figures ------------------------------------------------------------------

class Figures:
    def __init__(self):
        self.rows = []  # (section, name, unit, values, target text, met or None)

    def add(self, section, name, unit, values, target=None, check=None):
        values = [v for v in values if v is not None]
        met = None
        if check is not None and values:
            met = bool(check(statistics.median(values)))
        self.rows.append((section, name, unit, values, target or "", met))

    def table(self):
        head = ("figure", "median", "min", "max", "n", "unit", "target", "met")
        body = []
        section = None
        for sec, name, unit, values, target, met in self.rows:
            if sec != section:
                body.append((f"[{sec}]", "", "", "", "", "", "", ""))
                section = sec
            if values:
                med, lo, hi = statistics.median(values), min(values), max(values)
                cells = (fmt(med), fmt(lo), fmt(hi), str(len(values)))
            else:
                cells = ("-", "-", "-", "0")
            body.append((name, *cells, unit, target, {True: "yes", False: "NO", None: ""}[met]))
        widths = [max(len(r[i]) for r in [head, *body]) for i in range(len(head))]
        lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(head, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        for r in body:
            lines.append("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        return "\n".join(lines)

    def as_json(self):
        return [{"section": s, "figure": n, "unit": u, "values": v, "target": t, "met": m}
                for s, n, u, v, t, m in self.rows]


def fmt(v):
    if isinstance(v, int) or float(v).is_integer() and abs(v) >= 100:
        return str(int(v))
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


# -- the sandbox --------------------------------------------------------------

class Bench:
    def __init__(self, build_dir, quick):
        self.quick = quick
        self.cleanups = []
        self.build = Build(build_dir)
        self.cleanups.append(self.build.close)
        bench_dir = os.path.join(self.build.root, "bench")
        self.floor = os.path.join(bench_dir, "floor")
        self.floor_libs = os.path.join(bench_dir, "floor-libs")
        self.launch = os.path.join(bench_dir, "launch")
        for p in (self.build.daemon, self.floor, self.floor_libs, self.launch, os.path.join(bench_dir, "stamp")):
            if not os.path.exists(p):
                raise SystemExit(f"bench: {p} is not built (cmake -DSENTREL_BENCH=ON)")
        self.accounts = Accounts()
        self.cleanups.append(self.accounts.close)
        self.bus = SystemBus()
        self.cleanups.append(self.bus.stop)
        self.cleanups.append(lambda: vt.restore_console(1))
        self.elogind = Elogind(self.bus)
        self.cleanups.append(self.elogind.stop)
        self.stacks = PamStacks()
        self.cleanups.append(self.stacks.close)
        self.tools = FakeTools(self.build.helper("fake_tool"), plymouth="absent")
        self.cleanups.append(self.tools.close)
        self.tmp = tempfile.mkdtemp(prefix="sentrel-bench-")
        self.cleanups.append(lambda: subprocess.run(["rm", "-rf", self.tmp], check=False))
        # Greeter and session: bench/stamp, each in a directory its user may
        # write its stamp file into.
        self.greeter_prog = self._stage_stamp("greeter")
        self.session_prog = self._stage_stamp("session")
        prompt = (f"auth required {helper_module(self.build, 'pam_sentrel_test')} prompt=secret:Password:\n"
                  "auth required pam_permit.so\n"
                  "account required pam_permit.so\n"
                  "session required pam_permit.so\n")
        # A prompt and nothing else: PAM's hashing is not in the figure.
        self.pam_prompt = self.stacks({"sentrel-daemon": with_elogind(prompt)})
        self.pam_prompt_only = self.stacks({"sentrel-daemon": prompt})
        self.pam_unix = self.stacks({"sentrel-daemon": with_elogind(UNIX)})
        self.pam_permit = self.stacks()
        self.config = {
            "greeter": {"user": self.accounts.greeter.name, "command": self.greeter_prog, "vt": GREETER_VT},
            "session": {"default_command": self.session_prog},
            "splash": {"enabled": False},
        }

    def _stage_stamp(self, role):
        path = self.build.stage(os.path.join(self.build.root, "bench", "stamp"), role)
        os.chmod(os.path.dirname(path), 0o1777)
        return path

    def stamp_file(self, prog):
        return prog + ".stamp"

    def clear_stamp(self, prog):
        try:
            os.unlink(self.stamp_file(prog))
        except FileNotFoundError:
            pass

    def daemon(self, pam_dir, env=None, binary=None):
        d = Daemon(binary or self.build.daemon, base_config=self.config, pam_dir=pam_dir, bus_env=self.bus.env,
                   tools=self.tools, env=env)
        return d

    def close(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception as e:  # keep cleaning up the rest
                note(f"cleanup: {e}")


# -- start-up -----------------------------------------------------------------

def run_floor(b, i, exe=None):
    stamp = os.path.join(b.tmp, f"floor-exec-{i}")
    sock = os.path.join(b.tmp, f"floor-{i}.sock")
    env = {"PATH": "/usr/bin:/bin", "BENCH_STAMP": stamp, "BENCH_EXEC": exe or b.floor}
    out = subprocess.run([b.launch, sock], env=env, capture_output=True, text=True, timeout=10, check=True)
    with open(stamp) as f:
        exec_ns = parse_stamp(f.read())
    return (parse_stamp(out.stdout) - exec_ns) / MS


def run_daemon_start(b, i):
    stamp = os.path.join(b.tmp, f"daemon-exec-{i}")
    b.clear_stamp(b.greeter_prog)
    d = b.daemon(b.pam_permit, env={"BENCH_STAMP": stamp, "BENCH_EXEC": b.build.daemon}, binary=b.launch)
    try:
        forked = d.wait_for(r"greeter: forked pid \d+", 15)
        listening = d.wait_for(r"server: listening on ", 1)
        _pid, running_ns = wait_stamp(b.stamp_file(b.greeter_prog), 1)
        with open(stamp) as f:
            exec_ns = parse_stamp(f.read())
        # Let the first handover finish before the next start is measured.
        d.wait_for(rf"greeter: VT {GREETER_VT} active", 15)
        return ((log_ns(listening) - exec_ns) / MS, (log_ns(forked) - exec_ns) / MS, (running_ns - exec_ns) / MS)
    finally:
        d.close()


def measure_startup(b, fig, reps):
    note(f"start-up: {reps} runs of the floor program and of the daemon")
    run_floor(b, "warm")
    run_daemon_start(b, "warm")  # cold caches are not the figure
    floors, floors_libs, listens, forks, runs, ratios = [], [], [], [], [], []
    for i in range(reps):
        f = run_floor(b, i)
        floors_libs.append(run_floor(b, i, b.floor_libs))
        listen, fork, running = run_daemon_start(b, i)
        floors.append(f)
        listens.append(listen)
        forks.append(fork)
        runs.append(running)
        ratios.append(listen / f)
    fig.add("start-up", "floor: exec -> bind+chmod+listen done", "ms", floors)
    fig.add("start-up", "floor linked with the daemon's libraries", "ms", floors_libs)
    fig.add("start-up", "exec -> \"server: listening\"", "ms", listens)
    fig.add("start-up", "listening / floor (same run)", "x", ratios, "<= 2", lambda v: v <= 2)
    fig.add("start-up", "exec -> \"greeter: forked pid\"", "ms", forks)
    fig.add("start-up", "exec -> greeter program running", "ms", runs, "<= 10", lambda v: v <= 10)


# -- logins -------------------------------------------------------------------

def now_ns():
    return time.time_ns()


def expect(msg, kind):
    if msg.get("type") != kind:
        raise AssertionError(f"expected {kind}, got {msg}")
    return msg


def one_login(b, d, user, answer, registered=True):
    """A whole login and the session's end; returns the split in ms.

    Without pam_elogind in the stack (registered false) logind never learns
    of the session: the handover waits out its 10 s and switches anyway."""
    mark = d.mark()
    session_count = len(stamps(b.stamp_file(b.session_prog))) + 1
    c = d.connect()
    try:
        t_begin = now_ns()
        c.send({"type": "BeginAuth", "username": user.name})
        expect(c.recv(timeout=15), "AuthChallenge")
        t_challenge = now_ns()
        c.send({"type": "AuthResponse", "answer": answer})
        t_answer = now_ns()
        expect(c.recv(timeout=15), "AuthAccepted")
        t_accepted = now_ns()
        ready = expect(c.recv(timeout=15), "SessionReady")
        t_ready = now_ns()
    finally:
        c.close()
    pid, t_running = wait_stamp(b.stamp_file(b.session_prog), session_count)
    try:
        if registered:
            confirmed = d.wait_for(rf"server: seat confirmed on VT {ready['vt']} ", 20, since=mark)
        else:
            confirmed = d.wait_for(r"server: seat confirmed on VT |server: session on VT \d+ runs without", 30,
                                   since=mark)
    except BaseException:
        os.kill(pid, signal.SIGTERM)
        raise
    t_confirmed = log_ns(confirmed)
    mark = d.mark()
    t_exit = now_ns()
    os.kill(pid, signal.SIGTERM)
    proc.wait_until(lambda: vt.vt_active() == GREETER_VT, 20, "the greeter VT in front", interval=0.0005)
    t_front = now_ns()
    d.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}", 20, since=mark)
    # elogind finishes closing the old session some time after the keeper
    # left; a new session on the same VT before that is never switched to.
    wait_sessions_closed(b, user)
    # The monitor left the greeter VT in graphics mode for a greeter that
    # draws there; the kernel refuses to switch away from a VT in graphics
    # mode that nobody controls (VT_AUTO), and bench/stamp is no graphical
    # greeter. A real one takes the VT over through logind; here it goes
    # back to text mode so the next login can switch.
    vt.set_text(GREETER_VT)
    return {
        "begin_challenge": (t_challenge - t_begin) / MS,
        "answer_accepted": (t_accepted - t_answer) / MS,
        "accepted_ready": (t_ready - t_accepted) / MS,
        "accepted_running": (t_running - t_accepted) / MS,
        "ready_running": (t_running - t_ready) / MS,
        "ready_confirmed": (t_confirmed - t_ready) / MS,
        "begin_ready": (t_ready - t_begin) / MS,
        "exit_front": (t_front - t_exit) / MS,
    }


def wait_sessions_closed(b, user, timeout=10):
    def closed():
        rc, out = b.bus.call(LOGIN1, MANAGER_PATH, f"{MANAGER}.ListSessions")
        return rc == 0 and f'"{user.name}"' not in out
    try:
        proc.wait_until(closed, timeout, f"elogind to close the sessions of {user.name}", interval=0.05)
    except proc.Deadline as e:
        note(str(e))


def login_series(b, d, user, answer, reps, registered=True):
    runs = []
    for _ in range(reps):
        runs.append(one_login(b, d, user, answer, registered))
    return {k: [r[k] for r in runs] for k in runs[0]}


def wait_greeter_front(d):
    d.wait_for(rf"greeter: VT {GREETER_VT} active", 20)


# -- idle, connections --------------------------------------------------------

def measure_idle(b, fig, d, window, windows):
    note(f"idle: {windows} windows of {window:g} s")
    pid = d.pid
    keeper = int(re.search(r"forked pid (\d+)", d.wait_for(r"greeter: forked pid \d+", 15)).group(1))
    wait_greeter_front(d)
    # The pool threads of the start-up linger 10 s before they end.
    time.sleep(12)
    rss, pss, both, threads, fds, rates = [], [], [], [], [], []
    for _ in range(windows):
        before = voluntary_switches(pid)
        t0 = time.monotonic()
        time.sleep(window)
        after = voluntary_switches(pid)
        rates.append(switches_between(before, after) / (time.monotonic() - t0))
        m, k = smaps_rollup(pid), smaps_rollup(keeper)
        rss.append(m["Rss"] / 1024)
        pss.append(m["Pss"] / 1024)
        both.append((m["Pss"] + k["Pss"]) / 1024)
        threads.append(status_field(pid, "Threads"))
        fds.append(open_fds(pid))
    fig.add("idle (greeter running)", "daemon RSS", "MiB", rss, "<= 4", lambda v: v <= 4)
    fig.add("idle (greeter running)", "daemon PSS", "MiB", pss, "<= 2", lambda v: v <= 2)
    fig.add("idle (greeter running)", "daemon + greeter keeper PSS", "MiB", both, "<= 4", lambda v: v <= 4)
    fig.add("idle (greeter running)", "threads", "", threads)
    fig.add("idle (greeter running)", "open descriptors", "", fds)
    fig.add("idle (greeter running)", f"wake-ups (voluntary switches, {window:g} s windows)", "/s", rates,
            "<= 0.6", lambda v: v <= 0.6)


def open_connections(path, socks, total, pid, base_fds, timeout=120):
    deadline = time.monotonic() + timeout
    while len(socks) < total:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        while True:
            try:
                s.connect(path)
                break
            except BlockingIOError:  # the backlog is full: the daemon is still accepting
                if time.monotonic() > deadline:
                    raise proc.Deadline(f"only {len(socks)} of {total} connections made") from None
                time.sleep(0.001)
        socks.append(s)
    proc.wait_until(lambda: open_fds(pid) >= base_fds + total, timeout, f"{total} connections accepted", interval=0.05)
    time.sleep(1)


def measure_connections(b, fig, d, sizes, reps):
    pid = d.pid
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    base_rss = smaps_rollup(pid)["Rss"]
    base_fds = open_fds(pid)
    socks = []
    # The login client waits with select(), which takes descriptors below
    # 1024 only: a few low ones are kept free for it.
    spare = [os.open("/dev/null", os.O_RDONLY) for _ in range(16)]
    try:
        for n in sizes:
            note(f"connections: {n} idle")
            open_connections(d.socket_path, socks, n, pid, base_fds)
            rss = smaps_rollup(pid)["Rss"]
            fig.add("idle connections", f"daemon RSS with {n}", "MiB", [rss / 1024])
            fig.add("idle connections", f"per connection ({n})", "KiB", [(rss - base_rss) / n], "<= 2",
                    lambda v: v <= 2)
            held = open_fds(pid) - base_fds
            fig.add("idle connections", f"connections held of {n}", "", [held],
                    f"{n}" if n >= 10000 else None, (lambda v, n=n: v >= n) if n >= 10000 else None)
            for fd in spare:
                os.close(fd)
            split = login_series(b, d, b.accounts.alice, "pw", reps)
            spare = [os.open("/dev/null", os.O_RDONLY) for _ in range(16)]
            fig.add("idle connections", f"login with {n} open: BeginAuth -> SessionReady", "ms", split["begin_ready"])
            if not d.running():
                raise AssertionError("daemon exited under the connections")
    finally:
        for s in socks:
            s.close()
        for fd in spare:
            try:
                os.close(fd)
            except OSError:
                pass
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def add_login_split(fig, section, split, with_targets):
    t = with_targets
    fig.add(section, "BeginAuth -> first AuthChallenge", "ms", split["begin_challenge"], "<= 2",
            lambda v: v <= 2)
    fig.add(section, "last AuthResponse -> AuthAccepted", "ms", split["answer_accepted"],
            "<= 2" if t else None, (lambda v: v <= 2) if t else None)
    fig.add(section, "AuthAccepted -> SessionReady", "ms", split["accepted_ready"])
    fig.add(section, "AuthAccepted -> session program running (pam_elogind opens the session)", "ms",
            split["accepted_running"])
    fig.add(section, "SessionReady -> session program running", "ms", split["ready_running"])
    fig.add(section, "SessionReady -> seat confirmed (log)", "ms", split["ready_confirmed"], "<= 250",
            lambda v: v <= 250)
    fig.add(section, "session exit -> greeter VT in front", "ms", split["exit_front"])


# -- codec --------------------------------------------------------------------

def measure_codec(b, fig, quick):
    exe = os.path.join(b.build.root, "bench", "codec_bench")
    if not os.path.exists(exe):
        note("codec: bench/codec_bench not built, skipped")
        return
    reps = 3 if quick else 5
    note(f"codec: Google Benchmark, {reps} repetitions")
    out = subprocess.run([exe, "--benchmark_format=json", f"--benchmark_repetitions={reps}",
                          f"--benchmark_min_time={0.05 if quick else 0.2}"],
                         capture_output=True, text=True, timeout=600, check=True)
    data = json.loads(out.stdout)
    runs = {}
    for r in data["benchmarks"]:
        if r.get("run_type") != "iteration":
            continue
        name = r["run_name"]
        label = r.get("label")
        key = f"{name.split('/')[0]}" + (f" {label}" if label else "")
        runs.setdefault(key, {"unit": r["time_unit"], "values": []})["values"].append(r["real_time"])
    for key, v in runs.items():
        fig.add("codec", key, v["unit"], v["values"])


# -- main ---------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"))
    ap.add_argument("--quick", action="store_true", help="fewer repetitions and shorter windows")
    ap.add_argument("--json", help="also write the figures as JSON to this file")
    ap.add_argument("--only", action="append", choices=["startup", "idle", "login", "permit", "unix", "connections", "codec"],
                    help="run only these parts (repeatable)")
    opts = ap.parse_args(argv)
    if os.geteuid() != 0:
        raise SystemExit("bench: must run as root (accounts, VTs, the daemon itself)")
    parts = set(opts.only or ["startup", "idle", "login", "permit", "unix", "connections", "codec"])
    quick = opts.quick
    fig = Figures()
    b = Bench(opts.build_dir, quick)
    interrupted = []

    def stop(signum, frame):
        interrupted.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    failures = []

    def part(name, fn):
        """A part that fails is reported and the others still run."""
        try:
            fn()
        except KeyboardInterrupt:
            raise
        except Exception as e:  # noqa: BLE001 - the table says which part failed
            failures.append(name)
            note(f"{name} failed: {e}")
            fig.add(name, f"FAILED: {str(e).splitlines()[0][:80]}", "", [])

    def prompt_daemon():
        d = b.daemon(b.pam_prompt)
        try:
            d.wait_listening()
            if "idle" in parts:
                part("idle (greeter running)", lambda: measure_idle(b, fig, d, 5 if quick else 10, 2 if quick else 3))
            else:
                wait_greeter_front(d)
            if "login" in parts:
                def login():
                    reps = 5 if quick else 15
                    note(f"login (prompt + pam_permit): {reps} logins")
                    split = login_series(b, d, b.accounts.alice, "pw", reps)
                    add_login_split(fig, "login, prompt + pam_permit", split, True)
                part("login, prompt + pam_permit", login)
            if "connections" in parts:
                part("idle connections",
                     lambda: measure_connections(b, fig, d, [1000, 10000], 1 if quick else 3))
        finally:
            d.close()

    def unix_daemon():
        d = b.daemon(b.pam_unix)
        try:
            d.wait_listening()
            wait_greeter_front(d)
            reps = 3 if quick else 7
            note(f"login (pam_unix): {reps} logins")
            split = login_series(b, d, b.accounts.alice, b.accounts.alice.password, reps)
            fig.add("login, pam_unix", "BeginAuth -> first AuthChallenge", "ms", split["begin_challenge"])
            fig.add("login, pam_unix", "last AuthResponse -> AuthAccepted", "ms", split["answer_accepted"])
            fig.add("login, pam_unix", "AuthAccepted -> session program running", "ms", split["accepted_running"])
            fig.add("login, pam_unix", "SessionReady -> seat confirmed (log)", "ms", split["ready_confirmed"])
        finally:
            d.close()

    def permit_daemon():
        d = b.daemon(b.pam_prompt_only)
        try:
            d.wait_listening()
            wait_greeter_front(d)
            reps = 2 if quick else 3
            note(f"login (prompt + pam_permit, no pam_elogind): {reps} logins, 10 s each")
            split = login_series(b, d, b.accounts.alice, "pw", reps, registered=False)
            sec = "login, prompt + pam_permit, no pam_elogind"
            fig.add(sec, "last AuthResponse -> AuthAccepted", "ms", split["answer_accepted"])
            fig.add(sec, "AuthAccepted -> session program running", "ms", split["accepted_running"], "<= 5",
                    lambda v: v <= 5)
        finally:
            d.close()

    try:
        b.clear_stamp(b.session_prog)
        if "startup" in parts:
            part("start-up", lambda: measure_startup(b, fig, 5 if quick else 15))
        if parts & {"idle", "login", "connections"}:
            part("daemon with the prompt stack", prompt_daemon)
        if "permit" in parts:
            part("login, prompt + pam_permit, no pam_elogind", permit_daemon)
        if "unix" in parts:
            part("login, pam_unix", unix_daemon)
        if "codec" in parts:
            part("codec", lambda: measure_codec(b, fig, quick))
    finally:
        b.close()
    print(fig.table())
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump(fig.as_json(), f, indent=1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
