"""tools/devplane's fleet checks: every submission kept in sent/, a waiting job
cancelled (and one sent already not), by the file names an operator reuses."""
import json

from tessaron_harness.binaries import REPO
from tessaron_harness.fakecp import run_driver


def hello_job(folder, job_id, vm_id):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "job.json"  # one file name for every job, as an operator's script may write
    hello = json.loads((REPO / "examples/jobs/hello.json").read_text())
    path.write_text(json.dumps(dict(hello, id=job_id, vm_id=vm_id)))
    return path


def test_sent_keeps_every_submission_and_a_waiting_job_can_be_cancelled(devplane, tmp_path):
    config = tmp_path / "agent/config.json"
    devplane.command("agent-config", "--vm-id", "vm-a", "--data-directory", tmp_path / "agent/data", "-o", config)
    sent = devplane.state / "outbox/sent"
    for n in (1, 2, 3):
        devplane.command("submit", hello_job(tmp_path / str(n), f"job-{n}", "vm-a"))
        assert json.loads(run_driver("heartbeat", config).stdout)["job"]
    assert sorted(p.name for p in sent.iterdir()) == ["job-2.json", "job-3.json", "job.json"]
    assert {json.loads(p.read_text())["id"] for p in sent.iterdir()} == {"job-1", "job-2", "job-3"}

    devplane.command("submit", hello_job(tmp_path / "4", "job-4", "vm-a"))
    cancelled = devplane.command("cancel", "job-4")
    assert cancelled.stdout.startswith("cancelled job job-4: job.json moved to "), cancelled.stdout
    assert json.loads(run_driver("heartbeat", config).stdout) == {}  # nothing is sent
    assert [json.loads(p.read_text())["id"] for p in (devplane.state / "outbox/cancelled").iterdir()] == ["job-4"]
    for job_id, reason in (("job-1", "devplane: job job-1 was sent to agent-"),
                           ("job-9", "devplane: no job 'job-9' waits in ")):
        refused = devplane.command("cancel", job_id, check=False)
        assert refused.returncode == 1 and refused.stderr.startswith(reason), refused.stderr


def test_the_page_warns_of_a_job_for_no_agent_and_of_two_agents_with_one_vm_id(devplane, tmp_path):
    ids = []
    for name in ("first", "second"):
        config = tmp_path / name / "config.json"
        devplane.command("agent-config", "--vm-id", "vm-twice", "--data-directory", tmp_path / name / "data",
                         "-o", config)
        assert run_driver("enroll", config).returncode == 0
        ids.append(json.loads((tmp_path / name / "data/identity.json").read_text())["agent_id"])
    devplane.command("submit", hello_job(tmp_path / "lost", "job-lost", "vm-nowhere"))
    devplane.command("submit", hello_job(tmp_path / "twice", "job-twice", "vm-twice").rename(tmp_path / "t.json"))
    page = devplane.get("/", devplane.operator)[1].decode()
    warnings = page[page.index('<ul class="warnings">'):page.index("</ul>")]
    assert warnings.count("<li>") == 2, warnings
    assert "job.json: job job-lost waits for vm vm-nowhere, which no enrolled agent has" in warnings
    assert f"agents {', '.join(sorted(ids))} were enrolled with one vm_id, vm-twice" in warnings
