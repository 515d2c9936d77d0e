"""Where the built programs are and how to start them.

The agent comes from TESSARON_BIN (scripts/test sets it); without it the
release build in build/ is used. The cpclient and updatedriver drivers come
from the same build (or TESSARON_BUILD_DIR). An arm64 build (build-arm64/, see
scripts/build-arm64) runs here under user-mode emulation: every built program
is started through launch().
"""
import json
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


# The kernel's registration of arm64 executables with qemu-aarch64-static as
# their interpreter ("F": opened now, so that it is found from any root).
_ARM64_BINFMT = (r":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00"
                 r":\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:{qemu}:F")


def launch_machine(path, *args):
    """Like launch, but an arm64 program on another processor runs where the
    kernel itself starts arm64 executables through qemu-aarch64-static, so
    that the programs it starts run too (the agent runs a staged release
    before it swaps it in). That registration lives in a user namespace of
    its own (root mapped to root, a mount namespace with its own
    binfmt_misc): the machine's own registrations are not touched."""
    command = launch(path, *args)
    if command[0] == str(path):
        return command
    register = _ARM64_BINFMT.format(qemu=command[0])
    script = ('mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && '
              'printf %s "$0" > /proc/sys/fs/binfmt_misc/register && exec "$@"')
    return ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, register, *command[1:]]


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


def version_of(path):
    """What the executable at path prints for "version"."""
    done = subprocess.run(launch(path, "version"), capture_output=True, text=True, timeout=120, check=True)
    return done.stdout.strip()


def newer_version(version):
    """The next version of the same length (the length release_of_version
    needs): the last digit that is not 9 goes up, the 9s after it become 0."""
    digits = list(version)
    for i in reversed(range(len(digits))):
        if digits[i] == "9":
            digits[i] = "0"
        elif digits[i].isdigit():
            digits[i] = str(int(digits[i]) + 1)
            return "".join(digits)
    raise ValueError(f"no version of the length of {version} is newer than it")


_BROKEN_RELEASE_C = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "version") == 0) {
    puts(VERSION);
    return 0;
  }
  const char* runs = getenv("RUNS");
  FILE* f = runs ? fopen(runs, "a") : NULL;
  if (f) fputs("broken\n", f), fclose(f);
  fputs(MESSAGE "\n", stderr);
  return 1;
}
"""


def broken_release(version, out, message="this release cannot start"):
    """A release that reports version, as a release must before it is swapped
    in, and then cannot start: it exits 1 with message on standard error (and
    appends "broken" to the file $RUNS names, when set). A static executable
    of this machine, so that it runs in any root. Returns its bytes."""
    out = pathlib.Path(out)
    source = out.with_name(out.name + ".c")
    source.write_text(_BROKEN_RELEASE_C)
    subprocess.run(["cc", "-static", "-O1", f"-DVERSION={json.dumps(version)}", f"-DMESSAGE={json.dumps(message)}",
                    "-o", str(out), str(source)], check=True, timeout=120)
    source.unlink()
    return out.read_bytes()


def release_of_version(release, version, out):
    """A copy of the release executable that prints version: its version text,
    which occurs once in the stripped executable, replaced by one of the same
    length, so that the agent runs as built. Returns the copy's bytes."""
    built = version_of(release)
    data = pathlib.Path(release).read_bytes()
    assert len(version) == len(built) and data.count(built.encode()) == 1, (built, version)
    out = pathlib.Path(out)
    out.write_bytes(data.replace(built.encode(), version.encode()))
    out.chmod(0o755)
    assert version_of(out) == version
    return out.read_bytes()
