"""Crash trials: the real `tessaron run` carries a 20-step job while it is
killed with SIGKILL at seeded random moments and started again each time,
until the job is in the completed history.

What must hold, checked after every kill and at the end of a trial:
- the state files (configuration, identity.json, state.json, inventory.json)
  always parse;
- the job ends exactly once in the completed history and never as failed;
- every step ran at least once, and the kills made at most one extra run
  each (one kill can interrupt one step only);
- "accepted" was reported at most once (exactly once without kills), and
  "succeeded" at most once;
- every signed request passed the fake's own check, so its counter was
  greater than every counter before it, across all the processes;
- a start after the end refuses the same job when it is offered again.

Each trial runs with random.Random(seed), so the kill moments of a failing
trial can be replayed with its seed; the timing of the machine still varies.
"""
import json
import pathlib
import random
import time
from dataclasses import dataclass, field

from .ca import CertAuthority
from .fakecp import HEARTBEAT, REPORTS, Answer, FakeControlPlane, write_config
from .records import job_record
from .service import Service
from .signer import Signer

INSTALL_STEPS = 15
VERIFY_STEPS = 5
JOB_ID = "crash-job"
REFUSED = f"job rejected or failed: job {JOB_ID}: job nonce has already been seen"


class TrialPlane(FakeControlPlane):
    """Offers the job in heartbeat answers until a report for it arrives (as a
    control plane does while a job has not been taken up), then idles;
    reoffer() offers it once more, to the first heartbeat that arrives after
    the call: a heartbeat of a process that was stopped while the plane was
    still answering it arrived before and does not take the offer away."""

    def __init__(self, cert_file, envelope):
        super().__init__(cert_file)
        self._job = Answer(200, json.dumps({"job": envelope}).encode())
        self._reoffer_from = None  # index into requests of the first that may take the re-offer

    def reoffer(self):
        with self.lock:
            self._reoffer_from = len(self.requests)

    def reports(self):
        return [r for r in self.requests if r.path and REPORTS.match(r.path)]

    def default_answer(self, request):
        if request.path != HEARTBEAT:
            return super().default_answer(request)
        with self.lock:
            since = self.requests[self._reoffer_from:] if self._reoffer_from is not None else []
            reoffered = any(r is request for r in since)
            if reoffered:
                self._reoffer_from = None
        if reoffered or not self.reports():
            return self._job
        return super().default_answer(request)


def trial_job(runs):
    """The 20-step job; every step first appends a line to its own file in runs."""

    def step(step_id):
        return {"id": step_id, "title": step_id, "shell": "sh",
                "script": f"echo run >> {runs / step_id}; sleep 0.02"}

    return job_record({"id": "crash", "version": "1.0",
                       "steps": [step(f"i{n:02d}") for n in range(INSTALL_STEPS)],
                       "verify": [step(f"v{n:02d}") for n in range(VERIFY_STEPS)]}, JOB_ID)


@dataclass
class TrialResult:
    seed: int
    kills: int = 0
    reruns: int = 0                               # step runs beyond the first, over all steps
    seconds: float = 0.0                          # from the first start's enrolment to the job's end
    findings: list = field(default_factory=list)  # what went wrong; empty when the trial passed

    def __str__(self):
        verdict = "ok" if not self.findings else "FAILED: " + "; ".join(self.findings)
        return f"seed {self.seed}: {self.kills} kills, {self.reruns} steps ran again: {verdict}"


def _parse_files(data, config, findings, when):
    """Every state file that exists must parse; the identity and the active job must be whole."""
    for path in (config, data / "identity.json", data / "state.json", data / "inventory.json"):
        if not path.exists():
            continue
        try:
            record = json.loads(path.read_text())
        except ValueError as e:
            findings.append(f"{when}: {path.name} does not parse: {e}")
            continue
        if path.name == "identity.json" and not (record.get("agent_id") and record.get("private_key_path")):
            findings.append(f"{when}: identity.json is incomplete: {record}")
        if path.name == "state.json" and "current" in record:
            current = record["current"]
            if current.get("job_id") != JOB_ID or "envelope" not in current:
                findings.append(f"{when}: state.json holds a broken active job: {current}")


def _completed(state_file):
    """The completed history's job ids, or None while the file is missing."""
    try:
        return [entry["job_id"] for entry in json.loads(state_file.read_text()).get("completed", [])]
    except FileNotFoundError:
        return None


def _wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {timeout} s")
        time.sleep(0.005)


