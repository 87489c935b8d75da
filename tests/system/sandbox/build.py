"""The build tree under test, and staging of programs that other users run."""

import os
import shutil
import tempfile

from . import proc


class Build:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.daemon = os.path.join(self.root, "sentrel-daemon")
        self.helpers = os.path.join(self.root, "test-helpers")
        # The build tree may sit under a directory only root can enter; the
        # greeter and sessions run as other users, so their programs are
        # copied to a place everyone may traverse.
        self.stage_dir = tempfile.mkdtemp(prefix="sentrel-stage-")
        os.chmod(self.stage_dir, 0o755)
        proc.make_traversable(self.stage_dir)
        self._staged = 0
        # Session directories with nothing in them: what the host has
        # installed (a Weston, an Xfce) must not reach a test's greeter or
        # daemon unless the test puts it there.
        self.no_sessions_dir = os.path.join(self.stage_dir, "no-sessions")
        os.makedirs(self.no_sessions_dir, mode=0o755)
        os.chmod(self.no_sessions_dir, 0o755)

    def helper(self, name):
        return os.path.join(self.helpers, name)

    def stage(self, path, name=None):
        """Copy a program where every user can execute it; returns the copy's path."""
        self._staged += 1
        d = os.path.join(self.stage_dir, str(self._staged))
        os.makedirs(d, mode=0o755)
        os.chmod(d, 0o755)
        dst = os.path.join(d, name or os.path.basename(path))
        shutil.copy2(path, dst)
        os.chmod(dst, 0o755)
        return dst

    def stage_script(self, name, text):
        """Write a script (with its #! line) where every user can run it."""
        self._staged += 1
        d = os.path.join(self.stage_dir, str(self._staged))
        os.makedirs(d, mode=0o755)
        os.chmod(d, 0o755)
        dst = os.path.join(d, name)
        with open(dst, "w") as f:
            f.write(text)
        os.chmod(dst, 0o755)
        return dst

    def close(self):
        shutil.rmtree(self.stage_dir, ignore_errors=True)
