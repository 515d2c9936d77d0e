"""The release executable on other machines of a fleet: the same file run
through chroot inside Debian 11, 12 and 13 root file systems (made by
scripts/fleet-roots), and inside bare roots that hold nothing but the
executable and the few files it reads, without any C library.

In the Debian roots the agent goes through its whole story against the
devplane on this machine's loopback: version, check-config, enrolment, a
heartbeat, a job with steps, a catalogue scan, and a self-update swap. In the
bare roots it enrols and heartbeats with a control plane named in /etc/hosts,
trusting it by the system's roots where one distribution family keeps them,
and loads no file of a shared library or name-service module on the way.
"""
import datetime
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from tessaron_harness import chroot
from tessaron_harness.binaries import (HOST_ARCHITECTURE, binary_architecture, debian_package, newer_version,
                                       release_of_version)
from tessaron_harness.fakecp import HEARTBEAT, FakeControlPlane
from tessaron_harness.service import Service
from tessaron_harness.signer import Signer

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="chroot and mounts need root"),
    pytest.mark.skipif(shutil.which("chroot") is None, reason="no chroot command"),
]

SUITES = {"bullseye": "11", "bookworm": "12", "trixie": "13"}
EXE = "/opt/tessaron/tessaron"
AGENT = "/var/lib/tessaron/bin/tessaron"  # where the package's service runs the agent
CONFIG = chroot.CONFIG


@pytest.fixture(scope="module")
def debian_roots():
    if binary_architecture() != HOST_ARCHITECTURE:
        pytest.skip("the roots are of this machine's architecture")
    return chroot.fleet_roots("minbase", list(SUITES))


def version_here(tessaron_bin):
    return subprocess.run([tessaron_bin, "version"], capture_output=True, text=True, timeout=30,
                          check=True).stdout.strip()


def install_agent(root, tessaron_bin, config, key, ca=None, ca_inside="/etc/kelbrant-tessaron/ca.pem"):
    """The executable (unless tessaron_bin is None: a package installed it) and
    its configuration, key and CA inside root; returns the path here of the
    executable that the agent runs as."""
    exe = root / AGENT.lstrip("/") if tessaron_bin is None else chroot.install(root, tessaron_bin, EXE, 0o755)
    chroot.write_agent_config(root, config, key, ca, ca_inside)
    return exe


def start(root, exe=AGENT):
    return Service(CONFIG, argv=chroot.command(root, exe, "run", "-config", CONFIG), env=chroot.ENV,
                   inherit_env=False)


def fleet_job(suite):
    step = {"shell": "sh", "timeout_seconds": 60}
    return {
        "id": f"fleet-{suite}",
        "recipe": {
            "id": "fleet", "version": "1.0.0", "title": "Which release is this", "platforms": ["linux"],
            "architectures": [HOST_ARCHITECTURE],
            "steps": [dict(step, id="record", script="cat /etc/debian_version > /var/tmp/fleet-proof"),
                      dict(step, id="tools", shell="bash", script="dpkg-query -W -f='${Version}' dpkg")],
            "verify": [dict(step, id="check", script="test -s /var/tmp/fleet-proof")],
        },
    }


CATALOG = {
    "version": "fleet-1",
    "detectors": [{"software_id": 7001, "slug": "libc6", "title": "The C library", "shell": "sh",
                   "script": "dpkg-query -W -f='${Version}' libc6", "timeout_seconds": 30}],
}


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return debian_package(tmp_path_factory.mktemp("deb"))


