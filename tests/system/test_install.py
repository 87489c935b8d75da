"""`cmake --install` into a staging root, checked as a package would be: the
exact set of files with their modes and owners, a systemd unit that keeps
sessions alive across a restart of the daemon, a greeter account and log
directory that systemd's own tools accept, an example configuration that
documents every key with its default, and PAM services that libpam really
runs (through pam_wrapper, against the staged files)."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import tomllib

import pytest

from sandbox import paths

PREFIX = "/usr"

# Every file the install ships: path below the staging root -> mode.
SHIPPED = {
    "usr/sbin/sentrel-daemon": 0o755,
    "usr/bin/sentrel-greeter": 0o755,
    "usr/bin/sentrel-session-ready": 0o755,
    "usr/bin/sentrel-session": 0o755,
    "etc/pam.d/sentrel-daemon": 0o644,
    "etc/pam.d/sentrel-autologin": 0o644,
    "etc/pam.d/sentrel-greeter": 0o644,
    "etc/ostrel/sentrel.toml": 0o644,
    "etc/logrotate.d/sentrel-daemon": 0o644,
    "etc/xdg/autostart/sentrel-session-ready.desktop": 0o644,
    "usr/include/sentrel/ipc/connection.hpp": 0o644,
    "usr/include/sentrel/ipc/messages.hpp": 0o644,
    "usr/include/sentrel/ipc/sessions.hpp": 0o644,
    "usr/include/sentrel/ipc/socket.hpp": 0o644,
    "usr/include/sentrel/ipc/users.hpp": 0o644,
    "usr/include/sentrel/ipc/wire.hpp": 0o644,
}
MAN_PAGES = ["man8/sentrel-daemon.8", "man5/sentrel.toml.5", "man1/sentrel-greeter.1",
             "man1/sentrel-session-ready.1", "man1/sentrel-session.1", "man7/sentrel-ipc.7"]


def cached(build, key):
    """A value of the build tree's CMake cache."""
    with open(os.path.join(build.root, "CMakeCache.txt")) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            if name.split(":")[0] == key:
                return value
    raise KeyError(key)


def below(build, key, name):
    """Where a file of a directory that the cache names lands below the
    staging root (relative directories are below the prefix)."""
    directory = cached(build, key)
    if not directory.startswith("/"):
        directory = f"{PREFIX}/{directory}"
    return os.path.join(directory, name).lstrip("/")


def shipped(build):
    files = dict(SHIPPED)
    for key, name in (("SENTREL_UNITDIR", "sentrel-daemon.service"), ("SENTREL_SYSUSERSDIR", "sentrel.conf"),
                      ("SENTREL_TMPFILESDIR", "sentrel.conf")):
        files[below(build, key, name)] = 0o644
    libdir = cached(build, "CMAKE_INSTALL_LIBDIR")
    # The top-level CMakeLists.txt picks RelWithDebInfo when none is given.
    build_type = (cached(build, "CMAKE_BUILD_TYPE") or "RelWithDebInfo").lower()
    for name in ("libsentrel-ipc.a", "libsentrel-sessions.a", "pkgconfig/sentrel-ipc.pc", "cmake/SentrelIpc/SentrelIpcConfig.cmake",
                 "cmake/SentrelIpc/SentrelIpcConfigVersion.cmake", "cmake/SentrelIpc/SentrelIpcTargets.cmake",
                 f"cmake/SentrelIpc/SentrelIpcTargets-{build_type}.cmake"):
        files[below(build, "CMAKE_INSTALL_LIBDIR", name)] = 0o644
    # The graphical greeter and its launcher, where GTK 4 was found.
    gtk = os.path.exists(os.path.join(build.root, "sentrel-greeter-gtk"))
    if gtk:
        files["usr/bin/sentrel-greeter-gtk"] = 0o755
        files["usr/libexec/sentrel/sentrel-greeter-gtk"] = 0o755
    if cached(build, "SCDOC").endswith("NOTFOUND"):
        return files
    for page in MAN_PAGES + (["man1/sentrel-greeter-gtk.1"] if gtk else []):
        files[f"usr/share/man/{page}"] = 0o644
    return files


