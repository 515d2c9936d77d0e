"""Which architecture an ELF executable is built for, in the names the agent
sends and picks its update artifact by (Debian's): "amd64" and "arm64".

Standard library only: the test harness asks it of the built programs without
needing the signing code's cryptography.
"""

# e_machine of a 64-bit little-endian ELF file: EM_X86_64 and EM_AARCH64.
_MACHINES = {62: "amd64", 183: "arm64"}


def architecture(data):
    """The architecture of an ELF executable (its bytes, at least the first 20), or
    None for anything else."""
    if len(data) < 20 or data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return None
    return _MACHINES.get(int.from_bytes(data[18:20], "little"))


PT_INTERP = 3


def loads_libraries(data):
    """Whether a 64-bit little-endian ELF executable (its bytes) names a program
    interpreter, the dynamic loader that maps its shared libraries; a static
    executable names none. None for anything else."""
    if architecture(data) is None or len(data) < 64:
        return None
    phoff = int.from_bytes(data[32:40], "little")
    phentsize = int.from_bytes(data[54:56], "little")
    phnum = int.from_bytes(data[56:58], "little")
    for i in range(phnum):
        start = phoff + i * phentsize
        if start + 4 > len(data):
            return None
        if int.from_bytes(data[start:start + 4], "little") == PT_INTERP:
            return True
    return False
