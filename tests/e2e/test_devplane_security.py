"""tools/devplane against those who would steer it: a state folder or file planted by
another user, an enrolled agent reporting on another agent's job, fields of the wrong
type, idle and oversized requests, and escape sequences meant for the terminal."""
import json
import os
import pathlib
import re
import shutil
import socket
import time

import pytest

from devplane_support import Devplane, devplane_command, signed_post
from tessaron_harness.binaries import REPO
from tessaron_harness.fakecp import run_driver

NOBODY = 65534
ESC = "\x1b[31m"


def enrolled(plane, tmp_path, name, vm_id):
    config = tmp_path / name / "config.json"
    plane.command("agent-config", "--vm-id", vm_id, "--data-directory", tmp_path / name / "data", "-o", config)
    assert run_driver("enroll", config).returncode == 0
    return config, json.loads((tmp_path / name / "data/identity.json").read_text())["agent_id"]


def hello_job(tmp_path, job_id, vm_id):
    path = tmp_path / f"{job_id}.json"
    hello = json.loads((REPO / "examples/jobs/hello.json").read_text())
    path.write_text(json.dumps(dict(hello, id=job_id, vm_id=vm_id)))
    return path


def send_job(plane, tmp_path, config, job_id, vm_id):
    plane.command("submit", hello_job(tmp_path, job_id, vm_id))
    assert "job" in json.loads(run_driver("heartbeat", config).stdout)
    plane.wait_for(f"job {job_id} (hello) sent to")


def report_path(job_id):
    return f"/api/v1/tessaron/jobs/{job_id}/reports"


def planted(kind):
    """Changes a made state folder as another local user could have before the devplane ran."""
    def plant(state):
        if kind == "folder writable by others":
            state.chmod(0o777)
        elif kind == "outbox of another user":
            os.chown(state / "outbox", NOBODY, NOBODY)
        elif kind == "agents of another user":
            (state / "agents.json").write_text("{}")
            os.chown(state / "agents.json", NOBODY, NOBODY)
        elif kind == "event log as a link":
            (state / "events.jsonl").symlink_to("/tmp/elsewhere.jsonl")
        elif kind == "release writable by others":
            (state / "releases").mkdir()
            (state / "releases/current.json").write_text("{}")
            (state / "releases/current.json").chmod(0o666)
    return plant


@pytest.mark.parametrize("kind, reason", [
    ("folder writable by others", "may be written by others (mode 0777)"),
    ("outbox of another user", f"outbox belongs to user {NOBODY}"),
    ("agents of another user", f"agents.json belongs to user {NOBODY}"),
    ("event log as a link", "events.jsonl is a symbolic link"),
    ("release writable by others", "current.json may be written by others (mode 0666)"),
])
def test_a_planted_state_folder_is_refused_by_every_command(kind, reason, tmp_path):
    state = tmp_path / "devplane"
    devplane_command(state, "init")
    planted(kind)(state)
    for command in (["serve", "--port", "0"], ["token"], ["submit", hello_job(tmp_path, "job-x", "vm-x")],
                    ["wait", "--job", "job-x", "--timeout", "1"]):
        done = devplane_command(state, *command, check=False)
        assert done.returncode == 1 and reason in done.stderr, (command, done.stderr)
        assert done.stderr.startswith("devplane: ") and done.stdout == "", (command, done.stdout)
    assert not (state / "server.json").exists() and not list((state / "outbox").glob("*.json"))


def test_a_job_planted_in_the_outbox_by_another_user_is_rejected_not_sent(devplane, tmp_path):
    config, _ = enrolled(devplane, tmp_path, "agent", "vm-a")
    outbox = devplane.state / "outbox"
    for name, change in (("foreign.json", lambda p: os.chown(p, NOBODY, NOBODY)),
                         ("shared.json", lambda p: p.chmod(0o666))):
        shutil.copy(hello_job(tmp_path, name[:-5], "vm-a"), outbox / name)
        change(outbox / name)
    assert json.loads(run_driver("heartbeat", config).stdout) == {}
    assert sorted(p.name for p in (outbox / "rejected").iterdir()) == ["foreign.json", "shared.json"]
    assert devplane.wait_for(f"foreign.json moved to rejected/: {outbox}/foreign.json belongs to user {NOBODY}")
    assert devplane.wait_for("shared.json moved to rejected/: ")


