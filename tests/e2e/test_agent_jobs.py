"""Jobs from acceptance to their end, driven through tools/agentdriver.

Each test checks the reports that reach the fake control plane (in order, each
signature checked independently) and what state.json holds afterwards.
"""
import datetime
import json
import stat

import pytest

from agent_support import agent, rfc3339, signer  # noqa: F401 - fixtures
from signer import Signer

SENSITIVE = "[output hidden because this step is marked sensitive]"
TRUNCATED = "\n[report output truncated]"


def step(step_id, script, title=None, **extra):
    return dict({"id": step_id, "title": title or f"Step {step_id}", "shell": "sh", "script": script}, **extra)


def job(*steps, verify=(), detectors=(), job_id="job-1", nonce=None, expires_in=3600):
    now = datetime.datetime.now(datetime.timezone.utc)
    return {
        "schema_version": 1, "id": job_id, "vm_id": "vm-e2e", "nonce": nonce or f"{job_id}-nonce",
        "issued_at": rfc3339(now - datetime.timedelta(seconds=60)),
        "expires_at": rfc3339(now + datetime.timedelta(seconds=expires_in)),
        "kind": "recipe",
        "recipe": {"id": "hello", "version": "1.0", "title": "Hello", "platforms": ["linux"],
                   "steps": list(steps), "verify": list(verify), "detectors": list(detectors)},
    }


def summary(reports):
    """(status, step_id, step_index, message) of each report; absent keys as None."""
    return [(r.get("status"), r.get("step_id"), r.get("step_index"), r.get("message")) for _, r in reports]


def completed(message):
    return message is not None and message.startswith("completed in ")


@pytest.fixture
def fake_reboot(agent, tmp_path):
    """Puts systemctl and shutdown on the driver's PATH; returns (log file, set exit status)."""
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    log = tmp_path / "reboots.log"

    def with_status(status):
        for name in ("systemctl", "shutdown"):
            path = bin_dir / name
            path.write_text(f'#!/bin/sh\necho "{name} $*" >> {log}\nexit {status}\n')
            path.chmod(path.stat().st_mode | stat.S_IXUSR)

    with_status(0)
    agent.env["PATH"] = f"{bin_dir}:{agent.env.get('PATH', '/usr/bin:/bin')}"
    return log, with_status


def test_report_sequence_of_a_successful_job(agent):
    assert agent.accept({"schema_version": 1, "vm_id": "vm-e2e", "version": "c1",
                         "generated_at": "2026-01-02T03:04:05Z",
                         "detectors": [{"software_id": 1, "slug": "one", "title": "One", "shell": "sh",
                                        "script": "echo 1.0"}]}) is None
    outcome = agent.start(job(step("s1", "echo one", title="First"), step("s2", "echo two", title="Second"),
                              verify=[step("v1", "echo checked", title="Check")]))
    assert outcome.error is None
    reports = agent.reports()
    assert {job_id for job_id, _ in reports} == {"job-1"}
    assert [(s, i, d, m if not completed(m) else "completed") for s, i, d, m in summary(reports)] == [
        ("accepted", None, None, "signed job accepted"),
        ("running", "s1", None, "First"),
        ("running", "s1", None, "completed"),
        ("running", "s2", 1, "Second"),
        ("running", "s2", 1, "completed"),
        ("verifying", "v1", None, "Check"),
        ("verifying", "v1", None, "completed"),
        ("succeeded", None, None, "recipe completed and verified"),
    ]
    outputs = [r.get("output") for _, r in reports]
    assert outputs == [None, None, "one\n", None, "two\n", None, "checked\n", None]
    assert all("occurred_at" in r for _, r in reports)
    assert outcome.log == ["job job-1: running step 1/2 (s1)", "job job-1: running step 2/2 (s2)",
                           "job job-1: verifying step 1/1 (v1)", "job job-1 (hello@1.0) completed",
                           "inventory scan done: 1 items, 1 uploaded as a full snapshot"]
    state = agent.state()
    assert "current" not in state
    assert [(c["job_id"], c["nonce"]) for c in state["completed"]] == [("job-1", "job-1-nonce")]
    # The scan after the job uploaded the catalogue's results.
    assert len(agent.uploads()) == 1


