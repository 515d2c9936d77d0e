"""The agent as an operator meets it: the Debian package installed in a booted
Debian container whose own systemd starts, restarts and reboots the agent and
keeps its log, against the devplane on this machine's loopback
(tessaron_harness.container; the roots come from scripts/fleet-roots).

scripts/test runs Debian 12; TESSARON_SYSTEMD_SUITES (bullseye, bookworm,
trixie, separated by commas) picks others, as scripts/test-systemd does.
"""
import json
import os
import pathlib
import re
import shutil
import time

import pytest

from tessaron_harness import chroot
from tessaron_harness.binaries import (HOST_ARCHITECTURE, REPO, binary_architecture, broken_release,
                                       debian_package, release_of_version)
from tessaron_harness.container import REBOOTED, Container

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="booting a container needs root"),
    pytest.mark.skipif(shutil.which("systemd-nspawn") is None, reason="no systemd-nspawn (systemd-container)"),
]

SUITES = os.environ.get("TESSARON_SYSTEMD_SUITES", "bookworm").split(",")


@pytest.fixture(scope="module")
def systemd_roots():
    if binary_architecture() != HOST_ARCHITECTURE:
        pytest.skip("the containers are of this machine's architecture")
    return chroot.fleet_roots("systemd", SUITES)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return debian_package(tmp_path_factory.mktemp("deb"))


def installed(container, deb, devplane, tmp_path, vm_id, start=True):
    """Installs the package in the booted container, configures the agent for the
    devplane and (with start) starts the service as an operator does."""
    # /tmp inside is the container's own tmpfs.
    shutil.copyfile(deb, container.root / "var/tmp/tessaron.deb")
    container.run("dpkg", "-i", "/var/tmp/tessaron.deb", timeout=180)
    devplane.command("agent-config", "--vm-id", vm_id, "--data-directory", tmp_path / "unused",
                     "-o", tmp_path / "config.json")
    config = json.loads((tmp_path / "config.json").read_text())
    chroot.write_agent_config(container.root, config, config["signing_public_key_path"], config["root_ca_path"])
    if start:
        container.run("systemctl", "enable", "--now", "tessaron")


def submit(devplane, tmp_path, job_id, example):
    job = json.loads((REPO / "examples/jobs" / example).read_text())
    job["id"] = job_id
    job["recipe"]["architectures"] = [HOST_ARCHITECTURE]
    path = tmp_path / f"{job_id}.json"
    path.write_text(json.dumps(job))
    devplane.command("submit", path)


@pytest.mark.parametrize("suite", SUITES)
def test_the_service_runs_under_systemd_and_a_job_reboots_the_machine(suite, systemd_roots, deb, devplane,
                                                                      tmp_path):
    with Container(tmp_path / "container", systemd_roots[suite]) as container:
        container.boot()
        installed(container, deb, devplane, tmp_path, f"vm-{suite}")
        devplane.wait_for("enrolled ", timeout=60)
        assert container.run("systemctl", "is-active", "tessaron").stdout.strip() == "active"
        # journald may store the agent's lines a moment after the devplane heard it.
        log = wait_for_journal(container, "using OpenSSL", timeout=30)
        assert any(line.startswith("tessaron: ") and "starting version" in line for line in log), log
        assert any("using OpenSSL" in line for line in log), log

        # examples/jobs/reboot.json for real: its first step asks for a reboot,
        # systemd reboots the machine, and the agent started at the next boot
        # goes on with the next step.
        submit(devplane, tmp_path, "reboot-1", "reboot.json")
        assert container.wait_ended(timeout=180) == REBOOTED, container.boot_log()
        container.boot()
        waited = devplane.command("wait", "--job", "reboot-1", "--timeout", "120", check=False)
        assert waited.returncode == 0, (waited.stdout, container.journal("tessaron"))
        statuses = [re.match(r"report reboot-1: (\w+)", line).group(1) for line in devplane.events("report reboot-1: ")]
        assert statuses.count("waiting_for_reboot") == 1 and statuses.count("succeeded") == 1, statuses
        log = wait_for_journal(container, "resuming job reboot-1 at step 1", timeout=30)
        assert any("resuming job reboot-1 at step 1" in line for line in log), log
        state = pathlib.Path(container.root / "var/tmp/tessaron-example-reboot")
        before = (state / "boot-before").read_text().strip()
        after = (state / "resumed-in-boot").read_text().strip()
        assert before != after, "the machine did not reboot"


def wait_succeeded(devplane, container, job_id, timeout=300):
    waited = devplane.command("wait", "--job", job_id, "--timeout", str(timeout), check=False)
    assert waited.returncode == 0, (waited.stdout, container.journal("tessaron")[-30:])


