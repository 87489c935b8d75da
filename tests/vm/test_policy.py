"""Login policy and the journal on a booted machine: root configured for
autologin and typed at the greeter is refused by the installed PAM
services, and the daemon's warnings and errors reach the journal at their
own priorities. The tests of this file share one boot and run in order."""

import pytest

from image import TEST_CONFIG
from steps import GREETER_VT, type_login, user_sessions, wait_prompt

ROOT_PASSWORD = 'Root-pass9'
SEND_FRAME = '/usr/local/bin/vm-send-frame'
# Sends its argument as one frame to the control socket and waits for the
# daemon to close the connection.
SEND_FRAME_SCRIPT = r'''#!/usr/bin/perl
use strict;
use IO::Socket::UNIX;
my $s = IO::Socket::UNIX->new(Peer => '/run/sentrel/ctrl.sock') or die "connect: $!\n";
print $s pack('V', length $ARGV[0]) . $ARGV[0];
$s->flush;
my $byte;
read($s, $byte, 1);
'''

ROOT_AUTOLOGIN = TEST_CONFIG + '''
[autologin]
enabled = true
username = "root"
'''


@pytest.fixture(scope='module')
def guest(boot):
    return boot('policy', files={'/etc/ostrel/sentrel.toml': ROOT_AUTOLOGIN, SEND_FRAME: SEND_FRAME_SCRIPT})


def daemon_lines(g, priority):
    """The daemon's own lines of exactly one priority, as logged: the
    entries of its standard output (PAM modules in the daemon log to
    syslog under the same unit, with priorities of their own)."""
    out = g.sh(f'journalctl -b -u sentrel-daemon _TRANSPORT=stdout -p {priority}..{priority} -o cat --no-pager -q')
    return [line for line in out.splitlines() if line.strip()]


def test_root_is_not_logged_in_automatically(guest):
    g = guest
    wait_prompt(g, GREETER_VT, limit=120)
    assert user_sessions(g, 'root') == []
    g.wait_for("journalctl -b -u sentrel-daemon -q --no-pager | grep -q 'autologin: fell back to greeter VT'",
               limit=60)
    refused = [line for line in daemon_lines(g, 'err') if 'autologin:' in line]
    assert refused and 'AUTH_ERR' in refused[0], refused


def test_root_is_refused_at_the_greeter_with_the_right_password(guest):
    g = guest
    g.sh(f"echo 'root:{ROOT_PASSWORD}' | chpasswd")
    wait_prompt(g)
    type_login(g, 'root', ROOT_PASSWORD)
    g.type('\n')
    lines = wait_prompt(g, limit=60)
    assert any('Login incorrect' in line for line in lines), '\n'.join(lines)
    assert user_sessions(g, 'root') == []
    assert g.sh("journalctl -b -u sentrel-daemon -q --no-pager | grep -c 'auth rejected for root: "
                "pam_authenticate: AUTH_ERR'") == '1'


def test_warnings_and_errors_reach_the_journal_at_their_priorities(guest):
    g = guest
    # A power request from an account that is neither root nor the
    # greeter's, but in the socket's group: refused with a warning.
    g.sh(f'setpriv --reuid=$(id -u nobody) --regid=$(getent group _sentrel | cut -d: -f3) --clear-groups '
         f'perl {SEND_FRAME} \'{{"type":"PowerOff"}}\'')
    g.wait_for("journalctl -b -u sentrel-daemon -q --no-pager | grep -q 'PowerOff rejected'", limit=30)

    errors, warnings, infos = (daemon_lines(g, p) for p in ('err', 'warning', 'info'))
    # Each entry's priority is its line's level, and the text is the line
    # as a terminal shows it: the prefix the journal read is gone.
    assert errors and all(' ERROR sentrel_daemon' in line for line in errors), errors
    assert warnings and all('  WARN sentrel_daemon' in line for line in warnings), warnings
    assert infos and all('  INFO sentrel_daemon' in line for line in infos), infos[:20]
    assert all(line[:4].isdigit() for line in errors + warnings + infos)
    assert any('autologin:' in line for line in errors)
    assert any('server: PowerOff rejected' in line and 'uid=Some(65534)' in line for line in warnings), warnings
    assert any('server: listening' in line for line in infos)

    # What an administrator types: the warning and the error, no INFO.
    shown = g.sh('journalctl -b -u sentrel-daemon -p warning -o cat --no-pager -q')
    assert 'PowerOff rejected' in shown and 'autologin:' in shown and ' INFO ' not in shown, shown