# The daemon's built-in defaults, key by key, as the example must show them.
DEFAULTS = {
    "autologin": {"enabled": False, "username": "", "condition_paths": None, "condition_path": None,
                  "command": None},
    "session": {"default_command": "/usr/bin/tarnwick-session", "environment": [],
                "wayland_sessions_dirs": ["/usr/local/share/wayland-sessions", "/usr/share/wayland-sessions"],
                "x11_sessions_dirs": ["/usr/local/share/xsessions", "/usr/share/xsessions"],
                "x11_server": "/usr/bin/Xorg", "wrapper": "/usr/bin/sentrel-session"},
    "greeter": {"command": "/usr/bin/sentrel-greeter", "user": "_sentrel", "vt": 7, "environment": [],
                "fallback_command": "/usr/bin/sentrel-greeter"},
    "splash": {"enabled": True, "binary": "/usr/bin/sentrel-splash",
               "logo": "/usr/share/ostrel-sentrel/splash-logo.svg"},
}

# Options that the daemon's children would inherit or that break PAM.
FORBIDDEN_SERVICE_KEYS = {
    "NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp", "PrivateDevices", "PrivateNetwork",
    "PrivateUsers", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups",
    "ProtectClock", "ProtectHostname", "RestrictNamespaces", "RestrictSUIDSGID", "SystemCallFilter",
    "CapabilityBoundingSet", "AmbientCapabilities", "DynamicUser", "User", "Group", "LockPersonality",
    "MemoryDenyWriteExecute", "ReadOnlyPaths", "InaccessiblePaths", "KeyringMode", "UMask", "RemoveIPC",
}


@pytest.fixture(scope="module")
def staged(build):
    """The build tree installed with DESTDIR into a fresh directory."""
    missing = [t for t in ("sentrel-daemon", "sentrel-greeter", "sentrel-session-ready", "sentrel-session")
               if not os.path.exists(os.path.join(build.root, t))]
    if missing:
        subprocess.run(["cmake", "--build", build.root, "--target", *missing], check=True, timeout=900,
                       stdin=subprocess.DEVNULL, capture_output=True)
    root = tempfile.mkdtemp(prefix="sentrel-destdir-")
    out = subprocess.run(["cmake", "--install", build.root, "--prefix", PREFIX],
                         env={**os.environ, "DESTDIR": root}, capture_output=True, text=True, timeout=120,
                         stdin=subprocess.DEVNULL)
    assert out.returncode == 0, out.stdout + out.stderr
    yield root
    shutil.rmtree(root, ignore_errors=True)


def read(root, rel):
    with open(os.path.join(root, rel)) as f:
        return f.read()


def test_installs_exactly_the_package_files_with_modes_and_owners(build, staged):
    found = {}
    for dirpath, dirnames, filenames in os.walk(staged):
        for name in dirnames:
            st = os.lstat(os.path.join(dirpath, name))
            assert stat.S_IMODE(st.st_mode) == 0o755, f"directory {dirpath}/{name}"
        for name in filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            assert stat.S_ISREG(st.st_mode), f"{full} is not a regular file"
            assert (st.st_uid, st.st_gid) == (0, 0), f"{full} owned by {st.st_uid}:{st.st_gid}"
            found[os.path.relpath(full, staged)] = stat.S_IMODE(st.st_mode)
    assert found == shipped(build)

    for program in ("usr/sbin/sentrel-daemon", "usr/bin/sentrel-greeter", "usr/bin/sentrel-session-ready",
                    "usr/bin/sentrel-session"):
        with open(os.path.join(staged, program), "rb") as f:
            assert f.read(4) == b"\x7fELF", program


def unit_path(build):
    return below(build, "SENTREL_UNITDIR", "sentrel-daemon.service")


def unit(build, staged):
    """{section: {key: [values]}}; keys may repeat in a unit (After=)."""
    text = read(staged, unit_path(build))
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


