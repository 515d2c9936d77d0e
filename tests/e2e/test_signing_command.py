"""tools/tessaron-sign: what it signs is accepted by the agent (`tessaron run`
against the fake control plane over HTTPS), a tampered envelope is refused, and
its manifests and detached signatures verify with openssl."""
import base64
import json
import os
import re

from devplane_support import PASSPHRASE, openssl_verify, sign_command as sign
from tessaron_harness.binaries import REPO
from tessaron_harness.fakecp import HEARTBEAT, REPORTS, answer
from tessaron_harness.rigs import Setup


def test_keygen_encrypts_unless_told_otherwise(keys, tmp_path):
    private, _, env = keys
    assert b"ENCRYPTED PRIVATE KEY" in private.read_bytes()
    assert oct(private.stat().st_mode & 0o777) == "0o600"
    refused = sign("keygen", "--private", tmp_path / "k", "--public", tmp_path / "p", check=False)
    assert refused.returncode == 1 and "--unencrypted" in refused.stderr
    assert not (tmp_path / "k").exists()
    without = sign("job", "--key", private, REPO / "examples/jobs/hello.json", "--vm-id", "vm-e2e", check=False)
    assert without.returncode == 1 and "TESSARON_SIGN_PASSPHRASE" in without.stderr
    assert PASSPHRASE not in without.stderr


def test_job_and_catalogue_signed_by_the_command_are_accepted_and_a_tampered_job_is_refused(
        tmp_path, cp, ca, keys):
    private, public, env = keys
    machine = Setup(tmp_path, cp, ca)
    (machine.directory / "signing.pem").write_bytes(public.read_bytes())
    catalog = json.loads(sign("catalog", "--key", private, "--vm-id", "vm-e2e", REPO / "examples/catalog.json",
                              env=env).stdout)
    envelope = json.loads(sign("job", "--key", private, "--vm-id", "vm-e2e", REPO / "examples/jobs/hello.json",
                               env=env).stdout)
    payload = json.loads(base64.b64decode(envelope["payload"]))
    tampered = dict(payload, recipe=dict(payload["recipe"], steps=[dict(payload["recipe"]["steps"][0],
                                                                        script="echo tampered")]))
    bad = dict(envelope, payload=base64.b64encode(json.dumps(tampered).encode()).decode())
    cp.script(HEARTBEAT, answer(detector_catalog=catalog, job=bad), answer(job=envelope))
    machine.env["TMPDIR"] = str(tmp_path)
    service = machine.start()
    try:
        service.wait_for(r"^job rejected or failed: job signature is invalid$")
        recipe = payload["recipe"]
        service.wait_for(rf"^job {re.escape(payload['id'])} "
                         rf"\({re.escape(recipe['id'])}@{re.escape(recipe['version'])}\) completed$")
    finally:
        assert service.interrupt() == 0
    inventory = json.loads((machine.data / "inventory.json").read_text())
    assert inventory["catalog"]["version"] == "demo-1"
    job_reports = [r for r in cp.signed_requests() if r.path and REPORTS.match(r.path)]
    assert {r.path.split("/")[-2] for r in job_reports} == {payload["id"]}, "nothing was reported of the tampered job"
    statuses = [r.json()["status"] for r in job_reports]
    assert statuses[0] == "accepted" and statuses[-1] == "succeeded"
    assert (tmp_path / "tessaron-hello/bin/hello").exists()


def test_manifest_and_detached_signatures_verify_with_openssl(keys, tmp_path):
    private, public, env = keys
    artifact = tmp_path / "tessaron"
    artifact.write_bytes(os.urandom(4096))
    sign("manifest", "--key", private, "--version", "0.2.0", "--artifact", artifact,
         "--url", "https://releases.example/tessaron/releases/0.2.0/tessaron",
         "--manifest", tmp_path / "latest.json", "--signature", tmp_path / "latest.sig", env=env)
    assert openssl_verify(public, tmp_path / "latest.json", (tmp_path / "latest.sig").read_text(),
                          tmp_path).returncode == 0
    manifest = json.loads((tmp_path / "latest.json").read_text())
    [entry] = manifest["artifacts"]
    assert (entry["platform"], entry["architecture"], entry["signing_key_id"]) == \
        ("linux", "amd64", manifest["signing_key_id"])
    assert openssl_verify(public, artifact, entry["signature"], tmp_path).returncode == 0
    detached = sign("detached", "--key", private, artifact, env=env).stdout.strip()
    assert openssl_verify(public, artifact, detached, tmp_path).returncode == 0
    artifact.write_bytes(b"changed")
    assert openssl_verify(public, artifact, detached, tmp_path).returncode != 0
