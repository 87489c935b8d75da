"""`vt-info` against the real kernel console. (Graphics and text mode, the
refused requests and the absent devices are covered by the root unit tests
in tests/unit/test_vt.cpp, which run on the spare tty12.)"""

import fcntl
import os
import struct
import subprocess

VT_OPENQRY = 0x5600
MAX_CONSOLES = 63


def run_vt_info(build, argv_prefix=(), daemon=None):
    return subprocess.run([*argv_prefix, daemon or build.daemon, "vt-info"], capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin", "NO_COLOR": "1"}, stdin=subprocess.DEVNULL, timeout=30)


def open_vt(n):
    return os.open(f"/dev/tty{n}", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)


def kernel_free_vt():
    """VT_OPENQRY with VTs 1 to 6 held open, as the daemon asks it."""
    held = []
    try:
        for n in range(1, 7):
            try:
                held.append(open_vt(n))
            except OSError:
                pass
        fd = open_vt(0)
        try:
            return struct.unpack("i", fcntl.ioctl(fd, VT_OPENQRY, bytes(4)))[0]
        finally:
            os.close(fd)
    finally:
        for fd in held:
            os.close(fd)


def test_prints_what_the_kernel_reports(build, vts):
    active = vts.vt_active()
    expected_free = kernel_free_vt()
    r = run_vt_info(build)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"current VT: {active}\nnext free VT: {expected_free}\n"
    assert r.stderr == ""
    assert expected_free >= 7


def test_follows_the_vt_in_front(build, vts):
    vts.chvt(3)
    r = run_vt_info(build)
    assert r.returncode == 0, r.stderr
    # VT 3 is in front, yet VTs 1 to 6 are still never offered.
    lines = r.stdout.splitlines()
    assert lines[0] == "current VT: 3"
    assert int(lines[1].removeprefix("next free VT: ")) >= 7


def test_free_vt_skips_a_vt_in_use(build, vts):
    first = kernel_free_vt()
    fd = open_vt(first)  # holding the device open puts the VT in use
    try:
        r = run_vt_info(build)
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[1] == f"next free VT: {kernel_free_vt()}"
        assert kernel_free_vt() != first
    finally:
        os.close(fd)


def test_no_free_vt(build, vts):
    held = [open_vt(n) for n in range(1, MAX_CONSOLES + 1)]
    try:
        r = run_vt_info(build)
    finally:
        for fd in held:
            os.close(fd)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == "Error: VT_OPENQRY: no free VT available\n"


def test_without_root(build):
    daemon = build.stage(build.daemon)
    r = run_vt_info(build, ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"], daemon=daemon)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == ("Error: open /dev/tty0: Permission denied (os error 13) "
                        "(needs root / CAP_SYS_TTY_CONFIG)\n")
