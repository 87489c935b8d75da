"""Fixtures of the system tests: thin wrappers around the sandbox package."""

import fcntl
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sandbox import cgroup  # noqa: E402
from sandbox import vt as vtmod  # noqa: E402
from sandbox.accounts import Accounts  # noqa: E402
from sandbox.build import Build  # noqa: E402
from sandbox.bus import SystemBus  # noqa: E402
from sandbox.daemon import Daemon  # noqa: E402
from sandbox.defaults import base_config  # noqa: E402
from sandbox.logind import Elogind, FakeLogind  # noqa: E402
from sandbox.pam import DENY, PERMIT, UNIX, PamStacks, daemon_env  # noqa: E402,F401
from sandbox.paths import REPO  # noqa: E402
from sandbox.tools import FakeTools  # noqa: E402

# Every test gets a hard limit, so a hang fails that test instead of the run.
TEST_TIMEOUT = 120


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.path.join(REPO, "build"),
                     help="build tree holding sentrel-daemon and test-helpers/")


def pytest_configure(config):
    config.addinivalue_line("markers", "timeout(seconds): hard limit for one test")
    config.addinivalue_line("markers", "long_wait: most of the test's time is a fixed wait of the daemon's own "
                                       "(SENTREL_SKIP_LONG_WAITS=1 leaves these out)")
    if os.geteuid() != 0:
        pytest.exit("the system tests run as root (accounts, VTs, the daemon itself)", returncode=1)
    cgroup.remove_stale()


# Test runs on one machine share one console, one elogind and the test
# accounts: each test holds this lock from its setup to its teardown, so two
# runs (two developers' terminals, or CI beside a developer) take turns
# instead of switching VTs under each other. It is taken before
# pytest-timeout starts its clock, so waiting is not counted against a test.
LOCK_PATH = "/run/sentrel-tests/system-tests.lock"
LOCK_WAIT = 900


class _LockWaitExpired(Exception):
    pass


def _take_lock(fd):
    """Blocks in flock (so the kernel hands the lock over to a waiter as soon
    as the holder lets go, instead of a poller losing every race against a
    run that takes it again for its next test), within LOCK_WAIT seconds."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return
    except BlockingIOError:
        pass
    sys.stderr.write(f"\n[waiting for another system-test run on this machine ({LOCK_PATH})]\n")

    def expired(signum, frame):
        raise _LockWaitExpired()

    old = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, LOCK_WAIT)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
    except _LockWaitExpired:
        pytest.exit(f"another system-test run held {LOCK_PATH} for {LOCK_WAIT}s", returncode=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# Tests that use none of these (directly or through other fixtures) touch
# nothing shared and run without the lock: command-line checks, for one.
SHARED_FIXTURES = {"daemon", "elogind", "fake_logind", "system_bus", "vts", "accounts", "fake_tools"}


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if not SHARED_FIXTURES & set(getattr(item, "fixturenames", ())):
        yield
        return
    os.makedirs(os.path.dirname(LOCK_PATH), exist_ok=True)
    fd = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        _take_lock(fd)
        yield
    finally:
        os.close(fd)


def _have_timeout_plugin(config):
    return config.pluginmanager.hasplugin("timeout")


def pytest_collection_modifyitems(config, items):
    # The sanitized pass leaves out tests that mostly sit out the daemon's
    # fixed limits (45 s painting watch, 100 respawn pauses...): the plain
    # pass runs them, and instrumentation adds nothing to a sleep.
    if os.environ.get("SENTREL_SKIP_LONG_WAITS") == "1":
        kept = [item for item in items if item.get_closest_marker("long_wait") is None]
        config.hook.pytest_deselected(items=[item for item in items if item not in kept])
        items[:] = kept
    if _have_timeout_plugin(config):
        for item in items:
            if item.get_closest_marker("timeout") is None:
                item.add_marker(pytest.mark.timeout(TEST_TIMEOUT))


@pytest.fixture(autouse=True)
def _hard_limit(request):
    """Without pytest-timeout, an alarm does the same job."""
    if _have_timeout_plugin(request.config):
        yield
        return
    marker = request.node.get_closest_marker("timeout")
    seconds = int(marker.args[0]) if marker else TEST_TIMEOUT

    def expired(signum, frame):
        raise TimeoutError(f"test exceeded {seconds}s")

    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


@pytest.fixture(scope="session")
def build(request):
    b = Build(request.config.getoption("--build-dir"))
    if not os.path.exists(b.daemon):
        pytest.exit(f"{b.daemon} is not built", returncode=1)
    yield b
    b.close()


@pytest.fixture(scope="session")
def accounts():
    a = Accounts()
    yield a
    a.close()


@pytest.fixture
def shared_tmp():
    """A temporary directory every user may traverse (tmp_path is root's alone)."""
    d = tempfile.mkdtemp(prefix="sentrel-t-")
    os.chmod(d, 0o755)
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def system_bus():
    bus = SystemBus()
    yield bus
    bus.stop()


@pytest.fixture
def elogind(system_bus, vts):
    e = Elogind(system_bus)
    yield e
    e.stop()


@pytest.fixture
def fake_logind(request, system_bus):
    """fake_logind(**faults): the fake service on the bus, e.g.
    fake_logind(no_seat=True) or fake_logind(session_fail_seconds=3)."""
    started = []

    def start(**faults):
        f = FakeLogind(system_bus, **faults)
        started.append(f)
        return f

    yield start
    for f in reversed(started):
        f.stop()


@pytest.fixture
def pam_stack():
    """pam_stack({"sentrel-daemon": "auth ..."}) -> service dir; also
    pam_stack.permit(), .deny(), .unix()."""
    stacks = PamStacks()
    yield stacks
    stacks.close()


@pytest.fixture
def fake_tools(build):
    t = FakeTools(build.helper("fake_tool"))
    yield t
    t.close()


@pytest.fixture
def vts():
    """Leaves VT 1 in front and every VT in text mode after the test."""
    yield vtmod
    vtmod.restore_console(1)


@pytest.fixture
def daemon(request, build, accounts, fake_tools, pam_stack, vts):
    """daemon(config=..., pam="permit"|"deny"|"unix"|dir|{service: stack}|None,
    logind="real"|"fake"|"none"|FakeLogind, env={...}, args=[...],
    plymouth="exit"|"hang"|"absent", wait=False) -> sandbox.daemon.Daemon"""
    base = base_config(build, accounts)

    def start(config=None, pam="permit", logind="real", env=None, args=(), plymouth="exit", wait=False,
              **kw):
        if pam is None:
            pam_dir = None
        elif isinstance(pam, dict):
            pam_dir = pam_stack(pam)
        elif pam in ("permit", "deny", "unix"):
            pam_dir = getattr(pam_stack, pam)()
        else:
            pam_dir = pam
        if logind == "real":
            bus_env = request.getfixturevalue("elogind").bus.env
        elif logind == "fake":
            bus_env = request.getfixturevalue("fake_logind")().bus.env
        elif isinstance(logind, FakeLogind):
            bus_env = logind.bus.env
        elif logind == "bus":  # a bus with nobody on it
            bus_env = request.getfixturevalue("system_bus").env
        elif logind == "none":
            bus_env = None
        else:
            raise ValueError(f"logind={logind!r}")
        fake_tools.plymouth(plymouth)
        d = Daemon(build.daemon, config=config, base_config=base, pam_dir=pam_dir, bus_env=bus_env,
                   tools=fake_tools, env=env, args=args, **kw)
        # Registered after the services it uses, so it is ended before them.
        request.addfinalizer(d.close)
        if wait:
            d.wait_listening()
        return d

    return start
