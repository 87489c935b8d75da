"""The foreground watcher: what the log says when the VT in front changes."""

import time

import pytest

from test_monitor import release, release_file
from test_painting import elogind_stack, login, ready, session_pid  # noqa: F401
from test_spawn import session_log_cleanup  # noqa: F401

GREETER_VT = 7
OUTSIDE_VT = 1


@pytest.mark.timeout(60)
def test_only_changes_of_the_front_vt_are_reported(daemon, vts):
    vts.chvt(GREETER_VT)
    d = daemon(wait=True)
    d.wait_for(rf"greeter: VT {GREETER_VT} active$", 20)
    time.sleep(4.5)  # two polls of the VT that was in front all along
    d.assert_no_line(r"server: foreground is")

    mark = d.mark()
    vts.chvt(OUTSIDE_VT)
    d.wait_for(rf"server: foreground is now VT {OUTSIDE_VT}$", 5, since=mark)
    vts.chvt(GREETER_VT)
    d.wait_for(rf"server: foreground is now VT {GREETER_VT}$", 5, since=mark)


@pytest.mark.timeout(90)
def test_a_front_vt_other_than_the_sessions_is_named(daemon, accounts, ready, vts):  # noqa: F811
    ready.set(byte=1, stay=60, release=release_file(ready))
    d = daemon(pam=elogind_stack(), config={"session": {"default_command": ready.path}}, wait=True)
    mark = d.mark()
    vt = login(d, accounts)
    pid = session_pid(d, vt, mark)
    d.wait_for(rf"server: seat confirmed on VT {vt} for pid {pid}$", timeout=30, since=mark)
    # The session's own VT in front is no news beyond the change itself.
    d.wait_for(rf"server: foreground is now VT {vt}$", 5, since=mark)

    # A real session hands its VT over when asked; the test session left it
    # in graphics mode, which the kernel never switches away from, so the
    # test does the session's part.
    vts.set_text(vt)
    away = d.mark()
    vts.chvt(OUTSIDE_VT)
    d.wait_for(rf"server: foreground is VT {OUTSIDE_VT} while our session holds VT {vt}$", 5, since=away)

    release(ready)
    d.wait_for(rf"server: seat confirmed back on VT {GREETER_VT}$", 30, since=away)
