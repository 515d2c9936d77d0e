"""Small LD_PRELOAD libraries that change what the agent sees of the system.

A test gives the C source of a shim; it is compiled once per test session with
the system's C compiler, and preload_env() gives the environment that loads it
into the agent. The sanitizer build insists that its runtime comes first among
the loaded libraries; a preloaded shim comes before it, so that check is
turned off for these runs (the options scripts/test sets are kept).
"""
import hashlib
import os
import pathlib
import subprocess
import tempfile

_BUILT = {}


def build_shim(name, source):
    """Compiles source into lib<name>.so (once per session) and returns its path."""
    key = (name, hashlib.sha256(source.encode()).hexdigest())
    if key not in _BUILT:
        directory = pathlib.Path(tempfile.mkdtemp(prefix=f"tessaron-shim-{name}-"))
        c_file = directory / f"{name}.c"
        c_file.write_text(source)
        library = directory / f"lib{name}.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", str(library),
                        str(c_file), "-ldl"], check=True, capture_output=True, text=True)
        _BUILT[key] = library
    return _BUILT[key]


def preload_env(library, **extra):
    """The environment additions that preload library into the agent."""
    env = {"LD_PRELOAD": str(library), **extra}
    asan = os.environ.get("ASAN_OPTIONS")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env
