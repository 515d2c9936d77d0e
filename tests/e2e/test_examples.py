"""The job examples of examples/jobs, each handed to the real agent by the devplane
the way an operator does it (`devplane agent-config`, `tessaron run`, a copy into
the outbox) and run to its end.

The package examples run every dpkg call against ${DPKG_ROOT:-/}; the tests set
DPKG_ROOT to a root of their own, so the host's package database, /usr and /etc
stay as they were, also when a test is killed half-way, and no dpkg lock is shared
with the host. No service manager runs here: a stand-in `systemctl` on the agent's
PATH records what the steps and the reboot ask of it.
"""
import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from tessaron_harness.binaries import REPO
from tessaron_harness.service import Service

EXAMPLES = REPO / "examples" / "jobs"
PACKAGE = "tessaron-example-hello"
SENSITIVE_PLACEHOLDER = "[output hidden because this step is marked sensitive]"
# One job of the examples, from its drop into the outbox to its last report;
# dpkg and the heartbeat between two jobs (5 s) take most of it.
JOB_WITHIN = 60

# Stands in for the service manager: records every call; a unit is active once
# it has been restarted; "reboot" only records the request.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >> {log}
if [ "$1" = is-active ]; then
  if grep -qx "restart $2" {log}; then echo active; else echo inactive; exit 3; fi
fi
exit 0
"""


def example(name):
    return json.loads((EXAMPLES / f"{name}.json").read_text())


def step_of(record, step_id):
    recipe = record["recipe"]
    return next(s for s in recipe["steps"] + recipe.get("verify", []) if s["id"] == step_id)


def host_package_state():
    """What the host knows of the example package: dpkg's answer and whether its paths exist."""
    query = subprocess.run(["dpkg-query", "--show", "--showformat=${db:Status-Status} ${Version}", PACKAGE],
                           capture_output=True, text=True, check=False)
    return (query.returncode, query.stdout, os.path.lexists(f"/usr/bin/{PACKAGE}"),
            os.path.lexists(f"/etc/{PACKAGE}"), os.path.lexists(f"/lib/systemd/system/{PACKAGE}.service"))


class Machine:
    """One machine of the examples: a configuration made by `devplane agent-config`, a
    scratch directory ($TMPDIR), a dpkg root of its own ($DPKG_ROOT) and the stand-in
    systemctl, all under directory."""

    def __init__(self, plane, directory):
        self.plane = plane
        self.config = directory / "agent" / "config.json"
        plane.command("agent-config", "--vm-id", "vm-examples", "--data-directory", directory / "agent" / "data",
                      "-o", self.config)
        self.data = directory / "agent" / "data"
        self.tmp = directory / "tmp"
        self.tmp.mkdir()
        # An empty package database, as on a machine where nothing is installed yet.
        self.root = directory / "root"
        admin = self.root / "var" / "lib" / "dpkg"
        for folder in ("info", "updates"):
            (admin / folder).mkdir(parents=True)
        (admin / "status").touch()
        self.systemctl_log = directory / "systemctl.log"
        fake_bin = directory / "fakebin"
        fake_bin.mkdir()
        (fake_bin / "systemctl").write_text(FAKE_SYSTEMCTL.format(log=self.systemctl_log))
        (fake_bin / "systemctl").chmod(0o755)
        self.env = {"TMPDIR": str(self.tmp), "DPKG_ROOT": str(self.root),
                    "PATH": f"{fake_bin}:{os.environ['PATH']}"}

    def start(self):
        return Service(self.config, env=self.env)

    def submit(self, name):
        """Drops examples/jobs/<name>.json into the devplane's outbox, as the README shows."""
        shutil.copy(EXAMPLES / f"{name}.json", self.plane.state / "outbox" / f"{name}.json")

    def events(self):
        path = self.plane.state / "events.jsonl"
        text = path.read_text() if path.exists() else ""
        # A line still being appended is left for the next look.
        return [json.loads(line) for line in text.split("\n")[:-1] if line.strip()]

    def wait_for_job(self, name, count=1):
        """The id of the count-th job the devplane handed out from <name>.json."""
        deadline = time.monotonic() + JOB_WITHIN
        while True:
            sent = [e["job_id"] for e in self.events()
                    if e["kind"] == "job_sent" and e["job_id"].startswith(name + "-")]
            if len(sent) >= count:
                return sent[count - 1]
            assert time.monotonic() < deadline, f"the devplane handed out no job {count} of {name}: {self.plane.lines}"
            time.sleep(0.1)

    def reports(self, job_id):
        return [e["report"] for e in self.events() if e["kind"] == "report" and e["job_id"] == job_id]

    def wait_for_end(self, job_id):
        """The job's reports once its last one (succeeded or failed) has arrived."""
        deadline = time.monotonic() + JOB_WITHIN
        while True:
            reports = self.reports(job_id)
            if reports and reports[-1]["status"] in ("succeeded", "failed"):
                return reports
            assert time.monotonic() < deadline, f"job {job_id} did not end: {reports}"
            time.sleep(0.1)

    def run(self, name, count=1):
        """Submits the example and returns (job id, its reports) once it has ended."""
        self.submit(name)
        job_id = self.wait_for_job(name, count)
        return job_id, self.wait_for_end(job_id)

    def systemctl_calls(self):
        return self.systemctl_log.read_text().splitlines() if self.systemctl_log.exists() else []


