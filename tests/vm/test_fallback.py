"""What remains when the daemon cannot run: a configuration file with a
syntax error on a booted machine must leave a usable text console."""

import pytest

from steps import text_console_login


@pytest.fixture(scope='module')
def guest(boot):
    return boot('badconfig', files={'/etc/ostrel/sentrel.toml': '[session\ndefault_command = 1\n'})


def test_a_bad_configuration_leaves_a_text_console(guest):
    g = guest
    g.wait_for('systemctl -q is-failed sentrel-daemon.service', limit=120)
    journal = g.journal('sentrel-daemon.service')
    assert 'sentrel.toml' in journal, journal[-2000:]
    text_console_login(g, 'bad-config-console')
