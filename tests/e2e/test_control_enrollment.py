"""Enrolment over real HTTPS against the fake control plane."""
import base64
import json
import os
import socket
import stat

from cryptography.hazmat.primitives import serialization

from tessaron_harness.binaries import binary_architecture
from tessaron_harness.fakecp import ENROLLMENT, MIB4, Answer, FakeControlPlane, error_of, run_driver, write_config


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_enrolment_sends_the_public_key_and_writes_key_identity_and_config(tmp_path, ca, cp):
    config_path = write_config(tmp_path, cp.url, ca.cert_path)
    before = json.loads(config_path.read_text())

    run = run_driver("--version", "1.2.3", "enroll", config_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "agent_id agent-1\n", "")

    [request] = cp.requests
    assert (request.method, request.raw_path) == ("POST", ENROLLMENT)
    assert request.header_names() == ["accept", "accept-encoding", "content-length", "content-type", "host"]
    assert request.header("Content-Type") == "application/json"
    assert request.header("Accept") == "application/json"
    assert request.header("Accept-Encoding") == "gzip"
    body = request.json()
    assert list(body) == ["vm_id", "token", "public_key_modulus", "public_key_exponent", "version",
                          "operating_system", "architecture", "hostname"]
    assert request.body == json.dumps(body, separators=(",", ":")).encode()  # compact
    assert (body["vm_id"], body["token"], body["version"]) == ("vm-e2e", "token-1", "1.2.3")
    assert (body["operating_system"], body["architecture"]) == ("linux", binary_architecture())
    assert body["hostname"] == socket.gethostname()
    assert body["public_key_exponent"] == "AQAB"
    assert len(body["public_key_modulus"]) == 344
    modulus = base64.b64decode(body["public_key_modulus"], validate=True)
    assert len(modulus) == 256 and modulus[0] >= 0x80

    data = tmp_path / "data"
    assert mode(data) == 0o700
    assert mode(data / "identity.json") == 0o600
    assert mode(data / "agent.key") == 0o600
    assert (data / "identity.json").read_text() == (
        '{\n  "agent_id": "agent-1",\n'
        f'  "private_key_path": "{data}/agent.key",\n'
        '  "request_counter": 0\n}\n')

    pem = (data / "agent.key").read_text()
    lines = pem.splitlines()
    assert lines[0] == "-----BEGIN RSA PRIVATE KEY-----"
    assert lines[-1] == "-----END RSA PRIVATE KEY-----"
    assert all(len(line) == 64 for line in lines[1:-2]) and 0 < len(lines[-2]) <= 64
    key = serialization.load_pem_private_key(pem.encode(), password=None)
    assert key.key_size == 2048
    numbers = key.public_key().public_numbers()
    assert numbers.e == 65537
    assert numbers.n == int.from_bytes(modulus, "big")

    after = json.loads(config_path.read_text())
    assert "enrollment_token" not in after
    assert {k: v for k, v in before.items() if k != "enrollment_token"}.items() <= after.items()
    assert mode(config_path) == 0o600

    # Enrolled: the next start loads the identity and contacts nobody.
    again = run_driver("enroll", config_path)
    assert (again.returncode, again.stdout) == (0, "agent_id agent-1\n")
    assert len(cp.requests) == 1


def test_enrolment_goes_below_the_configured_base_path(tmp_path, ca):
    with FakeControlPlane(ca.issue("server"), base_path="/base") as cp:
        config_path = write_config(tmp_path, cp.url + "/", ca.cert_path)
        run = run_driver("enroll", config_path)
        assert run.returncode == 0, run.stderr
        assert [r.raw_path for r in cp.requests] == ["/base" + ENROLLMENT]


def test_enrolment_failures_write_nothing(tmp_path, ca, cp):
    too_big = b"x" * (MIB4 + 1)
    cases = [
        (Answer(409, b"  token already used\n"),
         "enroll tessaron: control plane returned HTTP 409: token already used"),
        (Answer(500, b""), "enroll tessaron: control plane returned HTTP 500: "),
        (Answer(502, b"e" * 600), "enroll tessaron: control plane returned HTTP 502: " + "e" * 500),
        (Answer(500, too_big), "enroll tessaron: control plane response exceeded size limit"),
        (Answer(200, too_big), "enroll tessaron: control plane response exceeded size limit"),
        (Answer(200, b""), "enrollment response did not contain an agent id"),
        (Answer(200, b'{"id":"x"}'), "enrollment response did not contain an agent id"),
        (Answer(200, b"null"), "enrollment response did not contain an agent id"),
    ]
    config_path = write_config(tmp_path, cp.url, ca.cert_path)
    config_text = config_path.read_text()
    for answer, message in cases:
        cp.script(ENROLLMENT, answer)
        run = run_driver("enroll", config_path)
        assert error_of(run) == message
        # Made and proved writable before the request; nothing stored in it.
        assert list((tmp_path / "data").iterdir()) == [], message
        assert config_path.read_text() == config_text

    cp.script(ENROLLMENT, Answer(200, b"<html>"))
    assert error_of(run_driver("enroll", config_path)).startswith("enroll tessaron: json: ")
    assert len(cp.requests) == len(cases) + 1


def test_answer_of_exactly_four_mib_is_accepted(tmp_path, ca, cp):
    head = b'{"agent_id":"agent-big","pad":"'
    tail = b'"}'
    cp.script(ENROLLMENT, Answer(200, head + b"x" * (MIB4 - len(head) - len(tail)) + tail))
    run = run_driver("enroll", write_config(tmp_path, cp.url, ca.cert_path))
    assert (run.returncode, run.stdout) == (0, "agent_id agent-big\n"), run.stderr


def test_not_enrolled_and_no_token(tmp_path, ca, cp):
    run = run_driver("enroll", write_config(tmp_path, cp.url, ca.cert_path, token=None))
    assert error_of(run) == "agent is not enrolled and enrollment_token is empty"
    assert cp.requests == []
    assert not (tmp_path / "data").exists()