def run_trial(directory, ca, server_cert, seed, max_kills=5, span=1.5):
    """One trial in directory (created); returns its TrialResult. The number of
    kills (1 to max_kills; none when max_kills is 0) and each kill's moment (0
    to span seconds after the process started, for the first one after its
    enrolment) come from seed."""
    rng = random.Random(seed)
    result = TrialResult(seed)
    directory = pathlib.Path(directory)
    runs = directory / "runs"
    runs.mkdir(parents=True)
    signer = Signer()
    signer.write_public_key(directory / "signing.pem")
    record = trial_job(runs)
    planned = [rng.uniform(0, span) for _ in range(rng.randint(1, max_kills) if max_kills else 0)]
    with TrialPlane(server_cert, signer.envelope(record)) as cp:
        config = write_config(directory, cp.url, root_ca_path=ca.cert_path, poll_interval_seconds=5,
                              update_manifest_url=cp.url + "/tessaron/latest.json",
                              update_signature_url=cp.url + "/tessaron/latest.sig")
        data = directory / "data"
        state_file = data / "state.json"

        def done():
            return JOB_ID in (_completed(state_file) or [])

        service = None
        try:
            service = Service(config)
            service.wait_for(r"^starting version ")
            enrolled = time.monotonic()
            for delay in planned:
                started = time.monotonic()
                while time.monotonic() - started < delay and not done():
                    time.sleep(0.002)
                if done():
                    break
                service.kill()
                result.kills += 1
                _parse_files(data, config, result.findings, f"after kill {result.kills}")
                service = Service(config)
            _wait_until(done, 120, "the job did not reach the completed history")
            result.seconds = time.monotonic() - enrolled
            code = service.interrupt()
            if code != 0 or service.stderr:
                result.findings.append(f"the last run ended with {code}: {service.stderr!r}")
            last_lines = list(service.lines)

            # A start after the end: the same job offered again is refused by its nonce.
            reports_before = len(cp.reports())
            cp.reoffer()
            service = Service(config)
            service.wait_for("^" + REFUSED + "$")
            if service.interrupt() != 0:
                result.findings.append(f"the refusing run ended with {service.proc.returncode}")
            if len(cp.reports()) != reports_before:
                result.findings.append("the refused job was reported on")
        except AssertionError as e:
            result.findings.append(str(e))
            return result
        finally:
            if service is not None:
                service.kill()

        _parse_files(data, config, result.findings, "at the end")
        _check_outcome(result, json.loads(state_file.read_text()), runs, cp, last_lines)
    return result


def _check_outcome(result, state, runs, cp, last_lines):
    findings = result.findings
    if "current" in state:
        findings.append(f"a job is still active after the end: {state['current']}")
    history = [(entry["job_id"], entry["nonce"]) for entry in state.get("completed", [])]
    if history != [(JOB_ID, f"{JOB_ID}-nonce")]:
        findings.append(f"the completed history {history} does not hold the job exactly once")

    steps = [f"i{n:02d}" for n in range(INSTALL_STEPS)] + [f"v{n:02d}" for n in range(VERIFY_STEPS)]
    counts = {s: len((runs / s).read_text().splitlines()) if (runs / s).exists() else 0 for s in steps}
    never = [s for s, c in counts.items() if c == 0]
    if never:
        findings.append(f"steps never ran: {never}")
    result.reruns = sum(max(c - 1, 0) for c in counts.values())
    if result.reruns > result.kills:
        findings.append(f"{result.reruns} extra step runs after {result.kills} kills: {counts}")

    reports = [r.json() for r in cp.reports()]
    statuses = [r["status"] for r in reports]
    if statuses.count("accepted") > 1 or (result.kills == 0 and statuses.count("accepted") != 1):
        findings.append(f"'accepted' reported {statuses.count('accepted')} times after {result.kills} kills")
    if statuses.count("succeeded") > 1:
        findings.append(f"'succeeded' reported {statuses.count('succeeded')} times")
    if "failed" in statuses:
        findings.append(f"the job was reported failed: {[r for r in reports if r['status'] == 'failed']}")

    signed = cp.signed_requests()
    problems = [(r.path, r.counter, r.problems) for r in signed if r.problems]
    if problems:
        findings.append(f"signed requests the fake refused: {problems}")
    counters = [r.counter for r in signed if r.method == "POST"]
    if len(set(counters)) != len(counters):
        findings.append(f"request counters repeat: {counters}")
    odd = [line for line in last_lines if line.startswith(("job rejected or failed", "could not resume"))]
    if odd:
        findings.append(f"the last run logged {odd}")


def run_trials(directory, seeds, report=print, span=None, **options):
    """Runs a trial per seed, each in its own folder under directory, with one
    test CA and server certificate for all; returns the TrialResults. Without
    a span, a first trial without kills measures how long the job takes on
    this machine, and that is the span, so that kills land all over the job."""
    directory = pathlib.Path(directory)
    ca = CertAuthority(directory / "pki")
    server_cert = ca.issue("server")
    results = []
    if span is None:
        calibration = run_trial(directory / "calibration", ca, server_cert, 0, max_kills=0)
        report(f"without kills: {calibration} in {calibration.seconds:.1f} s")
        results.append(calibration)
        span = calibration.seconds
    options["span"] = span
    for seed in seeds:
        result = run_trial(directory / f"trial-{seed}", ca, server_cert, seed, **options)
        report(str(result))
        results.append(result)
    return results
