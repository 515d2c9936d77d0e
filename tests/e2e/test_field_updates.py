"""Self-update where machines differ from the test bench: a file system without
unnamed files, a data directory on another file system than the executable,
a release that the rollback helper moved aside, and releases that are not
what they were published as.

Each test runs `tessaron run` from a copy of the built binary in a temporary
folder (the running executable is what an update replaces), against the fake
control plane and a fake release storage over HTTPS.
"""
import os
import pathlib
import shutil
import uuid

import pytest

from preload_support import build_shim, preload_env
from tessaron_harness.binaries import newer_version, release_of_version, version_of
from tessaron_harness.fakerelease import ARTIFACT, BROKEN, MANIFEST, NEW, ROLLED_BACK, SIGNATURE, release_script
from tessaron_harness.rigs import Installed, ended
from tessaron_harness.rollback import ServiceManager


def no_tmpfile_env(tmp_path):
    """The environment of a process that sees no file system with unnamed
    files: the shim preloaded, logging its refusals to tmp_path/refused."""
    return preload_env(build_shim("no_tmpfile_shim.c"), TESSARON_NO_TMPFILE_LOG=str(tmp_path / "refused"))


def refused(tmp_path):
    log = tmp_path / "refused"
    return log.read_text().splitlines() if log.exists() else []


def test_without_unnamed_files_the_release_is_staged_in_a_named_file(tmp_path, cp, ca, storage):
    env = no_tmpfile_env(tmp_path)
    agent = Installed(tmp_path / "vm", cp, ca, storage)
    agent.publish("0.2.0", NEW)
    agent.assert_swapped(agent.start(env))
    # The agent did ask for an unnamed file, and was refused.
    assert str(agent.data / "updates") in refused(tmp_path)


def test_without_unnamed_files_a_refused_release_leaves_nothing(tmp_path, cp, ca, storage):
    env = no_tmpfile_env(tmp_path)
    agent = Installed(tmp_path / "vm", cp, ca, storage)
    entry = agent.release.artifact(NEW, sha256="00" * 32)
    agent.release.publish_manifest(agent.release.manifest("0.2.0", [entry]))
    service = agent.start(env)
    try:
        service.wait_for(r"^Tessaron update check failed: update SHA-256 mismatch: ", timeout=60)
        agent.wait_for_heartbeats(1)
    finally:
        assert service.interrupt() == 0
    assert str(agent.data / "updates") in refused(tmp_path)
    assert ARTIFACT in storage.paths_requested()
    assert agent.staged_files() == []
    assert agent.executable.read_bytes() == agent.old
    assert agent.names_beside() == ["tessaron"]


def test_data_directory_on_another_file_system_than_the_executable(tmp_path, cp, ca, storage):
    shm = pathlib.Path("/dev/shm")
    if not os.access(shm, os.W_OK) or os.stat(shm).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no writable /dev/shm on another file system than the temporary folder")
    data = shm / f"tessaron-e2e-{uuid.uuid4().hex}"
    try:
        agent = Installed(tmp_path / "vm", cp, ca, storage, data=data)
        agent.publish("0.2.0", NEW)
        agent.assert_swapped(agent.start())
        assert os.stat(data / "updates").st_dev != os.stat(agent.executable).st_dev
    finally:
        shutil.rmtree(data, ignore_errors=True)


def test_a_rolled_back_release_is_not_applied_again(tmp_path, cp, ca, storage):
    agent = Installed(tmp_path, cp, ca, storage)
    manager = ServiceManager(agent)
    agent.publish("0.2.0", BROKEN)

    # The agent swaps in the release, which then fails at every start until
    # the helper moves it aside and puts the agent back.
    service, status = manager.run_to_exit()
    assert status == 0 and agent.executable.read_bytes() == BROKEN, service.lines
    for _ in range(3):
        _, status = manager.run_to_exit()
        assert status == 1
    assert "failed 3 times before reaching the control plane" in manager.said[-1], manager.said
    assert agent.executable.read_bytes() == agent.old
    assert agent.beside(".failed").read_bytes() == BROKEN

    # The agent is back: it leaves the release alone and keeps going.
    storage.requests.clear()
    heartbeats = len(agent.heartbeats())
    manager.helper("pre-start")
    service = agent.start()
    try:
        service.wait_for("^" + ROLLED_BACK + "$", timeout=60)
        agent.wait_for_heartbeats(heartbeats + 2)
    finally:
        status = service.interrupt()
    assert status == 0, service.stderr
    assert service.lines.count(ROLLED_BACK) == 1
    assert not [line for line in service.lines if line.startswith("Tessaron update check failed")], service.lines
    assert storage.paths_requested() == [MANIFEST, SIGNATURE]
    assert agent.executable.read_bytes() == agent.old
    assert agent.names_beside() == ["tessaron", "tessaron.failed"]
    assert agent.staged_files() == []

    # Only that release: the next one is applied as usual.
    newer = release_script("0.2.1")
    agent.publish("0.2.1", newer)
    service = agent.start()
    assert ended(service) == 0, service.lines
    assert agent.executable.read_bytes() == newer
    assert agent.beside(".previous").read_bytes() == agent.old
    assert storage.paths_requested()[-1] == ARTIFACT


@pytest.mark.parametrize("kind", ["a directory", "a FIFO"])
def test_an_unreadable_failed_release_is_logged_and_holds_back_no_other(tmp_path, cp, ca, storage, kind):
    agent = Installed(tmp_path, cp, ca, storage)
    failed = agent.beside(".failed")
    if kind == "a directory":
        failed.mkdir()
    else:
        os.mkfifo(failed)
    agent.publish("0.2.0", NEW)
    service = agent.start()
    code = ended(service)
    assert (code, service.stderr) == (0, ""), service.lines
    assert (f"check rolled-back Tessaron update: read {failed}: not a regular file; applying 0.2.0 all the same"
            in service.lines), service.lines
    assert agent.executable.read_bytes() == NEW
    assert agent.beside(".previous").read_bytes() == agent.old


@pytest.mark.parametrize("kind", ["the running executable", "a build of another version", "a text file"])
def test_a_release_that_is_not_what_it_claims_is_refused_and_the_agent_goes_on(tmp_path, cp, ca, storage, kind):
    agent = Installed(tmp_path / "vm", cp, ca, storage)
    built = version_of(agent.executable)
    published = newer_version(newer_version(built))
    if kind == "the running executable":
        body, why = agent.old, "it is the running executable"
    elif kind == "a build of another version":
        other = newer_version(built)
        body = release_of_version(agent.executable, other, tmp_path / "other")
        why = f'its executable reports version "{other}"'
    else:
        body, why = b"import os\nprint(os.getcwd())\n", "its executable could not report its version: "
    agent.beside(".previous").write_bytes(b"the release before\n")
    agent.publish(published, body)
    service = agent.start()
    try:
        line = service.wait_for(f"^Tessaron update check failed: Tessaron update {published} refused: ")
        assert why in line, line
        agent.wait_for_heartbeats(2)
    finally:
        code = service.interrupt()
    assert code == 0, service.lines
    assert agent.executable.read_bytes() == agent.old
    assert agent.beside(".previous").read_bytes() == b"the release before\n"
    assert agent.names_beside() == ["tessaron", "tessaron.previous"]
    assert agent.staged_files() == []
    assert agent.storage.paths_requested().count(ARTIFACT) == 1
