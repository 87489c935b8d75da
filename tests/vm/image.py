"""The guest's disk: a cached base root file system, the project installed
into a copy of it, the suite's own accounts and programs, and ext4 images
made from that tree without mounting anything.
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import tempfile
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
CACHE = Path(os.environ.get('SENTREL_VM_CACHE', '/var/cache/sentrel-vm'))

# Test accounts: name -> password. The passwords are typed on a US
# keyboard, so they use only characters QMP's send-key has keys for.
ACCOUNTS = {'alice': 'Wonder-land7', 'bob': 'builder-Bob3'}

SESSION_PROGRAM = '/usr/local/bin/vm-session'
SESSION_STATE = '/run/vm-session'  # one directory per user, made by tmpfiles

# The suite's session: what a compositor would do, in a few lines. It takes
# its VT back to text mode and draws on it (a compositor paints through DRM;
# the console shows text), reports that it painted, records who and where it
# runs for the suite, and runs until the suite sends SIGTERM.
SESSION_SCRIPT = r'''#!/bin/sh
state=/run/vm-session/$USER
tty=$(tty)
# Like a compositor: wait until the seat has put our VT in front, take it
# back to text mode (the daemon hands it over in graphics mode) and draw.
perl -e 'my ($n) = $ARGV[0] =~ /(\d+)$/; ioctl(STDIN, 0x5607, $n + 0) or warn "VT_WAITACTIVE: $!\n";
         ioctl(STDIN, 0x4B3A, 0) or warn "KDSETMODE: $!\n"' "$tty"
printf '\033[H\033[2J\n  Session of %s on %s\n\n  (the suite ends it with SIGTERM)\n' "$USER" "$tty" >&0
sentrel-session-ready
# A program that opens its terminal by name needs the VT to be the user's.
if (exec 3>"$tty") 2>/dev/null; then opens=yes; else opens=no; fi
{
  echo "uid=$(id -u)"
  echo "tty=$tty"
  echo "tty_owner=$(stat -c '%U:%G %a' "$tty")"
  echo "opens_tty_by_name=$opens"
  echo "pid=$$"
} >"$state/info.tmp"
env >"$state/env"
mv "$state/info.tmp" "$state/info"
exec sleep infinity
'''

SHELL_UNIT = '''[Unit]
Description=Root shell of the real-boot test suite on ttyS1
DefaultDependencies=no
After=local-fs.target

[Service]
ExecStart=/bin/sh -c 'stty raw -echo; exec /bin/sh'
StandardInput=tty-force
StandardOutput=inherit
StandardError=inherit
TTYPath=/dev/ttyS1
Environment=HOME=/root TERM=dumb
WorkingDirectory=/root
Restart=always
RestartSec=0

[Install]
WantedBy=sysinit.target
'''

# Installed sessions in the local directory, which wins over the system's
# for a file name. By default the image's Weston entry is shadowed by a
# hidden one, so the greeter offers no session and every scenario runs the
# test session program; the desktop scenario removes the shadow and adds a
# Weston entry that paints in software (no GPU in the guest).
LOCAL_SESSIONS = '/usr/local/share/wayland-sessions'
WESTON_SHADOW = f'{LOCAL_SESSIONS}/weston.desktop'
SHADOW_ENTRY = '''[Desktop Entry]
Type=Application
Name=Weston
Exec=weston
Hidden=true
'''
# Weston reports that it painted through its autolaunch program.
WESTON_INI = '''[core]
idle-time=0

[autolaunch]
path=/usr/bin/sentrel-session-ready
'''

TEST_CONFIG = f'''# The suite's configuration: sessions run the test session program.
[session]
default_command = "{SESSION_PROGRAM}"
'''


# Where the installed package file stays in the guest, when the suite
# installed one.
PACKAGE_COPY = '/root/sentrel-daemon.deb'


def _run(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def base_key():
    h = hashlib.sha256()
    for name in ('build-base', 'base-packages'):
        h.update((HERE / name).read_bytes())
    return h.hexdigest()[:16]


def base_tree(log=print):
    """The cached base root file system, built first if it is missing.
    Returns (path, seconds spent building: 0 when cached)."""
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f'base-{base_key()}'
    with open(CACHE / 'build.lock', 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (path / '.complete').exists():
            return path, 0.0
        import time
        started = time.monotonic()
        tmp = path.with_name(path.name + '.partial')
        shutil.rmtree(tmp, ignore_errors=True)
        log(f'vm: building the base root file system into {path} (cached afterwards)')
        _run(str(HERE / 'build-base'), str(tmp), stdout=subprocess.DEVNULL)
        (tmp / '.complete').touch()
        tmp.rename(path)
        # Bases of other package lists or build scripts are stale now.
        for old in CACHE.glob('base-*'):
            if old != path:
                shutil.rmtree(old, ignore_errors=True)
        return path, time.monotonic() - started


def copy_tree(base, root):
    _run('cp', '-a', '--reflink=auto', str(base), str(root))
    (root / '.complete').unlink(missing_ok=True)


def install_project(root, source):
    """Installs the project into the tree `root`, from a build tree (the
    README's staged install) or from a Debian package, then runs the steps
    the README gives for an install by hand (a package's scripts run them
    itself)."""
    source = Path(source)
    if source.suffix == '.deb':
        target = root / 'tmp' / source.name
        shutil.copy(source, target)
        # The package's scripts run systemd-sysusers and systemd-tmpfiles,
        # which need /proc; mounted for the install only.
        proc = root / 'proc'
        _run('mount', '-t', 'proc', 'proc', str(proc))
        try:
            _run('chroot', str(root), 'dpkg', '-i', f'/tmp/{source.name}',
                 env={'PATH': '/usr/sbin:/usr/bin:/sbin:/bin', 'DEBIAN_FRONTEND': 'noninteractive'},
                 stdout=subprocess.DEVNULL)
        finally:
            _run('umount', str(proc))
        # Kept for the boot that upgrades the package in place.
        target.rename(root / PACKAGE_COPY.lstrip('/'))
        return
    env = dict(os.environ, DESTDIR=str(root))
    _run('cmake', '--install', str(source), '--prefix', '/usr', env=env, stdout=subprocess.DEVNULL)
    _run('systemd-sysusers', f'--root={root}', 'sentrel.conf')
    _run('systemd-tmpfiles', f'--root={root}', '--create', 'sentrel.conf')
    _run('systemctl', f'--root={root}', 'enable', 'sentrel-daemon.service',
         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def add_harness(root):
    """The suite's own pieces: the serial root shell, test accounts with
    passwords, the test session program and the configuration using it."""
    # An initialised machine id: a first boot would apply the unit
    # presets and could undo what the install enabled.
    (root / 'etc/machine-id').write_text(uuid.uuid4().hex + '\n')
    unit = root / 'etc/systemd/system/vm-shell.service'
    unit.write_text(SHELL_UNIT)
    wants = root / 'etc/systemd/system/sysinit.target.wants'
    wants.mkdir(parents=True, exist_ok=True)
    (wants / 'vm-shell.service').symlink_to('/etc/systemd/system/vm-shell.service')

    prog = root / SESSION_PROGRAM.lstrip('/')
    prog.parent.mkdir(parents=True, exist_ok=True)
    prog.write_text(SESSION_SCRIPT)
    prog.chmod(0o755)

    tmpfiles = [f'd {SESSION_STATE} 0755 root root -']
    for name, password in ACCOUNTS.items():
        _run('chroot', str(root), 'useradd', '--create-home', '--shell', '/bin/bash', name)
        _run('chroot', str(root), 'chpasswd', input=f'{name}:{password}\n'.encode())
        tmpfiles.append(f'd {SESSION_STATE}/{name} 0755 {name} {name} -')
    (root / 'etc/tmpfiles.d/vm-session.conf').write_text('\n'.join(tmpfiles) + '\n')

    shadow = root / WESTON_SHADOW.lstrip('/')
    shadow.parent.mkdir(parents=True, exist_ok=True)
    shadow.write_text(SHADOW_ENTRY)
    ini = root / 'etc/xdg/weston/weston.ini'
    ini.parent.mkdir(parents=True, exist_ok=True)
    ini.write_text(WESTON_INI)
    (root / 'etc/ostrel/sentrel.toml').write_text(TEST_CONFIG)


def kernel_and_initrd(root):
    boot = Path(root) / 'boot'
    kernel = sorted(boot.glob('vmlinuz-*'))[-1]
    initrd = sorted(boot.glob('initrd.img-*'))[-1]
    return kernel, initrd


def make_disk(root, disk, size='2G'):
    _run('mkfs.ext4', '-q', '-F', '-L', 'sentrel-vm', '-d', str(root), str(disk), size)


def variant(disk, target, files=None, links=None, remove=()):
    """A copy of `disk` with files written, symbolic links made and paths
    removed, through debugfs (no mount). `files` maps a guest path to its
    text (or bytes); `links` a guest path to its target."""
    _run('cp', '--sparse=always', str(disk), str(target))
    commands = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (path, text) in enumerate((files or {}).items()):
            local = Path(tmp) / str(i)
            if isinstance(text, bytes):
                local.write_bytes(text)
            else:
                local.write_text(text)
            local.chmod(0o644)
            directory, name = os.path.split(path)
            commands += [f'cd {directory}', f'rm {name}', f'write {local} {name}']
        for path in remove:
            directory, name = os.path.split(path)
            commands += [f'cd {directory}', f'rm {name}']
        for path, dest in (links or {}).items():
            directory, name = os.path.split(path)
            commands += [f'cd {directory}', f'rm {name}', f'symlink {name} {dest}']
        script = Path(tmp) / 'commands'
        script.write_text('\n'.join(commands) + '\n')
        _run('debugfs', '-w', '-f', str(script), str(target),
             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return target