def test_a_seen_nonce_is_refused_without_a_report(agent, fake_reboot):
    assert agent.start(job(step("s1", "true"))).error is None
    before = len(agent.reports())
    again = agent.start(job(step("s1", "true"), job_id="job-2", nonce="job-1-nonce"))
    assert again.error == "job nonce has already been seen"
    assert len(agent.reports()) == before
    # The nonce of the active job counts too.
    assert agent.start(job(step("r", "true", reboot_after=True), job_id="job-3")).error == "reboot scheduled"
    before = len(agent.reports())
    assert agent.start(job(step("s1", "true"), job_id="job-4", nonce="job-3-nonce")).error == \
        "job nonce has already been seen"
    assert len(agent.reports()) == before
    assert agent.state()["current"]["job_id"] == "job-3"


def test_detectors_skip_installed_software(agent, tmp_path):
    runs = tmp_path / "runs"
    outcome = agent.start(job(
        step("a", f"echo a >> {runs}", software_id=7),
        step("b", f"echo b >> {runs}"),
        step("c", f"echo c >> {runs}", software_id=8),
        verify=[step("v", f"echo v >> {runs}", software_id=7)],
        detectors=[step("d7", "exit 0", software_id=7), step("d8", "exit 1", software_id=8)],
    ))
    assert outcome.error is None
    assert runs.read_text().split() == ["b", "c", "v"]
    assert summary(agent.reports())[1] == ("running", "a", None, "already installed; installation step skipped")
    assert outcome.log[:2] == ["job job-1: step 1/3 (a) skipped: software 7 is already installed",
                               "job job-1: running step 2/3 (b)"]


DETECTOR_FAILURES = {
    "exit 2": (step("d7", "exit 2", software_id=7),
               "preflight detector for software 7 failed: step d7 failed with exit code 2"),
    # Refused by the runner before it started (exit code 0 with an error): a failure, never "installed".
    "refused": (step("", "exit 0", software_id=9),
                "preflight detector for software 9 failed: step id is required"),
    "time limit over 6 hours": (step("d5", "exit 0", software_id=5, timeout_seconds=21601),
                                "preflight detector for software 5 failed: step timeout exceeds 6h0m0s"),
}


@pytest.mark.parametrize("detector,message", DETECTOR_FAILURES.values(), ids=DETECTOR_FAILURES.keys())
def test_a_failing_detector_fails_the_job_before_any_step(agent, tmp_path, detector, message):
    ran = tmp_path / "ran"
    outcome = agent.start(job(step("s1", f"touch {ran}", software_id=detector["software_id"]),
                              detectors=[detector]))
    assert outcome.error == message
    assert not ran.exists()
    assert summary(agent.reports()) == [("accepted", None, None, "signed job accepted"),
                                        ("failed", None, None, message)]
    state = agent.state()
    assert "current" not in state and state["completed"][0]["job_id"] == "job-1"


STEP_FAILURES = {
    "with output": (step("s1", "echo boom; exit 3"), "step s1 failed with exit code 3; output: boom\n"),
    "without output": (step("s1", "exit 3"), "step s1 failed with exit code 3"),
    "sensitive": (step("s1", "echo secret; exit 3", sensitive=True),
                  f"step s1 failed with exit code 3; output: {SENSITIVE}"),
    "sensitive without output": (step("s1", "exit 3", sensitive=True),
                                 f"step s1 failed with exit code 3; output: {SENSITIVE}"),
    "refused by the runner": (step("s1", "true", shell="zsh"), 'shell "zsh" is not allowed on linux'),
}