def summary(reports):
    """(status, step id, step index) of each report; an absent step_index reads as 0."""
    return [(r["status"], r.get("step_id"), r.get("step_index", 0) if r.get("step_id") else None)
            for r in reports]


def by_step(reports, status, step_id):
    """The reports of one step with one status: its start and its completion (or skip)."""
    return [r for r in reports if r["status"] == status and r.get("step_id") == step_id]


def dpkg_query(root):
    done = subprocess.run(["dpkg-query", f"--root={root}", "--show",
                           "--showformat=${db:Status-Status} ${Version}", PACKAGE],
                          capture_output=True, text=True, check=False)
    return done.returncode, done.stdout


@pytest.mark.skipif(os.geteuid() != 0, reason="dpkg installs packages as root only")
def test_the_package_examples_install_a_deb_skip_it_once_installed_then_configure_and_restart(devplane, tmp_path):
    machine = Machine(devplane, tmp_path)
    host_before = host_package_state()
    deb = example("local-deb")
    configure = example("configure-service")
    machine.submit("local-deb")
    service = machine.start()
    try:
        first = machine.wait_for_end(machine.wait_for_job("local-deb"))
        second_id, second = machine.run("local-deb", count=2)
        _, configured = machine.run("configure-service")
    finally:
        code = service.interrupt()
    assert code == 0 and service.stderr == ""

    # First run: not installed, so both installation steps run, then both checks.
    assert summary(first) == [
        ("accepted", None, None),
        ("running", "build-package", 0), ("running", "build-package", 0),
        ("running", "install-package", 1), ("running", "install-package", 1),
        ("verifying", "check-files", 0), ("verifying", "check-files", 0),
        ("verifying", "run-command", 1), ("verifying", "run-command", 1),
        ("succeeded", None, None),
    ], first
    start, done = by_step(first, "running", "install-package")
    assert start["message"] == step_of(deb, "install-package")["title"]
    assert done["message"].startswith("completed in ")
    assert f"Setting up {PACKAGE} (1.0.0) ..." in done["output"]
    assert by_step(first, "verifying", "check-files")[1]["output"] == f"{PACKAGE}\t1.0.0\n"
    assert by_step(first, "verifying", "run-command")[1]["output"] == "hello from tessaron-example-hello\n"
    # Installed into the test's root, by the steps' own dpkg calls; the scratch files are gone.
    assert dpkg_query(machine.root) == (0, "installed 1.0.0")
    assert os.access(machine.root / "usr" / "bin" / PACKAGE, os.X_OK)
    assert (machine.root / "lib" / "systemd" / "system" / f"{PACKAGE}.service").is_file()
    assert list(machine.tmp.iterdir()) == []

    # Second run: the detector finds 1.0.0, so both installation steps are skipped
    # (reported and logged); the verification steps run all the same.
    assert summary(second) == [
        ("accepted", None, None),
        ("running", "build-package", 0), ("running", "install-package", 1),
        ("verifying", "check-files", 0), ("verifying", "check-files", 0),
        ("verifying", "run-command", 1), ("verifying", "run-command", 1),
        ("succeeded", None, None),
    ], second
    assert [r["message"] for r in second if r["status"] == "running"] == \
        ["already installed; installation step skipped"] * 2
    assert f"job {second_id}: step 1/2 (build-package) skipped: software 2001 is already installed" in service.lines
    assert f"job {second_id}: step 2/2 (install-package) skipped: software 2001 is already installed" in service.lines

    # The configuration: written with mode 0600, the service restarted through
    # systemctl, the new greeting in effect, the token nowhere in the reports.
    write_config = step_of(configure, "write-config")
    greeting = write_config["environment"]["GREETING"]
    token = write_config["environment"]["API_TOKEN"]
    assert [r["status"] for r in configured] == \
        ["accepted"] + ["running"] * 6 + ["verifying"] * 4 + ["succeeded"], configured
    assert by_step(configured, "running", "write-config")[1]["output"] == SENSITIVE_PLACEHOLDER
    assert by_step(configured, "verifying", "service-active")[1]["output"] == "active\n"
    assert by_step(configured, "verifying", "greeting-in-effect")[1]["output"] == greeting + "\n"
    config = machine.root / "etc" / PACKAGE / "greeting.conf"
    assert config.read_text() == f"greeting={greeting}\ntoken={token}\n"
    assert config.stat().st_mode & 0o777 == 0o600
    assert [p.name for p in config.parent.iterdir()] == ["greeting.conf"]
    assert machine.systemctl_calls() == [f"restart {PACKAGE}.service", f"is-active {PACKAGE}.service"]
    assert token not in (devplane.state / "events.jsonl").read_text()
    assert not any(token in line for line in service.lines + devplane.lines)

    assert host_package_state() == host_before


