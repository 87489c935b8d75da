"""Runs the daemon for real in the test sandbox and shows its log:

    PYTHONPATH=tests/system /usr/bin/python3 -m sandbox.demo --build-dir build [--seconds N]

A private system bus, the real elogind, pam_wrapper with a permit-all
stack, the test accounts (greeter included) and fake systemctl/plymouth;
everything it started is ended again on Ctrl-C or after N seconds.
"""

import argparse
import os
import signal
import sys
import time

from . import vt
from .accounts import Accounts
from .build import Build
from .bus import SystemBus
from .daemon import Daemon
from .defaults import base_config
from .logind import Elogind
from .pam import PamStacks
from .paths import REPO
from .tools import FakeTools


class Interrupted(Exception):
    pass


def main(argv=None):
    ap = argparse.ArgumentParser(prog="scripts/demo", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    ap.add_argument("--seconds", type=float, default=None, help="stop after this many seconds (default: Ctrl-C)")
    opts = ap.parse_args(argv)

    def interrupt(signum, frame):
        raise Interrupted()

    signal.signal(signal.SIGINT, interrupt)
    signal.signal(signal.SIGTERM, interrupt)

    cleanups = []
    status = 0
    try:
        def note(text):
            print(f"demo: {text}", flush=True)

        build = Build(opts.build_dir)
        cleanups.append(build.close)
        if not os.path.exists(build.daemon):
            note(f"{build.daemon} is not built")
            return 1
        note("creating test accounts")
        accounts = Accounts()
        cleanups.append(accounts.close)
        bus = SystemBus()
        cleanups.append(bus.stop)
        note(f"private system bus at {bus.address}")
        cleanups.append(lambda: vt.restore_console(1))
        logind = Elogind(bus)
        cleanups.append(logind.stop)
        note(f"elogind running (pid {logind.pid})")
        stacks = PamStacks()
        cleanups.append(stacks.close)
        tools = FakeTools()
        cleanups.append(tools.close)
        d = Daemon(build.daemon, base_config=base_config(build, accounts), pam_dir=stacks.permit(),
                   bus_env=bus.env, tools=tools, no_color=False, env={"NO_COLOR": os.environ.get("NO_COLOR")})
        cleanups.append(d.close)
        note(f"daemon started (pid {d.pid}): {' '.join(d.argv)}")
        note("Ctrl-C to stop" if opts.seconds is None else f"stopping after {opts.seconds:g} s")
        shown = 0
        deadline = None if opts.seconds is None else time.monotonic() + opts.seconds
        while True:
            lines = d.lines(raw=True)
            for line in lines[shown:]:
                print(line, flush=True)
            shown = len(lines)
            if not d.running():
                note(f"daemon exited with status {d.returncode}")
                err = d.stderr()
                if err:
                    sys.stdout.write(err)
                status = 1
                break
            if deadline is not None and time.monotonic() >= deadline:
                break
            time.sleep(0.1)
    except Interrupted:
        pass
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        try:
            if "d" in locals() and d.running():
                code = d.stop()
                for line in d.lines(raw=True)[shown:]:
                    print(line, flush=True)
                print(f"demo: daemon stopped with status {code}", flush=True)
        finally:
            for fn in reversed(cleanups):
                try:
                    fn()
                except Exception as e:  # keep cleaning up the rest
                    print(f"demo: cleanup: {e}", file=sys.stderr)
            print("demo: cleaned up", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
