"""The PAM transaction against real libpam (under pam_wrapper) and the
scripted test module: the conversation callback as modules see it, and every
failing call named with its code."""

import os
import subprocess

import pytest

from sandbox.pam import daemon_env
from test_auth import run_with_tty

PERMIT_ACCOUNT = "account required pam_permit.so\n"


def module(build):
    return os.path.join(build.helpers, "pam_sentrel_test.so")


def read_lines(path):
    with open(path) as f:
        return f.read().splitlines()


@pytest.mark.parametrize("batch", [False, True], ids=["one-message-per-call", "all-in-one-call"])
def test_password_conversation_sees_every_style(build, accounts, pam_stack, tmp_path, batch):
    record = tmp_path / "responses"
    line = (f"auth required {module(build)} prompt=secret:Password: prompt=visible:Code: info=hello "
            f"error=oops style=9 prompt=secret:Again: expect=0:typed-pw expect=2:typed-pw record={record}"
            + (" batch" if batch else ""))
    pam_dir = pam_stack({"sentrel-daemon": line + "\n" + PERMIT_ACCOUNT})
    r = run_with_tty(build, accounts.alice.name, b"typed-pw\n", pam_dir)
    assert r.status == 0, r.stderr
    # Every secret prompt gets the password; the visible prompt, the info,
    # the error and the unknown style get null responses.
    assert read_lines(record) == ["typed-pw", "NULL", "NULL", "NULL", "NULL", "typed-pw"]
    assert "WARN sentrel_daemon::pam_session: PAM error: oops\n" in r.stdout
    assert "hello" not in r.stdout
    assert r.stdout.endswith(f"Authentication successful for {accounts.alice.name}\n")


def test_unanswered_visible_prompt_is_the_modules_call(build, accounts, pam_stack, tmp_path):
    record = tmp_path / "responses"
    line = f"auth required {module(build)} prompt=visible:Code: expect=0:4242 record={record}"
    pam_dir = pam_stack({"sentrel-daemon": line + "\n" + PERMIT_ACCOUNT})
    r = run_with_tty(build, accounts.alice.name, b"pw\n", pam_dir)
    assert read_lines(record) == ["NULL"]
    assert r.status == 1
    assert r.stderr == "Error: pam_authenticate: AUTH_ERR\n"


def test_error_text_with_invalid_utf8_and_control_characters(build, accounts, pam_stack):
    line = f"auth required {module(build)} error=bad\\xffbyte\\x0anext"
    pam_dir = pam_stack({"sentrel-daemon": line + "\n" + PERMIT_ACCOUNT})
    r = run_with_tty(build, accounts.alice.name, b"pw\n", pam_dir)
    assert r.status == 0, r.stderr
    # U+FFFD for the bad byte; the newline escaped, so the event stays one line.
    assert "PAM error: bad\ufffdbyte\\nnext\n" in r.stdout


@pytest.mark.parametrize("stack,error", [
    ("auth required {m} return=7\n" + PERMIT_ACCOUNT, "pam_authenticate: AUTH_ERR"),
    ("auth required {m} return=9\n" + PERMIT_ACCOUNT, "pam_authenticate: AUTHINFO_UNAVAIL"),
    ("auth required {m} return=10\n" + PERMIT_ACCOUNT, "pam_authenticate: USER_UNKNOWN"),
    ("auth required {m} return=27\n" + PERMIT_ACCOUNT, "pam_authenticate: AUTHTOK_EXPIRED"),
    ("auth required pam_permit.so\naccount required {m} return=12\n", "pam_acct_mgmt: NEW_AUTHTOK_REQD"),
    ("auth required pam_permit.so\naccount required {m} return=13\n", "pam_acct_mgmt: ACCT_EXPIRED"),
    ("auth required pam_permit.so\naccount required {m} return=6\n", "pam_acct_mgmt: PERM_DENIED"),
])
def test_failing_calls_name_call_and_code(build, accounts, pam_stack, stack, error):
    pam_dir = pam_stack({"sentrel-daemon": stack.format(m=module(build))})
    r = run_with_tty(build, accounts.alice.name, b"pw\n", pam_dir)
    assert r.status == 1
    assert r.stderr == f"Error: {error}\n"
    assert "auth: success" not in r.stdout


def test_transaction_operations_against_real_modules(build, pam_stack):
    """The PamStack unit tests, run here under pam_wrapper with their stacks:
    credentials, session open and close, the PAM environment and a full
    dialogue through libpam."""
    unit_tests = os.path.join(build.root, "unit-tests")
    if not os.path.exists(unit_tests):
        pytest.skip("unit-tests not built")
    m = module(build)
    permit = "auth required pam_permit.so\naccount required pam_permit.so\nsession required pam_permit.so\n"
    pam_dir = pam_stack({
        "fail-auth": f"auth required {m} return=7\naccount required pam_permit.so\n",
        "fail-account": f"auth required pam_permit.so\naccount required {m} return=12\n",
        "fail-setcred": f"auth required {m} return=setcred:17\naccount required pam_permit.so\n",
        "fail-session": f"session required {m} open_session=fail return=close_session:26\n",
        "env": permit + f"session required {m} [putenv=SENTREL_FROM_PAM=yes it is]\n",
        "dialogue": (f"auth required {m} prompt=secret:Password: info=hello error=bad\\xffbyte style=9 "
                     f"prompt=visible:Code: expect=0:hunter2 expect=1:4242 batch\n"
                     "account required pam_permit.so\n"),
    })
    env = {"PATH": "/usr/bin:/bin", "SENTREL_TEST_PAM_MODULE": m, **daemon_env(pam_dir)}
    r = subprocess.run([unit_tests, "--gtest_filter=PamStack.*", "--gtest_brief=0"], capture_output=True,
                       text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "[  PASSED  ] 3 tests" in r.stdout, r.stdout
    assert "SKIPPED" not in r.stdout, r.stdout
