"""Real test accounts, made with useradd and removed with userdel -r."""

import dataclasses
import fcntl
import grp
import os
import pwd
import subprocess

PREFIX = "sentrel-"


@dataclasses.dataclass
class Account:
    name: str
    password: str
    uid: int
    gid: int
    home: str
    groups: tuple = ()


def _run(*argv, input=None):
    subprocess.run(argv, check=True, input=input, text=True, timeout=30, capture_output=True)


def _exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def _remove(name):
    if _exists(name):
        subprocess.run(["userdel", "-r", "-f", name], timeout=30, capture_output=True)
    try:
        grp.getgrnam(name)
        subprocess.run(["groupdel", name], timeout=30, capture_output=True)
    except KeyError:
        pass


# Test runs on one machine share the accounts: each run leaves a holder
# file named after its pid, and the last one out removes the accounts.
STATE_DIR = "/run/sentrel-tests/accounts"


class _Lock:
    def __enter__(self):
        os.makedirs(STATE_DIR, exist_ok=True)
        self.fd = os.open(os.path.join(os.path.dirname(STATE_DIR), "accounts.lock"),
                          os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def _live_holders():
    live = []
    for name in os.listdir(STATE_DIR):
        path = os.path.join(STATE_DIR, name)
        if name.isdigit() and os.path.exists(f"/proc/{name}"):
            live.append(path)
        else:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
    return live


def _hold():
    path = os.path.join(STATE_DIR, str(os.getpid()))
    open(path, "w").close()
    return path


class Accounts:
    """alice and bob (passwords set, homes made), the greeter account with a
    group of its own, and `member`, in the greeter's group but not the greeter."""

    NAMES = {"alice": "sentrel-alice", "bob": "sentrel-bob", "greeter": "sentrel-greeter-t",
             "member": "sentrel-gmember"}
    SPEC = {"alice": ("alice-pw-1", ("-m", "-s", "/bin/sh")),
            "bob": ("bob pw \u00e9 2", ("-m", "-s", "/bin/sh")),
            "greeter": ("greeter-pw", ("-m", "-s", "/bin/sh")),
            "member": ("member-pw", ("-m", "-s", "/bin/sh", "-G", "sentrel-greeter-t"))}

    def __init__(self):
        self.made = []
        self._holder = None
        with _Lock():
            shared = _live_holders()
            self._holder = _hold()
            if shared and all(_exists(n) for n in self.NAMES.values()):
                # Another test run on this machine holds them: share, never recreate.
                for key, (password, _opts) in self.SPEC.items():
                    setattr(self, key, self._describe(key, password))
                return
            try:
                for name in self.NAMES.values():
                    _remove(name)  # leftovers of an interrupted run
                for key, (password, opts) in self.SPEC.items():
                    setattr(self, key, self._add(key, password, *opts))
            except BaseException:
                self._close_locked()
                raise

    def _add(self, key, password, *opts):
        name = self.NAMES[key]
        _run("useradd", "-U", *opts, name)
        self.made.append(name)
        _run("chpasswd", input=f"{name}:{password}\n")
        return self._describe(key, password)

    def _describe(self, key, password):
        name = self.NAMES[key]
        pw = pwd.getpwnam(name)
        groups = tuple(g.gr_gid for g in grp.getgrall() if name in g.gr_mem)
        return Account(name, password, pw.pw_uid, pw.pw_gid, pw.pw_dir, groups)

    def all(self):
        return [self.alice, self.bob, self.greeter, self.member]

    def close(self):
        with _Lock():
            self._close_locked()

    def _close_locked(self):
        if self._holder:
            try:
                os.unlink(self._holder)
            except FileNotFoundError:
                pass
            self._holder = None
        if not _live_holders():
            for name in self.NAMES.values():
                _remove(name)
        self.made = []
