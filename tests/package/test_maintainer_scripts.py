"""The built sentrel-daemon package installed, upgraded, removed and purged
with dpkg in a chroot of a minimal Debian 12, alone and beside another
display manager: the greeter account and directories, the shared choice of
the display manager (the debconf question, /etc/X11/default-display-manager,
display-manager.service) and what removal and purge leave behind.

Run by scripts/package after the build:
    /usr/bin/python3 -m pytest tests/package --deb-dir build-deb --root BASE
where BASE is a Debian 12 root file system that is copied for each test
(the real-boot suite's cached base will do)."""

import glob
import os
import shutil
import subprocess
import tempfile
import tomllib

import pytest

DAEMON = "/usr/sbin/sentrel-daemon"
LINK = "etc/systemd/system/display-manager.service"
CHOICE_FILE = "etc/X11/default-display-manager"


@pytest.fixture
def deb(request):
    found = glob.glob(os.path.join(request.config.getoption("--deb-dir"), "sentrel-daemon_*.deb"))
    if len(found) != 1:
        pytest.skip(f"no single sentrel-daemon .deb in {request.config.getoption('--deb-dir')}")
    return found[0]


class Chroot:
    def __init__(self, base, deb):
        self.dir = tempfile.mkdtemp(prefix="sentrel-pkg-root-")
        self.root = os.path.join(self.dir, "root")
        subprocess.run(["cp", "-a", base, self.root], check=True, timeout=300)
        shutil.copy(deb, os.path.join(self.root, "tmp/sentrel-daemon.deb"))
        # systemd-tmpfiles refuses to work without /proc.
        self.proc = os.path.join(self.root, "proc")
        subprocess.run(["mount", "-t", "proc", "proc", self.proc], check=True, timeout=30)
        self._fake_display_manager()

    def _fake_display_manager(self):
        """fakedm: a display manager package that owns the shared question
        and names its program, as the archive's do."""
        pkg = os.path.join(self.dir, "fakedm")
        for d in ("DEBIAN", "lib/systemd/system", "usr/sbin"):
            os.makedirs(os.path.join(pkg, d))
        files = {
            "DEBIAN/control": "Package: fakedm\nVersion: 1\nArchitecture: all\nMaintainer: t <t@example.invalid>\n"
                              "Provides: x-display-manager\nDescription: a display manager for tests\n tests\n",
            "DEBIAN/templates": "Template: shared/default-x-display-manager\nType: select\nChoices: ${choices}\n"
                                "Description: Default display manager:\n A test.\n\n"
                                "Template: fakedm/daemon_name\nType: string\nDefault: /usr/sbin/fakedm\n"
                                "Description: for internal use\n",
            "DEBIAN/config": "#!/bin/sh\nset -e\n. /usr/share/debconf/confmodule\n"
                             "db_metaget shared/default-x-display-manager owners\n"
                             "db_subst shared/default-x-display-manager choices \"$RET\"\n",
            "DEBIAN/postinst": "#!/bin/sh\nset -e\n. /usr/share/debconf/confmodule\n",
            "lib/systemd/system/fakedm.service": "[Service]\nExecStart=/usr/sbin/fakedm\n",
            "usr/sbin/fakedm": "#!/bin/sh\n",
        }
        for name, text in files.items():
            with open(os.path.join(pkg, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(pkg, name), 0o755 if "/config" in name or "/postinst" in name
                     or name.startswith("usr/sbin") else 0o644)
        subprocess.run(["dpkg-deb", "-b", pkg, os.path.join(self.root, "tmp/fakedm.deb")], check=True,
                       capture_output=True, timeout=60)

    def sh(self, script):
        out = subprocess.run(["chroot", self.root, "sh", "-ec", script], capture_output=True, text=True,
                             timeout=120, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                                               "DEBIAN_FRONTEND": "noninteractive"})
        assert out.returncode == 0, f"{script}\n{out.stdout}{out.stderr}"
        return out.stdout

    def dpkg(self, *args):
        return self.sh("dpkg " + " ".join(args))

    def path(self, rel):
        return os.path.join(self.root, rel)

    def choice(self):
        """(file, link, debconf answer): the three places of the choice."""
        try:
            with open(self.path(CHOICE_FILE)) as f:
                chosen = f.read().strip()
        except FileNotFoundError:
            chosen = None
        link = os.readlink(self.path(LINK)) if os.path.islink(self.path(LINK)) else None
        answer = self.sh("echo get shared/default-x-display-manager | debconf-communicate || true").strip()
        return chosen, link, answer

    def close(self):
        # Nothing is removed below a /proc that is still mounted.
        if subprocess.run(["umount", self.proc], timeout=30).returncode == 0:
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def chroot(request, deb):
    base = request.config.getoption("--root")
    if not base or not os.path.isdir(base):
        pytest.skip("no base root file system (--root)")
    c = Chroot(base, deb)
    yield c
    c.close()


