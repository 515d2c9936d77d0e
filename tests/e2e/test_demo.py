"""scripts/demo against the built agent: the job succeeds with its reports, an
inventory arrives, the demo exits 0 and leaves no process behind, and the
status page it saved shows the job's reports in order."""
import os
import pathlib
import re
import subprocess

from tessaron_harness.binaries import REPO, binary_path


def processes_mentioning(text):
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            cmdline = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in cmdline:
            found.append((proc.name, cmdline))
    return found


def test_demo_runs_a_job_and_stops_cleanly(tmp_path):
    work = tmp_path / "demo"
    env = dict(os.environ, TESSARON_BIN=binary_path(), TESSARON_DEMO_DIR=str(work))
    env.pop("TESSARON_DEMO_HOLD", None)
    done = subprocess.run([str(REPO / "scripts/demo")], capture_output=True, text=True, env=env, timeout=120,
                          check=False, stdin=subprocess.DEVNULL)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert processes_mentioning(str(work)) == []

    reports = re.findall(r"devplane: \S+ \S+ UTC report (hello-\S+): (\w+)(?: step (\S+) \[(\d+)\])?", out)
    assert len({job for job, *_ in reports}) == 1
    assert [(status, step) for _, status, step, _ in reports] == [
        ("accepted", ""),
        ("running", "install-hello"), ("running", "install-hello"),
        ("running", "configure-greeting"), ("running", "configure-greeting"),
        ("verifying", "run-hello"), ("verifying", "run-hello"),
        ("succeeded", ""),
    ]
    assert re.search(r"inventory from agent-\S+ \(demo-vm\): catalogue demo-1, full snapshot, 2 items: "
                     r"#1001 installed 1\.0\.0; #1002 ", out)
    assert "the hello command the job installed says: hello, world, from Tessaron" in out
    # (the agent's own lines may come between)
    assert re.search(r"== devplane status\n(.*\n)*Tessaron devplane at \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC: "
                     r"1 agent: 1 online, 0 busy, 0 late, 0 silent; jobs: 0 running, 0 failed, 1 succeeded\n", out), out
    assert "== agent stopped (exit status 0)" in out and "== devplane stopped (exit status 0)" in out
    assert "update check failed" not in out

    page = (work / "status.html").read_text()
    job_id = reports[0][0]
    timeline = page[page.index(f"Job {job_id}"):page.index("<h2 id=\"inventory\">Inventory</h2>")]
    statuses = re.findall(r'<span class="(\w+)">', timeline)
    assert statuses == [status for _, status, _, _ in reports]
    assert "hello, world, from Tessaron" in timeline
