"""Fixtures of the real-boot suite: one disk image per run, guests booted
from copies of it, and the figures the suite prints at its end."""

import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import image  # noqa: E402
from guest import Guest  # noqa: E402

REPO = Path(__file__).resolve().parents[2]

# Figures gathered by the tests, printed at the end of the run and written
# to <artifacts>/figures.txt: (name, value, unit).
FIGURES = []
# What a person sees in the scenarios whose behaviour is recorded, not
# asserted only: printed with the figures.
OBSERVATIONS = []


def pytest_addoption(parser):
    parser.addoption('--build-dir', default=str(REPO / 'build'),
                     help='build tree to install into the guest (cmake --install)')
    parser.addoption('--deb', default=None,
                     help='install this Debian package into the guest instead of the build tree')
    parser.addoption('--artifacts', default=None,
                     help='where screenshots, logs and figures go (default: <build-dir>/vm)')


def pytest_configure(config):
    if os.geteuid() != 0:
        pytest.exit('the real-boot suite runs as root (mmdebstrap, chroot, mkfs)', returncode=1)


def figure(name, value, unit='s'):
    FIGURES.append((name, value, unit))


def observe(text):
    OBSERVATIONS.append(text)


@pytest.fixture(scope='session')
def artifacts(pytestconfig):
    path = Path(pytestconfig.getoption('--artifacts') or Path(pytestconfig.getoption('--build-dir')) / 'vm')
    path.mkdir(parents=True, exist_ok=True)
    return path


@pytest.fixture(scope='session')
def disk(pytestconfig, artifacts):
    """The run's disk image: the cached base, the project, the harness."""
    work = Path(tempfile.mkdtemp(prefix='sentrel-vm-', dir='/var/tmp'))
    try:
        started = time.monotonic()
        base, built = image.base_tree(log=lambda m: print(m, flush=True))
        if built:
            figure('base root file system built (cold cache)', built)
        root = work / 'root'
        image.copy_tree(base, root)
        source = pytestconfig.getoption('--deb') or pytestconfig.getoption('--build-dir')
        image.install_project(root, source)
        image.add_harness(root)
        kernel, initrd = image.kernel_and_initrd(root)
        shutil.copy(kernel, work / 'vmlinuz')
        shutil.copy(initrd, work / 'initrd.img')
        image.make_disk(root, work / 'disk.img')
        shutil.rmtree(root)
        figure('disk image made (copy, install, mkfs)', time.monotonic() - started - built)
        yield work
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Booter:
    """Boots guests from variants of the run's disk and stops them all."""

    def __init__(self, work, artifacts):
        self.work, self.artifacts = work, artifacts
        self.guests = []

    def __call__(self, name, files=None, links=None, remove=(), vga='std'):
        disk = image.variant(self.work / 'disk.img', self.work / f'{name}.img', files, links, remove)
        g = Guest(self.artifacts, disk, self.work / 'vmlinuz', self.work / 'initrd.img', name=name, vga=vga)
        self.guests.append(g)
        g.start()
        g.shell_uptime = g.wait_shell()
        return g

    def again(self, g, name, limit=120):
        """Boots the disk of `g` again once that guest has rebooted (qemu
        ends on a reboot): what the machine does at its next start."""
        if g.wait_exit(limit) is None:
            raise AssertionError(f'{g.name}: the guest did not reboot within {limit}s')
        again = Guest(self.artifacts, g.disk, self.work / 'vmlinuz', self.work / 'initrd.img', name=name, vga=g.vga)
        self.guests.append(again)
        again.start()
        again.shell_uptime = again.wait_shell()
        return again

    def stop_all(self):
        for g in self.guests:
            # The whole journal of a guest still running, for whoever reads
            # a failure later (CI keeps the artifacts directory).
            if g.proc.poll() is None:
                try:
                    journal = g.run('journalctl -b -o short-monotonic --no-pager -q', timeout=60, check=False)[1]
                    (self.artifacts / f'{g.name}-journal.txt').write_text(journal + '\n')
                except Exception:  # noqa: BLE001 - a guest that no longer answers has nothing to add
                    pass
            g.stop()
            g.disk.unlink(missing_ok=True)


@pytest.fixture(scope='module')
def boot(disk, artifacts):
    booter = Booter(disk, artifacts)
    yield booter
    booter.stop_all()


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if not FIGURES and not OBSERVATIONS:
        return
    lines = ['figures (under emulation: qemu TCG, one core)']
    lines += [f'  {name:<62} {value:8.2f} {unit}' for name, value, unit in FIGURES]
    if OBSERVATIONS:
        lines.append('what a person sees')
        lines += [f'  {o}' for o in OBSERVATIONS]
    terminalreporter.write_sep('-', 'real boot')
    for line in lines:
        terminalreporter.write_line(line)
    path = Path(config.getoption('--artifacts') or Path(config.getoption('--build-dir')) / 'vm')
    if path.is_dir():
        (path / 'figures.txt').write_text('\n'.join(lines) + '\n')