def test_unit_starts_the_installed_daemon_and_spares_sessions(build, staged):
    u = unit(build, staged)
    service = u["Service"]
    assert service["ExecStart"] == [f"{PREFIX}/sbin/sentrel-daemon run"]
    assert os.access(os.path.join(staged, "usr/sbin/sentrel-daemon"), os.X_OK)
    # Only the daemon is signalled on stop or restart: the greeter and the
    # sessions are its children and must survive.
    assert service["KillMode"] == ["process"]
    assert service["Restart"] == ["always"]
    assert FORBIDDEN_SERVICE_KEYS.isdisjoint(service), sorted(FORBIDDEN_SERVICE_KEYS & set(service))

    after = " ".join(u["Unit"]["After"]).split()
    conflicts = " ".join(u["Unit"]["Conflicts"]).split()
    assert "systemd-user-sessions.service" in after
    assert "getty@tty7.service" in conflicts and "getty@tty7.service" in after
    # The daemon quits plymouth itself; waiting for plymouth to be gone
    # first would wait forever.
    assert "plymouth-quit-wait.service" not in after
    assert "plymouth-quit.service" in conflicts
    assert u["Install"]["Alias"] == ["display-manager.service"]
    assert "man:sentrel-daemon(8)" in " ".join(u["Unit"]["Documentation"]).split()


def test_unit_passes_systemd_analyze(build, staged):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze not installed")
    out = subprocess.run(["systemd-analyze", "verify", f"--root={staged}", os.path.join(staged, unit_path(build))], capture_output=True,
                         text=True, timeout=60, stdin=subprocess.DEVNULL)
    # Without systemd as PID 1, verify may still complain about units that
    # this staging root does not have (getty@, plymouth); what must not
    # appear is a complaint about this unit's own lines.
    own = [l for l in (out.stdout + out.stderr).splitlines()
           if "sentrel-daemon.service:" in l and ("Unknown" in l or "Invalid" in l or "Failed to parse" in l)]
    assert not own, out.stdout + out.stderr


