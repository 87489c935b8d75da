"""The package removed from a booted machine where it is the display
manager: the next boot must end at a usable text login, not at a black
screen. Runs when the suite installs the Debian package (--deb)."""

import pytest

from conftest import observe
from steps import GREETER_VT, text_console_login, wait_prompt


@pytest.fixture(scope='module')
def guest(boot, pytestconfig):
    if not pytestconfig.getoption('--deb'):
        pytest.skip('the package is removed only when the suite installed it (--deb)')
    return boot('removal')


def test_removal_then_reboot_leaves_a_text_login(guest, boot):
    g = guest
    wait_prompt(g, GREETER_VT, limit=120)
    g.sh('DEBIAN_FRONTEND=noninteractive dpkg -r sentrel-daemon', timeout=120)
    assert g.run('dpkg-query -W -f="${Status}" sentrel-daemon', check=False)[1] != 'install ok installed'
    assert g.run('test -e /etc/systemd/system/display-manager.service', check=False)[0] != 0
    # No greeter is left waiting on a VT for a daemon that is gone.
    assert g.sh('pgrep -x sentrel-greeter || true') == ''

    observe(f'after dpkg -r sentrel-daemon, before the reboot: VT {g.active_vt()} in front, '
            f'{g.screenshot("removed-before-reboot"):.4f} of the screen lit')

    g.sh('sync; (sleep 1; systemctl reboot) >/dev/null 2>&1 &')
    again = boot.again(g, 'removal-after-reboot')
    assert again.run('systemctl is-active display-manager.service', check=False)[1] != 'active'
    text_console_login(again, 'removed-text-login')
