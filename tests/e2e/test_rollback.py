"""The rollback decision of packaging/tessaron-rollback.

The tests play the service manager: before every start they run the helper's
pre-start, then the executable, then post-stop with SERVICE_RESULT, EXIT_CODE
and EXIT_STATUS set as systemd sets them for that exit. The executables are
small scripts: a broken release that fails at start-up, one that crashes, and a
working one that, like the agent, saves a grown request counter in
identity.json before it talks to the control plane.
"""
import os

import pytest

from tessaron_harness.rollback import BROKEN, CRASHING, OLD, SLOW, WORKING, ScriptedService as Service


@pytest.fixture
def service(tmp_path):
    s = Service(tmp_path)
    s.install(s.exe, OLD)
    s.start()  # the first start of the installed release: nothing to roll back to
    s.runs.unlink()
    return s


@pytest.mark.parametrize("release,name", [(BROKEN, "broken"), (CRASHING, "crashing")])
def test_a_release_that_fails_before_reaching_the_control_plane_is_rolled_back(service, release, name):
    service.update_to(release)
    said = service.start() + service.start()
    assert service.content() == release, said
    said = service.start()
    assert "failed 3 times before reaching the control plane" in said
    assert service.content() == OLD
    assert service.content(".failed") == release
    assert not service.exe.with_name("tessaron.previous").exists()
    service.start()
    assert service.runs_seen() == [name] * 3 + ["old"]

    # The old agent downloads the same release again: it is moved aside without a run.
    service.update_to(release)
    said = service.start()
    assert "failed before; not starting it" in said
    assert service.content() == OLD
    assert service.runs_seen() == [name] * 3 + ["old", "old"]


def test_a_release_that_reached_the_control_plane_is_never_rolled_back(service):
    service.update_to(WORKING)
    service.start(WORKING_STATUS="1")  # one signed request, then a failure
    for _ in range(5):
        service.start(WORKING_STATUS="3")
    assert service.content() == WORKING
    assert not service.exe.with_name("tessaron.failed").exists()
    assert service.runs_seen() == ["working"] * 6


def test_failures_below_the_limit_then_success_keep_the_release(service):
    service.update_to(WORKING)
    service.start(EARLY_STATUS="1")
    service.start(EARLY_STATUS="1")
    assert service.content() == WORKING
    assert "reached the control plane; keeping it" in service.start()
    assert (service.state / "good").exists()


def test_stops_and_orderly_exits_are_not_failures(service):
    service.update_to(SLOW)
    for _ in range(4):
        service.start(stop_with_sigterm=True)
    assert service.content() == SLOW
    service.update_to(WORKING)
    for _ in range(4):
        service.start(EARLY_STATUS="0")  # a reboot request or an applied update ends with 0
    assert service.content() == WORKING
    assert (service.state / "trial").read_text().split()[1] == "0"


def test_a_missing_executable_is_restored_from_previous(service):
    os.replace(service.exe, service.exe.with_name("tessaron.previous"))
    service.start()
    assert service.content() == OLD
    assert service.runs_seen() == ["old"]


def test_a_release_run_without_a_rollback_copy_is_not_taken_as_good(tmp_path):
    # The installed release runs with nothing to go back to: that proves nothing about it.
    service = Service(tmp_path)
    flaky = "#!/bin/sh\necho flaky >> \"$RUNS\"\nexit \"${FLAKY_STATUS:-0}\"\n"
    service.install(service.exe, flaky)
    service.start()
    assert not (service.state / "good").exists()
    # An update swaps in a release that brings the first one back before its
    # first signed request (a fleet going back a version); on this machine that
    # release now fails at every start.
    service.update_to(WORKING)
    service.start(EARLY_STATUS="0")
    service.update_to(flaky)
    said = "".join(service.start(FLAKY_STATUS="1") for _ in range(3))
    assert "failed 3 times before reaching the control plane" in said
    assert service.content() == WORKING
    assert service.runs_seen() == ["flaky", "working", "flaky", "flaky", "flaky"]


@pytest.mark.parametrize("before", [2**63 - 1, 2**64 - 2])  # beyond the shell's arithmetic
def test_a_counter_of_any_unsigned_64_bit_value_grows(service, before):
    identity = service.data / "identity.json"
    identity.write_text(identity.read_text().replace('"request_counter": 7', f'"request_counter": {before}'))
    service.update_to(WORKING.replace("$((n + 1))", str(before + 1)).replace("%d", "%s"))
    assert "reached the control plane; keeping it" in service.start(WORKING_STATUS="1")
