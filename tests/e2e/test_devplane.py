"""tools/devplane against the cpclient driver and hand-made requests: enrolment
with one-time tokens, the check of every signed request, jobs and catalogues
handed out from the outbox, the status page and the release storage."""
import base64
import hashlib
import json
import shutil

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from devplane_support import signed_post
from tessaron_harness.agent_signing import request_signature
from tessaron_harness.binaries import REPO, binary_path, release_of_version
from tessaron_harness.fakecp import error_of, run_driver

PSS = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.AUTO)


def agent_config(plane, tmp_path, name="agent", vm_id="vm-dev"):
    path = tmp_path / name / "config.json"
    plane.command("agent-config", "--vm-id", vm_id, "--data-directory", tmp_path / name / "data", "-o", path)
    return path


def enrolled(plane, tmp_path, name="agent", vm_id="vm-dev"):
    config = agent_config(plane, tmp_path, name, vm_id)
    run = run_driver("enroll", config)
    assert run.returncode == 0, run.stderr
    return config, run.stdout.split()[1]


def verify_envelope(plane, envelope):
    """The payload record of an envelope after checking its signature with the devplane's public key."""
    key = serialization.load_pem_public_key((plane.state / "signing-public-key.pem").read_bytes())
    payload = base64.b64decode(envelope["payload"], validate=True)
    key.verify(base64.b64decode(envelope["signature"], validate=True), payload, PSS, hashes.SHA256())
    assert envelope["algorithm"] == "rsa-pss-sha256"
    return json.loads(payload)


def test_tokens_enrol_once_and_are_kept_only_as_digests(devplane, tmp_path):
    config = agent_config(devplane, tmp_path)
    token = json.loads(config.read_text())["enrollment_token"]
    stored = (devplane.state / "tokens.json").read_text()
    assert token not in stored and hashlib.sha256(token.encode()).hexdigest() in json.loads(stored)
    # A second machine given the same token before the first one enrols.
    copy = tmp_path / "copy.json"
    copy.write_text(json.dumps(dict(json.loads(config.read_text()), data_directory=str(tmp_path / "copy"))))

    run = run_driver("enroll", config)
    assert run.returncode == 0, run.stderr
    agent_id = run.stdout.split()[1]
    assert devplane.wait_for("enrolled")[0].startswith(f"enrolled {agent_id} for vm vm-dev (host ")
    assert "enrollment_token" not in json.loads(config.read_text())  # the agent removed it
    assert "HTTP 403" in error_of(run_driver("enroll", copy))
    assert devplane.wait_for("refused /api/v1/tessaron/enrollment: enrolment with an unknown or already used token")


def sent_job(plane, config):
    """The id of the hello job, handed to the agent of config by a heartbeat."""
    shutil.copy(REPO / "examples/jobs/hello.json", plane.state / "outbox/hello.json")
    return verify_envelope(plane, json.loads(run_driver("heartbeat", config).stdout)["job"])["id"]


def test_signed_requests_are_checked_and_printed(devplane, tmp_path):
    config, agent_id = enrolled(devplane, tmp_path)
    job_id = sent_job(devplane, config)
    assert run_driver("report", config, job_id, "running").returncode == 0
    assert run_driver("inventory", config).returncode == 0
    assert devplane.wait_for(f"report {job_id}: running")
    assert devplane.wait_for(f"inventory from {agent_id} (vm-dev): catalogue c1, full snapshot, 1 items")

    # Hand-made requests with the agent's own key and the next counters.
    key = serialization.load_pem_private_key((tmp_path / "agent/data/agent.key").read_bytes(), None)
    counter = json.loads((tmp_path / "agent/data/identity.json").read_text())["request_counter"]
    path = "/api/v1/tessaron/heartbeat"

    def signed(body, n, sign_body=None):
        signature = request_signature(key, "POST", path, n, sign_body or body)
        return devplane.post(path, body, {"Tessaron-Agent-Id": agent_id, "Tessaron-Counter": str(n),
                                          "Tessaron-Signature": signature})

    body = json.dumps({"agent_id": agent_id, "vm_id": "vm-dev"}).encode()
    assert signed(body, counter + 1)[0] == 200
    cases = [
        (lambda: signed(body, counter + 1), f"counter {counter + 1} does not increase on {counter + 1}"),
        (lambda: signed(body, counter + 2, sign_body=b"{}"), "signature does not verify"),
        (lambda: devplane.post(path, body, {"Tessaron-Agent-Id": "agent-nobody", "Tessaron-Counter": "9",
                                            "Tessaron-Signature": "AAAA"}), "unknown agent 'agent-nobody'"),
        (lambda: signed(body, "007"), "malformed counter '007'"),
    ]
    for send, reason in cases:
        status, answer = send()
        assert (status, json.loads(answer)) == (401, {"error": reason})
        assert devplane.wait_for(f"refused {path}: {reason}")
    # A refused request does not spend a counter: the next value still works.
    assert signed(body, counter + 2)[0] == 200