def unit_of(c):
    for d in ("lib/systemd/system", "usr/lib/systemd/system"):
        if os.path.exists(c.path(f"{d}/sentrel-daemon.service")):
            return f"/{d}/sentrel-daemon.service"
    raise AssertionError("the unit is not installed")


def test_alone_install_upgrade_remove_purge(chroot):
    c = chroot
    c.dpkg("-i", "/tmp/sentrel-daemon.deb")
    account = c.sh("getent passwd _sentrel").split(":")
    assert account[5] == "/var/lib/sentrel" and 0 < int(account[2]) < 1000
    home = os.stat(c.path("var/lib/sentrel"))
    assert (home.st_uid, oct(home.st_mode & 0o777)) == (int(account[2]), "0o750")
    assert os.path.isdir(c.path("var/log/ostrel-sentrel"))
    conffiles = c.sh("dpkg-query -W -f='${Conffiles}' sentrel-daemon")
    for f in ("/etc/ostrel/sentrel.toml", "/etc/logrotate.d/sentrel-daemon", "/etc/pam.d/sentrel-daemon"):
        assert f in conffiles
    # The first display manager of a machine is the default.
    assert c.choice() == (DAEMON, unit_of(c), "0 sentrel-daemon")
    # Sessions start through the installed session wrapper, not through the
    # built-in default command that a Debian machine does not have.
    with open(c.path("etc/ostrel/sentrel.toml"), "rb") as f:
        command = tomllib.load(f)["session"]["default_command"]
    assert command == "/usr/bin/sentrel-session" and os.access(c.path(command.lstrip("/")), os.X_OK)

    # An upgrade changes nothing of the choice, and nothing in the package's
    # scripts stops, starts or restarts the daemon on the way.
    c.dpkg("-i", "/tmp/sentrel-daemon.deb")
    assert c.choice() == (DAEMON, unit_of(c), "0 sentrel-daemon")
    for script in ("preinst", "postinst", "prerm", "postrm"):
        path = c.path(f"var/lib/dpkg/info/sentrel-daemon.{script}")
        if os.path.exists(path):
            text = open(path).read()
            assert "restart" not in text and "invoke start" not in text and "deb-systemd-invoke $_dh_action" \
                not in text, script

    # Removed with no other display manager: the next boot ends at a text
    # login, nothing points at a program that is gone.
    with open(c.path("var/log/ostrel-sentrel/session-vt7.log"), "w") as f:
        f.write("x\n")
    c.dpkg("-r", "sentrel-daemon")
    chosen, link, _ = c.choice()
    assert (chosen, link) == (None, None)
    assert os.path.exists(c.path("var/log/ostrel-sentrel/session-vt7.log"))

    c.dpkg("-P", "sentrel-daemon")
    assert not os.path.exists(c.path("var/log/ostrel-sentrel"))
    assert not os.path.exists(c.path("var/lib/sentrel"))
    assert c.sh("getent passwd _sentrel").startswith("_sentrel:"), "the account stays"


def test_beside_another_display_manager(chroot):
    c = chroot
    c.dpkg("-i", "/tmp/sentrel-daemon.deb")
    c.dpkg("-i", "/tmp/fakedm.deb")
    assert c.choice() == (DAEMON, unit_of(c), "0 sentrel-daemon")
    owners = c.sh("echo metaget shared/default-x-display-manager owners | debconf-communicate")
    assert set(owners.split(None, 1)[1].replace(",", " ").split()) == {"sentrel-daemon", "fakedm"}

    # Removing the chosen one hands the choice over.
    c.dpkg("-r", "sentrel-daemon")
    assert c.choice() == ("/usr/sbin/fakedm", "/lib/systemd/system/fakedm.service", "0 fakedm")

    # Purging it leaves the other display manager's link alone.
    c.dpkg("-P", "sentrel-daemon")
    assert c.choice() == ("/usr/sbin/fakedm", "/lib/systemd/system/fakedm.service", "0 fakedm")

    # Installed again, it does not take the choice away.
    c.dpkg("-i", "/tmp/sentrel-daemon.deb")
    assert c.choice() == ("/usr/sbin/fakedm", "/lib/systemd/system/fakedm.service", "0 fakedm")


def test_a_masked_display_manager_stays_masked(chroot):
    c = chroot
    os.makedirs(os.path.dirname(c.path(LINK)), exist_ok=True)
    os.symlink("/dev/null", c.path(LINK))
    c.dpkg("-i", "/tmp/sentrel-daemon.deb")
    assert c.choice() == (DAEMON, "/dev/null", "0 sentrel-daemon")
    c.dpkg("-P", "sentrel-daemon")
    assert os.readlink(c.path(LINK)) == "/dev/null"