@pytest.mark.parametrize("suite", list(SUITES))
def test_package_installs_and_the_agent_runs_its_whole_story_in_debian_roots(
        suite, debian_roots, deb, devplane, tmp_path, tessaron_bin):
    devplane.command("agent-config", "--vm-id", f"vm-{suite}", "--data-directory", tmp_path / "unused",
                     "-o", tmp_path / "config.json")
    config = json.loads((tmp_path / "config.json").read_text())
    running = version_here(tessaron_bin)
    with chroot.mounted_root(tmp_path / "chroot", debian_roots[suite]) as root:
        assert (root / "etc/debian_version").read_text().startswith(SUITES[suite])
        shutil.copyfile(deb, root / "tmp/tessaron.deb")
        installed = chroot.run(root, "dpkg", "-i", "/tmp/tessaron.deb", timeout=120)
        assert installed.returncode == 0, installed
        depends = chroot.run(root, "dpkg-query", "-W", "-f=${Depends}${Pre-Depends}", "tessaron").stdout
        assert not re.search(r"\blib", depends), depends
        exe = install_agent(root, None, config, config["signing_public_key_path"], config["root_ca_path"])
        version = chroot.run(root, "/usr/sbin/tessaron", "version")
        assert (version.returncode, version.stdout.strip()) == (0, running), version
        checked = chroot.run(root, AGENT, "check-config", "-config", CONFIG)
        assert (checked.returncode, checked.stdout) == (0, "configuration is valid\n"), checked

        job = fleet_job(suite)
        (devplane.state / "outbox" / "job.json").write_text(json.dumps(job))
        (devplane.state / "outbox" / "catalog.json").write_text(json.dumps(CATALOG))
        agent = start(root)
        try:
            agent.wait_for(r"^using OpenSSL \S+ and libcurl \S+ \(built in: ")
            waited = devplane.command("wait", "--job", job["id"], "--timeout", "120", check=False)
            assert waited.returncode == 0, (waited.stdout, agent.lines)
            libc = chroot.run(root, "dpkg-query", "-W", "-f=${Version}", "libc6").stdout
            inventory = devplane.wait_for("inventory from ", timeout=60)[0]
            assert f"#7001 installed {libc}" in inventory, inventory
        finally:
            code = agent.interrupt()
        assert code == 0, (agent.lines, agent.stderr)
        # The steps ran inside the root, with its tools.
        assert (root / "var/tmp/fleet-proof").read_text() == (root / "etc/debian_version").read_text()

        # A newer release: swapped in at the next start, before its first heartbeat.
        original = exe.read_bytes()
        newer = newer_version(running)
        release = tmp_path / "tessaron-newer"
        release_of_version(exe, newer, release)
        devplane.command("release", release, "--version", newer)
        agent = start(root)
        code = agent.wait(timeout=120)
        assert code == 0, (agent.lines, agent.stderr)
        assert f"Tessaron update {newer} swapped in for {running}; exiting so that the service manager starts it" \
            in agent.lines
        assert exe.read_bytes() == release.read_bytes()
        assert exe.with_name("tessaron.previous").read_bytes() == original
        version = chroot.run(root, "/usr/sbin/tessaron", "version")
        assert (version.returncode, version.stdout.strip()) == (0, newer), version
        verified = chroot.run(root, "dpkg", "--verify", "tessaron")
        assert (verified.returncode, verified.stdout) == (0, ""), verified


# A hosts line with modules that a static executable must not load: from
# Debian with systemd-resolved and Avahi.
NSSWITCH = """passwd: files systemd
group: files systemd
hosts: files mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] myhostname dns
"""


