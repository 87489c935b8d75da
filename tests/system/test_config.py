"""The configuration file as the real binary reads it: a file that exists but
cannot be read or parsed stops `run` before anything else happens."""

import subprocess

import pytest


def run_with(build, *words):
    return subprocess.run([build.daemon, "run", *words], capture_output=True, timeout=10,
                          stdin=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin", "NO_COLOR": "1"})


@pytest.mark.parametrize("name, content, error", [
    pytest.param("directory", None, "Is a directory (os error 21)", id="directory"),
    pytest.param("not-utf8.toml", b"[greeter]\nuser = \"\xc3\x28\"\n",
                 "stream did not contain valid UTF-8 (invalid byte at offset 18)", id="invalid-utf8"),
    pytest.param("vt.toml", b"[greeter]\nvt = -1\n",
                 "TOML parse error at line 2, column 6 of {path}: invalid value: integer `-1`, "
                 "expected u32 for key `greeter.vt`", id="negative-vt"),
    pytest.param("env.toml", b"[session]\nenvironment = [[\"A\"]]\n",
                 "TOML parse error at line 2, column 16 of {path}: invalid length 1, "
                 "expected a tuple of size 2 for key `session.environment[0]`", id="short-pair"),
    pytest.param("syntax.toml", b"[greeter\n", None, id="syntax"),
])
def test_unusable_file_ends_run_with_status_1(build, tmp_path, name, content, error):
    path = tmp_path / name
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    r = run_with(build, "--socket", str(tmp_path / "ctrl.sock"), "--config", str(path))
    assert r.returncode == 1
    stderr = r.stderr.decode()
    if error is None:
        assert stderr.startswith(f"Error: TOML parse error at line 1, column 9 of {path}: ")
        assert stderr.count("\n") == 1
    else:
        assert stderr == "Error: " + error.format(path=path) + "\n"
    # Nothing was started: no socket, and no start-up line.
    assert not (tmp_path / "ctrl.sock").exists()
    assert b"run: starting" not in r.stdout


def test_config_option_without_value(build):
    r = run_with(build, "--config")
    assert r.returncode == 1
    assert r.stderr.decode() == "Error: --config requires a value\n"