@pytest.mark.parametrize("suite", SUITES)
def test_the_examples_for_real_and_a_package_from_the_archive(suite, systemd_roots, deb, devplane, tmp_path):
    with Container(tmp_path / "container", systemd_roots[suite]) as container:
        container.boot()
        installed(container, deb, devplane, tmp_path, f"vm-{suite}")
        # The machine's own dpkg and systemd, no DPKG_ROOT and no stand-in.
        submit(devplane, tmp_path, "local-deb-1", "local-deb.json")
        wait_succeeded(devplane, container, "local-deb-1")
        assert container.run("dpkg-query", "-W", "-f=${Version}", "tessaron-example-hello").stdout == "1.0.0"
        submit(devplane, tmp_path, "configure-1", "configure-service.json")
        wait_succeeded(devplane, container, "configure-1")
        assert container.run("systemctl", "is-active", "tessaron-example-hello").stdout.strip() == "active"
        config = container.root / "etc/tessaron-example-hello/greeting.conf"
        assert config.stat().st_mode & 0o777 == 0o600

        # A package from Debian's archive, through the container's own apt
        # sources; sent again, its preflight detector skips the installation.
        submit(devplane, tmp_path, "apt-1", "apt-package.json")
        wait_succeeded(devplane, container, "apt-1", timeout=600)
        assert container.run("hello").stdout == "Hello, world!\n"
        submit(devplane, tmp_path, "apt-2", "apt-package.json")
        wait_succeeded(devplane, container, "apt-2")
        skipped = "job apt-2: step 1/1 (install-hello) skipped: software 3001 is already installed"
        log = wait_for_journal(container, skipped, timeout=30)
        assert any(skipped in line for line in log), log[-20:]
        assert not any("job apt-1: step 1/1 (install-hello) skipped" in line for line in log)


def wait_for_journal(container, text, timeout=120, after=0):
    """Waits until a line of the service's journal, past the first `after` lines,
    contains text; returns the journal's lines."""
    deadline = time.monotonic() + timeout
    while True:
        log = container.journal("tessaron")
        if any(text in line for line in log[after:]):
            return log
        assert time.monotonic() < deadline, f"no {text!r} in the journal:\n" + "\n".join(log[-40:])
        time.sleep(0.5)


@pytest.mark.parametrize("suite", SUITES)
def test_self_update_and_rollback_under_the_real_unit(suite, systemd_roots, deb, devplane, tmp_path):
    with Container(tmp_path / "container", systemd_roots[suite]) as container:
        container.boot()
        agent = container.root / "var/lib/tessaron/bin/tessaron"
        release = container.root / "usr/libexec/tessaron/tessaron"
        # A newer release published before the first start: the agent swaps it
        # in and exits, and systemd starts the new one.
        installed(container, deb, devplane, tmp_path, f"vm-{suite}", start=False)
        original = release.read_bytes()
        running = container.run(str(release).removeprefix(str(container.root)), "version").stdout.strip()
        version = "9" + running[1:]  # as long as the built one, and newer
        newer = release_of_version(release, version, tmp_path / "newer")
        devplane.command("release", tmp_path / "newer", "--version", version)
        container.run("systemctl", "enable", "--now", "tessaron")
        wait_for_journal(container, f"Tessaron update {version} swapped in for {running}")
        log = wait_for_journal(container, f"starting version {version}")
        assert agent.read_bytes() == newer
        assert agent.with_name("tessaron.previous").read_bytes() == original
        assert container.run("dpkg", "--verify", "tessaron").stdout == ""

        # A release that cannot start: swapped in at the next start, it exits 1
        # at once; systemd starts it again until the rollback helper puts the
        # previous release back and records this one as failed, which the
        # agent then never applies again.
        broken = broken_release("9.9.9", tmp_path / "broken")
        devplane.command("release", tmp_path / "broken", "--version", "9.9.9")
        container.run("systemctl", "restart", "tessaron")
        log = wait_for_journal(container, "moved /var/lib/tessaron/bin/tessaron.previous back", timeout=180,
                               after=len(log))
        log = wait_for_journal(container, "was rolled back on this machine; not applying it", after=len(log))
        assert agent.read_bytes() == newer
        assert agent.with_name("tessaron.failed").read_bytes() == broken
        assert container.run("systemctl", "is-active", "tessaron").stdout.strip() == "active"
        assert container.run("dpkg", "--verify", "tessaron").stdout == ""


def step(step_id, script, timeout=60):
    return {"id": step_id, "shell": "sh", "script": script, "timeout_seconds": timeout}


def submit_recipe(devplane, tmp_path, job_id, steps):
    path = tmp_path / f"{job_id}.json"
    path.write_text(json.dumps({"id": job_id, "recipe": {
        "id": job_id, "version": "1.0.0", "title": job_id, "platforms": ["linux"],
        "architectures": [HOST_ARCHITECTURE], "steps": steps}}))
    devplane.command("submit", path)


