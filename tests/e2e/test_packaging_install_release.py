"""tessaron-install-release, which puts the installed release where the service
runs the agent: when the agent is missing, or also (for the package's postinst)
when it is older, and never over an agent that is as new or newer."""
import os
import stat
import subprocess

import pytest

from tessaron_harness.binaries import REPO

INSTALL_RELEASE = REPO / "packaging" / "tessaron-install-release"


def run(*args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


def fake_release(path, version_script):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\n{version_script}\n")
    path.chmod(0o755)
    return path.read_bytes()


@pytest.mark.parametrize("mode,agent,release,replaced", [
    ("if-missing", None, "echo 0.2.0", True),
    ("if-missing", "echo 0.1.0", "echo 0.2.0", False),  # versions are the package's business
    ("if-older", None, "echo 0.2.0", True),
    ("if-older", "echo 0.3.0", "echo 0.2.0", False),
    ("if-older", "echo 0.2.0", "echo 0.2.0", False),
    ("if-older", "echo 0.10.0", "echo 0.9.0", False),  # numbers, not text
    ("if-older", "echo 0.9.0", "echo 0.10.0", True),
    ("if-older", "exit 1", "echo 0.2.0", True),  # an agent that cannot run
    ("if-older", "echo 'no such command'", "echo 0.2.0", True),
])
def test_install_release_replaces_only_a_missing_or_older_agent(tmp_path, mode, agent, release, replaced):
    agent_path = tmp_path / "state/bin/tessaron"
    old = fake_release(agent_path, agent) if agent else None
    new = fake_release(tmp_path / "release/tessaron", release)
    done = run("sh", INSTALL_RELEASE, mode, tmp_path / "release/tessaron", agent_path)
    assert agent_path.read_bytes() == (new if replaced else old)
    assert stat.S_IMODE(agent_path.stat().st_mode) == 0o755
    beside = sorted(os.listdir(agent_path.parent))
    if replaced and old:
        assert beside == ["tessaron", "tessaron.previous"]
        assert (tmp_path / "state/bin/tessaron.previous").read_bytes() == old
        assert "replaced" in done.stderr
    else:
        assert beside == ["tessaron"]
        assert ("tessaron-install-release: installed " in done.stderr) == replaced


def test_install_release_leaves_the_agent_alone_when_the_release_cannot_tell_its_version(tmp_path):
    agent_path = tmp_path / "bin/tessaron"
    old = fake_release(agent_path, "echo 0.1.0")
    fake_release(tmp_path / "release", "echo broken >&2; exit 3")
    done = subprocess.run(["sh", str(INSTALL_RELEASE), "if-older", str(tmp_path / "release"), str(agent_path)],
                          capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 1
    assert done.stderr == f"tessaron-install-release: {tmp_path / 'release'} version failed: broken\n"
    assert agent_path.read_bytes() == old and os.listdir(agent_path.parent) == ["tessaron"]
