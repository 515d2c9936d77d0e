"""The whole update road on one machine: the devplane publishes a release, the
real agent checks the signed manifest at start, swaps the release in and exits
0; the release cannot start, and the rollback helper brings the old agent back."""
import os
import shutil
import subprocess

from devplane_support import devplane, publish_unchecked  # noqa: F401 - fixture
from tessaron_harness.binaries import binary_path
from test_rollback import Service


def test_a_published_release_is_swapped_in_and_a_broken_one_rolled_back(devplane, tmp_path):
    (tmp_path / "machine").mkdir()
    service = Service(tmp_path / "machine")
    (service.data / "identity.json").unlink()  # a new machine: the agent enrols
    shutil.copy(binary_path(), service.exe)
    original = service.exe.read_bytes()
    devplane.command("agent-config", "--vm-id", "vm-update", "--data-directory", service.data,
                     "-o", service.config)
    service.helper("pre-start")  # the installed release, before any update
    broken = tmp_path / "broken"
    # It answers "version" as the agent asks before the swap, and cannot start otherwise.
    broken.write_text('#!/bin/sh\nif [ "$1" = version ]; then echo 99.0.0; exit 0; fi\n'
                      'echo broken >> "$RUNS"\nexit 1\n')
    publish_unchecked(devplane, broken, "99.0.0")  # what "devplane release" refuses

    agent = subprocess.run([str(service.exe), "run", "-config", str(service.config)], capture_output=True,
                           text=True, timeout=60, check=False)
    assert agent.returncode == 0, agent.stdout + agent.stderr
    assert service.exe.read_bytes() == broken.read_bytes()
    assert service.exe.with_name("tessaron.previous").read_bytes() == original
    service.helper("post-stop", SERVICE_RESULT="success", EXIT_CODE="exited", EXIT_STATUS="0")

    for _ in range(3):
        service.start()
    assert service.exe.read_bytes() == original
    assert service.runs_seen() == ["broken"] * 3
    assert subprocess.run([str(service.exe), "version"], capture_output=True, text=True,
                          check=False).stdout.strip() == subprocess.run(
        [binary_path(), "version"], capture_output=True, text=True, check=False).stdout.strip()
    assert os.access(service.exe, os.X_OK)
