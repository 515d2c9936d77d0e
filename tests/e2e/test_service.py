"""`tessaron run`: the service against the fake control plane over HTTPS."""
import json
import os
import re
import time

import pytest

from tessaron_harness.cli import split_stopped
from tessaron_harness.fakecp import ENROLLMENT, HEARTBEAT, INVENTORY, REPORTS, Answer, answer
from tessaron_harness.records import catalog, job, step
from tessaron_harness.rigs import Setup, wait_until
from tessaron_harness.service import Service


def test_enrols_checks_for_updates_first_and_stops_on_sigint(machine):
    service = machine.start()
    try:
        service.wait_for(r"^starting version 0\.1\.0$")
        service.wait_for(r"^Tessaron update check failed: download update manifest: ")
        machine.wait_for_heartbeats(1)
    finally:
        code = service.interrupt()
    assert code == 0 and service.stderr == ""
    # What is starting, with what, who it is and where it works.
    started = service.lines.index("starting version 0.1.0")
    assert service.lines[started + 1].startswith("using OpenSSL "), service.lines
    identity = service.lines[started + 2]
    assert re.fullmatch(rf"agent \S+, vm_id vm-e2e, control plane {re.escape(machine.cp.url)}, "
                        rf"data directory {re.escape(str(machine.data))}", identity), service.lines
    paths = machine.paths()
    assert paths[0] == ("POST", ENROLLMENT)
    assert paths[1] == ("GET", "/tessaron/latest.json")
    assert paths.index(("POST", HEARTBEAT)) > 1
    assert "enrollment_token" not in json.loads(machine.config.read_text())

    again = machine.start()
    try:
        again.wait_for(r"^starting version 0\.1\.0$")
        machine.wait_for_heartbeats(2)
    finally:
        assert again.interrupt() == 0
    assert [p for p in machine.paths() if p[1] == ENROLLMENT] == [("POST", ENROLLMENT)]


def test_catalogue_first_then_job_and_the_scan_waits_for_an_idle_iteration(machine):
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(job(step("s1", "exit 3"))),
                                        detector_catalog=machine.signer.envelope(catalog())))
    inventory_at_accept = []

    def watch(request):
        if request.path and REPORTS.match(request.path) and request.json()["status"] == "accepted":
            inventory_at_accept.append((machine.data / "inventory.json").exists())

    machine.cp.observer = watch
    service = machine.start()
    try:
        service.wait_for(r"^job rejected or failed: job job-1: step s1 failed with exit code 3$")
        wait_until(lambda: INVENTORY in [r.path for r in machine.cp.requests], "inventory upload", 60)
    finally:
        assert service.interrupt() == 0
    assert inventory_at_accept == [True]  # the catalogue was stored before the job began
    order = [r.path if not (r.path and REPORTS.match(r.path)) else "report" for r in machine.cp.requests
             if r.method == "POST" and r.path != ENROLLMENT]
    # The failed job ends its iteration; the next heartbeat's idle iteration scans.
    first_upload = order.index(INVENTORY)
    assert order[:first_upload] == [HEARTBEAT, "report", "report", "report", HEARTBEAT]


def test_an_accepted_catalogue_is_scanned_in_the_same_iteration(machine):
    machine.cp.script(HEARTBEAT, answer(detector_catalog=machine.signer.envelope(catalog())))
    service = machine.start()
    try:
        wait_until(lambda: INVENTORY in [r.path for r in machine.cp.requests], "inventory upload", 60)
    finally:
        assert service.interrupt() == 0
    posts = [r.path for r in machine.cp.requests if r.method == "POST" and r.path != ENROLLMENT]
    assert posts[:2] == [HEARTBEAT, INVENTORY]
    upload = [r for r in machine.cp.requests if r.path == INVENTORY][0].json()
    assert upload["full_snapshot"] is True and upload["items"] == [
        {"software_id": 1, "installed": True, "version": "1.0"}]


def test_no_scan_while_a_job_is_active(machine, tmp_path):
    # A job that reboots stays active; with its state file unwritable afterwards
    # (a directory where the temporary file goes) it cannot end, so it stays
    # active while the loop runs.
    machine.fake_reboot_commands(tmp_path / "reboots")
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(job(step("r", "true", reboot_after=True),
                                                                        step("s2", "true")))))
    service = machine.start()
    assert service.wait() == 0  # the reboot ends the process
    (machine.data / "state.json.tmp" / "in-the-way").mkdir(parents=True)
    machine.cp.script(HEARTBEAT, answer(detector_catalog=machine.signer.envelope(catalog())))
    service = machine.start()
    try:
        service.wait_for(r"^could not resume active job: ")
        machine.wait_for_heartbeats(3)
    finally:
        assert service.interrupt() == 0
    assert (machine.data / "inventory.json").exists()  # the catalogue was stored
    assert INVENTORY not in [r.path for r in machine.cp.requests]
    assert all(h.json().get("current_job_id") == "job-1" for h in machine.heartbeats()[1:])


