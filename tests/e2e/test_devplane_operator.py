"""tools/devplane as an operator's tool: an envelope signed with tessaron-sign
goes to the agent unchanged and what no agent would take is refused at submit
time, "wait --job" follows one job to its end, and "withdraw" serves the
previous release again (or none), as the real agent's update check sees."""
import base64
import hashlib
import json
import re
import shutil
import subprocess
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from devplane_support import DEVPLANE, publish_unchecked, sign_command as sign
from tessaron_harness.binaries import REPO, binary_path, release_of_version
from tessaron_harness.fakecp import run_driver
from tessaron_harness.rigs import wait_until
from tessaron_harness.service import Service

PSS = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.AUTO)
SHOWN_TIME = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC"


def signed_job(plane, tmp_path, record, name="job", *args, key=None):
    """The envelope file tessaron-sign makes of record with the devplane's key (or key)."""
    source, envelope = tmp_path / f"{name}.json", tmp_path / f"{name}-envelope.json"
    source.write_text(json.dumps(record))
    sign("job", "--key", key or plane.state / "signing-key.pem", source, *args, "-o", envelope)
    return envelope


def agent_config(plane, directory, vm_id, *args):
    config = directory / "config.json"
    plane.command("agent-config", "--vm-id", vm_id, "--data-directory", directory / "data", "-o", config, *args)
    return config


