"""The graphical greeter on a booted machine, from its package: installed
with dpkg on a running machine, which boots into it at its next start
(cage on virtio-gpu, drawing in software); a wrong password and then the
right one typed on the keyboard; the chosen Weston session on its VT. Runs
when the suite installs the Debian packages (--deb) and the greeter's
package lies beside the daemon's. The tests share one boot and run in
order."""

import time
from pathlib import Path

import pytest

from conftest import figure, observe
from image import ACCOUNTS, LOCAL_SESSIONS
from steps import GREETER_VT, user_sessions

DPKG = 'DEBIAN_FRONTEND=noninteractive dpkg'
GREETER_LOG = f'/var/log/ostrel-sentrel/session-vt{GREETER_VT}.log'
DEB_COPY = '/root/sentrel-greeter-gtk.deb'
# The one Weston of this boot, in software: virtio-gpu has no 3D here.
WESTON = '''[Desktop Entry]
Type=Application
Name=Weston
Comment=Weston without a GPU
Exec=weston --use-pixman
TryExec=weston
DesktopNames=Weston
'''
# The greeter's picture fills the screen; a text console lights well under 1%.
PICTURE = 0.5


@pytest.fixture(scope='module')
def guest(boot, pytestconfig):
    deb = pytestconfig.getoption('--deb')
    if not deb:
        pytest.skip('the graphical greeter is booted from its package (--deb)')
    found = sorted(Path(deb).parent.glob('sentrel-greeter-gtk_*.deb'))
    if not found:
        pytest.skip(f'no sentrel-greeter-gtk package beside {deb}')
    g = boot('greeter-gtk', vga='virtio', files={DEB_COPY: found[-1].read_bytes(),
                                                 f'{LOCAL_SESSIONS}/weston.desktop': WESTON})
    g.sh(f'{DPKG} -i {DEB_COPY}', timeout=300)
    g.sh('sync; (sleep 1; systemctl reboot) >/dev/null 2>&1 &')
    return boot.again(g, 'greeter-gtk-boot', limit=180)


def log_count(g, text):
    return int(g.sh(f"grep -c -F -- '{text}' {GREETER_LOG} || true") or 0)


def wait_log(g, text, count, limit=60):
    g.wait_for(f"[ $(grep -c -F -- '{text}' {GREETER_LOG} 2>/dev/null || echo 0) -ge {count} ]", limit=limit)


def wait_picture(g, name, limit=120):
    """Waits until the screen shows a picture (not a text console) and
    saves it as `name`; the share of lit pixels."""
    deadline = time.monotonic() + limit
    while (lit := g.screenshot(name)) <= PICTURE:
        if time.monotonic() > deadline:
            log = g.run(f'tail -n 30 {GREETER_LOG}', check=False)[1]
            raise AssertionError(f'{name}: {lit:.4f} of the screen lit after {limit}s; greeter log:\n{log}')
        time.sleep(1)
    return lit


def greeter_shown(g, name, limit=120):
    g.wait_for('pgrep -u _sentrel -x cage >/dev/null && pgrep -u _sentrel -f ^/usr/libexec/sentrel/sentrel-greeter-gtk '
               '>/dev/null', limit=limit)
    g.wait_for(f'[ "$(cat /sys/class/tty/tty0/active)" = tty{GREETER_VT} ]', limit=limit)
    return wait_picture(g, name, limit)


def log_in(g, user, typed_name=True):
    asked = log_count(g, 'asking: Password:')
    g.type((user if typed_name else '') + '\n')
    wait_log(g, 'asking: Password:', asked + 1)
    g.type(ACCOUNTS[user])
    start = time.monotonic()
    g.type('\n')
    g.wait_for(f'pgrep -u {user} -x weston >/dev/null', limit=90, every=0.1)
    return start


def test_boot_shows_the_graphical_greeter(guest):
    g = guest
    lit = greeter_shown(g, 'greeter-gtk-boot', limit=180)
    figure('graphical greeter: qemu start to the greeter on screen', time.monotonic() - g.started)
    assert g.kd_mode(GREETER_VT) == 'graphics'
    owner = g.sh('ps -o user= -p $(pgrep -u _sentrel -x cage)')
    assert owner == '_sentrel'
    observe(f'graphical greeter at boot: {lit:.2f} of the screen lit, renderer: '
            + (g.sh(f"grep -m1 'software rendering' {GREETER_LOG} || echo GPU")))


def test_a_wrong_password_then_the_right_one_starts_weston(guest):
    g = guest
    user = 'alice'
    g.type(user + '\n')
    wait_log(g, 'asking: Password:', 1)
    g.type('not-' + ACCOUNTS[user] + '\n')
    wait_log(g, f'login of {user} ended: pam_authenticate', 1)
    g.screenshot('greeter-gtk-refused')
    # The name stays in its entry, which has the focus again.
    start = log_in(g, user, typed_name=False)
    [pid] = g.sh(f'pgrep -u {user} -x weston').split()
    vt = int(g.sh(f'ps -o tty= -p {pid}').removeprefix('tty'))
    g.wait_for(f'[ "$(cat /sys/class/tty/tty0/active)" = tty{vt} ]', limit=60)
    figure('graphical greeter: Enter after the password to the session VT in front', time.monotonic() - start)
    assert vt != GREETER_VT
    [s] = user_sessions(g, user)
    assert (s['Type'], s['Desktop'], s['VTNr'], s['State']) == ('wayland', 'weston', str(vt), 'active')
    wait_picture(g, 'greeter-gtk-weston', limit=90)
    guest.weston = pid
