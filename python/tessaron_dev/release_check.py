"""What "devplane release" checks before it publishes: each file is an agent
executable (ELF) for the architecture it is published for; where this machine
can run it, its "version" output is the version it is published as (an agent
refuses, before the swap, a release that says otherwise, so a mislabeled one
would only be downloaded and refused on every machine); and the version is
newer than the one published now, unless the operator allows a step back.

Versions compare as the agent compares them: major.minor.patch as numbers,
one leading "v" allowed.
"""
import platform
import subprocess
import tempfile

from . import elf, release
from .signing import SigningError

# The architecture of the executables this machine runs itself.
HOST = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine())
VERSION_TIMEOUT_SECONDS = 10
# What an executable asked for its version starts with: no variable of the operator's shell.
_ENVIRONMENT = {"PATH": "/usr/bin:/bin", "LANG": "C"}


def check_executable(architecture, path, data, version):
    """Raises SigningError unless data (the file at path) is an ELF executable for
    architecture that, run here with "version" when this machine runs that
    architecture, prints version. Returns a note for the operator when it could
    not be run here, else None."""
    found = elf.architecture(data)
    if found is None:
        raise SigningError(f"{path} is not an agent executable (no 64-bit ELF header for amd64 or arm64)")
    if found != architecture:
        raise SigningError(f"{path} is an executable for {found}, not {architecture}")
    if found != HOST:
        return f"{path} was not run: it is built for {found}, this machine runs {HOST or 'neither'}"
    with tempfile.TemporaryDirectory(prefix="devplane-release-") as folder:
        try:
            done = subprocess.run([str(path), "version"], capture_output=True, timeout=VERSION_TIMEOUT_SECONDS,
                                  cwd=folder, env=dict(_ENVIRONMENT, HOME=folder), stdin=subprocess.DEVNULL,
                                  check=False)
        except subprocess.TimeoutExpired as e:
            raise SigningError(f"{path} did not answer \"version\" within {VERSION_TIMEOUT_SECONDS} s") from e
        except OSError as e:
            raise SigningError(f"{path} cannot be run to ask its version: {e}") from e
    said = done.stdout.decode("utf-8", "replace").strip()
    if done.returncode != 0:
        error = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise SigningError(f"{path} version ended with exit status {done.returncode}"
                           + (f": {error[0]}" if error else ""))
    if said != version:
        raise SigningError(f"{path} says it is version {said!r}, not {version}; an agent would refuse it "
                           f"before the swap")
    return None


def check_newer(version, current, allow_downgrade):
    """Raises SigningError when version is not newer than the current record's,
    unless allow_downgrade."""
    if current is None or allow_downgrade:
        return
    if release.numbers(version) <= release.numbers(current["version"]):
        raise SigningError(f"version {version} is not newer than {current['version']}, the release published "
                           f"now; agents do not update to it (give --allow-downgrade to publish it anyway, "
                           f"or withdraw {current['version']})")