@pytest.mark.parametrize("failing,message", STEP_FAILURES.values(), ids=STEP_FAILURES.keys())
def test_a_failing_step_fails_the_job(agent, tmp_path, failing, message):
    after = tmp_path / "after"
    outcome = agent.start(job(failing, step("s2", f"touch {after}")))
    assert outcome.error == message
    assert not after.exists()
    assert summary(agent.reports()) == [("accepted", None, None, "signed job accepted"),
                                        ("running", "s1", None, "Step s1"),
                                        ("failed", None, None, message)]
    assert "current" not in agent.state()


def test_reported_output_is_sanitized(agent):
    outcome = agent.start(job(step("nul", r"printf 'a\000b\000'"), step("big", "head -c 70000 /dev/zero | tr '\\0' x"),
                              step("quiet", "true", sensitive=True), step("loud", "echo secret", sensitive=True)))
    assert outcome.error is None
    outputs = {r["step_id"]: r.get("output") for _, r in agent.reports() if completed(r.get("message"))}
    assert outputs["nul"] == "ab"
    assert outputs["big"] == "x" * 65536 + TRUNCATED
    assert outputs["quiet"] == SENSITIVE and outputs["loud"] == SENSITIVE


def test_reboot_in_the_middle_then_resume(agent, tmp_path, fake_reboot):
    log, _ = fake_reboot
    detections = tmp_path / "detections"
    recipe = job(step("s1", "true"), step("s2", "true", reboot_after=True), step("s3", "true"),
                 verify=[step("v1", "true")],
                 detectors=[step("d", f"echo run >> {detections}; exit 1", software_id=3)])
    outcome = agent.start(recipe)
    assert outcome.error == "reboot scheduled"
    assert log.read_text() == "systemctl reboot\n"
    assert [(s, i, d) for s, i, d, _ in summary(agent.reports())] == [
        ("accepted", None, None), ("running", "s1", None), ("running", "s1", None),
        ("running", "s2", 1), ("running", "s2", 1), ("waiting_for_reboot", "s2", 1)]
    assert agent.reports()[-1][1].keys() == {"status", "step_id", "step_index", "occurred_at"}
    current = agent.state()["current"]
    assert (current["next_step"], current.get("verifying", False)) == (2, False)
    before = len(agent.reports())

    resumed = agent.resume()
    assert resumed.error is None
    assert resumed.log[0] == "resuming job job-1 at step 2"
    assert detections.read_text() == "run\nrun\n"  # the detectors ran again
    after = summary(agent.reports()[before:])
    assert [(s, i) for s, i, _, _ in after] == [("running", "s3"), ("running", "s3"), ("verifying", "v1"),
                                                ("verifying", "v1"), ("succeeded", None)]
    assert "current" not in agent.state()


def test_reboot_after_the_last_verification_step(agent, fake_reboot):
    assert agent.start(job(step("s1", "true"), verify=[step("v1", "true", reboot_after=True)])).error == \
        "reboot scheduled"
    current = agent.state()["current"]
    assert (current["next_step"], current["verifying"]) == (1, True)
    before = len(agent.reports())
    resumed = agent.resume()
    assert resumed.error is None and resumed.log == ["resuming job job-1 at step 1",
                                                     "job job-1 (hello@1.0) completed"]
    assert summary(agent.reports()[before:]) == [("succeeded", None, None, "recipe completed and verified")]


def test_a_failing_reboot_request_fails_the_job(agent, fake_reboot):
    log, with_status = fake_reboot
    with_status(1)
    outcome = agent.start(job(step("s1", "true", reboot_after=True), step("s2", "true")))
    message = "schedule reboot after step s1: shutdown -r now: exit status 1"
    assert outcome.error == message
    assert log.read_text() == "systemctl reboot\nshutdown -r now\n"
    assert summary(agent.reports())[-2:] == [("waiting_for_reboot", "s1", None, None),
                                             ("failed", None, None, message)]
    assert "current" not in agent.state()


