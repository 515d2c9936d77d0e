"""Where the built programs are and how to start them.

The agent comes from TESSARON_BIN (scripts/test sets it); without it the
release build in build/ is used. The cpclient and updatedriver drivers come
from the same build (or TESSARON_BUILD_DIR). An arm64 build (build-arm64/, see
scripts/build-arm64) runs here under user-mode emulation: every built program
is started through launch().
"""
import os
import pathlib
import platform
import shutil
import subprocess

import pytest

from tessaron_dev import elf

REPO = pathlib.Path(__file__).resolve().parents[2]

HOST_ARCHITECTURE = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine())


def binary_path():
    path = os.environ.get("TESSARON_BIN") or str(REPO / "build/cmd/tessaron/tessaron")
    if not os.access(path, os.X_OK):
        pytest.fail(f"tessaron binary not found at {path}; build it or set TESSARON_BIN")
    return path


def architecture_of(path):
    """"amd64" or "arm64" for an ELF executable of that machine, None for anything else."""
    with open(path, "rb") as f:
        return elf.architecture(f.read(20))


def binary_architecture():
    """The architecture the binary under test is built for (the one it sends and updates by)."""
    return architecture_of(binary_path())


def launch(path, *args):
    """The command line that runs the program at path with args here: an arm64
    executable on another processor runs under qemu-aarch64-static."""
    if architecture_of(path) == "arm64" and HOST_ARCHITECTURE != "arm64":
        qemu = shutil.which("qemu-aarch64-static")
        if qemu is None:
            pytest.fail(f"{path} is an arm64 executable and qemu-aarch64-static is missing "
                        "(scripts/build-arm64 installs it)")
        return [qemu, str(path), *map(str, args)]
    return [str(path), *map(str, args)]


def build_dir():
    """The build folder of the tessaron binary the tests use (or TESSARON_BUILD_DIR)."""
    build = os.environ.get("TESSARON_BUILD_DIR")
    if build:
        return pathlib.Path(build)
    binary = os.environ.get("TESSARON_BIN") or str(REPO / "build/cmd/tessaron/tessaron")
    return pathlib.Path(binary).resolve().parents[2]


def driver_path():
    """The cpclient driver of that build."""
    return str(build_dir() / "tools/cpclient/cpclient")


def updatedriver_path():
    """The updatedriver of the same build."""
    return str(pathlib.Path(driver_path()).parents[1] / "updatedriver/updatedriver")


def debian_package(out):
    """Builds the Debian package of the build under test (cpack) into the folder
    out and returns its path."""
    out = pathlib.Path(out)
    done = subprocess.run(["cpack", "--config", str(build_dir() / "CPackConfig.cmake"), "-G", "DEB", "-B", str(out)],
                          capture_output=True, text=True, timeout=600, check=False)
    assert done.returncode == 0, (done.stdout, done.stderr)
    [package] = out.glob("tessaron_*.deb")
    return package


def release_of_version(release, version, out):
    """A copy of the release executable that prints version: its version text,
    which occurs once in the stripped executable, replaced by one of the same
    length, so that the agent runs as built. Returns the copy's bytes."""
    def version_of(path):
        done = subprocess.run(launch(path, "version"), capture_output=True, text=True, timeout=120, check=True)
        return done.stdout.strip()
    built = version_of(release)
    data = pathlib.Path(release).read_bytes()
    assert len(version) == len(built) and data.count(built.encode()) == 1, (built, version)
    out = pathlib.Path(out)
    out.write_bytes(data.replace(built.encode(), version.encode()))
    out.chmod(0o755)
    assert version_of(out) == version
    return out.read_bytes()