def test_greeter_account_and_directories_made_by_systemd_tools(build, staged):
    """systemd-sysusers and systemd-tmpfiles, pointed at the staging root,
    create the greeter account and the directories the daemon needs."""
    for tool in ("systemd-sysusers", "systemd-tmpfiles"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} not installed")
    root = tempfile.mkdtemp(prefix="sentrel-sysroot-")
    try:
        shutil.copytree(staged, root, dirs_exist_ok=True)
        os.makedirs(os.path.join(root, "etc"), exist_ok=True)
        for name in ("passwd", "group"):
            open(os.path.join(root, "etc", name), "a").close()
        out = subprocess.run(["systemd-sysusers", f"--root={root}",
                              os.path.join(root, below(build, "SENTREL_SYSUSERSDIR", "sentrel.conf"))],
                             capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert out.returncode == 0, out.stderr
        passwd = {l.split(":")[0]: l.split(":") for l in read(root, "etc/passwd").splitlines() if l}
        group = {l.split(":")[0]: l.split(":") for l in read(root, "etc/group").splitlines() if l}
        entry = passwd["_sentrel"]
        uid, gid, home = int(entry[2]), int(entry[3]), entry[5]
        assert 0 < uid < 1000, "a system account"
        # The control socket's group is the greeter's primary group.
        assert int(group["_sentrel"][2]) == gid
        assert home == "/var/lib/sentrel"

        out = subprocess.run(["systemd-tmpfiles", f"--root={root}", "--create",
                              os.path.join(root, below(build, "SENTREL_TMPFILESDIR", "sentrel.conf"))],
                             capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert out.returncode == 0, out.stderr
        logs = os.stat(os.path.join(root, "var/log/ostrel-sentrel"))
        assert (stat.S_IMODE(logs.st_mode), logs.st_uid, logs.st_gid) == (0o755, 0, 0)
        # The greeter starts in its home: it must exist and be its own.
        home_st = os.stat(os.path.join(root, home.lstrip("/")))
        assert (home_st.st_uid, home_st.st_gid) == (uid, gid)
        assert stat.S_IMODE(home_st.st_mode) & 0o700 == 0o700
    finally:
        shutil.rmtree(root, ignore_errors=True)


def test_autostart_entry_runs_the_installed_ready_program(staged):
    lines = read(staged, "etc/xdg/autostart/sentrel-session-ready.desktop").splitlines()
    assert lines[0] == "[Desktop Entry]"
    keys = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
    assert keys["Type"] == "Application"
    # Found in the session's PATH, where the package puts the program.
    assert keys["Exec"] == "sentrel-session-ready"
    assert os.path.exists(os.path.join(staged, "usr/bin", keys["Exec"]))


def test_example_configuration_documents_every_key_with_its_default(staged):
    text = read(staged, "etc/ostrel/sentrel.toml")
    # As shipped, every line is a comment: the file means "all defaults".
    assert all(table == {} for table in tomllib.loads(text).values())

    documented, table = {}, None
    for line in text.splitlines():
        if line.startswith("[") and line.rstrip().endswith("]"):
            table = line.strip()[1:-1]
            documented.setdefault(table, {})
        elif table and line.startswith("#") and "=" in line and not line.startswith("# "):
            assignment = line[1:]
            key = assignment.split("=", 1)[0].strip()
            # The first commented assignment of a key shows its default;
            # later ones are examples.
            documented[table].setdefault(key, tomllib.loads(assignment)[key])
    assert set(documented) == set(DEFAULTS)
    for table, keys in DEFAULTS.items():
        assert set(documented[table]) == set(keys), table
        for key, default in keys.items():
            if default is not None:
                assert documented[table][key] == default, f"{table}.{key}"


def test_man_pages_render_without_warnings(build, staged):
    if cached(build, "SCDOC").endswith("NOTFOUND") or shutil.which("man") is None:
        pytest.skip("scdoc or man not installed")
    for page in MAN_PAGES:
        out = subprocess.run(["man", "--warnings", "-l", os.path.join(staged, "usr/share/man", page)],
                             env={**os.environ, "MANWIDTH": "80"}, capture_output=True, text=True, timeout=60,
                             stdin=subprocess.DEVNULL)
        assert out.returncode == 0 and out.stderr == "", f"{page}: {out.stderr}"
        assert out.stdout.count("\n") > 10, page


def test_session_logs_rotate_by_size_keeping_the_file(staged):
    """logrotate reads the rule as written (its debug mode changes nothing),
    and the rule copies and truncates: the file, its owner and its mode
    stay, and the descriptors the session holds go on writing into it."""
    if shutil.which("logrotate") is None:
        pytest.skip("logrotate not installed")
    rule = read(staged, "etc/logrotate.d/sentrel-daemon")
    words = [line.split() for line in rule.splitlines() if line.strip() and not line.strip().startswith("#")]
    assert ["copytruncate"] in words and any(w[0] == "size" for w in words)
    assert words[0][0] == "/var/log/ostrel-sentrel/session-vt*.log"
    out = subprocess.run(["logrotate", "--debug", os.path.join(staged, "etc/logrotate.d/sentrel-daemon")],
                         capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert out.returncode == 0 and "error" not in out.stderr.lower(), out.stderr


# -- PAM ---------------------------------------------------------------------

@pytest.fixture
def pam_dir(staged):
    """The staged services next to the machine's common-* files, as
    /etc/pam.d would hold them, for pam_wrapper."""
    d = tempfile.mkdtemp(prefix="sentrel-pam-staged-")
    os.chmod(d, 0o755)
    for name in os.listdir(os.path.join(staged, "etc/pam.d")):
        shutil.copy(os.path.join(staged, "etc/pam.d", name), d)
    for name in os.listdir("/etc/pam.d"):
        if name.startswith("common-") or name == "other":
            shutil.copy(os.path.join("/etc/pam.d", name), d)
    yield d
    shutil.rmtree(d, ignore_errors=True)


# What libpam logs (through pam_wrapper, on standard error) about a service
# file it could not read as written. A bad line is only logged, and the rest
# of the stack still runs: the outcome alone would not show it.
PARSE_FAULTS = re.compile(r"illegal module type|pam_parse|faulty module|unable to dlopen|unable to open config|"
                          r"error reading|failed to initialize handlers")


def pamtester(pam_dir, service, user, *operations, password=None):
    if shutil.which("pamtester") is None:
        pytest.skip("pamtester not installed")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LD_PRELOAD": paths.libpam_wrapper(), "PAM_WRAPPER": "1",
           "PAM_WRAPPER_SERVICE_DIR": pam_dir}
    out = subprocess.run(["pamtester", "-v", service, user, *operations], env=env,
                         input=(password + "\n") if password is not None else "", capture_output=True, text=True,
                         timeout=60)
    faults = [l for l in out.stderr.splitlines() if PARSE_FAULTS.search(l)]
    assert not faults, f"{service}: " + "\n".join(faults)
    return out


def test_password_service_checks_the_real_password(pam_dir, accounts):
    alice = accounts.alice
    ok = pamtester(pam_dir, "sentrel-daemon", alice.name, "authenticate", "acct_mgmt", password=alice.password)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    bad = pamtester(pam_dir, "sentrel-daemon", alice.name, "authenticate", password="not-" + alice.password)
    assert bad.returncode != 0
    assert "Authentication failure" in bad.stdout + bad.stderr


def test_root_is_refused_at_the_greeter_and_through_autologin(pam_dir, accounts):
    """The services' own lines refuse root, whatever the password: with the
    system's auth stack (which libpam includes from /etc/pam.d, not from
    pam_wrapper's directory) replaced by one that accepts anything, alice
    gets in and root does not."""
    path = os.path.join(pam_dir, "sentrel-daemon")
    with open(path) as f:
        text = f.read()
    assert "@include common-auth\n" in text
    with open(path, "w") as f:
        f.write(text.replace("@include common-auth\n", "auth required pam_permit.so\n"))
    for service in ("sentrel-daemon", "sentrel-autologin"):
        alice = pamtester(pam_dir, service, accounts.alice.name, "authenticate", "acct_mgmt", password="any")
        assert alice.returncode == 0, service + ": " + alice.stdout + alice.stderr
        root = pamtester(pam_dir, service, "root", "authenticate", password="any")
        assert root.returncode != 0, service
        assert "Authentication failure" in root.stdout + root.stderr, service


@pytest.mark.parametrize("service,account", [("sentrel-daemon", "alice"), ("sentrel-autologin", "alice"),
                                             ("sentrel-greeter", "greeter")])
def test_session_stacks_open_and_close(pam_dir, accounts, service, account):
    user = getattr(accounts, account).name
    out = pamtester(pam_dir, service, user, "open_session", "close_session")
    assert out.returncode == 0, out.stdout + out.stderr
    assert "successfully opened a session" in out.stdout + out.stderr


def test_autologin_needs_no_password_but_a_real_account(pam_dir, accounts):
    ok = pamtester(pam_dir, "sentrel-autologin", accounts.alice.name, "authenticate", "acct_mgmt")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    # Account management still comes from common-account: an unknown
    # account is refused even though nothing asked for a password.
    ghost = pamtester(pam_dir, "sentrel-autologin", "sentrel-nosuchuser", "authenticate", "acct_mgmt")
    assert ghost.returncode != 0


def test_session_services_register_with_logind(staged):
    """Each session stack runs logind's module exactly once: the greeter's
    names it, marking its session as a greeter session; the user stacks get
    it from common-session, where libpam-systemd puts it (a second one fails
    to release the session at its end)."""
    for service in ("sentrel-daemon", "sentrel-autologin", "sentrel-greeter"):
        lines = [l.split() for l in read(staged, f"etc/pam.d/{service}").splitlines()
                 if l.strip() and not l.lstrip().startswith("#")]
        systemd = [l for l in lines if l[0] == "session" and "pam_systemd.so" in l]
        includes = [l[1] for l in lines if l[0] == "@include"]
        if service == "sentrel-greeter":
            # common-session's own pam_systemd would make it a user session.
            assert "common-session" not in includes
            assert len(systemd) == 1 and "class=greeter" in systemd[0]
        else:
            assert "common-session" in includes and "common-account" in includes
            assert systemd == [], service
