"""The shared Python in python/ as its users meet it: every executable finds it
from its own location, wherever it is started from and without PYTHONPATH; and
the fake control plane stays an implementation of the protocol of its own,
sharing with the devplane only the operator's signing and certificate code."""
import ast
import os
import subprocess
import sys

import pytest

from tessaron_harness.binaries import REPO

# (command line, its program name in the usage line)
EXECUTABLES = [
    ([REPO / "tools/devplane/devplane"], "devplane"),
    ([REPO / "tools/tessaron-sign"], "tessaron-sign"),
    ([REPO / "scripts/crash-trials"], "crash-trials"),
    (["/usr/bin/python3", REPO / "bench/agent/run.py"], "run.py"),
]


def clean_env():
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}


@pytest.mark.parametrize("command,program", EXECUTABLES, ids=[p for _, p in EXECUTABLES])
def test_executables_find_the_shared_python_from_anywhere(command, program, tmp_path):
    # --help imports every module the executable imports at its top (for run.py all the
    # benchmark's phases), so a module that lost a name or its path fails here.
    done = subprocess.run([*map(str, command), "--help"], cwd=tmp_path, env=clean_env(), capture_output=True,
                          text=True, timeout=60, check=False)
    assert (done.returncode, done.stderr) == (0, ""), done
    assert done.stdout.startswith(f"usage: {program} "), done.stdout


# What the harness may take from tessaron_dev: the operator's signing, certificates
# and times, and what those use. Never the devplane's server side (registry, outbox,
# release storage, status page, ...).
SHARED_WITH_DEVPLANE = {"tessaron_dev", "tessaron_dev.certificates", "tessaron_dev.elf", "tessaron_dev.safefile",
                        "tessaron_dev.signing", "tessaron_dev.times"}


def modules_loaded_by(*names):
    """The tessaron_* modules a fresh interpreter has loaded after importing names."""
    code = ("import importlib, sys\n"
            f"for name in {list(names)!r}:\n"
            "    importlib.import_module(name)\n"
            "print('\\n'.join(sorted(m for m in sys.modules if m.startswith('tessaron_'))))\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=REPO / "python", env=clean_env(), capture_output=True,
                          text=True, timeout=60, check=True)
    return set(done.stdout.split())


def package_modules(package):
    return [f"{package}.{p.stem}" for p in sorted((REPO / "python" / package).glob("*.py")) if p.stem != "__init__"]


def test_the_fake_and_the_devplane_share_only_the_operators_signing_and_certificates():
    harness = modules_loaded_by(*package_modules("tessaron_harness"))
    assert "tessaron_harness.fakecp" in harness  # what is checked was loaded
    assert {m for m in harness if m.startswith("tessaron_dev")} <= SHARED_WITH_DEVPLANE

    devplane = modules_loaded_by(*package_modules("tessaron_dev"))
    assert "tessaron_dev.server" in devplane and "tessaron_dev.registry" in devplane
    assert not {m for m in devplane if m.startswith("tessaron_harness")}


E2E = REPO / "tests" / "e2e"
# The code that waits in the end-to-end tests: these modules, and the harness they use.
WAITING_CODE = sorted(E2E.glob("*.py")) + sorted((REPO / "python" / "tessaron_harness").glob("*.py"))


def imported_modules(path):
    """The names of the modules path imports at any level (first component)."""
    tree = ast.parse(path.read_text(), str(path))
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return names


def test_no_end_to_end_module_imports_a_test_module_or_conftest():
    # Shared rigs live in tessaron_harness or a *_support module, fixtures in
    # conftest.py, where pytest finds them without an import.
    found = {p.name: sorted(m for m in imported_modules(p) if m.startswith("test_") or m == "conftest")
             for p in sorted(E2E.glob("*.py"))}
    assert {name: modules for name, modules in found.items() if modules} == {}


def loops_without_deadline(path):
    """The lines of the while loops of path that sleep or wait with no deadline,
    time limit or timeout anywhere in the loop."""
    source = path.read_text()
    lines = []
    for node in ast.walk(ast.parse(source, str(path))):
        if isinstance(node, ast.While):
            loop = ast.get_source_segment(source, node)
            waits = any(word in loop for word in ("sleep(", ".wait(", ".poll(", ".get("))
            bounded = any(word in loop for word in ("deadline", "monotonic()", "timeout"))
            if waits and not bounded:
                lines.append(node.lineno)
    return lines


def test_every_wait_of_the_end_to_end_tests_has_a_deadline():
    # A stalled agent must fail its test, not hang the run.
    found = {p.name: loops_without_deadline(p) for p in WAITING_CODE}
    assert {name: lines for name, lines in found.items() if lines} == {}