def test_the_reboot_example_asks_for_a_reboot_and_goes_on_after_the_restart(devplane, tmp_path):
    machine = Machine(devplane, tmp_path)
    machine.submit("reboot")
    service = machine.start()
    try:
        job_id = machine.wait_for_job("reboot")
        # The reboot ends the agent with status 0; the service manager would start it again.
        assert service.wait(timeout=JOB_WITHIN) == 0 and service.stderr == ""
    finally:
        service.kill()
    assert service.lines[-1] == f"job {job_id}: reboot requested after step record-boot"
    assert machine.systemctl_calls() == ["reboot"]
    assert summary(machine.reports(job_id)) == [
        ("accepted", None, None),
        ("running", "record-boot", 0), ("running", "record-boot", 0),
        ("waiting_for_reboot", "record-boot", 0),
    ]
    current = json.loads((machine.data / "state.json").read_text())["current"]
    assert (current["job_id"], current["next_step"], current.get("verifying", False)) == (job_id, 1, False)

    again = machine.start()
    try:
        again.wait_for(rf"^resuming job {job_id} at step 1$")
        reports = machine.wait_for_end(job_id)
    finally:
        assert again.interrupt() == 0
    assert summary(reports)[4:] == [
        ("running", "after-reboot", 1), ("running", "after-reboot", 1),
        ("verifying", "check-resumed", 0), ("verifying", "check-resumed", 0),
        ("succeeded", None, None),
    ], reports
    # The stand-in did not restart the machine, and the step says so.
    boot_id = pathlib.Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    assert by_step(reports, "running", "after-reboot")[1]["output"] == \
        f"boot id {boot_id} is unchanged: the machine did not restart (a stand-in for systemctl?)\n"
    assert machine.systemctl_calls() == ["reboot"]
