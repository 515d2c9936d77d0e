""""devplane release" publishes only what an agent would swap in: an agent
executable (ELF) for the architecture named or found, whose "version" output is
the version given where this machine can run it, and newer than the release
published now unless --allow-downgrade. A refusal changes nothing."""
import json
import shutil
import time

from tessaron_dev import release_history
from tessaron_harness.binaries import HOST_ARCHITECTURE, binary_path, release_of_version, version_of


def arm64_header(path):
    """A file that starts like an arm64 ELF executable (this machine cannot run it)."""
    path.write_bytes(b"\x7fELF\x02\x01\x01" + bytes(11) + (183).to_bytes(2, "little") + bytes(44))
    return path


def published(plane):
    current = plane.state / "releases" / "current.json"
    return json.loads(current.read_text())["version"] if current.exists() else None


def test_release_refuses_what_an_agent_would_not_swap_in(devplane, tmp_path):
    assert HOST_ARCHITECTURE == "amd64", "the cases are written for an amd64 machine"
    built = version_of(binary_path())
    agent = tmp_path / "tessaron"
    shutil.copy(binary_path(), agent)
    older = tmp_path / "tessaron-older"
    release_of_version(agent, "0.0.9", older)
    text = tmp_path / "script"
    text.write_text("#!/bin/sh\necho 9.9.9\n")
    text.chmod(0o755)
    devplane.command("release", agent, "--version", built)
    devplane.wait_for(f"release {built} published")
    cases = [
        ([text, "--version", "9.9.9"], f"{text} is not an agent executable (no 64-bit ELF header for amd64 or arm64)"),
        ([agent, "--version", "9.9.9"],
         f"{agent} says it is version '{built}', not 9.9.9; an agent would refuse it before the swap"),
        ([shutil.which("false"), "--version", "9.9.9"], f"{shutil.which('false')} version ended with exit status 1"),
        ([f"arm64={agent}", "--version", "9.9.9"], f"{agent} is an executable for amd64, not arm64"),
        ([agent, "--version", built],
         f"version {built} is not newer than {built}, the release published now; agents do not update to it "
         f"(give --allow-downgrade to publish it anyway, or withdraw {built})"),
        ([older, "--version", "0.0.9"], f"version 0.0.9 is not newer than {built}"),
        ([agent, "--version", "1.2"], "version '1.2' is not major.minor.patch"),
    ]
    for args, message in cases:
        refused = devplane.command("release", *args, check=False)
        assert (refused.returncode, refused.stdout) == (1, ""), (args, refused.stdout)
        assert refused.stderr.startswith(f"devplane: {message}"), (args, refused.stderr)
        assert published(devplane) == built
    time.sleep(1.5)  # "serve" looks at the release every second: it saw no other
    assert len(devplane.events("release ")) == 1 and not (devplane.state / "releases" / "9.9.9").exists()

    # A step back when the operator says so; an executable this machine cannot run is
    # published with a note that its version was not asked.
    done = devplane.command("release", older, "--version", "0.0.9", "--allow-downgrade")
    assert done.stdout.startswith(f"published {older} as version 0.0.9") and published(devplane) == "0.0.9"
    arm = arm64_header(tmp_path / "tessaron-arm64")
    done = devplane.command("release", arm, "--version", "0.2.0")
    assert done.stderr == (f"devplane: {arm} was not run: it is built for arm64, this machine runs amd64; "
                           "its version is taken as given\n")
    assert published(devplane) == "0.2.0"


A = {"version": "0.1.0", "sha256": "a" * 64}
B = {"version": "0.2.0", "sha256": "b" * 64, "architectures": {"arm64": "c" * 64}}


def test_serve_tells_a_release_from_a_withdrawal_by_what_was_served_before():
    cases = [
        ((None, []), (None, []), None),
        ((None, []), (A, []), "release 0.1.0 published (amd64 sha256 aaaaaaaaaaaa)"),
        ((A, []), (B, []), "release 0.2.0 published (amd64 sha256 bbbbbbbbbbbb, arm64 sha256 cccccccccccc)"),
        ((A, []), (B, [A]), "release 0.2.0 published (amd64 sha256 bbbbbbbbbbbb, arm64 sha256 cccccccccccc)"),
        ((B, [A]), (A, [A]), "release 0.2.0 withdrawn; serving 0.1.0 again"),  # history not yet written
        ((A, [A]), (A, []), None),                                              # ... and then written
        ((B, [A]), (A, []), "release 0.2.0 withdrawn; serving 0.1.0 again"),
        ((A, []), (None, []), "release 0.1.0 withdrawn; no release is served now"),
    ]
    for before, after, line in cases:
        assert release_history.change_line(before, after) == line, (before, after)
