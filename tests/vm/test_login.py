"""A booted machine with the daemon installed as the README says: the
greeter at boot, a person logging in with a wrong and then the right
password, the session as logind and the user see it, its end, and a second
user. The tests of this file share one boot and run in order."""

import re
import time

import pytest

from conftest import figure
from steps import (GREETER_VT, VISIBLE, wait_session, prompt_shown, session_info, type_login, user_sessions, wait_prompt,
                   wait_screen)
from image import ACCOUNTS


@pytest.fixture(scope='module')
def guest(boot):
    return boot('login')


def test_boot_shows_the_greeter(guest):
    g = guest
    wait_prompt(g, GREETER_VT, limit=120)
    seen = g.uptime()
    assert g.sh('systemctl is-active sentrel-daemon.service') == 'active'
    lit = g.screenshot('greeter')
    assert lit > VISIBLE, 'the greeter is on VT 7 but the screen is blank'
    assert g.kd_mode(GREETER_VT) == 'text'

    greeters = user_sessions(g, '_sentrel')
    assert [(s['Class'], s['Seat'], s['VTNr'], s['State']) for s in greeters] == \
        [('greeter', 'seat0', str(GREETER_VT), 'active')]
    assert g.run('systemctl is-active getty@tty7.service', check=False)[1] != 'active'
    assert g.sh('ps -e -o tty=,comm= | awk \'$1 == "tty7" {print $2}\' | sort -u') == 'sentrel-greeter'
    assert g.sh('stat -c "%U %G %a" /run/sentrel/ctrl.sock') == 'root _sentrel 660'

    # When the greeter's VT came to the front, per the daemon, and the
    # boot's end as systemd counts it.
    mono = g.sh("journalctl -b -o short-monotonic -u sentrel-daemon --no-pager -q "
                "| grep -m1 'greeter: VT 7 active' | sed 's/^\\[ *\\([0-9.]*\\)\\].*/\\1/'")
    figure('boot: greeter VT 7 active, journal (kernel start to it)', float(mono))
    figure('boot: greeter prompt first seen on screen (guest uptime)', seen)
    analyze = g.wait_for('systemd-analyze time 2>/dev/null', limit=120)
    m = re.search(r'= ([\d.]+)s', analyze)
    if m:
        figure('boot: systemd-analyze time, total', float(m.group(1)))
    ready = g.sh('systemctl show -p ActiveEnterTimestampMonotonic --value sentrel-daemon.service')
    figure('boot: sentrel-daemon.service active (guest uptime)', int(ready) / 1e6)


def test_wrong_then_right_password(guest):
    g = guest
    user = 'alice'
    wait_prompt(g)
    type_login(g, user, 'not-the-password')
    g.type('\n')
    lines = wait_prompt(g, limit=30)
    assert any('Login incorrect' in line for line in lines), '\n'.join(lines)

    type_login(g, user, ACCOUNTS[user])
    start = time.monotonic()
    g.type('\n')
    g.wait_for('[ "$(cat /sys/class/tty/tty0/active)" != tty7 ]', limit=30, every=0.05)
    figure('login: Enter after the password to the session VT in front', time.monotonic() - start)

    info = wait_session(g, user, limit=30)
    vt = int(info['tty'].removeprefix('/dev/tty'))
    assert g.active_vt() == vt != GREETER_VT
    assert info['uid'] == g.sh(f'id -u {user}')

    sessions = user_sessions(g, user)
    assert len(sessions) == 1
    s = sessions[0]
    assert (s['Seat'], s['VTNr'], s['Class'], s['State'], s['Type'], s['Active']) == \
        ('seat0', str(vt), 'user', 'active', 'wayland', 'yes')

    env = dict(line.split('=', 1) for line in g.sh(f'cat /run/vm-session/{user}/env').splitlines()
               if '=' in line)
    home = f'/home/{user}'
    expected = {'TERM': 'linux', 'HOME': home, 'USER': user, 'LOGNAME': user, 'SHELL': '/bin/bash',
                'XDG_VTNR': str(vt), 'XDG_SESSION_TYPE': 'wayland', 'XDG_SEAT': 'seat0',
                'XDG_SESSION_ID': s['Id'], 'LIBSEAT_BACKEND': 'logind',
                'SENTREL_SESSION_SOCK': f'/run/sentrel/session-ready-vt{vt}.sock'}
    assert {k: env.get(k) for k in expected} == expected
    assert env['XDG_RUNTIME_DIR'] == f'/run/user/{info["uid"]}'
    assert '/usr/bin' in env['PATH'].split(':')

    log = f'/var/log/ostrel-sentrel/session-vt{vt}.log'
    assert g.sh(f'stat -c "%U %a" {log}') == f'{user} 600'
    g.wait_for(f"journalctl -b -u sentrel-daemon -q --no-pager | grep -q 'is painting on VT {vt}'",
               limit=30)
    assert g.screenshot('session') > VISIBLE
    guest.session = (user, vt, int(info['pid']))


def test_the_session_owns_its_vt(guest):
    user, vt, _ = guest.session
    info = session_info(guest, user)
    assert info['tty_owner'] == f'{user}:tty 620', 'the VT seen from the session'
    assert info['opens_tty_by_name'] == 'yes'
    assert guest.sh(f'stat -c "%U:%G" /dev/tty{vt}') == f'{user}:tty'


def end_session(g, user, pid):
    g.sh(f'rm -f /run/vm-session/{user}/info; kill -TERM {pid}')


def test_session_end_brings_the_greeter_back(guest):
    g = guest
    user, vt, pid = guest.session
    journal_mark = g.sh('journalctl -b -q --no-pager | wc -l')
    start = time.monotonic()
    end_session(g, user, pid)
    wait_prompt(g, GREETER_VT, limit=30)
    figure('session end to the greeter prompt back on screen', time.monotonic() - start)

    # Visible, not only in the text buffer: text mode, and a picture that
    # is not blank.
    assert g.kd_mode(GREETER_VT) == 'text'
    lit = g.screenshot('greeter-after-logout')
    assert lit > VISIBLE, 'the greeter VT is in front but nothing shows on the screen'

    g.wait_for(f"! loginctl list-sessions --no-legend | awk '{{print $3}}' | grep -qx {user}", limit=30)
    assert g.sh(f'stat -c "%U:%G" /dev/tty{vt}') == 'root:tty'
    journal = g.sh(f'journalctl -b -q --no-pager | tail -n +{int(journal_mark) + 1}')
    assert 'Failed to release session' not in journal, \
        [line for line in journal.splitlines() if 'pam_systemd' in line]


def test_a_second_user(guest):
    g = guest
    user = 'bob'
    wait_prompt(g)
    type_login(g, user, ACCOUNTS[user])
    g.type('\n')
    info = wait_session(g, user, limit=60)
    vt = int(info['tty'].removeprefix('/dev/tty'))
    g.wait_for(f'[ "$(cat /sys/class/tty/tty0/active)" = tty{vt} ]', limit=30)
    [s] = user_sessions(g, user)
    assert (s['VTNr'], s['Class'], s['State']) == (str(vt), 'user', 'active')
    end_session(g, user, info['pid'])
    wait_prompt(g, GREETER_VT, limit=30)
    assert g.kd_mode(GREETER_VT) == 'text'
