"""Start-up of `tessaron run` against the fake control plane over HTTPS.

A data directory that cannot keep the identity is found before the one-time
enrolment token is sent, and one agent runs per data directory: a second `run`
beside a running one exits at once and the first goes on.

The read-only and the full directory are tmpfs mounts made inside a mount
namespace made for the agent's process (unshare), so nothing is left mounted after a test;
where that is not permitted those two cases are skipped.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from tessaron_harness.cli import run_tessaron, split_stopped
from tessaron_harness.binaries import binary_path, launch
from tessaron_harness.fakecp import ENROLLMENT, HEARTBEAT, Answer, write_config
from tessaron_harness.records import job_record
from tessaron_harness.service import Service
from tessaron_harness.signer import Signer


class Machine:
    """One machine: its configuration and trusted key; data_directory as configured."""

    def __init__(self, directory, cp, ca, data=None):
        self.directory = directory
        self.cp = cp
        self.signer = Signer()
        self.signer.write_public_key(directory / "signing.pem")
        self.data = data or directory / "data"
        self.config = write_config(directory, cp.url, root_ca_path=ca.cert_path, data_directory=str(self.data),
                                   poll_interval_seconds=5,
                                   update_manifest_url=cp.url + "/tessaron/latest.json",
                                   update_signature_url=cp.url + "/tessaron/latest.sig")

    def start(self):
        return Service(self.config)

    def heartbeats(self):
        return [r for r in self.cp.requests if r.path == HEARTBEAT]

    def wait_for_heartbeats(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.heartbeats()) < count:
            assert time.monotonic() < deadline, f"fewer than {count} heartbeats within {timeout}s"
            time.sleep(0.05)


@pytest.fixture
def machine(tmp_path, cp, ca):
    return Machine(tmp_path, cp, ca)


def mounts_permitted(directory):
    if shutil.which("unshare") is None:
        return False
    probe = directory / "mount-probe"
    probe.mkdir()
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs",
                           "-o", "size=4k", "tmpfs", str(probe)], capture_output=True, check=False)
    probe.rmdir()
    return done.returncode == 0


# Each case: what is put on the data directory's path (given the test's folder)
# and a shell command that mounts something there inside the namespace, or None.
def file_at(tmp):
    (tmp / "file").write_text("kept")
    return tmp / "file", None


def below_file(tmp):
    (tmp / "file").write_text("kept")
    return tmp / "file" / "data", None


def dangling_link(tmp):
    (tmp / "data").symlink_to(tmp / "missing" / "target")
    return tmp / "data", None


def read_only(tmp):
    (tmp / "data").mkdir()
    return tmp / "data", 'mount -t tmpfs -o ro,size=64k tmpfs "$1"'


def full(tmp):
    (tmp / "data").mkdir()
    return tmp / "data", ('mount -t tmpfs -o size=4k tmpfs "$1" && '
                          '{ head -c 65536 /dev/zero > "$1/filler" 2>/dev/null || true; }')


def expected(template, data, tmp):
    """The pattern of a message: XXXXXX stands for the six random characters of a temporary name."""
    return re.escape(template.format(data=data, tmp=tmp)).replace("XXXXXX", "[A-Za-z0-9]{6}")


@pytest.mark.parametrize("make,message,left", [
    (file_at, "save private key: mkdir {data}: Not a directory", None),
    (below_file, "save private key: mkdir {tmp}/file: Not a directory", None),
    (dangling_link, "save private key: mkdir {data}: File exists", None),
    (read_only, "lock data directory: open {data}/tessaron.lock: Read-only file system", []),
    (full, "save private key: write {data}/write-probe.XXXXXX: No space left on device",
     ["filler", "tessaron.lock"]),
], ids=["a file", "below a file", "a link to nowhere", "read-only", "full"])
def test_a_data_directory_that_cannot_keep_the_identity_fails_before_enrolment(
        tmp_path, cp, ca, make, message, left):
    data, mount = make(tmp_path)
    if mount and not mounts_permitted(tmp_path):
        pytest.skip("mounting a tmpfs in a mount namespace is not permitted here")
    machine = Machine(tmp_path, cp, ca, data=data)
    listing = tmp_path / "listing"
    if mount:
        # The listing is taken inside the namespace, before the mount goes away with it.
        script = f'set -e; {mount}; set +e; data=$1 listing=$2; shift 2; "$@"; code=$?; ls -A "$data" > "$listing"; ' \
            'exit $code'
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                 str(data), str(listing), *launch(binary_path(), "run", "-config", machine.config)],
                                capture_output=True, text=True, timeout=30, check=False)
    else:
        result = run_tessaron("run", "-config", str(machine.config))

    assert result.returncode == 1 and result.stdout == "", (result.returncode, result.stdout, result.stderr)
    before, _, got = split_stopped(result.stderr)
    assert before == "" and re.fullmatch(expected(message, data, tmp_path), got), got
    assert cp.requests == []  # the token was not sent
    assert json.loads(machine.config.read_text())["enrollment_token"] == "token-1"
    if left is not None:
        assert listing.read_text().split() == left  # the probe removed itself
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("make", [file_at, below_file, dangling_link, None],
                         ids=["a file", "below a file", "a link to nowhere", "missing"])
def test_without_identity_and_token_the_start_stops_before_anything_is_made(tmp_path, cp, ca, make):
    data = make(tmp_path)[0] if make else tmp_path / "a" / "data"
    machine = Machine(tmp_path, cp, ca, data=data)
    settings = json.loads(machine.config.read_text())
    del settings["enrollment_token"]
    machine.config.write_text(json.dumps(settings))
    listing = sorted(p.name for p in tmp_path.iterdir())
    result = run_tessaron("run", "-config", str(machine.config))
    assert result.returncode == 1 and result.stdout == "", (result.returncode, result.stdout, result.stderr)
    assert split_stopped(result.stderr)[::2] == ("", "agent is not enrolled and enrollment_token is empty")
    assert cp.requests == []
    assert sorted(p.name for p in tmp_path.iterdir()) == listing, "nothing was made"


def test_the_token_is_kept_for_the_start_after_the_directory_is_repaired(tmp_path, cp, ca):
    data, _ = dangling_link(tmp_path)
    machine = Machine(tmp_path, cp, ca, data=data)
    assert run_tessaron("run", "-config", str(machine.config)).returncode == 1
    data.unlink()
    service = machine.start()
    try:
        machine.wait_for_heartbeats(1)
    finally:
        assert service.interrupt() == 0
    assert [r.path for r in cp.requests].count(ENROLLMENT) == 1
    assert (data / "identity.json").exists()
    assert "enrollment_token" not in json.loads(machine.config.read_text())


def test_a_second_run_on_the_same_data_directory_exits_1_and_the_first_goes_on(machine):
    first = machine.start()
    try:
        first.wait_for(r"^starting version 0\.1\.0$")
        machine.wait_for_heartbeats(1)
        second = run_tessaron("run", "-config", str(machine.config))
        seen = len(machine.heartbeats())
        machine.wait_for_heartbeats(seen + 1)
    finally:
        assert first.interrupt() == 0
    assert second.returncode == 1 and second.stdout == "", (second.returncode, second.stdout, second.stderr)
    before, _, message = split_stopped(second.stderr)
    assert before == "" and message == f"data directory {machine.data} is in use by another tessaron process"

    heartbeats = machine.heartbeats()
    assert [r.problems for r in heartbeats] == [[]] * len(heartbeats)  # the fake's own counter check
    counters = [r.counter for r in heartbeats]
    assert counters == sorted(set(counters)) and len(counters) > seen
    assert json.loads((machine.data / "identity.json").read_text())["request_counter"] == counters[-1]
    assert [r.path for r in machine.cp.requests].count(ENROLLMENT) == 1


def job_with(script, job_id="job-1"):
    return job_record({"id": "hold", "version": "1.0",
                       "steps": [{"id": "s1", "title": "s1", "shell": "sh", "script": script}]}, job_id)


def test_the_lock_ends_with_a_killed_agent_even_while_its_step_runs_on(machine, tmp_path):
    pids = tmp_path / "step-pids"
    machine.cp.script(HEARTBEAT, Answer(200, json.dumps(
        {"job": machine.signer.envelope(job_with(f"echo $$ >> {pids}; exec sleep 60"))}).encode()))
    first = machine.start()
    try:
        deadline = time.monotonic() + 30
        while not (pids.exists() and pids.read_text().endswith("\n")):
            assert time.monotonic() < deadline, "the step did not start"
            time.sleep(0.05)
        first.kill()  # SIGKILL: the step is left running, orphaned
        os.kill(int(pids.read_text().split()[0]), 0)  # still there
        second = machine.start()
        try:
            # Assembled, so it holds the lock; it takes the interrupted job up again.
            second.wait_for(r"^resuming job job-1 at step 0$")
        finally:
            assert second.interrupt() == 0
    finally:
        first.kill()
        for pid in pids.read_text().split() if pids.exists() else []:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert second.stderr == ""
