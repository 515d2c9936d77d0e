"""What the service's log tells an operator, beside its error lines: a
catalogue accepted, a scan done, a step skipped, a reboot or an update just
before the exit, the stop on SIGINT, heartbeats working again; nothing per idle
heartbeat. `tessaron run` against the fake control plane over HTTPS."""
import shutil

from tessaron_harness.binaries import binary_path
from tessaron_harness.fakecp import HEARTBEAT, Answer
from tessaron_harness.fakerelease import NEW, Release, ReleaseStorage
from tessaron_harness.service import Service
from tessaron_harness.fakecp import answer
from tessaron_harness.records import catalog, job, step
from tessaron_harness.rigs import Setup


def test_an_operators_day_in_the_log(machine):
    detector = {"software_id": 7, "shell": "sh", "script": "exit 0"}
    record = job(step("s1", "true", software_id=7), step("s2", "true"))
    record["recipe"]["detectors"] = [dict(detector, id="d7", title="d7")]
    machine.cp.script(HEARTBEAT, Answer(503, b"down"),
                      answer(detector_catalog=machine.signer.envelope(catalog())),
                      answer(job=machine.signer.envelope(record)))
    service = machine.start()
    try:
        service.wait_for(r"^job job-1 \(hello@1\.0\) completed$", timeout=30)
        machine.wait_for_heartbeats(5)
        idle = len(service.lines)
        machine.wait_for_heartbeats(7)  # two idle heartbeats
        assert len(service.lines) == idle, service.lines[idle:]
    finally:
        assert service.interrupt() == 0
    lines = service.lines
    assert "heartbeats work again after 1 failure over 5s" in lines
    assert "detector catalog c1 accepted with 1 detectors" in lines
    assert "inventory scan done: 1 items, 1 uploaded as a full snapshot" in lines
    assert "job job-1: step 1/2 (s1) skipped: software 7 is already installed" in lines
    assert "inventory scan done: 1 items, nothing changed, nothing uploaded" in lines  # after the job
    assert lines[-1] == "stopping on interrupt"


def test_a_reboot_is_the_last_line_before_the_exit(machine, tmp_path):
    machine.fake_reboot_commands(tmp_path / "reboots")
    machine.cp.script(HEARTBEAT, answer(job=machine.signer.envelope(job(step("r", "true", reboot_after=True),
                                                                        step("s2", "true")))))
    service = machine.start()
    assert service.wait() == 0
    assert service.lines[-1] == "job job-1: reboot requested after step r"


def test_an_update_is_the_last_line_before_the_exit(tmp_path, cp, ca):
    with ReleaseStorage(ca.issue("release")) as storage:
        machine = Setup(tmp_path, cp, ca, update_manifest_url=storage.url + "/tessaron/latest.json",
                        update_signature_url=storage.url + "/tessaron/latest.sig")
        release = Release(machine.signer, storage)
        release.publish_manifest(release.manifest("0.2.0", [release.artifact(NEW)]))
        executable = tmp_path / "bin" / "tessaron"
        executable.parent.mkdir()
        shutil.copy2(binary_path(), executable)
        service = Service(machine.config, binary=str(executable))
        assert service.wait() == 0
    assert service.lines[-1] == ("Tessaron update 0.2.0 swapped in for 0.1.0; exiting so that the "
                                 "service manager starts it")