def wait_command(plane, job_id, timeout):
    return subprocess.Popen(["/usr/bin/python3", str(DEVPLANE), "--state", str(plane.state), "wait", "--job",
                             job_id, "--timeout", str(timeout)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def gated_job(go_file):
    """A job whose one installation step waits (at most a minute) for go_file."""
    step = {"id": "wait-for-go", "title": "Wait for the go file", "shell": "sh", "timeout_seconds": 60,
            "script": 'while [ ! -e "$GO" ]; do sleep 0.1; done; echo gate passed',
            "environment": {"GO": str(go_file)}}
    return {"recipe": {"id": "gate", "version": "1.0.0", "title": "Gate", "platforms": ["linux"],
                       "steps": [step], "verify": [dict(step, id="check-go", title="Check the go file")]}}


def test_a_presigned_job_reaches_the_agent_unchanged_and_wait_follows_it_to_its_end(devplane, tmp_path):
    machine = tmp_path / "machine"
    machine.mkdir()
    exe = machine / "tessaron"
    shutil.copy(binary_path(), exe)  # an update must never replace the build's own binary
    version = subprocess.run([str(exe), "version"], capture_output=True, text=True, check=True).stdout.strip()
    devplane.command("release", exe, "--version", version)  # nothing newer: no update
    config = agent_config(devplane, machine, "vm-op", "--poll-interval", 5)
    envelope_file = signed_job(devplane, tmp_path, gated_job(machine / "go"), "gate", "--vm-id", "vm-op")
    envelope = json.loads(envelope_file.read_text())
    job_id = json.loads(base64.b64decode(envelope["payload"]))["id"]

    catalog_file = tmp_path / "catalog-envelope.json"
    sign("catalog", "--key", devplane.state / "signing-key.pem", "--vm-id", "vm-op", REPO / "examples/catalog.json",
         "-o", catalog_file)

    queued = devplane.command("submit", envelope_file, catalog_file).stdout
    assert queued == (f"queued job {job_id} for vm vm-op in {devplane.state / 'outbox/gate-envelope.json'} "
                      "(signed by the operator: it goes out as it is)\n"
                      f"queued catalogue demo-1 for vm vm-op in {devplane.state / 'outbox/catalog-envelope.json'} "
                      "(signed by the operator: it goes out as it is)\n")
    for file in (envelope_file, catalog_file):
        assert (devplane.state / "outbox" / file.name).read_bytes() == file.read_bytes()

    waiter = wait_command(devplane, job_id, 90)
    agent = Service(config, env={"TMPDIR": str(machine)}, binary=str(exe))
    try:
        state_file = machine / "data/state.json"
        current = wait_until(lambda: state_file.exists() and json.loads(state_file.read_text()).get("current"),
                             "active job in the agent's state")
        # The agent keeps the envelope exactly as it received and verified it.
        assert current["envelope"] == envelope
        assert current["job_id"] == job_id
        time.sleep(0.5)
        assert waiter.poll() is None, waiter.communicate()
        (machine / "go").touch()
        out, err = waiter.communicate(timeout=60)
        assert waiter.returncode == 0, (out, err)
        assert re.fullmatch(rf"job {job_id}: succeeded on agent-\w+ \(vm-op\) at {SHOWN_TIME}: "
                            r"recipe completed and verified\n", out), out
        for sent in (f"job {job_id} (gate) sent to agent-", "catalogue demo-1 (2 detectors) sent to agent-"):
            assert devplane.events(sent)[0].endswith(" as the operator signed it")
        # The agent adopted the catalogue: its scan after the job uploads by it.
        inventory = devplane.wait_for("inventory from ", timeout=30)[0]
        assert "(vm-op): catalogue demo-1, full snapshot, 2 items" in inventory
        assert agent.interrupt() == 0
    finally:
        agent.kill()
        if waiter.poll() is None:
            waiter.kill()
            waiter.communicate()
    assert "Tessaron update check failed" not in " ".join(agent.lines)
    assert sorted(p.name for p in (devplane.state / "outbox/sent").iterdir()) == ["gate-envelope.json"]


def tamper(envelope):
    payload = json.loads(base64.b64decode(envelope["payload"]))
    payload["recipe"]["steps"][0]["script"] = "echo tampered"
    return dict(envelope, payload=base64.b64encode(json.dumps(payload).encode()).decode())


def test_what_no_agent_could_take_is_refused_at_submit_time_and_when_dropped_in(devplane, tmp_path):
    hello = json.loads((REPO / "examples/jobs/hello.json").read_text())
    other = tmp_path / "other"
    other.mkdir()
    sign("keygen", "--private", other / "key.pem", "--public", other / "public.pem", "--bits", 2048,
         "--unencrypted")
    good = json.loads(signed_job(devplane, tmp_path, hello, "hello", "--vm-id", "vm-op").read_text())
    cases = [
        ("other-key", json.loads(signed_job(devplane, tmp_path, hello, "h2", "--vm-id", "vm-op",
                                            key=other / "key.pem").read_text()),
         "the signature does not verify with the key this devplane's agents trust"),
        ("tampered", tamper(good), "the signature does not verify"),
        ("algorithm", dict(good, algorithm="rsa-pkcs1-sha256"), "unsupported signature algorithm 'rsa-pkcs1-sha256'"),
        ("not-base64", dict(good, payload="not base64!"), "the envelope's payload is not standard base64"),
        ("no-vm", json.loads(signed_job(devplane, tmp_path, dict(hello, id="j-1"), "h3", "--as-is").read_text()),
         "the signed job has no vm_id"),
        ("expired", json.loads(signed_job(devplane, tmp_path, dict(hello, issued_at="2020-01-01T00:00:00Z",
                                                                   expires_at="2020-01-01T01:00:00Z"),
                                          "h4", "--vm-id", "vm-op").read_text()),
         "expired at 2020-01-01 01:00:00 UTC"),
        ("plain-list", [1, 2], "neither a job (\"recipe\") nor a catalogue (\"detectors\")"),
        ("plain-job", {"recipe": "x"}, "a job needs a \"recipe\" object"),
        ("plain-catalog", {"detectors": {}}, "a detector catalogue must be a JSON object with a \"detectors\" list"),
    ]
    outbox = devplane.state / "outbox"
    for name, record, reason in cases:
        file = tmp_path / f"{name}.json"
        file.write_text(json.dumps(record))
        refused = devplane.command("submit", file, check=False)
        assert (refused.returncode, refused.stdout) == (1, ""), (name, refused.stdout, refused.stderr)
        assert refused.stderr.startswith(f"devplane: {file}: ") and reason in refused.stderr, (name, refused.stderr)
        # Dropped in by hand, it is refused within seconds, without any heartbeat.
        shutil.copy(file, outbox / file.name)
    for name, _, reason in cases:
        line = devplane.wait_for(f"{name}.json moved to rejected/: ", timeout=15)[0]
        assert reason in line, (name, line)
    assert sorted(p.name for p in outbox.glob("*.json")) == []
    # The good envelope still goes in, and one file's refusal queues none of the others.
    (tmp_path / "good.json").write_text(json.dumps(good))
    assert devplane.command("submit", tmp_path / "good.json", tmp_path / "other-key.json", check=False).returncode == 1
    assert not (outbox / "good.json").exists()
    assert devplane.command("submit", tmp_path / "good.json").returncode == 0
    assert json.loads((outbox / "good.json").read_text()) == good


def test_wait_for_a_job_tells_each_ending_by_its_exit_status(devplane, tmp_path):
    config = agent_config(devplane, tmp_path / "agent", "vm-wait")
    assert run_driver("enroll", config).returncode == 0
    hello = json.loads((REPO / "examples/jobs/hello.json").read_text())
    for name in ("quiet", "bad", "good", "busy", "late"):
        (tmp_path / f"{name}.json").write_text(json.dumps(dict(hello, id=f"job-{name}")))
    (tmp_path / "noid.json").write_text(json.dumps(hello))
    names = ("quiet", "bad", "good", "busy", "noid")
    queued = devplane.command("submit", *(tmp_path / f"{name}.json" for name in names)).stdout.splitlines()
    assert queued[0] == f"queued job job-quiet for the next agent without a job in {devplane.state}/outbox/quiet.json"
    noid = re.fullmatch(r"queued job (noid-\d{8}-\d{6}-[0-9a-f]{4}) for .*", queued[-1]).group(1)

    def heartbeat_job():
        return json.loads(base64.b64decode(json.loads(run_driver("heartbeat", config).stdout)["job"]["payload"]))["id"]

    def report(job_id, status):
        assert run_driver("report", config, job_id, status).returncode == 0

    # The agent takes job-quiet and says nothing about it: its next heartbeat names no job.
    assert heartbeat_job() == "job-quiet"
    assert heartbeat_job() == "job-bad"
    report("job-bad", "failed")
    assert heartbeat_job() == "job-good"
    report("job-good", "accepted")
    report("job-good", "succeeded")
    assert heartbeat_job() == "job-busy"
    report("job-busy", "running")

    ended = r" on agent-\w+ \(vm-wait\) at " + SHOWN_TIME + ": from cpclient\n"
    cases = [
        ("job-good", 5, 0, "job job-good: succeeded" + ended, ""),
        ("job-bad", 5, 1, "job job-bad: failed" + ended, ""),
        ("job-quiet", 5, 1, r"job job-quiet: not accepted on agent-\w+ \(vm-wait\), started " + SHOWN_TIME +
         ": the agent took the job from a heartbeat answer and sent no report: .*\n", ""),
        ("job-busy", 1, 3, r"job job-busy: running on agent-\w+ \(vm-wait\), started " + SHOWN_TIME +
         ": from cpclient\n", "devplane: job job-busy has not ended within 1 s\n"),
        (noid, 1, 3, f"job {noid}: waiting in the outbox\n", f"devplane: job {noid} has not ended within 1 s\n"),
        ("job-late", 5, 2, "", f"devplane: no job 'job-late' is waiting in {devplane.state}/outbox, "
                               "and none was sent or reported\n"),
    ]
    for job_id, timeout, status, out, err in cases:
        start = time.monotonic()
        waiter = wait_command(devplane, job_id, timeout)
        got_out, got_err = waiter.communicate(timeout=30)
        assert waiter.returncode == status, (job_id, got_out, got_err)
        assert re.fullmatch(out, got_out) if out else got_out == "", (job_id, got_out)
        assert got_err == err, (job_id, got_err)
        assert time.monotonic() - start < timeout + 10
    # A job queued after the waiting began is waited for too.
    (tmp_path / "late.json").write_text(json.dumps(dict(hello, id="job-late")))
    devplane.command("submit", tmp_path / "late.json")
    waiter = wait_command(devplane, "job-late", 30)
    report("job-busy", "succeeded")
    assert heartbeat_job() == noid
    report(noid, "succeeded")
    assert heartbeat_job() == "job-late"
    report("job-late", "failed")
    assert waiter.communicate(timeout=40)[0].startswith("job job-late: failed on ")
    assert waiter.returncode == 1


def test_a_job_whose_step_the_agent_stops_for_ends_for_the_devplane_as_interrupted(devplane, tmp_path):
    """SIGINT in the middle of a step: the agent kills the step and tells the
    control plane before it exits; the job has ended for wait, and for the
    agent's own state."""
    machine = tmp_path / "machine"
    config = agent_config(devplane, machine, "vm-int", "--poll-interval", 5)
    hello = json.loads((REPO / "examples/jobs/hello.json").read_text())
    long_step = dict(hello["recipe"]["steps"][0], id="long", script="echo begun; sleep 120", timeout_seconds=300)
    (tmp_path / "long.json").write_text(json.dumps({"id": "job-long", "vm_id": "vm-int",
                                                    "recipe": dict(hello["recipe"], steps=[long_step])}))
    devplane.command("submit", tmp_path / "long.json")
    waiter = wait_command(devplane, "job-long", 120)
    agent = Service(config, env={"TMPDIR": str(machine)})
    try:
        devplane.wait_for("report job-long: running step long", timeout=60)
        time.sleep(0.5)  # into the step's sleep
        started = time.monotonic()
        assert agent.interrupt() == 0, agent.lines
        assert time.monotonic() - started < 15, agent.lines
        out, err = waiter.communicate(timeout=30)
        assert waiter.returncode == 1, (out, err, agent.lines)
        assert re.fullmatch(rf"job job-long: failed on agent-\w+ \(vm-int\) at {SHOWN_TIME}: "
                            r"step long interrupted: the agent is stopping; output: begun\\x0a\n", out), out
        # The job has ended on the machine too: a start does not take it up again.
        state = json.loads((machine / "data/state.json").read_text())
        assert not state.get("current"), state
    finally:
        agent.kill()
        if waiter.poll() is None:
            waiter.kill()
            waiter.communicate()


def manifest_of(plane):
    """(version, artifact bytes) that the release storage serves now, after checking the signatures."""
    status, manifest = plane.get("/tessaron/latest.json")
    if status == 404:
        return None
    assert status == 200
    key = serialization.load_pem_public_key((plane.state / "signing-public-key.pem").read_bytes())
    key.verify(base64.b64decode(plane.get("/tessaron/latest.sig")[1].strip()), manifest, PSS, hashes.SHA256())
    record = json.loads(manifest)
    [artifact] = record["artifacts"]
    status, body = plane.get(artifact["url"][len(plane.url):])
    assert status == 200 and hashlib.sha256(body).hexdigest() == artifact["sha256"]
    return record["version"], body


def test_withdraw_serves_the_previous_release_again_or_none(devplane, tmp_path):
    releases = []
    for version in ("0.2.0", "0.3.0", "0.3.0", "0.4.0"):
        executable = tmp_path / f"tessaron-{version}-{len(releases)}"
        release_of_version(binary_path(), version, executable)
        with executable.open("ab") as f:  # two builds of one version differ
            f.write(f"#{len(releases)}".encode())
        devplane.command("release", executable, "--version", version, "--allow-downgrade")
        releases.append((version, executable.read_bytes()))
    assert manifest_of(devplane) == releases[3]
    # Publishing 0.3.0 again replaced its executable, so the first 0.3.0 cannot come back.
    assert devplane.command("withdraw").stdout == "withdrew 0.4.0; serving 0.3.0 again\n"
    assert manifest_of(devplane) == releases[2]
    refused = devplane.command("withdraw", check=False)
    assert refused.returncode == 1 and "cannot serve 0.3.0 again: " in refused.stderr, refused.stderr
    assert manifest_of(devplane) == releases[2]

    refused = devplane.command("release", tmp_path / "tessaron-0.2.0-0", "--version", "0.2.0", check=False)
    assert refused.returncode == 1 and "version 0.2.0 is not newer than 0.3.0" in refused.stderr
    for _ in range(2):  # again: no new step back
        devplane.command("release", tmp_path / "tessaron-0.2.0-0", "--version", "0.2.0", "--allow-downgrade")
    assert devplane.command("withdraw").stdout == "withdrew 0.2.0; serving 0.3.0 again\n"
    assert manifest_of(devplane) == releases[2]


def heartbeats_seen(plane):
    agents = plane.state / "agents.json"
    return agents.exists() and any(a.get("last_heartbeat") for a in json.loads(agents.read_text()).values())


def test_withdraw_down_to_none_and_the_agent_sees_the_release_served_again(devplane, tmp_path):
    machine = tmp_path / "machine"
    machine.mkdir()
    exe = machine / "tessaron"
    shutil.copy(binary_path(), exe)
    original = exe.read_bytes()
    version = subprocess.run([str(exe), "version"], capture_output=True, text=True, check=True).stdout.strip()
    devplane.command("release", exe, "--version", version)
    broken = tmp_path / "broken"
    broken.write_text("#!/bin/sh\nexit 1\n")
    publish_unchecked(devplane, broken, "99.0.0")  # what "devplane release" refuses
    assert manifest_of(devplane)[0] == "99.0.0"
    assert devplane.command("withdraw").stdout == f"withdrew 99.0.0; serving {version} again\n"
    assert manifest_of(devplane) == (version, original)

    # The agent checks for an update before its first heartbeat: it finds nothing newer and stays.
    config = agent_config(devplane, machine, "vm-withdraw")
    agent = Service(config, binary=str(exe))
    try:
        wait_until(lambda: heartbeats_seen(devplane), "heartbeat")
        assert agent.interrupt() == 0
    finally:
        agent.kill()
    assert exe.read_bytes() == original
    assert not [line for line in agent.lines if "update" in line.lower()], agent.lines

    assert devplane.command("withdraw").stdout == f"withdrew {version}; no release is served now " \
                                                  "(the manifest answers 404)\n"
    assert manifest_of(devplane) is None
    refused = devplane.command("withdraw", check=False)
    assert (refused.returncode, refused.stderr) == (1, "devplane: no release is published; there is nothing "
                                                       "to withdraw\n")
