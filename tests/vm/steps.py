"""Steps a person takes at the console, and what they see, for the tests."""

import time

from guest import GuestError
from image import ACCOUNTS

GREETER_VT = 7


def last_line(g, vt):
    lines = [line for line in g.vt_text(vt) if line.strip()]
    return lines[-1] if lines else ''


def screen_has(g, vt, text):
    return any(text in line for line in g.vt_text(vt))


def wait_screen(g, vt, predicate, limit=60, what='text'):
    deadline = time.monotonic() + limit
    while True:
        lines = g.vt_text(vt)
        if predicate(lines):
            return lines
        if time.monotonic() > deadline:
            raise GuestError(f'VT {vt} never showed {what}; it shows:\n' + '\n'.join(l for l in lines if l))
        time.sleep(0.3)


def prompt_shown(lines, prompt='login:'):
    shown = [line for line in lines if line.strip()]
    return bool(shown) and shown[-1].rstrip().endswith(prompt)


def wait_prompt(g, vt=GREETER_VT, prompt='login:', limit=60):
    """Waits until VT `vt` is in front and its last line is the prompt."""
    return wait_screen(g, vt, lambda lines: prompt_shown(lines, prompt) and g.active_vt() == vt,
                       limit, f'the {prompt!r} prompt in front')


def user_sessions(g, user):
    """logind's sessions of `user`: a list of property dicts."""
    out = g.sh(f"loginctl list-sessions --no-legend | awk '$3 == \"{user}\" {{print $1}}'")
    return [session_properties(g, sid) for sid in out.split()]


def session_properties(g, sid):
    out = g.sh(f'loginctl show-session {sid}')
    return dict(line.split('=', 1) for line in out.splitlines() if '=' in line)


def session_info(g, user):
    """What the test session program wrote about itself."""
    out = g.sh(f'cat /run/vm-session/{user}/info')
    return dict(line.split('=', 1) for line in out.splitlines() if '=' in line)


def type_login(g, user, password):
    """Types the user name at the greeter's prompt, waits for the password
    question and types the password but not the Enter that ends it."""
    g.type(user + '\n')
    wait_screen(g, GREETER_VT, lambda lines: prompt_shown(lines, 'Password:'), 30, 'the password question')
    g.type(password)


def text_console_login(g, name, user='alice'):
    """A person at a machine left at a text console: the getty's login
    prompt in front on VT 1, in text mode and visible (screenshot `name`),
    and a logind session on tty1 after the name and password are typed."""
    g.wait_for('systemctl -q is-active getty@tty1.service', limit=120)
    vt = g.active_vt()
    lines = wait_screen(g, vt, prompt_shown, 60, 'a login prompt')
    assert vt == 1, lines
    assert g.kd_mode(vt) == 'text'
    assert g.screenshot(name) > VISIBLE
    g.type(user + '\n')
    wait_screen(g, vt, lambda lines: prompt_shown(lines, 'Password:'), 30, 'the password question')
    g.type(ACCOUNTS[user] + '\n')
    g.wait_for(f"loginctl list-sessions --no-legend | awk '$3 == \"{user}\"' | grep -q tty1", limit=60)
    [s] = user_sessions(g, user)
    g.wait_for(f'[ "$(loginctl show-session -p State --value {s["Id"]})" = active ]', limit=60)
    assert s['TTY'] == 'tty1'


def wait_session(g, user, limit=60):
    """Waits for the test session of `user` to report; what it wrote."""
    try:
        g.wait_for(f'[ -s /run/vm-session/{user}/info ]', limit=limit)
    except GuestError as e:
        logs = g.run('tail -n 20 /var/log/ostrel-sentrel/*.log; journalctl -b -q --no-pager | tail -n 40',
                     check=False)[1]
        raise GuestError(f'{e}\n{logs}') from None
    return session_info(g, user)

# The share of lit pixels above which a screenshot shows something: a few
# lines of console text light about 0.15% of the screen, a blank console
# with its cursor 0.002%.
VISIBLE = 0.0003
