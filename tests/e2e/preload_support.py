"""Small LD_PRELOAD libraries that change what the agent sees of the system.

The C sources live in tests/support; each is compiled once per test session
for the architecture of the binary under test (with the system's C compiler,
or Debian's cross compiler for an arm64 build run under emulation), and
preload_env() gives the environment that loads it into the agent. A sanitized build insists that its runtime comes
first among the loaded libraries; a preloaded shim comes before it, which is
harmless for these shims (they only wrap a few calls), so that check is turned
off (the options scripts/test sets are kept).
"""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from tessaron_dev import elf
from tessaron_harness.binaries import HOST_ARCHITECTURE, REPO, binary_architecture, binary_path

_BUILT = {}
CROSS_COMPILERS = {"arm64": "aarch64-linux-gnu-gcc"}


def build_shim(source_name):
    """Compiles tests/support/<source_name> into a shared library (once per session); its path."""
    with open(binary_path(), "rb") as f:
        if not elf.loads_libraries(f.read(64 * 1024)):
            # scripts/test runs the same test against the sanitizer build, which is dynamic.
            pytest.skip("LD_PRELOAD cannot reach into a static executable")
    if source_name not in _BUILT:
        architecture = binary_architecture()
        name = "cc" if architecture == HOST_ARCHITECTURE else CROSS_COMPILERS[architecture]
        compiler = shutil.which(name)
        if compiler is None:
            pytest.skip(f"no C compiler ({name}) to build {source_name}")
        library = pathlib.Path(tempfile.mkdtemp(prefix="tessaron-shim-")) / (
            pathlib.Path(source_name).stem + ".so")
        subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", str(library),
                        str(REPO / "tests" / "support" / source_name), "-ldl"],
                       check=True, capture_output=True, text=True, timeout=120)
        _BUILT[source_name] = library
    return _BUILT[source_name]


def preload_env(library, **extra):
    """The environment additions that preload library into the agent, with extra."""
    asan = os.environ.get("ASAN_OPTIONS")
    return {"LD_PRELOAD": str(library), **extra,
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}
