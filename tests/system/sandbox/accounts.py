"""Real test accounts, made with useradd and removed with userdel -r."""

import dataclasses
import grp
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


class Accounts:
    """alice and bob (passwords set, homes made), the greeter account with a
    group of its own, and `member`, in the greeter's group but not the greeter."""

    NAMES = {"alice": "sentrel-alice", "bob": "sentrel-bob", "greeter": "sentrel-greeter-t",
             "member": "sentrel-gmember"}

    def __init__(self):
        self.made = []
        try:
            for name in self.NAMES.values():
                _remove(name)  # leftovers of an interrupted run
            self.alice = self._add("alice", "alice-pw-1", "-m", "-s", "/bin/sh")
            self.bob = self._add("bob", "bob pw \u00e9 2", "-m", "-s", "/bin/sh")
            self.greeter = self._add("greeter", "greeter-pw", "-m", "-s", "/bin/sh")
            self.member = self._add("member", "member-pw", "-m", "-s", "/bin/sh",
                                    "-G", self.NAMES["greeter"])
        except BaseException:
            self.close()
            raise

    def _add(self, key, password, *opts):
        name = self.NAMES[key]
        _run("useradd", "-U", *opts, name)
        self.made.append(name)
        _run("chpasswd", input=f"{name}:{password}\n")
        pw = pwd.getpwnam(name)
        groups = tuple(g.gr_gid for g in grp.getgrall() if name in g.gr_mem)
        return Account(name, password, pw.pw_uid, pw.pw_gid, pw.pw_dir, groups)

    def all(self):
        return [self.alice, self.bob, self.greeter, self.member]

    def close(self):
        for name in reversed(self.made):
            _remove(name)
        self.made = []
