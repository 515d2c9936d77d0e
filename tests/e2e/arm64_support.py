"""The two builds that the arm64 tests run side by side: the native amd64 one
(build/) and the arm64 one (build-arm64/, made by scripts/build-arm64), which
runs here under user-mode emulation (tessaron_harness.binaries.launch).

TESSARON_AMD64_BIN and TESSARON_ARM64_BIN name other executables; a build
named that way must be there, while a missing build in its usual place only
skips the tests that need it.
"""
import os

import pytest

from tessaron_harness.binaries import REPO, architecture_of

DEFAULTS = {"amd64": REPO / "build/cmd/tessaron/tessaron", "arm64": REPO / "build-arm64/cmd/tessaron/tessaron"}


def build_of(architecture):
    """The path of the tessaron executable built for architecture."""
    given = os.environ.get(f"TESSARON_{architecture.upper()}_BIN")
    path = given or str(DEFAULTS[architecture])
    if not os.path.exists(path):
        message = f"no {architecture} build at {path}"
        if given:
            pytest.fail(message)
        pytest.skip(f"{message} (scripts/build-arm64 makes the arm64 one)")
    found = architecture_of(path)
    assert found == architecture, f"{path} is built for {found}, not {architecture}"
    return path
