"""Autologin on a booted machine: the session at boot without a greeter,
the greeter once it ends, and a power request typed at that greeter, which
really powers the guest off through systemctl."""

import time

import pytest

from conftest import figure
from steps import VISIBLE, GREETER_VT, session_info, wait_session, user_sessions, wait_prompt
from image import TEST_CONFIG

AUTOLOGIN = TEST_CONFIG + '''
[autologin]
enabled = true
username = "alice"
'''


@pytest.fixture(scope='module')
def guest(boot):
    return boot('autologin', files={'/etc/ostrel/sentrel.toml': AUTOLOGIN})


def test_autologin_session_at_boot(guest):
    g = guest
    info = wait_session(g, 'alice', limit=120)
    vt = int(info['tty'].removeprefix('/dev/tty'))
    g.wait_for(f'[ "$(cat /sys/class/tty/tty0/active)" = tty{vt} ]', limit=30)
    figure('boot: autologin session VT in front (guest uptime)', g.uptime())
    [s] = user_sessions(g, 'alice')
    assert (s['VTNr'], s['Class'], s['State'], s['Service']) == (str(vt), 'user', 'active', 'sentrel-autologin')
    assert g.sh('pgrep -c -x sentrel-greeter || true') == '0', 'a greeter runs beside the autologin session'
    guest.pid = info['pid']


def test_greeter_after_the_autologin_session(guest):
    g = guest
    g.sh(f'kill -TERM {guest.pid}')
    wait_prompt(g, GREETER_VT, limit=60)
    assert g.kd_mode(GREETER_VT) == 'text'
    assert g.screenshot('greeter-after-autologin') > VISIBLE


def test_poweroff_typed_at_the_greeter(guest):
    g = guest
    start = time.monotonic()
    g.type('!poweroff\n')
    status = g.wait_exit(120)
    assert status is not None, 'the guest still runs two minutes after !poweroff'
    figure('"!poweroff" at the greeter to qemu gone', time.monotonic() - start)
    console = g.console_log.read_text(errors='replace')
    assert 'reboot: Power down' in console, console[-2000:]
