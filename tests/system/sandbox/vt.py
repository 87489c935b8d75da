"""The kernel console as the tests see it: which VT is in front, a VT's
mode, switching. Switching waits in a child process with a deadline, since
VT_WAITACTIVE can block forever."""

import fcntl
import os
import struct
import subprocess

VT_GETMODE = 0x5601
VT_SETMODE = 0x5602
VT_GETSTATE = 0x5603
VT_ACTIVATE = 0x5606
VT_WAITACTIVE = 0x5607
KDGETMODE = 0x4B3B
KDSETMODE = 0x4B3A
KD_TEXT = 0
KD_GRAPHICS = 1
VT_AUTO = 0


def _open(path):
    return os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)


def clear_screen(n):
    """Blanks VT n, so that text an earlier program left on it (a login
    prompt) cannot be taken for what the next program shows."""
    fd = _open(f"/dev/tty{n}")
    try:
        os.write(fd, b"\033[H\033[2J")
    finally:
        os.close(fd)


def vt_state():
    """(active VT, bit mask of allocated VTs 1..15)."""
    fd = _open("/dev/tty0")
    try:
        buf = fcntl.ioctl(fd, VT_GETSTATE, bytes(6))
    finally:
        os.close(fd)
    active, _signal, state = struct.unpack("HHH", buf)
    return active, state


def vt_active():
    return vt_state()[0]


def vt_mode(n):
    """KD_TEXT (0) or KD_GRAPHICS (1) of /dev/ttyN."""
    fd = _open(f"/dev/tty{n}")
    try:
        buf = fcntl.ioctl(fd, KDGETMODE, bytes(4))
    finally:
        os.close(fd)
    return struct.unpack("i", buf)[0]


def set_text(n):
    fd = _open(f"/dev/tty{n}")
    try:
        fcntl.ioctl(fd, KDSETMODE, KD_TEXT)
        # A VT left in process-switching mode by a dead owner would refuse
        # to be switched away from; hand it back to the kernel.
        mode = bytearray(fcntl.ioctl(fd, VT_GETMODE, bytes(8)))
        if mode[0] != VT_AUTO:
            fcntl.ioctl(fd, VT_SETMODE, struct.pack("bbhhh", VT_AUTO, 0, 0, 0, 0))
    finally:
        os.close(fd)


_CHVT = r"""
import fcntl, os, sys
fd = os.open("/dev/tty0", os.O_RDWR | os.O_NOCTTY)
n = int(sys.argv[1])
fcntl.ioctl(fd, 0x5606, n)
fcntl.ioctl(fd, 0x5607, n)
"""


def chvt(n, timeout=5):
    """VT_ACTIVATE + VT_WAITACTIVE on /dev/tty0, failing after timeout seconds."""
    subprocess.run(["/usr/bin/python3", "-c", _CHVT, str(n)], check=True, timeout=timeout,
                   stdin=subprocess.DEVNULL)


def restore_console(front=1):
    """Every allocated VT back in text mode and VT `front` in front."""
    _active, allocated = vt_state()
    for n in range(1, 16):
        if allocated & (1 << n) or n == front:
            try:
                set_text(n)
            except OSError:
                pass
    if vt_active() != front:
        chvt(front)