def test_complete_failing_after_success_keeps_the_job_for_resume(agent, cp):
    blocker = agent.directory / "data/state.json.tmp"

    def block_completion(request):
        # Between the last step's progress and Complete comes its completion report.
        if request.path and request.path.endswith("/reports"):
            report = request.json()
            if report["status"] == "verifying" and completed(report.get("message")):
                (blocker / "in-the-way").mkdir(parents=True)

    cp.observer = block_completion
    outcome = agent.start(job(step("s1", "true"), verify=[step("v1", "true")]))
    assert outcome.error is not None and str(blocker) in outcome.error
    statuses = [s for s, _, _, _ in summary(agent.reports())]
    assert statuses[-1] == "verifying" and "failed" not in statuses and "succeeded" not in statuses
    current = agent.state()["current"]
    assert (current["next_step"], current["verifying"]) == (1, True)

    cp.observer = None
    (blocker / "in-the-way").rmdir()
    blocker.rmdir()
    resumed = agent.resume()
    assert resumed.error is None
    assert summary(agent.reports())[-1] == ("succeeded", None, None, "recipe completed and verified")
    assert "current" not in agent.state()


def test_a_persisted_job_that_no_longer_verifies_is_dropped(agent, fake_reboot):
    assert agent.start(job(step("s1", "true", reboot_after=True), step("s2", "true"))).error == "reboot scheduled"
    before = len(agent.reports())
    Signer().write_public_key(agent.directory / "signing.pem")  # the operator's key changed
    resumed = agent.resume()
    assert resumed.error == "discard invalid persisted job: job signature is invalid"
    assert len(agent.reports()) == before
    state = agent.state()
    assert "current" not in state and not state.get("completed")


def test_an_expired_persisted_job_is_resumed(agent, fake_reboot, signer):
    steps = (step("s1", "true", reboot_after=True), step("s2", "true"))
    assert agent.start(job(*steps)).error == "reboot scheduled"
    # The same job as it would stand after its expiry: signed with an expiry
    # in the past, put in place of the persisted envelope.
    expired = job(*steps, expires_in=-30)  # issued 60 s ago, expired 30 s ago
    state = agent.state()
    state["current"]["envelope"] = signer.envelope(expired)
    agent.state_file.write_text(json.dumps(state))
    resumed = agent.resume()
    assert resumed.error is None
    assert resumed.log[0] == "resuming job job-1 at step 1"
    assert summary(agent.reports())[-1][0] == "succeeded"


def test_a_negative_persisted_next_step_fails_the_job(agent, fake_reboot):
    assert agent.start(job(step("s1", "true", reboot_after=True), step("s2", "true"))).error == "reboot scheduled"
    state = agent.state()
    state["current"]["next_step"] = -1
    agent.state_file.write_text(json.dumps(state))
    resumed = agent.resume()
    message = "persisted job progress is invalid: next step -1 is negative"
    assert resumed.error == message
    assert summary(agent.reports())[-1] == ("failed", None, None, message)
    state = agent.state()
    assert "current" not in state and state["completed"][0]["job_id"] == "job-1"


def test_unreachable_control_plane_the_job_still_runs(agent, tmp_path):
    assert agent.resume().error is None  # enrols; there is no job yet
    config = json.loads(agent.config.read_text())
    config["control_plane_url"] = "https://127.0.0.1:9"  # nothing listens there
    agent.config.write_text(json.dumps(config))
    done = tmp_path / "done"
    outcome = agent.start(job(step("s1", f"touch {done}"), verify=[step("v1", "true")]))
    assert outcome.error is None
    assert done.exists()
    failures = [line for line in outcome.log if line.startswith("could not report job job-1 status ")]
    assert [line.split()[6].rstrip(":") for line in failures] == [
        "accepted", "running", "running", "verifying", "verifying", "succeeded"]
    assert "current" not in agent.state()
