"""One release for both architectures: the devplane publishes an amd64 and an
arm64 executable under one signed manifest, and an amd64 agent and an arm64
agent (under user-mode emulation) each swap in the executable for its own
architecture, which then runs on its machine."""
import json
import shutil
import subprocess

from tessaron_harness.binaries import architecture_of, launch, launch_machine, newer_version, release_of_version

# Emulation makes the arm64 agent's RSA key generation and TLS many times slower.
SLOW = 180


def version_of(executable):
    done = subprocess.run(launch(executable, "version"), capture_output=True, text=True, timeout=SLOW, check=False)
    assert done.returncode == 0, done
    return done.stdout.strip()


class Machine:
    """An agent installed from a build: its executable, configuration and data."""

    def __init__(self, root, build, devplane, vm_id):
        self.exe = root / "bin" / "tessaron"
        self.exe.parent.mkdir(parents=True)
        shutil.copy2(build, self.exe)
        self.original = self.exe.read_bytes()
        self.config = root / "config.json"
        devplane.command("agent-config", "--vm-id", vm_id, "--data-directory", root / "data", "-o", self.config)

    def start(self):
        return subprocess.Popen(launch_machine(self.exe, "run", "-config", self.config), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)


def test_one_manifest_updates_each_agent_to_the_executable_for_its_architecture(devplane, tmp_path, amd64_bin,
                                                                                arm64_bin):
    machines = {arch: Machine(tmp_path / arch, build, devplane, f"vm-{arch}")
                for arch, build in (("amd64", amd64_bin), ("arm64", arm64_bin))}
    running = {arch: version_of(machine.exe) for arch, machine in machines.items()}
    assert running["amd64"] == running["arm64"], running
    # The releases are the builds with their version text made the next one:
    # each must report the version it is published as before it is swapped in.
    newer = newer_version(running["amd64"])
    releases = {arch: tmp_path / f"tessaron-{newer}-{arch}" for arch in machines}
    for arch, machine in machines.items():
        release_of_version(machine.exe, newer, releases[arch])
    # Plain paths: the devplane tells the architectures apart by the ELF headers.
    devplane.command("release", releases["arm64"], releases["amd64"], "--version", newer)
    status, body = devplane.get("/tessaron/latest.json")
    assert status == 200
    listed = [(a["platform"], a["architecture"], a["url"].removeprefix(devplane.url))
              for a in json.loads(body)["artifacts"]]
    assert listed == [("linux", "amd64", f"/tessaron/releases/{newer}/tessaron"),
                      ("linux", "arm64", f"/tessaron/releases/{newer}/arm64/tessaron")]

    # Both agents at once: each enrols, finds the release newer than itself, swaps
    # it in and exits 0 for the service manager to start the new release.
    agents = {arch: machine.start() for arch, machine in machines.items()}
    for arch, agent in agents.items():
        output, _ = agent.communicate(timeout=SLOW)
        assert agent.returncode == 0, (arch, output)
        assert f"Tessaron update {newer} swapped in for {running[arch]}" in output, (arch, output)

    for arch, machine in machines.items():
        assert machine.exe.read_bytes() == releases[arch].read_bytes(), arch
        assert machine.exe.with_name("tessaron.previous").read_bytes() == machine.original, arch
        assert architecture_of(machine.exe) == arch
        # What the service manager starts next runs on its machine.
        assert version_of(machine.exe) == newer, arch
