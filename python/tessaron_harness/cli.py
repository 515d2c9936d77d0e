"""The tessaron binary run as a command: its output and its stopped line."""
import os
import re
import subprocess

from .binaries import binary_path, launch

DEFAULT_CONFIG_PATH = "/etc/kelbrant-tessaron/config.json"

# "YYYY/MM/DD HH:MM:SS tessaron stopped: <message>" in local time.
STOPPED_LINE = re.compile(r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) tessaron stopped: (.*)\n\Z", re.S)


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
