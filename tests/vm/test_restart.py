"""The daemon restarted or killed on a booted machine, as a person sees it:
how many greeters read VT 7, which VT is in front, whether the session
survives. The sound behaviour is asserted (one greeter, the session
untouched, the display not moved); what the machine did is printed with the
figures either way. The tests share one boot and run in order."""

import time

import pytest

from conftest import observe
from image import ACCOUNTS
from steps import GREETER_VT, session_info, wait_session, type_login, user_sessions, wait_prompt

SETTLE = 8  # seconds for a restarted daemon to have started its greeter

@pytest.fixture(scope='module')
def guest(boot):
    g = boot('restart')
    wait_prompt(g, GREETER_VT, limit=120)
    return g


def greeters(g):
    return int(g.sh('pgrep -c -x sentrel-greeter || true') or 0)


def restart(g, how):
    before = g.sh('systemctl show -p MainPID --value sentrel-daemon.service')
    if how == 'restart':
        g.sh('systemctl restart sentrel-daemon.service')
    else:
        g.sh('systemctl kill --kill-who=main -s KILL sentrel-daemon.service')
    g.wait_for(f'[ "$(systemctl show -p MainPID --value sentrel-daemon.service)" != {before} ] && '
               f'systemctl -q is-active sentrel-daemon.service', limit=60)
    time.sleep(SETTLE)


def seen(g, what):
    text = (f'{what}: {greeters(g)} greeter(s), VT {g.active_vt()} in front, '
            f'daemon {g.sh("systemctl is-active sentrel-daemon.service || true")}')
    observe(text)
    return text


def test_restart_while_a_session_runs(guest):
    g = guest
    user = 'alice'
    type_login(g, user, ACCOUNTS[user])
    g.type('\n')
    info = wait_session(g, user, limit=60)
    vt = int(info['tty'].removeprefix('/dev/tty'))
    g.wait_for(f'[ "$(cat /sys/class/tty/tty0/active)" = tty{vt} ]', limit=30)

    restart(g, 'restart')
    state = seen(g, 'systemctl restart while a session runs')
    alive = g.run(f'kill -0 {info["pid"]}', check=False)[0] == 0
    observe(f'  the session {"survived" if alive else "ended"}; logind sessions of {user}: '
            f'{len(user_sessions(g, user))}')
    assert alive, state
    assert g.active_vt() == vt, state

    # The session's end must still bring the greeter back.
    g.sh(f'kill -TERM {info["pid"]}')
    try:
        wait_prompt(g, GREETER_VT, limit=30)
        observe('  after that session ended: the greeter prompt came back on VT 7')
    except Exception:
        observe(f'  after that session ended: VT {g.active_vt()} in front, no greeter prompt '
                f'(VT 7 mode {g.kd_mode(GREETER_VT)})')
        g.screenshot('restart-session-end')
        raise
    assert greeters(g) == 1, seen(g, 'after the session ended')


@pytest.mark.parametrize('how', ['restart', 'kill'])
def test_restart_while_the_greeter_waits(guest, how):
    g = guest
    if g.active_vt() != GREETER_VT:
        g.sh(f'chvt {GREETER_VT}')
    before = greeters(g)
    restart(g, how)
    what = 'systemctl restart' if how == 'restart' else 'SIGKILL (systemd restarts it)'
    state = seen(g, f'{what} while the greeter waits (greeters before: {before})')
    g.screenshot(f'restart-greeter-{how}')
    assert greeters(g) == 1, state
    assert g.active_vt() == GREETER_VT, state
    wait_prompt(g, GREETER_VT, limit=30)
