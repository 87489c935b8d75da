"""What remains when the daemon cannot run: a configuration file with a
syntax error on a booted machine must leave a usable text console."""

import pytest

from image import ACCOUNTS
from steps import VISIBLE, prompt_shown, user_sessions, wait_screen


@pytest.fixture(scope='module')
def guest(boot):
    return boot('badconfig', files={'/etc/ostrel/sentrel.toml': '[session\ndefault_command = 1\n'})


def test_a_bad_configuration_leaves_a_text_console(guest):
    g = guest
    g.wait_for('systemctl -q is-failed sentrel-daemon.service', limit=120)
    journal = g.journal('sentrel-daemon.service')
    assert 'sentrel.toml' in journal, journal[-2000:]
    g.wait_for('systemctl -q is-active getty@tty1.service', limit=60)
    vt = g.active_vt()
    lines = wait_screen(g, vt, prompt_shown, 60, 'a login prompt')
    assert vt == 1, lines
    assert g.kd_mode(vt) == 'text'
    assert g.screenshot('bad-config-console') > VISIBLE

    # And a person can use it.
    g.type('alice\n')
    wait_screen(g, vt, lambda lines: prompt_shown(lines, 'Password:'), 30, 'the password question')
    g.type(ACCOUNTS['alice'] + '\n')
    g.wait_for("loginctl list-sessions --no-legend | awk '$3 == \"alice\"' | grep -q tty1", limit=60)
    [s] = user_sessions(g, 'alice')
    g.wait_for(f'[ "$(loginctl show-session -p State --value {s["Id"]})" = active ]', limit=60)
    assert s['TTY'] == 'tty1'