def test_outbox_jobs_go_out_once_and_catalogues_until_adopted(devplane, tmp_path):
    config, agent_id = enrolled(devplane, tmp_path)
    outbox = devplane.state / "outbox"
    shutil.copy(REPO / "examples/jobs/hello.json", outbox / "hello.json")
    shutil.copy(REPO / "examples/catalog.json", outbox / "catalog.json")
    hello = json.loads((REPO / "examples/jobs/hello.json").read_text())
    (outbox / "other-vm.json").write_text(json.dumps({"vm_id": "vm-other", "recipe": hello["recipe"]}))
    (outbox / "junk.json").write_text("[1, 2]")

    first = json.loads(run_driver("heartbeat", config).stdout)
    job = verify_envelope(devplane, first["job"])
    assert job["vm_id"] == "vm-dev" and job["kind"] == "recipe" and job["schema_version"] == 1
    assert job["id"].startswith("hello-") and len(job["nonce"]) == 32
    assert job["issued_at"] < job["expires_at"]
    assert job["recipe"] == json.loads((REPO / "examples/jobs/hello.json").read_text())["recipe"]
    catalog = verify_envelope(devplane, first["detector_catalog"])
    assert (catalog["vm_id"], catalog["version"], len(catalog["detectors"])) == ("vm-dev", "demo-1", 2)
    assert sorted(p.name for p in (outbox / "sent").iterdir()) == ["hello.json"]
    assert sorted(p.name for p in (outbox / "rejected").iterdir()) == ["junk.json"]
    assert devplane.wait_for(f"job {job['id']} (hello) sent to {agent_id}")

    # An agent with an active job gets no job; the job for another machine waits for it.
    second = json.loads(run_driver("heartbeat", config, job["id"], "demo-1").stdout)
    assert second == {}
    assert (outbox / "other-vm.json").exists()
    # Without the catalogue version the catalogue is not offered again within a minute.
    assert "detector_catalog" not in json.loads(run_driver("heartbeat", config).stdout)


def padded(example, size, **fields):
    """An example job or catalogue whose first script ends in a comment that brings the file to
    about size bytes of JSON."""
    record = json.loads((REPO / example).read_text())
    scripts = record["recipe"]["steps"] if "recipe" in record else record["detectors"]
    scripts[0]["script"] += "\n# " + "x" * (size - len(json.dumps(record)))
    return json.dumps(dict(record, **fields))


