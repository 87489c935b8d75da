"""A graphical greeter that cannot start on a booted machine: its program is
there but not executable (as after a broken upgrade). The console greeter
takes its place on VT 7, says why, and lets a person log in; after that
session the configured greeter is tried again."""

import re

import pytest

from conftest import figure
from image import ACCOUNTS, TEST_CONFIG
from steps import GREETER_VT, type_login, wait_prompt, wait_session

BROKEN = '/usr/local/bin/broken-greeter'
REASON = 'The graphical login screen'


@pytest.fixture(scope='module')
def guest(boot):
    # Written with mode 0644: present, but not executable.
    return boot('brokengreeter', files={
        '/etc/ostrel/sentrel.toml': TEST_CONFIG + f'[greeter]\ncommand = "{BROKEN}"\n',
        BROKEN: '#!/bin/sh\nexec /usr/bin/sentrel-greeter\n',
    })


def fallback_started(g):
    """Seconds from the daemon's start to the fallback greeter's start, per
    the journal's monotonic clock."""
    stamps = g.sh("journalctl -b -o short-monotonic -u sentrel-daemon --no-pager -q | "
                  "grep -e 'server: listening on' -e 'starting the fallback greeter' | head -n 2 | "
                  "sed 's/^\\[ *\\([0-9.]*\\)\\].*/\\1/'").split()
    return float(stamps[1]) - float(stamps[0])


def test_the_console_greeter_replaces_a_greeter_that_cannot_start(guest):
    g = guest
    lines = wait_prompt(g, GREETER_VT, limit=120)
    assert any(REASON in line for line in lines), '\n'.join(lines)
    assert any('journalctl -u sentrel-daemon' in line for line in lines), '\n'.join(lines)
    took = fallback_started(g)
    figure('fallback: daemon listening to the fallback greeter started', took)
    assert took < 30, took
    journal = g.journal('sentrel-daemon.service')
    warns = re.findall(rf'greeter: {BROKEN} failed 3 times within 60 s \(last: exit status 127\), '
                       r'starting the fallback greeter /usr/bin/sentrel-greeter', journal)
    assert len(warns) == 1, journal[-3000:]
    assert f'greeter vt{GREETER_VT}: execv: Permission denied' in journal, journal[-3000:]
    assert g.kd_mode(GREETER_VT) == 'text'

    user = 'alice'
    type_login(g, user, ACCOUNTS[user])
    g.type('\n')
    info = wait_session(g, user, limit=60)
    g.sh(f'rm -f /run/vm-session/{user}/info; kill -TERM {info["pid"]}')

    # After the session: the configured greeter again, which fails again,
    # and the console greeter back with its reason.
    g.wait_for("journalctl -b -u sentrel-daemon -q --no-pager | "
               f"grep -q 'greeter: a session has ended, trying {BROKEN} again'", limit=60)
    g.wait_for("[ $(journalctl -b -u sentrel-daemon -q --no-pager | grep -c 'starting the fallback greeter') "
               "-ge 2 ]", limit=60)
    lines = wait_prompt(g, GREETER_VT, limit=60)
    assert any(REASON in line for line in lines), '\n'.join(lines)
    journal = g.journal('sentrel-daemon.service')
    assert journal.count('starting the fallback greeter') == 2, journal[-3000:]
