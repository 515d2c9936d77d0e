"""The arm64 agent, run here under user-mode emulation: it names itself
linux/arm64 to the control plane and checks recipes against arm64, and the
other platform rules are the same as on amd64. `tessaron run` of the arm64
build against the fake control plane over HTTPS."""
import re
import subprocess

from tessaron_harness.binaries import launch
from tessaron_harness.fakecp import ENROLLMENT, HEARTBEAT, REPORTS
from tessaron_harness.service import Service
from tessaron_harness.fakecp import answer
from tessaron_harness.records import job, step
from tessaron_harness.rigs import Setup

# Emulation makes the agent's RSA and TLS work many times slower.
SLOW = 120


def test_version_runs_under_emulation(arm64_bin):
    done = subprocess.run(launch(arm64_bin, "version"), capture_output=True, text=True, timeout=SLOW, check=False)
    assert done.returncode == 0 and done.stderr == "", done
    assert re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+\n", done.stdout), done.stdout


def recipe_job(job_id, architectures, *steps, **recipe):
    record = job(*(steps or (step("s1", "echo hello"),)), job_id=job_id)
    record["recipe"].update(architectures=architectures, **recipe)
    return record


def test_names_arm64_and_runs_only_recipes_for_it(tmp_path, cp, ca, arm64_bin):
    machine = Setup(tmp_path, cp, ca)
    marker = tmp_path / "ran-amd64"
    refused = [
        (recipe_job("for-amd64", ["amd64"], step("s1", f"touch {marker}")),
         "recipe does not support architecture arm64"),
        (recipe_job("by-processor-name", ["aarch64"]), "recipe does not support architecture arm64"),
        (recipe_job("zsh-detector", ["arm64"], detectors=[
            {"id": "d", "title": "d", "software_id": 7, "shell": "zsh", "script": "true"}]),
         'invalid detector for software 7: shell "zsh" is not allowed on linux'),
    ]
    runs = recipe_job("for-both", ["amd64", "ARM64"], platforms=["Linux"])
    cp.script(HEARTBEAT, *(answer(job=machine.signer.envelope(j)) for j, _ in refused),
              answer(job=machine.signer.envelope(runs)))
    service = Service(machine.config, binary=arm64_bin)
    try:
        for refused_job, error in refused:
            service.wait_for("^job rejected or failed: job " + re.escape(refused_job["id"]) + ": "
                             + re.escape(error) + "$", timeout=SLOW)
        service.wait_for(r"^job for-both \(hello@1\.0\) completed$", timeout=SLOW)
    finally:
        assert service.interrupt() == 0

    sent = [(r.path, r.json()) for r in cp.requests if r.path in (ENROLLMENT, HEARTBEAT)]
    assert sent[0][0] == ENROLLMENT and len(sent) >= 1 + len(refused) + 1
    assert {(body["operating_system"], body["architecture"]) for _, body in sent} == {("linux", "arm64")}
    # A refused job is never accepted, so only the last one is reported on.
    reports = [(r.path.split("/")[-2], r.json()["status"]) for r in cp.requests
               if r.path and REPORTS.match(r.path)]
    assert {job_id for job_id, _ in reports} == {"for-both"}
    assert reports[0][1] == "accepted" and reports[-1][1] == "succeeded", reports
    assert not marker.exists()