def alive(container, pid):
    return container.run("sh", "-c", f"kill -0 {pid}", check=False).returncode == 0


def command_lines(container):
    """The command lines of the processes running in the container."""
    listed = container.run("sh", "-c", 'for p in /proc/[0-9]*; do tr "\\0" " " <"$p/cmdline"; echo; done',
                           check=False)
    return [line for line in listed.stdout.splitlines() if line.strip()]


@pytest.mark.parametrize("suite", SUITES)
def test_processes_a_job_started_outlive_the_agent_and_a_stop_resumes_the_job(suite, systemd_roots, deb, devplane,
                                                                              tmp_path):
    with Container(tmp_path / "container", systemd_roots[suite]) as container:
        container.boot()
        installed(container, deb, devplane, tmp_path, f"vm-{suite}")
        # A daemon started from a step with its output redirected, as
        # docs/recipes.md says.
        submit_recipe(devplane, tmp_path, "daemon-1", [step(
            "start-daemon", "nohup sleep 100000 >/var/log/example-daemon.log 2>&1 &\necho $! >/var/tmp/daemon.pid")])
        wait_succeeded(devplane, container, "daemon-1")
        daemon = (container.root / "var/tmp/daemon.pid").read_text().strip()
        assert alive(container, daemon)
        log = container.journal("tessaron")
        container.run("systemctl", "restart", "tessaron")
        log = wait_for_journal(container, "starting version", after=len(log))
        assert alive(container, daemon), "the daemon died with systemctl restart tessaron"

        # ... and an update swap, which ends the agent and has systemd start it again.
        release = container.root / "usr/libexec/tessaron/tessaron"
        running = container.run("/usr/libexec/tessaron/tessaron", "version").stdout.strip()
        version = "9" + running[1:]
        release_of_version(release, version, tmp_path / "newer")
        devplane.command("release", tmp_path / "newer", "--version", version)
        container.run("systemctl", "restart", "tessaron")
        log = wait_for_journal(container, f"starting version {version}", after=len(log))
        assert alive(container, daemon), "the daemon died with the update swap"

        # systemctl stop during a long step, a start after it: the job goes on as
        # after a crash; the step, which a stop leaves running, runs again.
        submit_recipe(devplane, tmp_path, "long-1", [
            step("long", "echo started >>/var/tmp/long-runs\nsleep 15\necho done >>/var/tmp/long-runs"),
            step("after", "echo after >>/var/tmp/long-runs")])
        deadline = time.monotonic() + 60
        while not (container.root / "var/tmp/long-runs").exists():
            assert time.monotonic() < deadline, container.journal("tessaron")[-20:]
            time.sleep(0.2)
        container.run("systemctl", "stop", "tessaron")
        assert container.run("systemctl", "is-active", "tessaron", check=False).stdout.strip() == "inactive"
        container.run("systemctl", "start", "tessaron")
        wait_succeeded(devplane, container, "long-1")
        log = wait_for_journal(container, "resuming job long-1 at step 0", timeout=30)
        assert any("resuming job long-1 at step 0" in line for line in log), log[-20:]
        assert (container.root / "var/tmp/long-runs").read_text().splitlines()[-1] == "after"
        statuses = [re.match(r"report long-1: (\w+)", line).group(1)
                    for line in devplane.events("report long-1: ")]
        assert statuses.count("succeeded") == 1 and "failed" not in statuses, statuses


@pytest.mark.parametrize("suite", SUITES)
def test_remove_keeps_configuration_and_data_and_purge_removes_them(suite, systemd_roots, deb, devplane, tmp_path):
    with Container(tmp_path / "container", systemd_roots[suite]) as container:
        container.boot()
        installed(container, deb, devplane, tmp_path, f"vm-{suite}")
        devplane.wait_for("enrolled ", timeout=60)
        identity = container.root / "var/lib/tessaron/identity.json"
        deadline = time.monotonic() + 60
        while not identity.exists():
            assert time.monotonic() < deadline
            time.sleep(0.2)
        config = container.root / "etc/kelbrant-tessaron/config.json"

        container.run("apt-get", "remove", "-y", "tessaron", timeout=180)
        assert container.run("systemctl", "is-active", "tessaron", check=False).stdout.strip() != "active"
        assert not [line for line in command_lines(container) if "tessaron" in line], command_lines(container)
        assert config.exists() and identity.exists()
        assert "enrollment_token" not in json.loads(config.read_text())

        container.run("apt-get", "purge", "-y", "tessaron", timeout=180)
        assert not config.parent.exists()
        assert not (container.root / "var/lib/tessaron").exists()
        assert not [line for line in command_lines(container) if "tessaron" in line], command_lines(container)
        assert container.run("systemctl", "list-unit-files", "tessaron.service", check=False).stdout.count(
            "tessaron.service") == 0
