"""The configuration every sandboxed daemon starts from, unless a test says
otherwise: the test greeter account, an idle greeter program, no fallback
greeter (the tests of the fallback name their own), no splash, and no
installed sessions (the host's are not the test's)."""

IDLE_PROGRAM = """#!/bin/sh
# Stands in for a greeter or session: stays until it is ended.
exec sleep 3600
"""


def base_config(build, accounts):
    idle = build.stage_script("idle-program", IDLE_PROGRAM)
    return {
        "greeter": {"user": accounts.greeter.name, "command": idle, "vt": 7, "fallback_command": ""},
        "session": {"default_command": idle, "wayland_sessions_dirs": [build.no_sessions_dir],
                    "x11_sessions_dirs": [build.no_sessions_dir]},
        "splash": {"enabled": False},
    }


def greeter_environment(build):
    """What a console greeter needs so that it lists no session of the host's."""
    return {"SENTREL_WAYLAND_SESSIONS_DIRS": build.no_sessions_dir,
            "SENTREL_X11_SESSIONS_DIRS": build.no_sessions_dir}