@pytest.mark.parametrize("layout", ["root_ca_path", "rhel"])
def test_release_runs_in_a_root_without_a_c_library(layout, tmp_path, tessaron_bin, ca):
    """layout root_ca_path: the control plane's CA is the configured root_ca_path;
    rhel: there is none, and the agent trusts the control plane by the system's
    roots alone, which are only where Fedora and RHEL keep them."""
    if binary_architecture() != HOST_ARCHITECTURE:
        pytest.skip("runs the executable natively")
    name = "cp.fleet.test"
    signer = Signer()
    signer.write_public_key(tmp_path / "signing.pem")
    with FakeControlPlane(ca.issue("server", dns=(name,), ips=())) as cp, \
            chroot.mounted_root(tmp_path / "chroot") as root:
        url = cp.url.replace("127.0.0.1", name)
        config = {"control_plane_url": url, "vm_id": f"vm-bare-{layout}", "enrollment_token": "token-1",
                  "request_timeout_seconds": 5}
        if layout == "rhel":
            install_agent(root, tessaron_bin, config, tmp_path / "signing.pem", ca.cert_path,
                          ca_inside="/etc/pki/tls/certs/ca-bundle.crt")
        else:
            install_agent(root, tessaron_bin, config, tmp_path / "signing.pem", ca.cert_path)
        (root / "etc/hosts").write_text(f"127.0.0.1 {name}\n")
        (root / "etc/nsswitch.conf").write_text(NSSWITCH)
        # The only things in the root besides /proc and /dev.
        files = sorted(str(p.relative_to(root)) for top in root.iterdir() if top.name not in ("proc", "dev")
                       for p in [top, *top.rglob("*")] if p.is_file())
        assert not any(re.search(r"(^|/)(lib|ld-)|\.so", f) for f in files), files

        trace = tmp_path / "strace.log"
        agent = Service(CONFIG, argv=chroot.command(root, EXE, "run", "-config", CONFIG, strace_to=trace),
                        env=chroot.ENV, inherit_env=False)
        try:
            deadline = time.monotonic() + 60
            while not any(r.path == HEARTBEAT for r in cp.requests):
                if agent.proc.poll() is not None:
                    agent.wait()
                    pytest.fail(f"the agent ended: {agent.lines} {agent.stderr}")
                assert time.monotonic() < deadline, agent.lines
                time.sleep(0.1)
        finally:
            # The agent is strace's child (chroot became the agent).
            children = pathlib.Path(f"/proc/{agent.proc.pid}/task/{agent.proc.pid}/children").read_text().split()
            for child in children:
                os.kill(int(child), signal.SIGINT)
            code = agent.wait()
        assert code == 0, (agent.lines, agent.stderr)
        assert not [r for r in cp.requests if r.problems], [r.problems for r in cp.requests]
        assert (root / "var/lib/tessaron/identity.json").exists()

    # What the agent opened after chroot started it: its own files, never a
    # shared object or a name-service module.
    lines = trace.read_text().splitlines()
    started = next(i for i, line in enumerate(lines) if f'execve("{EXE}"' in line)
    opened = [m.group(1) for line in lines[started:] if (m := re.search(r'open(?:at2?)?\((?:[^,]*, )?"([^"]*)"', line))]
    assert "/etc/hosts" in opened and "/etc/nsswitch.conf" in opened, opened
    assert not [p for p in opened if ".so" in p or "libnss" in p], opened


@pytest.mark.parametrize("zone", ["TZ", "localtime"])
def test_stopped_line_in_local_time_without_a_c_library(zone, tmp_path, tessaron_bin):
    """The stopped line's local time comes from TZ, or from /etc/localtime."""
    if binary_architecture() != HOST_ARCHITECTURE:
        pytest.skip("runs the executable natively")
    tokyo = pathlib.Path("/usr/share/zoneinfo/Asia/Tokyo")
    if zone == "localtime" and not tokyo.exists():
        pytest.skip("no time zone data on this machine")
    with chroot.mounted_root(tmp_path / "chroot") as root:
        chroot.install(root, tessaron_bin, EXE, 0o755)
        env = {}
        if zone == "TZ":
            env["TZ"] = "FLEET-5:30"  # a POSIX rule, five and a half hours ahead of UTC
            offset = datetime.timedelta(hours=5, minutes=30)
        else:
            chroot.install(root, tokyo, "/etc/localtime")
            offset = datetime.timedelta(hours=9)
        before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
        done = chroot.run(root, EXE, "check-config", "-config", "/missing.json", env=env)
        after = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    stamp = re.match(r"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) tessaron stopped: read configuration: ", done.stderr)
    assert stamp, done.stderr
    local = datetime.datetime.strptime(stamp.group(1), "%Y/%m/%d %H:%M:%S")
    assert before + offset <= local <= after + offset, (done.stderr, before, offset)
