"""The package on a booted machine where it is the display manager: an
upgrade in place must not touch the daemon or a running session, and its
removal must leave a usable text login at the next boot, not a black
screen. Runs when the suite installs the Debian package (--deb)."""

import pytest

from conftest import observe
from image import ACCOUNTS, PACKAGE_COPY
from steps import GREETER_VT, text_console_login, type_login, wait_prompt, wait_session

DPKG = 'DEBIAN_FRONTEND=noninteractive dpkg'


@pytest.fixture(scope='module')
def guest(boot, pytestconfig):
    if not pytestconfig.getoption('--deb'):
        pytest.skip('the package is upgraded and removed only when the suite installed it (--deb)')
    return boot('package')


def test_an_upgrade_leaves_the_daemon_and_the_session_alone(guest):
    g = guest
    wait_prompt(g, GREETER_VT, limit=120)
    type_login(g, 'alice', ACCOUNTS['alice'])
    g.type('\n')
    info = wait_session(g, 'alice')
    vt = int(info['tty'].removeprefix('/dev/tty'))
    g.wait_for(f'[ "$(cat /sys/class/tty/tty0/active)" = tty{vt} ]', limit=30)
    daemon = g.sh('systemctl show -p MainPID --value sentrel-daemon.service')

    g.sh(f'{DPKG} -i {PACKAGE_COPY}', timeout=180)
    assert g.sh('systemctl show -p MainPID --value sentrel-daemon.service') == daemon
    assert g.run(f'kill -0 {info["pid"]}', check=False)[0] == 0, 'the session ended with the upgrade'
    assert g.active_vt() == vt

    g.sh(f'rm -f /run/vm-session/alice/info; kill -TERM {info["pid"]}')
    wait_prompt(g, GREETER_VT, limit=30)


def test_removal_then_reboot_leaves_a_text_login(guest, boot):
    g = guest
    wait_prompt(g, GREETER_VT, limit=60)
    g.sh(f'{DPKG} -r sentrel-daemon', timeout=120)
    assert g.run('dpkg-query -W -f="${Status}" sentrel-daemon', check=False)[1] != 'install ok installed'
    assert g.run('test -e /etc/systemd/system/display-manager.service', check=False)[0] != 0
    # No greeter is left waiting on a VT for a daemon that is gone.
    assert g.sh('pgrep -x sentrel-greeter || true') == ''
    observe(f'after dpkg -r sentrel-daemon, before the reboot: VT {g.active_vt()} in front, '
            f'{g.screenshot("removed-before-reboot"):.4f} of the screen lit')

    g.sh('sync; (sleep 1; systemctl reboot) >/dev/null 2>&1 &')
    again = boot.again(g, 'package-after-reboot')
    assert again.run('systemctl is-active display-manager.service', check=False)[1] != 'active'
    text_console_login(again, 'removed-text-login')
