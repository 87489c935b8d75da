"""A person picks an installed Wayland desktop at the greeter and gets it:
Weston, from Debian's package, painting in software on the guest's DRM
device. The PAM stack of this boot also sends an information and an error
message before the password question, as a fingerprint reader or an
account notice would. The tests of this file share one boot and run in
order."""

import re
import time

import pytest

from conftest import REPO, figure
from image import ACCOUNTS, LOCAL_SESSIONS, WESTON_SHADOW
from steps import GREETER_VT, VISIBLE, prompt_shown, user_sessions, wait_prompt, wait_screen

ENTRY_ID = 'weston-pixman'
ENTRY = '''[Desktop Entry]
Type=Application
Name=Weston (software rendering)
Comment=Weston without a GPU
Exec=weston --use-pixman
TryExec=weston
DesktopNames=Weston;VmTest
'''

INFO_TEXT = 'Place your finger on the reader'
ERROR_TEXT = 'Your account expires in 3 days'


def pam_stack_with_messages():
    """The installed password service, with an information and an error
    message sent before the password question (both modules are optional,
    so the login goes on)."""
    text = (REPO / 'packaging/pam.d/sentrel-daemon').read_text()
    anchor = '@include common-auth\n'
    assert anchor in text
    return text.replace(anchor, 'auth optional pam_echo.so file=/etc/vm-pam-info\n'
                                'auth optional pam_nologin.so file=/etc/vm-pam-error\n' + anchor, 1)


@pytest.fixture(scope='module')
def guest(boot):
    return boot('desktop', remove=[WESTON_SHADOW], files={
        f'{LOCAL_SESSIONS}/{ENTRY_ID}.desktop': ENTRY,
        '/etc/pam.d/sentrel-daemon': pam_stack_with_messages(),
        '/etc/vm-pam-info': INFO_TEXT + '\n',
        '/etc/vm-pam-error': ERROR_TEXT + '\n',
    })


def session_menu(lines):
    """The greeter's session list on screen: {name: number}, and which one
    is preset (marked with *)."""
    menu, preset = {}, None
    for line in lines:
        m = re.match(r'\s*(\*?)\s*(\d+)\) (.*?)(?: - .*)?$', line)
        if m:
            menu[m.group(3)] = int(m.group(2))
            if m.group(1):
                preset = m.group(3)
    return menu, preset


def ask_sessions(g, user):
    g.type(user + '\n')
    lines = wait_screen(g, GREETER_VT, lambda lines: prompt_shown(lines, ':') and
                        'Session [' in [l for l in lines if l.strip()][-1], 30, 'the session question')
    last_login = max(i for i, line in enumerate(lines) if 'login:' in line)
    return session_menu(lines[last_login + 1:])


def weston_of(g, user):
    return g.sh(f'pgrep -u {user} -x weston || true').split()


def test_the_greeter_offers_the_installed_sessions_and_relays_pam_messages(guest):
    g = guest
    user = 'alice'
    wait_prompt(g, GREETER_VT, limit=120)
    menu, preset = ask_sessions(g, user)
    # The stock entry of the weston package and the suite's own, by name.
    assert set(menu) == {'Weston', 'Weston (software rendering)'}, menu
    g.type(f'{menu["Weston (software rendering)"]}\n')

    lines = wait_screen(g, GREETER_VT, lambda lines: prompt_shown(lines, 'Password:'), 30, 'the password question')
    shown = [line.strip() for line in lines if line.strip()]
    answer_at = max(i for i, line in enumerate(shown) if line.startswith('Session ['))
    assert shown[answer_at + 1:] == [INFO_TEXT, f'Error: {ERROR_TEXT}', 'Password:'], shown[answer_at:]
    assert g.screenshot('greeter-sessions-messages') > VISIBLE

    g.type(ACCOUNTS[user])
    start = time.monotonic()
    g.type('\n')
    g.wait_for(f'pgrep -u {user} -x weston >/dev/null', limit=60, every=0.1)
    figure('desktop: Enter after the password to Weston running', time.monotonic() - start)


def test_weston_runs_as_the_user_on_the_session_vt(guest):
    g = guest
    user = 'alice'
    [pid] = weston_of(g, user)
    g.wait_for("journalctl -b -u sentrel-daemon -q --no-pager | grep -q 'is painting on VT'", limit=120)
    painted = g.sh("journalctl -b -u sentrel-daemon -q --no-pager | grep -m1 'is painting on VT'")
    vt = int(re.search(r'is painting on VT (\d+)', painted).group(1))
    assert vt != GREETER_VT and g.active_vt() == vt
    assert g.sh(f'ps -o user=,tty= -p {pid}').split() == [user, f'tty{vt}']
    # The guest's DRM device, opened through logind, and no wrapper or
    # shell left between the session keeper and the compositor.
    assert '/dev/dri/card0' in g.sh(f'ls -l /proc/{pid}/fd')
    parent = g.sh(f'ps -o comm= -p $(ps -o ppid= -p {pid})')
    assert parent not in ('bash', 'sh', 'sentrel-session'), parent

    [s] = user_sessions(g, user)
    assert (s['Type'], s['Desktop'], s['VTNr'], s['State']) == ('wayland', ENTRY_ID, str(vt), 'active')
    env = dict(item.split('=', 1) for item in g.sh(f"tr '\\0' '\\n' < /proc/{pid}/environ").splitlines()
               if '=' in item)
    assert (env.get('XDG_SESSION_DESKTOP'), env.get('XDG_CURRENT_DESKTOP')) == (ENTRY_ID, 'Weston:VmTest')

    # Weston's desktop fills the screen; a text console lights a fraction
    # of a percent of it.
    deadline = time.monotonic() + 60
    while (lit := g.screenshot('weston')) <= 0.5 and time.monotonic() < deadline:
        time.sleep(2)
    log = g.run(f'tail -n 30 /var/log/ostrel-sentrel/session-vt{vt}.log', check=False)[1]
    assert lit > 0.5, f'the screen is not Weston\'s desktop: {lit:.4f} of it lit; its log:\n{log}'
    guest.weston = (pid, vt)


def test_ending_weston_brings_the_greeter_back(guest):
    g = guest
    pid, vt = guest.weston
    start = time.monotonic()
    g.sh(f'kill -TERM {pid}')
    wait_prompt(g, GREETER_VT, limit=60)
    figure('desktop: Weston ended to the greeter prompt back on screen', time.monotonic() - start)
    assert g.kd_mode(GREETER_VT) == 'text'
    assert g.screenshot('greeter-after-weston') > VISIBLE
    g.wait_for("! loginctl list-sessions --no-legend | awk '{print $3}' | grep -qx alice", limit=30)

    # The greeter remembers the person's last choice.
    _, preset = ask_sessions(g, 'alice')
    assert preset == 'Weston (software rendering)'
