"""Signed heartbeats, job reports and inventory uploads over real HTTPS, each
request checked by the fake control plane's own signature verification."""
import json
import socket

import pytest

from tessaron_harness.fakecp import (HEARTBEAT, INVENTORY, MIB4, Answer, FakeControlPlane, error_of, run_driver,
                                     write_config)

SIGNED_HEADERS = ["accept", "accept-encoding", "content-length", "content-type", "host", "tessaron-agent-id",
                  "tessaron-counter", "tessaron-signature"]


@pytest.fixture
def config_path(tmp_path, ca, cp):
    return write_config(tmp_path, cp.url, ca.cert_path)


def stored_counter(tmp_path):
    return json.loads((tmp_path / "data/identity.json").read_text())["request_counter"]


def assert_all_verified(cp):
    for request in cp.signed_requests():
        assert request.problems == [], (request.raw_path, request.problems)


def test_heartbeats_are_signed_with_a_growing_counter_on_one_connection(tmp_path, cp, config_path):
    run = run_driver("--version", "2.0.1", "--repeat", 3, "heartbeat", config_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, "{}\n" * 3, "")

    beats = cp.signed_requests()
    assert_all_verified(cp)
    assert [r.counter for r in beats] == [1, 2, 3]
    assert stored_counter(tmp_path) == 3
    assert len({r.client_port for r in beats}) == 1, "connection was not kept alive"
    assert len({r.header("Tessaron-Signature") for r in beats}) == 3
    for r in beats:
        assert (r.method, r.raw_path) == ("POST", HEARTBEAT)
        assert r.header_names() == SIGNED_HEADERS
        assert r.header("Tessaron-Agent-Id") == "agent-1"
        assert (r.header("Accept"), r.header("Content-Type")) == ("application/json", "application/json")
        body = r.json()
        assert list(body) == ["agent_id", "vm_id", "version", "operating_system", "architecture", "hostname",
                              "sent_at"]
        assert r.body == json.dumps(body, separators=(",", ":")).encode()
        assert body["agent_id"] == "agent-1" and body["vm_id"] == "vm-e2e" and body["version"] == "2.0.1"
        assert body["hostname"] == socket.gethostname()
        assert body["sent_at"].endswith("Z")

    run = run_driver("heartbeat", config_path, "job-7", "cat-3")
    assert run.returncode == 0, run.stderr
    body = cp.signed_requests()[-1].json()
    assert (body["current_job_id"], body["detector_catalog_version"]) == ("job-7", "cat-3")
    assert cp.signed_requests()[-1].counter == 4
    assert_all_verified(cp)


def test_counter_is_spent_by_failed_requests(tmp_path, ca, cp, config_path):
    assert run_driver("heartbeat", config_path).returncode == 0  # enrols, counter 1

    cp.script(HEARTBEAT, Answer(503, b"maintenance"))
    assert error_of(run_driver("heartbeat", config_path)) == "control plane returned HTTP 503: maintenance"
    assert stored_counter(tmp_path) == 2

    # A control plane that cannot be reached: nothing arrives, the value is spent all the same.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    unreachable = tmp_path / "unreachable"
    unreachable.mkdir()
    config = json.loads(config_path.read_text())
    config["control_plane_url"] = f"https://127.0.0.1:{port}"
    (unreachable / "config.json").write_text(json.dumps(config))
    run = run_driver("heartbeat", unreachable / "config.json")
    assert run.returncode == 1 and f"127.0.0.1:{port}" in run.stderr, run.stderr
    assert stored_counter(tmp_path) == 3

    assert run_driver("heartbeat", config_path).returncode == 0
    assert [r.counter for r in cp.signed_requests()] == [1, 2, 4]
    assert_all_verified(cp)


def test_reports_escape_the_job_id_and_sign_the_path_without_the_base(tmp_path, ca):
    with FakeControlPlane(ca.issue("server"), base_path="/base") as cp:
        config_path = write_config(tmp_path, cp.url + "/", ca.cert_path)
        cp.script("/api/v1/tessaron/jobs/a%2Fb%20c/reports", Answer(201, b"created, not json"))
        run = run_driver("report", config_path, "a/b c", "running")
        assert (run.returncode, run.stdout) == (0, "ok\n"), run.stderr
        assert run_driver("report", config_path, "job-1_X", "succeeded").returncode == 0
        assert run_driver("report", config_path, "..", "failed").returncode == 0
        cp.script(INVENTORY, Answer(201, b"<not json>"))
        assert run_driver("inventory", config_path).returncode == 0

        paths = [r.raw_path for r in cp.signed_requests()]
        assert paths == ["/base/api/v1/tessaron/jobs/a%2Fb%20c/reports",
                         "/base/api/v1/tessaron/jobs/job-1_X/reports",
                         "/base/api/v1/tessaron/jobs/../reports",
                         "/base/api/v1/tessaron/inventory"]
        assert_all_verified(cp)  # the fake signs over the path without /base
        report = cp.signed_requests()[0].json()
        assert (report["status"], report["message"]) == ("running", "from cpclient")
        inventory = cp.signed_requests()[3].json()
        assert inventory["items"] == [{"software_id": 1, "installed": True, "version": "1.2.3"}]


def test_heartbeat_answers(cp, config_path):
    envelope = {"algorithm": "rsa-pss-sha256", "key_id": "k", "payload": "e30=", "signature": "c2ln"}
    cases = [
        (Answer(200, b""), 0, "{}"),
        (Answer(200, b"null"), 0, "{}"),
        (Answer(200, b' {"poll_after_seconds": 30, "unknown": [1]} '), 0, '{"poll_after_seconds":30}'),
        (Answer(200, json.dumps({"job": envelope}).encode()), 0, json.dumps({"job": envelope}, separators=(",", ":"))),
        (Answer(200, b"not json"), 1, "parse control plane response: json: "),
        (Answer(200, b'{"poll_after_seconds":"30"}'), 1, "parse control plane response: json: "),
        (Answer(500, b"y" * (MIB4 + 1)), 1, "control plane response exceeded size limit"),
    ]
    for answer, code, want in cases:
        cp.script(HEARTBEAT, answer)
        run = run_driver("heartbeat", config_path)
        if code == 0:
            assert (run.returncode, run.stdout) == (0, want + "\n"), run.stderr
        else:
            assert error_of(run).startswith(want)
    assert [r.counter for r in cp.signed_requests()] == list(range(1, len(cases) + 1))
    assert_all_verified(cp)


def test_context_end_aborts_a_waiting_request(cp, config_path):
    assert run_driver("heartbeat", config_path).returncode == 0
    # The bounds tell an end taken from the context or the time limit from an
    # answer awaited in full (60 s), with room for a loaded machine.
    cp.script(HEARTBEAT, Answer(200, b"{}", delay=60))
    run = run_driver("--cancel-after-ms", 300, "heartbeat", config_path)
    assert error_of(run).endswith("context canceled")
    assert 0.3 <= run.seconds < 30


def test_time_limit_covers_the_whole_exchange(tmp_path, ca, cp):
    config_path = write_config(tmp_path, cp.url, ca.cert_path, request_timeout_seconds=5)
    assert run_driver("heartbeat", config_path).returncode == 0
    cp.script(HEARTBEAT, Answer(200, b"{}", delay=60))
    run = run_driver("heartbeat", config_path)
    assert "timed out" in error_of(run)
    assert 4.5 < run.seconds < 30