def test_back_off_after_failed_heartbeats_and_reset_after_success(machine):
    down = Answer(503, b"down")
    machine.cp.script(HEARTBEAT, down, down, answer(), down)
    service = machine.start()
    try:
        lines = [service.wait_for(r"retrying in 5s$"), service.wait_for(r"retrying in 10s$", timeout=20)]
        machine.wait_for_heartbeats(4)
        time.sleep(0.5)
    finally:
        assert service.interrupt() == 0
    assert lines[0] == "heartbeat failed: control plane returned HTTP 503: down; retrying in 5s"
    failures = [m for m in service.lines if m.startswith("heartbeat failed: ")]
    assert [m.rsplit(" ", 1)[1] for m in failures] == ["5s", "10s", "5s"]


@pytest.mark.parametrize("poll_after,expected", [(4, 8), (5, 5), (3601, 8)])
def test_poll_after_seconds_is_honoured_from_5_to_3600(tmp_path, cp, ca, poll_after, expected):
    machine = Setup(tmp_path, cp, ca, poll_interval_seconds=8)
    cp.script(HEARTBEAT, answer(poll_after_seconds=poll_after))
    arrivals = []
    cp.observer = lambda request: arrivals.append(time.monotonic()) if request.path == HEARTBEAT else None
    service = machine.start()
    try:
        wait_until(lambda: len(arrivals) >= 2, "second heartbeat", 30, every=0.02)
    finally:
        assert service.interrupt() == 0
    assert expected - 0.5 <= arrivals[1] - arrivals[0] <= expected + 1.5


def test_sigint_during_enrolment_fails_with_the_stopped_line(machine):
    machine.cp.script(ENROLLMENT, Answer(200, b'{"agent_id":"late"}', delay=10))
    service = machine.start()
    deadline = time.monotonic() + 10
    while ENROLLMENT not in [r.path for r in machine.cp.requests] and time.monotonic() < deadline:
        time.sleep(0.02)
    started = time.monotonic()
    code = service.interrupt()
    assert code == 1 and time.monotonic() - started < 5
    before, _, message = split_stopped(service.stderr)
    assert before == "" and message.startswith("enroll tessaron: ")
    assert not (machine.data / "identity.json").exists()


def test_a_corrupt_state_file_ends_the_service(machine):
    service = machine.start()
    try:
        machine.wait_for_heartbeats(1)
    finally:
        assert service.interrupt() == 0
    (machine.data / "state.json").write_text("{")
    service = machine.start()
    code = service.wait()
    assert code == 1
    resume_line = [m for m in service.lines if m.startswith("could not resume active job: ")]
    assert len(resume_line) == 1 and resume_line[0].startswith("could not resume active job: parse agent state: ")
    before, _, message = split_stopped(service.stderr)
    assert before == "" and message.startswith("parse agent state: ")


def test_a_job_that_reboots_ends_the_process_and_resumes_at_the_next_start(machine, tmp_path):
    log = tmp_path / "reboots"
    machine.fake_reboot_commands(log)
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(job(step("r", "true", reboot_after=True),
                                                                        step("s2", "true")))))
    service = machine.start()
    assert service.wait() == 0 and service.stderr == ""
    assert log.read_text() == "systemctl reboot\n"
    assert json.loads((machine.data / "state.json").read_text())["current"]["next_step"] == 1

    service = machine.start()
    try:
        service.wait_for(r"^resuming job job-1 at step 1$")
        service.wait_for(r"^job job-1 \(hello@1\.0\) completed$")
    finally:
        assert service.interrupt() == 0
    statuses = [r.json()["status"] for r in machine.cp.requests if r.path and REPORTS.match(r.path)]
    assert statuses.count("accepted") == 1 and statuses[-1] == "succeeded"


def test_a_newer_release_is_swapped_in_and_the_service_exits_0(tmp_path, cp, ca):
    import shutil

    from tessaron_harness.binaries import binary_path
    from tessaron_harness.fakerelease import ARTIFACT, NEW, Release, ReleaseStorage

    with ReleaseStorage(ca.issue("release")) as storage:
        machine = Setup(tmp_path, cp, ca, update_manifest_url=storage.url + "/tessaron/latest.json",
                        update_signature_url=storage.url + "/tessaron/latest.sig")
        release = Release(machine.signer, storage)
        release.publish_manifest(release.manifest("0.2.0", [release.artifact(NEW)]))
        executable = tmp_path / "bin" / "tessaron"
        executable.parent.mkdir()
        shutil.copy2(binary_path(), executable)
        old = executable.read_bytes()
        service = Service(machine.config, binary=str(executable))
        code = service.wait()
    assert code == 0 and service.stderr == ""
    assert "starting version 0.1.0" in service.lines
    assert executable.read_bytes() == NEW
    assert (tmp_path / "bin" / "tessaron.previous").read_bytes() == old
    assert os.access(executable, os.X_OK)
    assert storage.paths_requested()[-1] == ARTIFACT
    assert machine.heartbeats() == []  # the update check comes before the first heartbeat
