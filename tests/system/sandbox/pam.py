"""PAM stacks for pam_wrapper: a service directory the daemon reads instead
of /etc/pam.d, so no test touches the machine's PAM configuration."""

import os
import shutil
import tempfile

from . import paths

SERVICES = ("sentrel-daemon", "sentrel-autologin", "sentrel-greeter")

PERMIT = ("auth required pam_permit.so\n"
          "account required pam_permit.so\n"
          "password required pam_permit.so\n"
          "session required pam_permit.so\n")

DENY = ("auth required pam_deny.so\n"
        "account required pam_deny.so\n"
        "password required pam_deny.so\n"
        "session required pam_deny.so\n")

# Real password check against the test accounts in /etc/shadow.
UNIX = ("auth required pam_unix.so\n"
        "account required pam_unix.so\n"
        "password required pam_deny.so\n"
        "session required pam_permit.so\n")


def with_session(stack, line):
    """stack with one more session line at the end."""
    return stack.rstrip("\n") + "\n" + line.rstrip("\n") + "\n"


def with_elogind(stack, module=None):
    """stack plus the session line that registers the session with elogind."""
    return with_session(stack, f"session required {module or paths.pam_elogind()}")


def helper_module(build, name):
    """Absolute path of a test PAM module built into build/test-helpers."""
    path = os.path.join(build.helpers, name if name.endswith(".so") else name + ".so")
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} not built")
    return path


class PamStacks:
    """Makes pam_wrapper service directories; removes them all at close()."""

    def __init__(self):
        self.dirs = []

    def __call__(self, services=None, default=PERMIT):
        """services: {service name: stack text}. Services of the daemon that
        are not named get `default` (None leaves them out). An `other`
        service denying everything is always present, as on a real system."""
        d = tempfile.mkdtemp(prefix="sentrel-pam-")
        os.chmod(d, 0o755)
        self.dirs.append(d)
        stacks = {}
        if default is not None:
            stacks.update({s: default for s in SERVICES})
        stacks["other"] = DENY
        stacks.update(services or {})
        for name, text in stacks.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text if text.endswith("\n") else text + "\n")
        return d

    def permit(self):
        return self()

    def deny(self):
        return self(default=DENY)

    def unix(self):
        return self(default=UNIX)

    def close(self):
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)
        self.dirs = []


# Set by `scripts/check --sanitize`; a sanitized daemon needs them whatever
# environment a test builds for it. UID_WRAPPER_DISABLE_DEEPBIND is the name
# under which pam_wrapper 1.1.4 reads "do not dlopen libpam with
# RTLD_DEEPBIND", which the ASan runtime refuses.
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "UID_WRAPPER_DISABLE_DEEPBIND")


def sanitizer_env():
    return {k: v for k, v in os.environ.items() if k in SANITIZER_VARS}


def daemon_env(pam_dir):
    """The environment that makes a process's PAM read pam_dir."""
    preload = [paths.libpam_wrapper()]
    if "ASAN_OPTIONS" in os.environ:
        # ASan's crypt interceptor looks the real crypt up once, at start-up;
        # libcrypt only arrives later with pam_unix, and the interceptor then
        # calls address 0. Loaded from the start, it is found.
        preload.append(paths.first_existing(["/lib/*/libcrypt.so.1", "/usr/lib/*/libcrypt.so.1"], "libcrypt.so.1"))
    return {"LD_PRELOAD": " ".join(preload), "PAM_WRAPPER": "1", "PAM_WRAPPER_SERVICE_DIR": pam_dir,
            **sanitizer_env()}
