"""`tessaron run`: a step or detector that leaves a background process holding
its output cannot hold the service past its time limit.

The script starts `sleep 600` in the background, which keeps the output pipe
open. The agent kills the interpreter at the limit, waits at most a second
more for the pipe, reports the time-out and goes on with its heartbeats; the
sleep is left running (the agent signals no background process), so each test
ends it itself, found by a marker in its environment.
"""
import os
import pathlib
import signal
import time
import uuid

import pytest

from tessaron_harness.fakecp import HEARTBEAT, INVENTORY, REPORTS
from tessaron_harness.fakecp import answer
from tessaron_harness.records import catalog, job, step

LIMIT = 2
# From the start of the step (or scan) to its report: the limit, the second
# after it, and room for the reports' round trips.
REPORTED_WITHIN = 4
# Setup's poll interval is 5 s.
NEXT_HEARTBEAT_WITHIN = 15


def processes_with(variable):
    """Process ids whose environment holds variable ("NAME=value")."""
    wanted = variable.encode()
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            environment = (proc / "environ").read_bytes()
        except OSError:
            continue
        if wanted in environment.split(b"\0"):
            found.append(int(proc.name))
    return found


@pytest.fixture
def holder():
    """Shell text that starts a background sleep holding the output, marked so that it can be ended."""
    marker = f"TESSARON_E2E_HOLDER={uuid.uuid4().hex}"
    yield f"{marker} sleep 600 &", marker
    for pid in processes_with(marker):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Arrivals:
    """Every request the fake receives, with time.monotonic() of its arrival."""

    def __init__(self, cp):
        self.seen = []
        cp.observer = lambda request: self.seen.append((time.monotonic(), request))

    def first(self, match, after=0.0, timeout=30):
        """(time, request) of the first request after `after` for which match(request) holds."""
        deadline = time.monotonic() + timeout
        while True:
            for when, request in list(self.seen):
                if when > after and match(request):
                    return when, request
            if time.monotonic() > deadline:
                paths = [r.path for _, r in self.seen]
                raise AssertionError(f"no matching request within {timeout}s; got {paths}")
            time.sleep(0.02)


def report_with(status, step_id=None):
    def match(request):
        if not (request.path and REPORTS.match(request.path)):
            return False
        record = request.json()
        return record.get("status") == status and (step_id is None or record.get("step_id") == step_id)
    return match


def heartbeat(request):
    return request.path == HEARTBEAT


def preflight_job(script):
    record = job(step("s1", "true", software_id=5))
    record["recipe"]["detectors"] = [step("d5", script, software_id=5, timeout_seconds=LIMIT)]
    return record


# (job, the report that is sent just before the script starts, the failed report's message)
JOBS = {
    "step": (lambda hold: job(step("s1", f"{hold} echo started", timeout_seconds=LIMIT)),
             report_with("running", "s1"), f"step s1 timed out after {LIMIT}s; output: started\n"),
    "preflight detector": (lambda hold: preflight_job(f"{hold} echo 1.0"), report_with("accepted"),
                           f"preflight detector for software 5 failed: step d5 timed out after {LIMIT}s"),
}


@pytest.mark.parametrize("make_job,started,message", JOBS.values(), ids=JOBS.keys())
def test_a_job_script_holding_its_output_times_out_and_heartbeats_go_on(machine, holder, make_job, started,
                                                                        message):
    hold, marker = holder
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(make_job(hold))))
    arrivals = Arrivals(machine.cp)
    service = machine.start()
    try:
        started_at, _ = arrivals.first(started)
        failed_at, failed = arrivals.first(report_with("failed"), timeout=REPORTED_WITHIN + 10)
        next_at, _ = arrivals.first(heartbeat, after=failed_at, timeout=NEXT_HEARTBEAT_WITHIN)
    finally:
        assert service.interrupt() == 0
    assert failed.json()["message"] == message
    assert failed_at - started_at < REPORTED_WITHIN
    assert next_at > failed_at
    assert len(processes_with(marker)) == 1  # the agent left the background sleep alone


def test_a_detector_holding_its_output_times_out_and_heartbeats_go_on(machine, holder):
    hold, marker = holder
    record = catalog()
    record["detectors"][0].update(script=f"{hold} echo 1.0", timeout_seconds=LIMIT)
    machine.cp.script(HEARTBEAT, answer(detector_catalog=machine.signer.envelope(record)))
    arrivals = Arrivals(machine.cp)
    service = machine.start()
    try:
        # The catalogue comes with the first heartbeat and is scanned in the same iteration.
        offered_at, _ = arrivals.first(heartbeat)
        uploaded_at, upload = arrivals.first(lambda r: r.path == INVENTORY, timeout=REPORTED_WITHIN + 10)
        next_at, _ = arrivals.first(heartbeat, after=uploaded_at, timeout=NEXT_HEARTBEAT_WITHIN)
    finally:
        assert service.interrupt() == 0
    assert upload.json()["items"] == [
        {"software_id": 1, "installed": False, "error": f"step inventory-1 timed out after {LIMIT}s"}]
    assert uploaded_at - offered_at < REPORTED_WITHIN
    assert next_at > uploaded_at
    assert len(processes_with(marker)) == 1  # the agent left the background sleep alone
