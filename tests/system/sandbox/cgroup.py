"""A cgroup (v2) per daemon run, so that teardown finds every process the
daemon left behind (greeters, sessions, a hanging plymouth): on SIGTERM the
daemon leaves them running by design."""

import os
import time
import uuid

ROOTS = ["/sys/fs/cgroup/unified", "/sys/fs/cgroup"]


def _v2_root():
    for root in ROOTS:
        if os.path.exists(os.path.join(root, "cgroup.procs")) and os.path.exists(
                os.path.join(root, "cgroup.subtree_control")):
            return root
    return None


class Tracker:
    def __init__(self):
        self.path = None
        root = _v2_root()
        if root is None:
            return
        path = os.path.join(root, f"sentrel-test-{uuid.uuid4().hex[:12]}")
        try:
            os.mkdir(path)
        except OSError:
            return
        self.path = path

    def enter(self):
        """For preexec_fn: move the calling (child) process into the group."""
        if self.path:
            with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
                f.write("0\n")

    def pids(self):
        if not self.path:
            return []
        try:
            with open(os.path.join(self.path, "cgroup.procs")) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    def kill_all(self, timeout=5):
        """SIGKILL everything still in the group; returns the pids that were there."""
        if not self.path:
            return []
        left = self.pids()
        if left:
            try:
                with open(os.path.join(self.path, "cgroup.kill"), "w") as f:
                    f.write("1\n")
            except OSError:
                for pid in left:
                    try:
                        os.kill(pid, 9)
                    except ProcessLookupError:
                        pass
            deadline = time.monotonic() + timeout
            while self.pids() and time.monotonic() < deadline:
                time.sleep(0.05)
        return left

    def close(self):
        self.kill_all()
        if self.path:
            for _ in range(50):
                try:
                    os.rmdir(self.path)
                    break
                except OSError:
                    time.sleep(0.1)
            self.path = None


def remove_stale():
    """Empty groups left by an interrupted run (a group with processes is
    another run's, or holds what a crashed run left; those are left alone)."""
    root = _v2_root()
    if root is None:
        return
    for name in os.listdir(root):
        if name.startswith("sentrel-test-"):
            try:
                os.rmdir(os.path.join(root, name))
            except OSError:
                pass
