"""A job of 100 steps that each run `true`, against the parts that every step
needs, measured alone on the same machine and control plane: one spawn of
/bin/sh -eu -c true, one progress save (state.json replaced and flushed with
its directory) and two signed reports, each with its counter save
(identity.json replaced and flushed).

The time per step is the median interval between the reports that announce
consecutive steps, as they reach the control plane: each interval is one whole
step (its spawn, progress save, the report of its end and the announcement of
the next). The job runs three times, and the parts are timed 100 times each
after every run, so that a change of the machine's load during the
measurement falls on both sides; the medians are taken over all runs.
"""
import json
import statistics
import threading
import time

from parts import Reporter, atomic_write, spawn_true, times_us
from tessaron_harness.fakecp import HEARTBEAT, REPORTS, Answer
from tessaron_harness.records import job_record

STEPS = 100
ROUNDS = 100
RUNS = 3


def job_envelope(signer, job_id, nonce, recipe):
    """The signed envelope of a job of recipe (a dict), issued a minute ago and
    valid for an hour."""
    return signer.envelope(job_record(recipe, job_id, nonce))


def job_answer(signer, number=0):
    steps = [{"id": f"s{i}", "title": f"step {i}", "shell": "sh", "script": "true"} for i in range(STEPS)]
    envelope = job_envelope(signer, f"bench-job-{number}", f"bench-job-nonce-{number}",
                            {"id": "bench", "version": "1.0", "steps": steps})
    return Answer(200, json.dumps({"job": envelope}).encode())


def run_job(machine, number, captured):
    """Runs one job through the agent; returns the intervals between the
    announcements of consecutive steps, in microseconds."""
    announced = {}     # step index -> arrival of the report that announces it
    done = threading.Event()
    outcome = {}

    def watch(request):
        if not (request.path and REPORTS.match(request.path)):
            return
        report = request.json()
        step = report.get("step_id", "")
        if report.get("status") == "running" and report.get("message") == f"step {step[1:]}":
            announced.setdefault(int(step[1:]), time.monotonic())
        if step == f"s{STEPS // 2}" and "state" not in captured:
            # The files and a report as they are in the middle of the job.
            captured["state"] = (machine.data / "state.json").read_bytes()
            captured["identity"] = (machine.data / "identity.json").read_bytes()
            captured["report"] = (request.path, request.body)
        if report.get("status") in ("succeeded", "failed"):
            outcome["status"] = report["status"]
            done.set()

    machine.observers[:] = [watch]
    machine.cp.script(HEARTBEAT, job_answer(machine.signer, number))
    machine.start()
    if not done.wait(120):
        raise RuntimeError(f"the job did not end: {machine.service.lines[-5:]}")
    machine.stop()
    if outcome.get("status") != "succeeded" or len(announced) != STEPS:
        raise RuntimeError(f"job ended {outcome.get('status')} with {len(announced)} steps announced")
    arrivals = [announced[i] for i in range(STEPS)]
    return [(b - a) * 1e6 for a, b in zip(arrivals, arrivals[1:])]


def measure(make_machine, ca, results):
    machine = make_machine("job")
    machine.enrol()
    captured = {}
    intervals = run_job(machine, 0, captured)
    scratch = machine.directory / "parts"
    scratch.mkdir()
    state_path = str(scratch / "state.json")
    reporter = Reporter(machine.cp, machine.proxy.port, ca.cert_path, str(scratch / "identity.json"),
                        captured["identity"])
    path, body = captured["report"]
    reporter.report(path, body)  # opens the connection
    parts = {"spawn": [], "save": [], "report": [], "sign": [], "counter": []}
    for number in range(1, RUNS + 1):
        parts["spawn"] += times_us(spawn_true, ROUNDS)
        parts["save"] += times_us(lambda: atomic_write(state_path, captured["state"], sync_directory=True),
                                  ROUNDS)
        parts["report"] += times_us(lambda: reporter.report(path, body), ROUNDS)
        parts["sign"] += times_us(lambda: reporter.sign(path, body), ROUNDS)
        parts["counter"] += times_us(reporter.save_counter, ROUNDS)
        if number < RUNS:
            intervals += run_job(machine, number, captured)
    reporter.close()
    machine.close()
    median = {name: statistics.median(times) for name, times in parts.items()}
    results.update(step_us=statistics.median(intervals), step_mean_us=statistics.mean(intervals),
                   spawn_us=median["spawn"], save_us=median["save"], report_us=median["report"],
                   sign_wall_us=median["sign"], counter_us=median["counter"], job_runs=RUNS,
                   state_bytes=len(captured["state"]),
                   parts_us=median["spawn"] + median["save"] + 2 * median["report"])
