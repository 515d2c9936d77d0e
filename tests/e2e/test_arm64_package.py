"""The arm64 Debian package of the cross build (build-arm64/): an arm64
package without library dependencies, lintian-clean, whose release is the
static arm64 agent that runs here under user-mode emulation with no arm64
library at all."""
import pathlib
import re
import subprocess

import pytest

from tessaron_dev import elf
from tessaron_harness.binaries import launch


def run(*args):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=600, check=False)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done.stdout


@pytest.fixture
def arm64_deb(arm64_bin, tmp_path):
    build = pathlib.Path(arm64_bin).resolve().parents[2]
    run("cpack", "--config", build / "CPackConfig.cmake", "-G", "DEB", "-B", tmp_path / "deb")
    [package] = (tmp_path / "deb").glob("tessaron_*_arm64.deb")
    return package


def test_arm64_package_depends_on_no_library_and_passes_lintian(arm64_deb, arm64_bin, tmp_path):
    assert run("dpkg-deb", "-f", arm64_deb, "Architecture").strip() == "arm64"
    depends = run("dpkg-deb", "-f", arm64_deb, "Depends", "Pre-Depends")
    assert not re.search(r"\blib", depends), depends
    verdict = subprocess.run(["lintian", str(arm64_deb)], capture_output=True, text=True, timeout=600, check=False)
    assert verdict.returncode == 0 and not re.search(r"^[EW]:", verdict.stdout, re.M), verdict.stdout
    run("dpkg-deb", "-x", arm64_deb, tmp_path / "tree")
    release = tmp_path / "tree/usr/libexec/tessaron/tessaron"
    data = release.read_bytes()
    assert elf.architecture(data[:20]) == "arm64"
    assert elf.loads_libraries(data) is False
    # The emulator is given no arm64 library: a static executable needs none.
    assert run(*launch(release, "version")) == run(*launch(arm64_bin, "version"))
