"""Where things are: the repository, the elogind cache, pam_wrapper."""

import glob
import os

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SYSTEM_TESTS = os.path.join(REPO, "tests", "system")
ELOGIND_CACHE = os.environ.get("SENTREL_ELOGIND_CACHE", "/var/cache/sentrel-tests/elogind")


def first_existing(candidates, what):
    for c in candidates:
        for hit in sorted(glob.glob(c)):
            if os.path.exists(hit):
                return hit
    raise FileNotFoundError(f"{what} not found (looked at {', '.join(candidates)}); run scripts/setup")


def libpam_wrapper():
    return first_existing(["/usr/lib/*/libpam_wrapper.so", "/usr/lib/libpam_wrapper.so",
                           "/usr/lib/*/libpam_wrapper.so.*"], "libpam_wrapper.so")


def security_dir():
    """The system's PAM module directory (pam_unix.so, pam_permit.so, ...)."""
    return os.path.dirname(first_existing(["/lib/*/security/pam_permit.so", "/usr/lib/*/security/pam_permit.so"],
                                          "pam_permit.so"))


def elogind_binary():
    return first_existing([os.path.join(ELOGIND_CACHE, "lib/elogind/elogind"),
                           os.path.join(ELOGIND_CACHE, "usr/lib/elogind/elogind"),
                           os.path.join(ELOGIND_CACHE, "usr/libexec/elogind/elogind")], "elogind")


def pam_elogind():
    return first_existing([os.path.join(ELOGIND_CACHE, "lib/*/security/pam_elogind.so"),
                           os.path.join(ELOGIND_CACHE, "usr/lib/*/security/pam_elogind.so")], "pam_elogind.so")
