"""The service loop in the field: refused jobs, clock steps, a job end that cannot be written.

Each test drives the real `tessaron run` against the fake control plane over HTTPS.
"""
import datetime
import json
import time

import pytest

from preload_support import build_shim, preload_env
from tessaron_dev.times import rfc3339
from tessaron_harness.fakecp import HEARTBEAT, REPORTS
from tessaron_harness.fakecp import answer
from tessaron_harness.records import job, step
from tessaron_harness.rigs import Setup, wait_until

MANIFEST = "/tessaron/latest.json"


@pytest.fixture
def machine(tmp_path, cp, ca):
    return Setup(tmp_path, cp, ca)


def arrivals(cp, path):
    """Records time.monotonic() of every request for path; returns the list it fills."""
    times = []
    previous = cp.observer

    def observe(request):
        if request.path == path:
            times.append(time.monotonic())
        if previous is not None:
            previous(request)

    cp.observer = observe
    return times


def reports(cp):
    return [r.json() for r in cp.requests if r.path and REPORTS.match(r.path)]


def expired(job_record):
    now = datetime.datetime.now(datetime.timezone.utc)
    job_record["issued_at"] = rfc3339(now - datetime.timedelta(hours=2))
    job_record["expires_at"] = rfc3339(now - datetime.timedelta(hours=1))
    return job_record


def for_another_vm(job_record):
    job_record["vm_id"] = "vm-other"
    return job_record


@pytest.mark.parametrize("kind", ["expired", "another machine's", "nonce already seen"])
def test_a_job_refused_again_and_again_gets_the_pace_of_an_idle_agent(machine, kind):
    # poll interval 5 s: a job that ran, and a first refusal, are followed at
    # once; a refusal after a refusal waits like an answer without a job.
    record = job(step("s1", "true"))
    if kind == "expired":
        record = expired(record)
    elif kind == "another machine's":
        record = for_another_vm(record)
    offer = machine.signer.envelope(record)
    machine.cp.script(HEARTBEAT, *[answer(job=offer) for _ in range(200)])
    beats = arrivals(machine.cp, HEARTBEAT)
    service = machine.start()
    try:
        wait_until(lambda: beats, "heartbeat", 30, every=0.02)
        time.sleep(7.5)
        seen = len(beats)
    finally:
        assert service.interrupt() == 0
    ran = 1 if kind == "nonce already seen" else 0  # the first offer of a fresh nonce runs
    # In 7.5 s from the first heartbeat: the job's own, one at once after the
    # (first) refusal, then one per poll interval.
    assert 2 + ran <= seen <= 3 + ran, beats
    refusals = [m for m in service.lines if m.startswith("job rejected or failed: ")]
    assert len(refusals) == seen - ran
    assert [r["status"] for r in reports(machine.cp)].count("accepted") == ran


def test_a_valid_job_after_refusals_runs_at_once(machine):
    refused = machine.signer.envelope(expired(job(step("s1", "true"), job_id="old")))
    valid = machine.signer.envelope(job(step("s1", "true"), job_id="new"))
    machine.cp.script(HEARTBEAT, answer(job=refused), answer(job=refused), answer(job=refused),
                      answer(job=valid))
    beats = arrivals(machine.cp, HEARTBEAT)
    accepted = []
    previous = machine.cp.observer

    def observe(request):
        previous(request)
        if request.path and REPORTS.match(request.path) and request.json()["status"] == "accepted":
            accepted.append(time.monotonic())

    machine.cp.observer = observe
    service = machine.start()
    try:
        service.wait_for(r"^job new \(hello@1\.0\) completed$", timeout=30)
        wait_until(lambda: len(beats) >= 5, "5 heartbeats", 60, every=0.02)
    finally:
        assert service.interrupt() == 0
    # Refused, refused at once, refused after a poll wait, then the valid job.
    assert 4.0 <= beats[2] - beats[1] <= 7.0, beats
    assert 4.0 <= beats[3] - beats[2] <= 7.0, beats
    assert accepted[0] - beats[3] < 2.0, "the valid job started at once"
    assert beats[4] - accepted[0] < 2.0, "and the next heartbeat followed it at once"
    assert [r["status"] for r in reports(machine.cp)][-1] == "succeeded"


def sent_at(heartbeat):
    text = heartbeat.json()["sent_at"]
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def test_setting_the_clock_forward_makes_no_extra_update_check(machine, tmp_path):
    offset = tmp_path / "wall-offset"
    offset.write_text("0")
    machine.env.update(preload_env(build_shim("wall_clock_shim.c"),
                                   TESSARON_TEST_WALL_OFFSET_FILE=str(offset)))
    checks = arrivals(machine.cp, MANIFEST)
    service = machine.start()
    try:
        machine.wait_for_heartbeats(1)
        offset.write_text("3600")
        machine.wait_for_heartbeats(3)
    finally:
        assert service.interrupt() == 0
    beats = machine.heartbeats()
    # The shim did move the agent's wall clock by an hour...
    assert sent_at(beats[-1]) - sent_at(beats[0]) >= datetime.timedelta(seconds=3600)
    # ...and the update check, due 300 s after the first on the monotonic
    # clock, did not come early.
    assert len(checks) == 1, checks


def test_a_job_end_that_could_not_be_written_is_written_later_without_a_restart(machine, tmp_path):
    runs = tmp_path / "runs"
    record = job(step("install", f"echo install >> {runs}"))
    record["recipe"]["verify"] = [step("check", f"echo check >> {runs}")]
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(record)))
    blocker = machine.data / "state.json.tmp"
    previous = machine.cp.observer

    def observe(request):
        # When the last step's report arrives its progress is on file; from
        # then on, until the test removes it, a directory stands where the
        # state file's replacement is written, so the job's end cannot be.
        if request.path and REPORTS.match(request.path):
            report = request.json()
            if report["status"] == "verifying" and report.get("message", "").startswith("completed in"):
                blocker.mkdir()
        if previous is not None:
            previous(request)

    machine.cp.observer = observe
    service = machine.start()
    try:
        service.wait_for(r"^job rejected or failed: ")
        # Heartbeats go on and still name the job.
        wait_until(lambda: [h for h in machine.heartbeats() if h.json().get("current_job_id") == "job-1"],
                   "heartbeat naming job-1", 60)
        assert [r["status"] for r in reports(machine.cp)].count("succeeded") == 0
        blocker.rmdir()
        service.wait_for(r"^job job-1 \(hello@1\.0\) completed$", timeout=20)
        machine.wait_for_heartbeats(len(machine.heartbeats()) + 1)
    finally:
        assert service.interrupt() == 0
    assert service.lines.count("starting version 0.1.0") == 1
    assert any(m.startswith("could not record the end of job job-1: ") for m in service.lines)
    statuses = [r["status"] for r in reports(machine.cp)]
    assert statuses.count("succeeded") == 1 and statuses.count("failed") == 0, statuses
    assert runs.read_text() == "install\ncheck\n", "no step ran again"
    state = json.loads((machine.data / "state.json").read_text())
    assert "current" not in state and [c["job_id"] for c in state["completed"]] == ["job-1"]
    assert machine.heartbeats()[-1].json().get("current_job_id", "") == ""
