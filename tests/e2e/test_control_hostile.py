"""What a hostile control plane, a hostile redirect target or a hostile
environment must not be able to do to the control-plane client."""
import json
import os
import shutil
import subprocess

from tessaron_harness.fakecp import ENROLLMENT, HEARTBEAT, Answer, FakeControlPlane, error_of, run_driver, write_config


def test_agent_id_with_a_line_break_is_refused_before_anything_is_written(tmp_path, ca, cp):
    config_path = write_config(tmp_path, cp.url, ca.cert_path)
    config_text = config_path.read_text()
    for agent_id in ["agent-1\r\nX-Injected: yes", "agent\n1", "agent\x001", "agent\x7f"]:
        cp.script(ENROLLMENT, Answer(200, json.dumps({"agent_id": agent_id}).encode()))
        run = run_driver("enroll", config_path)
        assert error_of(run) == "enrollment response contained an invalid agent id", repr(agent_id)
        # The data directory was made and proved writable before the request;
        # nothing of the refused identity is in it.
        assert list((tmp_path / "data").iterdir()) == []
        assert config_path.read_text() == config_text


def test_stored_agent_id_with_a_line_break_is_refused_and_nothing_is_sent(tmp_path, ca, cp):
    config_path = write_config(tmp_path, cp.url, ca.cert_path)
    assert run_driver("enroll", config_path).returncode == 0
    identity_path = tmp_path / "data/identity.json"
    identity = json.loads(identity_path.read_text())
    identity["agent_id"] = "agent-1\r\nX-Injected: yes"
    identity_path.write_text(json.dumps(identity))
    count = len(cp.requests)

    run = run_driver("heartbeat", config_path)
    assert error_of(run) == "stored identity has an invalid agent id"
    assert len(cp.requests) == count


def test_signed_request_is_not_redirected_to_another_port(tmp_path, ca, cp):
    config_path = write_config(tmp_path, cp.url, ca.cert_path)
    assert run_driver("heartbeat", config_path).returncode == 0
    with FakeControlPlane(ca.issue("other")) as other:
        elsewhere = f"https://127.0.0.1:{other.port}{HEARTBEAT}"
        cp.script(HEARTBEAT, Answer(307, b"", headers={"Location": elsewhere}))
        run = run_driver("heartbeat", config_path)
        assert error_of(run) == (f"POST {cp.url}{HEARTBEAT}: "
                                 "refusing a redirect of a signed request to another origin")
        assert other.requests == []

        # An unsigned download still follows the same redirect.
        cp.script("/probe", Answer(302, b"", headers={"Location": f"https://127.0.0.1:{other.port}/file"}))
        other.script("/file", Answer(200, b"data"))
        run = run_driver("get", config_path, cp.url + "/probe")
        assert (run.returncode, run.stdout) == (0, "status 200 bytes 4\n"), run.stderr
        assert [r.raw_path for r in other.requests] == ["/file"]
        assert other.requests[0].header("Tessaron-Signature") is None


def test_sslkeylogfile_in_the_environment_gets_no_secrets(tmp_path, ca, cp):
    key_log = tmp_path / "keys.log"
    env = {"SSLKEYLOGFILE": str(key_log)}
    config_path = write_config(tmp_path, cp.url, ca.cert_path)
    # Enrolment, a signed heartbeat and a download: every kind of connection.
    run = run_driver("enroll", config_path, env=env)
    assert run.returncode == 0, run.stderr
    run = run_driver("heartbeat", config_path, env=env)
    assert run.returncode == 0, run.stderr
    run = run_driver("get", config_path, cp.url + "/probe", env=env)
    assert run.returncode == 0, run.stderr
    assert len(cp.requests) == 3
    assert not key_log.exists()

    # libcurl does write the secrets for a program that lets it (the curl command).
    if shutil.which("curl"):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", str(ca.cert_path), cp.url + "/probe"],
                       env={**os.environ, **env}, check=True, timeout=30)
        assert b"CLIENT_TRAFFIC_SECRET_0" in key_log.read_bytes()
