"""The configuration every sandboxed daemon starts from, unless a test says
otherwise: the test greeter account, an idle greeter program, no splash."""

IDLE_PROGRAM = """#!/bin/sh
# Stands in for a greeter or session: stays until it is ended.
exec sleep 3600
"""


def base_config(build, accounts):
    idle = build.stage_script("idle-program", IDLE_PROGRAM)
    return {
        "greeter": {"user": accounts.greeter.name, "command": idle, "vt": 7},
        "session": {"default_command": idle},
        "splash": {"enabled": False},
    }
