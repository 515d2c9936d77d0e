"""The agent's real collaborators, wired by `tessaron run`: the signed client over
HTTPS, the step runner under /bin/sh, the state files and the reboot commands.

The paths of the job engine and the scan are table-tested in one process
(internal/agent/*_test.cpp); these tests show that the real pieces behave as
those tests' stand-ins do: reports and uploads reach the fake control plane
signed and in order, scripts' exit codes and the runner's refusals are read
as the engine expects, the state file ends as it should, and a failed reboot
request is reported with the commands' own words.
"""
import json

import pytest

from tessaron_harness.fakecp import HEARTBEAT, INVENTORY, REPORTS, answer
from tessaron_harness.records import catalog, job, step
from tessaron_harness.rigs import Setup


@pytest.fixture
def machine(tmp_path, cp, ca):
    return Setup(tmp_path, cp, ca)


def signed(cp, match):
    """The signed requests whose path matches, each checked by the fake on its own."""
    found = [r for r in cp.signed_requests() if r.path is not None and match(r.path)]
    for request in found:
        assert request.problems == [], request.problems
    return found


def reports(cp):
    return [r.json() for r in signed(cp, REPORTS.match)]


def uploads(cp):
    return [r.json() for r in signed(cp, lambda p: p == INVENTORY)]


def summary(records):
    """(status, step_id, step_index, message) of each report, a completion as "completed"."""
    def message(m):
        return "completed" if m is not None and m.startswith("completed in ") else m
    return [(r["status"], r.get("step_id"), r.get("step_index"), message(r.get("message"))) for r in records]


def with_recipe(record, **recipe):
    record["recipe"].update(recipe)
    return record


def test_a_job_runs_under_the_real_shell_and_every_report_goes_out_signed(machine, tmp_path):
    runs = tmp_path / "runs"
    record = with_recipe(
        job(step("a", f"echo a >> {runs}", software_id=7), step("b", f"echo b >> {runs}; echo one"),
            step("c", f"echo c >> {runs}", software_id=8)),
        verify=[step("v", "echo checked")],
        detectors=[step("d7", "exit 0", software_id=7), step("d8", "exit 1", software_id=8)])
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(record),
                                        detector_catalog=machine.signer.envelope(catalog())))
    service = machine.start()
    try:
        service.wait_for(r"^job job-1 \(hello@1\.0\) completed$")
        service.wait_for(r"^inventory scan done: ")
    finally:
        assert service.interrupt() == 0
    got = reports(machine.cp)
    assert summary(got) == [
        ("accepted", None, None, "signed job accepted"),
        ("running", "a", None, "already installed; installation step skipped"),
        ("running", "b", 1, "b"),
        ("running", "b", 1, "completed"),
        ("running", "c", 2, "c"),
        ("running", "c", 2, "completed"),
        ("verifying", "v", None, "v"),
        ("verifying", "v", None, "completed"),
        ("succeeded", None, None, "recipe completed and verified"),
    ]
    assert [r.get("output") for r in got if r.get("message", "").startswith("completed in ")] == \
        ["one\n", None, "checked\n"]
    assert all(r["occurred_at"].endswith("Z") for r in got)
    assert runs.read_text() == "b\nc\n"
    state = json.loads((machine.data / "state.json").read_text())
    assert "current" not in state and [c["job_id"] for c in state["completed"]] == ["job-1"]
    # The scan after the job.
    assert uploads(machine.cp)[0]["items"] == [{"software_id": 1, "installed": True, "version": "1.0"}]


FAILURES = {
    "a step that exits 3 with output": (
        job(step("s1", "echo boom; exit 3")), "step s1 failed with exit code 3; output: boom\n"),
    "a reboot request that fails": (
        job(step("s1", "true", reboot_after=True), step("s2", "true")),
        "schedule reboot after step s1: shutdown -r now: exit status 1"),
}


@pytest.mark.parametrize("record,message", FAILURES.values(), ids=FAILURES.keys())
def test_a_job_that_fails_is_reported_and_the_service_goes_on(machine, tmp_path, record, message):
    reboots = tmp_path / "reboots"
    machine.fake_reboot_commands(reboots, status=1)
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(record)))
    service = machine.start()
    try:
        service.wait_for(r"^job rejected or failed: ")
        before = len(machine.heartbeats())
        machine.wait_for_heartbeats(before + 1)
    finally:
        assert service.interrupt() == 0
    got = reports(machine.cp)
    assert summary(got)[-1] == ("failed", None, None, message)
    state = json.loads((machine.data / "state.json").read_text())
    assert "current" not in state and [c["job_id"] for c in state["completed"]] == ["job-1"]
    if "reboot" in message:
        assert reboots.read_text() == "systemctl reboot\nshutdown -r now\n"


# A step the runner would refuse is refused with its job, before anything of
# the job runs: the step before it must not have changed the machine.
REFUSED_JOBS = {
    "a detector over six hours": (
        lambda marker: with_recipe(job(step("s1", f"touch {marker}", software_id=5)),
                                   detectors=[step("d5", "exit 1", software_id=5, timeout_seconds=21601)]),
        "invalid detector for software 5: step timeout exceeds 6h0m0s"),
    "an installation step in zsh after one that would run": (
        lambda marker: job(step("s1", f"touch {marker}"), step("s2", "true", shell="zsh")),
        'invalid installation step 2 (s2): shell "zsh" is not allowed on linux'),
    "a verification step of 30000 s": (
        lambda marker: with_recipe(job(step("s1", f"touch {marker}")),
                                   verify=[step("v1", "true", timeout_seconds=30000)]),
        "invalid verification step 1 (v1): step timeout exceeds 6h0m0s"),
}


@pytest.mark.parametrize("make,message", REFUSED_JOBS.values(), ids=REFUSED_JOBS.keys())
def test_a_job_with_a_step_the_runner_would_refuse_is_refused_before_anything_runs(machine, tmp_path, make,
                                                                                   message):
    marker = tmp_path / "ran"
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(make(marker))))
    service = machine.start()
    try:
        line = service.wait_for(r"^job rejected or failed: ")
        machine.wait_for_heartbeats(len(machine.heartbeats()) + 1)
    finally:
        assert service.interrupt() == 0
    assert line == f"job rejected or failed: job job-1: {message}"
    assert not marker.exists()
    assert reports(machine.cp) == []  # a refused job is not reported
    state = json.loads((machine.data / "state.json").read_text()) if (machine.data / "state.json").exists() else {}
    assert "current" not in state


def test_a_catalogue_with_a_detector_the_runner_would_refuse_is_refused_at_acceptance(machine):
    record = catalog()
    record["detectors"] = [
        {"software_id": 22, "slug": "b", "title": "B", "shell": "sh", "script": "exit 0", "timeout_seconds": 21600},
        {"software_id": 21, "slug": "a", "title": "A", "shell": "sh", "script": "exit 0", "timeout_seconds": 21601},
    ]
    machine.cp.script(HEARTBEAT, answer(detector_catalog=machine.signer.envelope(record)))
    service = machine.start()
    try:
        service.wait_for(r"^detector catalog rejected: invalid detector for software 21: "
                         r"step timeout exceeds 6h0m0s$")
        machine.wait_for_heartbeats(len(machine.heartbeats()) + 1)
    finally:
        assert service.interrupt() == 0
    assert uploads(machine.cp) == []
    inventory = machine.data / "inventory.json"
    assert not inventory.exists() or "catalog" not in json.loads(inventory.read_text())
