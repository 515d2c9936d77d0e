"""Which architecture an executable of the agent is for, as the operator's
tools name it when they publish releases.

The names are the ones the agent sends and picks its update artifact by
(Debian's): "amd64" and "arm64". An operator gives an executable as
"ARCH=PATH", or as PATH alone, when its ELF header says which architecture it
is for; a file that is not such an executable is taken for amd64 here, the
architecture of the first releases (and refused by release_check).
"""
import pathlib

from . import elf
from .signing import SigningError

ARCHITECTURES = ("amd64", "arm64")
DEFAULT = "amd64"


def read_executable(argument):
    """(architecture, path, bytes) of an "ARCH=PATH" or "PATH" argument. Raises
    SigningError for an executable built for another architecture than the one
    named, OSError when the file cannot be read."""
    named, sep, rest = argument.partition("=")
    if sep and named in ARCHITECTURES:
        path = rest
    else:
        named, path = None, argument
    data = pathlib.Path(path).read_bytes()
    found = elf.architecture(data)
    if named and found and found != named:
        raise SigningError(f"{path} is an executable for {found}, not {named}")
    return named or found or DEFAULT, path, data


def read_executables(arguments):
    """read_executable of each argument, in order; SigningError when two name the
    same architecture."""
    executables = []
    paths = {}
    for argument in arguments:
        architecture, path, data = read_executable(argument)
        if architecture in paths:
            raise SigningError(f"two executables for {architecture}: {paths[architecture]} and {path}")
        paths[architecture] = path
        executables.append((architecture, path, data))
    return executables
