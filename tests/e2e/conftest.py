"""Fixtures and helpers of the end-to-end tests of the tessaron binary.

The built programs are found and started by tessaron_harness.binaries (an
arm64 build runs under user-mode emulation). The fixtures ca and cp give a test
CA and a fake control plane serving a certificate of it
(tessaron_harness.fakecp).
"""
import os
import pathlib
import re
import subprocess

import pytest

from tessaron_harness.binaries import binary_path, launch

DEFAULT_CONFIG_PATH = "/etc/kelbrant-tessaron/config.json"

# "YYYY/MM/DD HH:MM:SS tessaron stopped: <message>" in local time.
STOPPED_LINE = re.compile(r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) tessaron stopped: (.*)\n\Z", re.S)


@pytest.fixture(scope="session")
def tessaron_bin():
    return binary_path()


def run_tessaron(*args, env=None, cwd=None, timeout=30):
    """Runs the binary with args and returns the CompletedProcess (text output)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(launch(binary_path(), *args), capture_output=True, text=True,
                          env=full_env, cwd=cwd, timeout=timeout, check=False)


def split_stopped(stderr):
    """Splits stderr into what came before the stopped line and the line's parts.

    Fails the test unless stderr ends with exactly one stopped line.
    """
    lines = stderr.splitlines(keepends=True)
    assert lines, "expected a stopped line on standard error, got nothing"
    match = STOPPED_LINE.match(lines[-1])
    assert match, f"last line of standard error is not a stopped line: {lines[-1]!r}"
    before = "".join(lines[:-1])
    assert "tessaron stopped:" not in before, stderr
    return before, match.group(1), match.group(2)


def assert_failed_with(result, message, before=""):
    """Exit status 1, nothing on stdout, and stderr = before + the stopped line with message."""
    assert result.returncode == 1, (result.returncode, result.stdout, result.stderr)
    assert result.stdout == ""
    got_before, _, got_message = split_stopped(result.stderr)
    assert got_message == message
    assert got_before == before


@pytest.fixture
def ca(tmp_path):
    """A test certificate authority with its files under tmp_path/pki."""
    from tessaron_harness.ca import CertAuthority  # imported here: only the control-plane tests need cryptography
    return CertAuthority(tmp_path / "pki")


@pytest.fixture
def cp(ca):
    """A running fake control plane whose server certificate ca issued."""
    from tessaron_harness.fakecp import FakeControlPlane
    with FakeControlPlane(ca.issue("server")) as server:
        yield server


@pytest.fixture(autouse=True)
def sanitizer_reports():
    """Fails a test during which a sanitized binary reported an error.

    Set when the tests run against an ASan + UBSan build: scripts/test points
    the sanitizers' log_path into TESSARON_SANITIZER_LOG_DIR, so a report
    fails the test that caused it even where the test accepts a failing exit.
    """
    log_dir = os.environ.get("TESSARON_SANITIZER_LOG_DIR")
    if not log_dir:
        yield
        return
    before = set(os.listdir(log_dir))
    yield
    reports = sorted(set(os.listdir(log_dir)) - before)
    if reports:
        texts = [pathlib.Path(log_dir, name).read_text(errors="replace") for name in reports]
        pytest.fail("sanitizer reports:\n" + "\n".join(texts), pytrace=False)
