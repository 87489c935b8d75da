"""Process and waiting helpers shared by the sandbox."""

import os
import signal
import subprocess
import time


class Deadline(AssertionError):
    """A wait ran out of time."""


def wait_until(predicate, timeout, what, interval=0.05):
    """Poll predicate until it returns something truthy; return that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Deadline(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def pid_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state != "Z"


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def stop_popen(proc, sig=signal.SIGTERM, grace=5.0):
    """End a child we started: sig, then SIGKILL after grace. Returns status."""
    if proc.poll() is not None:
        return proc.returncode
    try:
        proc.send_signal(sig)
        return proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(timeout=grace)
    except ProcessLookupError:
        return proc.wait(timeout=grace)


def kill_pid(pid, sig=signal.SIGTERM, grace=5.0):
    """End a process we started that is not our child (a forked daemon)."""
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + grace
    while pid_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if pid_alive(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        wait_until(lambda: not pid_alive(pid), grace, f"pid {pid} to die after SIGKILL")


def make_traversable(path):
    """Let every user traverse each directory from / down to path."""
    path = os.path.abspath(path)
    while True:
        if os.path.isdir(path):
            mode = os.stat(path).st_mode & 0o7777
            if mode & 0o011 != 0o011:
                os.chmod(path, mode | 0o011)
        parent = os.path.dirname(path)
        if parent == path:
            return
        path = parent
