"""The yardstick: the same image without the daemon, logging in on the
plain text console, for the figures' ratios."""

import time

import pytest

from conftest import figure
from image import ACCOUNTS
from steps import prompt_shown, wait_screen


@pytest.fixture(scope='module')
def guest(boot):
    return boot('getty', remove=['/etc/systemd/system/display-manager.service'])


def test_getty_login(guest):
    g = guest
    wait_screen(g, 1, prompt_shown, 120, 'the getty prompt')
    figure('getty: login prompt first seen on screen (guest uptime)', g.uptime())
    g.type('alice\n')
    wait_screen(g, 1, lambda lines: prompt_shown(lines, 'Password:'), 30, 'the password question')
    g.type(ACCOUNTS['alice'])
    start = time.monotonic()
    g.type('\n')
    g.wait_for("loginctl list-sessions --no-legend | awk '$3 == \"alice\"' | grep -q .", limit=60, every=0.05)
    figure('getty: Enter after the password to the logind session', time.monotonic() - start)
    g.wait_for("ps -t tty1 -o comm= | grep -qx bash", limit=60, every=0.05)
    figure('getty: Enter after the password to the shell running', time.monotonic() - start)
