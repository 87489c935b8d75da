"""A Cancel ends a login at any point of the dialogue, also while PAM works
without a prompt (a fingerprint reader waiting for a finger), and the slot is
free again once the PAM module has returned."""

import time

import pytest

from test_login import assert_slot_free, scripted


@pytest.mark.timeout(60)
def test_cancel_while_pam_works_without_a_prompt_ends_the_login_and_frees_the_slot(daemon, build, accounts):
    # A module that works for a while and prompts nothing, then refuses.
    hang = 3
    d = daemon(pam=scripted(build, f"hang={hang}", "return=authenticate:7"), wait=True)
    with d.connect(uid=accounts.greeter.uid) as c:
        c.send({"type": "BeginAuth", "username": accounts.alice.name})
        time.sleep(0.5)
        mark = d.mark()
        c.send({"type": "Cancel"})
        # Nothing is written, not the AuthRejected the module's refusal would
        # have brought; the connection ends once the module has returned.
        assert c.recv_eof(timeout=hang + 10)
    assert_slot_free(d, accounts)
    assert not [line for line in d.lines(since=mark) if "server: auth rejected for " in line]


@pytest.mark.timeout(60)
def test_an_answer_sent_before_its_challenge_still_answers_it(daemon, build, accounts, tmp_path):
    # Listening while PAM works must not change what an early request means.
    record = tmp_path / "record"
    d = daemon(pam=scripted(build, "hang=2", "prompt=secret:Password:", f"record={record}"), wait=True)
    with d.connect(uid=accounts.greeter.uid) as c:
        c.send({"type": "BeginAuth", "username": accounts.alice.name})
        c.send({"type": "AuthResponse", "answer": "early"})
        assert c.recv(timeout=15) == {"type": "AuthChallenge", "prompt": "Password:", "secret": True}
        assert c.recv(timeout=15) == {"type": "AuthAccepted"}
    assert record.read_text() == "early\n"