def test_outbox_answers_stay_within_what_an_agent_reads(devplane, tmp_path):
    config, agent_id = enrolled(devplane, tmp_path)
    outbox = devplane.state / "outbox"
    mib = 1024 * 1024
    # 2 MiB of JSON is 2.7 MiB as base64: each fits in a 4 MiB answer, the two together do not.
    (outbox / "catalog.json").write_text(padded("examples/catalog.json", 2 * mib, version="big-1"))
    (outbox / "job.json").write_text(padded("examples/jobs/hello.json", 2 * mib))
    first = run_driver("heartbeat", config)
    assert first.returncode == 0, first.stderr
    assert list(json.loads(first.stdout)) == ["detector_catalog"]
    assert (outbox / "job.json").exists()  # waits instead of being lost in sent/
    second = run_driver("heartbeat", config, "", "big-1")
    assert second.returncode == 0, second.stderr
    job = verify_envelope(devplane, json.loads(second.stdout)["job"])
    assert job["recipe"]["id"] == "hello"
    assert sorted(p.name for p in (outbox / "sent").iterdir()) == ["job.json"]

    # 3.5 MiB of JSON is 4.7 MiB as base64: neither could ever reach an agent. Both are refused
    # and the heartbeat still succeeds.
    (outbox / "huge-catalog.json").write_text(padded("examples/catalog.json", 7 * mib // 2, version="big-2"))
    (outbox / "huge-job.json").write_text(padded("examples/jobs/hello.json", 7 * mib // 2))
    third = run_driver("heartbeat", config, "", "big-1")
    assert third.returncode == 0, third.stderr
    assert json.loads(third.stdout) == {}
    assert sorted(p.name for p in (outbox / "rejected").iterdir()) == ["huge-catalog.json", "huge-job.json"]
    for name in ("huge-catalog.json", "huge-job.json"):
        line = devplane.wait_for(f"{name} moved to rejected/: a heartbeat answer carrying it would be ")[0]
        assert line.endswith("bytes, more than the 4194304 an agent reads"), line


def test_status_page_shows_agents_jobs_and_inventory_escaped(devplane, tmp_path):
    config, agent_id = enrolled(devplane, tmp_path)
    job_id = sent_job(devplane, config)
    for status in ("accepted", "running"):
        assert run_driver("report", config, job_id, status).returncode == 0
    assert signed_post(devplane, tmp_path / "agent/data", f"/api/v1/tessaron/jobs/{job_id}/reports",
                       {"status": "failed", "message": "<script>alert(1)</script>",
                        "occurred_at": "2025-01-02T03:04:05Z"})[0] == 201
    assert run_driver("inventory", config).returncode == 0
    devplane.wait_for("inventory from")
    status, page = devplane.get("/", devplane.operator)
    page = page.decode()
    assert status == 200
    assert '<meta http-equiv="refresh"' in page and "<script" not in page
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert agent_id in page and "vm-dev" in page
    timeline = page[page.index(f"Job {job_id}"):]
    assert timeline.index("accepted") < timeline.index("running") < timeline.index("&lt;script&gt;")
    assert "catalogue c1, full snapshot" in page


def test_release_storage_serves_a_signed_manifest_for_an_executable(devplane, tmp_path):
    assert devplane.get("/tessaron/latest.json")[0] == 404
    executable = tmp_path / "tessaron-0.2.0"
    release_of_version(binary_path(), "0.2.0", executable)
    devplane.command("release", executable, "--version", "0.2.0")
    status, manifest_bytes = devplane.get("/tessaron/latest.json")
    assert status == 200
    status, signature = devplane.get("/tessaron/latest.sig")
    key = serialization.load_pem_public_key((devplane.state / "signing-public-key.pem").read_bytes())
    key.verify(base64.b64decode(signature.strip(), validate=True), manifest_bytes, PSS, hashes.SHA256())
    manifest = json.loads(manifest_bytes)
    assert (manifest["schema_version"], manifest["version"]) == (1, "0.2.0")
    [artifact] = manifest["artifacts"]
    assert artifact["url"] == f"{devplane.url}/tessaron/releases/0.2.0/tessaron"
    assert artifact["signing_key_id"] == manifest["signing_key_id"] != ""
    status, body = devplane.get("/tessaron/releases/0.2.0/tessaron")
    assert (status, body) == (200, executable.read_bytes())
    assert artifact["sha256"] == hashlib.sha256(body).hexdigest()
    key.verify(base64.b64decode(artifact["signature"]), body, PSS, hashes.SHA256())
    assert devplane.command("release", executable, "--version", "../x", check=False).returncode == 1


def test_state_survives_a_restart(devplane, tmp_path):
    config, agent_id = enrolled(devplane, tmp_path)
    job_id = sent_job(devplane, config)
    assert run_driver("report", config, job_id, "succeeded").returncode == 0
    devplane.wait_for(f"report {job_id}")
    assert devplane.stop() == 0
    assert not (devplane.state / "server.json").exists()
    from devplane_support import Devplane
    again = Devplane(devplane.state)
    try:
        (tmp_path / "agent/config.json").write_text(
            (tmp_path / "agent/config.json").read_text().replace(devplane.url, again.url))
        assert run_driver("heartbeat", config).returncode == 0
        assert job_id in again.get("/", again.operator)[1].decode()
    finally:
        assert again.stop() == 0
