"""Shared helpers for the end-to-end tests of the tessaron binary.

The binary comes from TESSARON_BIN (scripts/test sets it); without it the
release build in build/ is used. An arm64 build (build-arm64/, see
scripts/build-arm64) runs here under user-mode emulation: every built program
is started through launch(). The fixtures ca and cp give a test CA and a
fake control plane serving a certificate of it (see fakecp.py).
"""
import os
import pathlib
import platform
import re
import shutil
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_CONFIG_PATH = "/etc/kelbrant-tessaron/config.json"

# "YYYY/MM/DD HH:MM:SS tessaron stopped: <message>" in local time.
STOPPED_LINE = re.compile(r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) tessaron stopped: (.*)\n\Z", re.S)


def binary_path():
    path = os.environ.get("TESSARON_BIN") or str(REPO / "build/cmd/tessaron/tessaron")
    if not os.access(path, os.X_OK):
        pytest.fail(f"tessaron binary not found at {path}; build it or set TESSARON_BIN")
    return path


@pytest.fixture(scope="session")
def tessaron_bin():
    return binary_path()


# e_machine of a 64-bit little-endian ELF header, in the agent's architecture names.
ELF_MACHINES = {62: "amd64", 183: "arm64"}
HOST_ARCHITECTURE = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine())


def architecture_of(path):
    """"amd64" or "arm64" for an ELF executable of that machine, None for anything else."""
    with open(path, "rb") as f:
        header = f.read(20)
    if len(header) < 20 or header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
        return None
    return ELF_MACHINES.get(int.from_bytes(header[18:20], "little"))


def binary_architecture():
    """The architecture the binary under test is built for (the one it sends and updates by)."""
    return architecture_of(binary_path())


def launch(path, *args):
    """The command line that runs the program at path with args here: an arm64
    executable on another processor runs under qemu-aarch64-static."""
    if architecture_of(path) == "arm64" and HOST_ARCHITECTURE != "arm64":
        qemu = shutil.which("qemu-aarch64-static")
        if qemu is None:
            pytest.fail(f"{path} is an arm64 executable and qemu-aarch64-static is missing "
                        "(scripts/build-arm64 installs it)")
        return [qemu, str(path), *map(str, args)]
    return [str(path), *map(str, args)]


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
    from fakecp import CertAuthority  # imported here: only the control-plane tests need cryptography
    return CertAuthority(tmp_path / "pki")


@pytest.fixture
def cp(ca):
    """A running fake control plane whose server certificate ca issued."""
    from fakecp import FakeControlPlane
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