def test_only_the_agent_a_job_was_sent_to_may_report_on_it(devplane, tmp_path):
    config, owner = enrolled(devplane, tmp_path, "owner", "vm-a")
    _, intruder = enrolled(devplane, tmp_path, "intruder", "vm-b")
    send_job(devplane, tmp_path, config, "job-1", "vm-a")
    succeeded = {"status": "succeeded", "occurred_at": "2025-01-02T03:04:05Z"}
    for job_id, reason in (("job-1", f"report from {intruder} for job 'job-1', which was sent to {owner}"),
                           ("job-never", f"report from {intruder} for job 'job-never', which was never sent")):
        status, answer = signed_post(devplane, tmp_path / "intruder/data", report_path(job_id), succeeded)
        assert (status, json.loads(answer)) == (403, {"error": reason})
        assert devplane.wait_for(f"refused {report_path(job_id)}: {reason}")
    waited = devplane.command("wait", "--job", "job-1", "--timeout", "1", check=False)
    assert waited.returncode == 3 and waited.stdout.startswith(f"job job-1: sent on {owner}"), waited.stdout
    assert signed_post(devplane, tmp_path / "owner/data", report_path("job-1"), succeeded)[0] == 201
    assert devplane.command("wait", "--job", "job-1", "--timeout", "10").stdout.startswith("job job-1: succeeded")


BAD_REPORTS = [
    ({"status": "failed", "occurred_at": 5}, "occurred_at must be text, not 5"),
    ({"status": "failed", "occurred_at": "yesterday"}, "occurred_at must be an RFC 3339 time, not 'yesterday'"),
    ({"status": "done", "occurred_at": "2025-01-02T03:04:05Z"}, "status must be one of "),
    ({"status": "running", "step_index": "2", "occurred_at": "2025-01-02T03:04:05Z"}, "step_index must be a whole"),
    ({"status": "running", "message": ["x"], "occurred_at": "2025-01-02T03:04:05Z"}, "message must be text"),
]
BAD_INVENTORIES = [
    ({"catalog_version": "c1", "full_snapshot": True, "checked_at": 5, "items": []}, "checked_at must be text"),
    ({"catalog_version": "c1", "full_snapshot": True, "checked_at": "2025-01-02T03:04:05Z", "items": 5},
     "items must be a list, not 5"),
    ({"catalog_version": "c1", "full_snapshot": True, "checked_at": "2025-01-02T03:04:05Z",
      "items": [{"software_id": "1", "installed": True}]}, "items[0].software_id must be a whole number"),
]


def test_fields_of_the_wrong_type_are_refused_and_never_break_the_page(devplane, tmp_path):
    config, agent_id = enrolled(devplane, tmp_path, "agent", "vm-a")
    send_job(devplane, tmp_path, config, "job-1", "vm-a")
    for path, cases in ((report_path("job-1"), BAD_REPORTS), ("/api/v1/tessaron/inventory", BAD_INVENTORIES)):
        for record, reason in cases:
            status, answer = signed_post(devplane, tmp_path / "agent/data", path, record)
            assert status == 400 and json.loads(answer)["error"].startswith(reason), (record, answer)
    assert '"occurred_at": 5' not in (devplane.state / "events.jsonl").read_text()
    assert devplane.get("/", devplane.operator)[0] == 200
    assert devplane.stop() == 0

    # An event log written by a devplane that took such values unchecked is still shown.
    with open(devplane.state / "events.jsonl", "a") as log:
        for kind, fields in (("report", {"job_id": "job-1", "report": {"status": 7, "occurred_at": 5,
                                                                       "step_id": ["x"], "output": {"a": 1}}}),
                             ("inventory", {"report": {"catalog_version": 3, "checked_at": 5, "items": 5}}),
                             ("inventory", {"report": {"full_snapshot": True, "items": [5, {"software_id": []}]}})):
            log.write(json.dumps({"time": "2025-01-02T03:04:05.000000Z", "kind": kind, "agent": agent_id,
                                  **fields}) + "\n")
    again = Devplane(devplane.state)
    try:
        status, page = again.get("/", again.operator)
        assert status == 200 and "job-1" in page.decode()
    finally:
        assert again.stop() == 0


def port_of(plane):
    return int(plane.url.rsplit(":", 1)[1])


def raw(plane, head, timeout=5):
    """The answer (bytes, until the devplane closes the connection) to head sent alone over TLS."""
    with socket.create_connection(("127.0.0.1", port_of(plane)), timeout=timeout) as tcp, \
            plane.ssl.wrap_socket(tcp, server_hostname="127.0.0.1") as tls:
        tls.sendall(head)
        answer = b""
        while chunk := tls.recv(65536):
            answer += chunk
        return answer


def test_a_large_body_is_refused_before_it_is_read(devplane, tmp_path):
    enrolled(devplane, tmp_path, "agent", "vm-a")
    agent_id = json.loads((tmp_path / "agent/data/identity.json").read_text())["agent_id"]
    cases = [
        ("/api/v1/tessaron/enrollment", {}, 65 * 1024, b"413"),
        ("/api/v1/tessaron/heartbeat", {"Tessaron-Agent-Id": agent_id}, 65 * 1024, b"413"),
        ("/api/v1/tessaron/inventory", {"Tessaron-Agent-Id": agent_id}, 9 * 1024 * 1024, b"413"),
        (report_path("job-1"), {"Tessaron-Agent-Id": "agent-nobody"}, 512 * 1024, b"401"),
        ("/operator/anything", {}, 8 * 1024 * 1024, b"401"),
    ]
    for path, headers, length, status in cases:
        head = f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n" + \
            "".join(f"{name}: {value}\r\n" for name, value in headers.items()) + "\r\n"
        # No byte of the body is sent: the answer comes all the same, and the connection ends.
        answer = raw(devplane, head.encode())
        assert answer.startswith(b"HTTP/1.1 " + status), (path, answer[:200])


def threads_of(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))


def test_idle_connections_are_bounded_and_closed(devplane):
    from tessaron_dev import server
    port = port_of(devplane)
    tcp = socket.create_connection(("127.0.0.1", port), timeout=60)
    after_handshake = devplane.ssl.wrap_socket(tcp, server_hostname="127.0.0.1")  # then silent
    silent = [socket.create_connection(("127.0.0.1", port), timeout=60) for _ in range(server.MAX_CONNECTIONS + 40)]
    try:
        time.sleep(1)
        assert threads_of(devplane.proc.pid) <= server.MAX_CONNECTIONS + 4
        start = time.monotonic()
        for connection in silent[:5] + [after_handshake]:
            assert connection.recv(1) == b""  # closed by the devplane
        assert time.monotonic() - start < server.IDLE_SECONDS + 10
        assert devplane.get("/", devplane.operator)[0] == 200
    finally:
        for connection in silent + [after_handshake]:
            connection.close()


def test_refusals_are_printed_bounded_escaped_and_not_logged(devplane, tmp_path):
    events = devplane.state / "events.jsonl"
    before = events.stat().st_size if events.exists() else 0
    for n in range(30):
        head = f"GET /x{n}{ESC}{'y' * 500} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        assert raw(devplane, head.encode()).startswith(b"HTTP/1.1 401")
    assert (events.stat().st_size if events.exists() else 0) == before
    refused = devplane.wait_for("refused GET /x", count=10)
    time.sleep(0.5)
    assert len(devplane.events("refused GET /x")) == 10
    assert all("\x1b" not in line and "\\x1b[31m" in line and len(line) <= 210 for line in refused)

    # What an agent sends is shown escaped too.
    config = tmp_path / "agent/config.json"
    devplane.command("agent-config", "--vm-id", f"vm{ESC}", "--data-directory", tmp_path / "agent/data", "-o", config)
    assert run_driver("enroll", config).returncode == 0
    assert [line for line in devplane.events("enrolled ") if "vm\\x1b[31m" in line]
    assert not [line for line in devplane.lines if "\x1b" in line]
