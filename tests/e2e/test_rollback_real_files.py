"""The rollback helper decides on the files the agent itself uses.

The agent is installed behind a link, as /usr/bin/tessaron -> /opt/tessaron/bin/tessaron:
its update replaces the file behind the link and leaves ".previous" beside that
file, and it looks for ".failed" there too. Its configuration names the data
directory as a person may write it: the key in capitals or mixed case, the path
with escapes, the key given twice, or not at all. The real agent is the judge of
where the data directory is: it must find its identity there, and the helper must
see the request counter grow in the same file.
"""
import json
import os
import shutil
import time

import pytest

from tessaron_harness.binaries import binary_path
from tessaron_harness.cli import run_tessaron, split_stopped
from tessaron_harness.fakecp import HEARTBEAT
from tessaron_harness.fakerelease import BROKEN, ROLLED_BACK, Release
from tessaron_harness.rollback import OLD, WORKING, ScriptedService, ServiceManager
from tessaron_harness.service import Service
from tessaron_harness.signer import Signer

# The folder that holds the configuration and the data directory: a name with
# characters of one to four bytes in UTF-8, a quote, a backslash and U+FFFD.
NAME = 'données-"😀"-\\-\ufffd'
KEEPING = "reached the control plane; keeping it"


def escaped(text, fffd=b"\\ufffd"):
    """text as the body of a JSON string with every character escaped that JSON
    lets one escape ("/" too), U+FFFD written as fffd."""
    out = b""
    for ch in text:
        if ch == "\ufffd":
            out += fffd
        elif ch in '/"\\':
            out += b"\\" + ch.encode()
        elif ord(ch) > 0xFFFF:  # a surrogate pair, the high half in capitals
            v = ord(ch) - 0x10000
            out += b"\\u%04X\\u%04x" % (0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF))
        elif ord(ch) > 0x7E:
            out += b"\\u%04x" % ord(ch)
        else:
            out += ch.encode()
    return b'"' + out + b'"'


def raw(text, fffd=b"\xef\xbf\xbd"):
    """text as a JSON string with only the quote and the backslash escaped and
    every other character in its UTF-8 bytes; U+FFFD written as fffd."""
    body = text.replace("\\", "\\\\").replace('"', '\\"')
    return b'"' + fffd.join(part.encode() for part in body.split("\ufffd")) + b'"'


class LinkedMachine:
    """The agent installed as root/usr/bin/tessaron -> root/opt/tessaron/bin/tessaron,
    its configuration and data directory in root/NAME, its update URLs at
    update_base; what ServiceManager drives (root, executable, config, start)."""

    def __init__(self, root, cp, ca, update_base):
        self.root = root
        self.cp = cp
        self.real = root / "opt/tessaron/bin/tessaron"
        self.executable = root / "usr/bin/tessaron"
        self.real.parent.mkdir(parents=True)
        self.executable.parent.mkdir(parents=True)
        shutil.copy2(binary_path(), self.real)
        self.executable.symlink_to(self.real)
        self.old = self.real.read_bytes()
        self.signer = Signer()
        self.signer.write_public_key(root / "signing.pem")
        self.home = root / NAME
        self.home.mkdir()
        self.data = self.home / "data"
        self.config = self.home / "config.json"
        self.members = {"control_plane_url": cp.url, "vm_id": "vm-e2e",
                        "signing_public_key_path": str(root / "signing.pem"), "root_ca_path": str(ca.cert_path),
                        "poll_interval_seconds": 5, "request_timeout_seconds": 5,
                        "update_manifest_url": update_base + "/tessaron/latest.json",
                        "update_signature_url": update_base + "/tessaron/latest.sig"}

    def write_config(self, data_members):
        """The configuration with data_members (JSON text, bytes) after the others."""
        others = b", ".join(json.dumps({k: v})[1:-1].encode() for k, v in self.members.items())
        self.config.write_bytes(b"{" + others + b", " + data_members + b"}")

    def start(self):
        return Service(self.config, binary=str(self.executable))

    def heartbeats(self):
        return len([r for r in self.cp.requests if r.path == HEARTBEAT])

    def run_until_heartbeat(self, manager=None):
        """One start that runs until its first heartbeat, then is stopped; returns
        what the helper said around it when a manager plays the service manager."""
        before = self.heartbeats()
        if manager:
            manager.helper("pre-start")
        service = self.start()
        try:
            deadline = time.monotonic() + 60
            while self.heartbeats() == before:
                assert service.proc.poll() is None and time.monotonic() < deadline, service.lines
                time.sleep(0.05)
        finally:
            status = service.interrupt()
        assert status == 0, (service.lines, service.stderr)
        if manager:
            manager.stopped(status)
            return manager.said[-2] + manager.said[-1]
        return ""

    def enrol(self):
        """The first start, with the one-time token: the agent enrols and keeps its identity in data."""
        self.write_config(b'"data_directory": %s, "enrollment_token": "token-1"' % raw(str(self.data)))
        self.run_until_heartbeat()
        assert (self.data / "identity.json").exists()

    def counter(self):
        return json.loads((self.data / "identity.json").read_text())["request_counter"]


def spellings(machine):
    """(what the row shows, the members naming the data directory, whether the
    configuration lies beside the data directory): each names machine.data,
    spelled out or left to the default "data" beside the configuration; where a
    row spells it out, the configuration lies elsewhere, so that the default is
    no longer the data directory. Decoys lie where a looser reading would look."""
    data, elsewhere = str(machine.data), raw(str(machine.root / "elsewhere"))
    link = machine.root / "link"
    link.symlink_to(machine.real.parent)  # link/.. is opt/tessaron to the file system
    return [
        ("capitals, every character escaped, white space between tokens",
         b'\n\t"DATA_DIRECTORY"\r\n :\n ' + escaped(data, fffd=b"\\ud800") + b"\n", False),
        ("key with an escape, U+FFFD from a byte that is not UTF-8",
         b'"Data\\u005FDirectory": ' + raw(data, fffd=b"\xff"), False),
        ("the exact key wins over a later one in capitals",
         b'"data_directory": ' + escaped(data, fffd=b"\\udc00") + b', "DATA_DIRECTORY": ' + elsewhere, False),
        ("of keys in other cases the last counts",
         b'"Data_Directory": ' + elsewhere + b', "DATA_directory": ' + escaped(data), False),
        ("of exact keys the last counts",
         b'"data_directory": ' + elsewhere + b', "Data_Directory": ' + elsewhere + b', "data_directory": '
         + raw(data), False),
        ("a nested exact key neither counts nor hides one in capitals",
         b'"proxy": {"data_directory": ' + elsewhere + b'}, "DATA_DIRECTORY": ' + raw(data), False),
        ("only nested keys: the default beside the configuration",
         b'"proxy": {"data_directory": ' + elsewhere + b', "DATA_DIRECTORY": [' + elsewhere + b"]}", True),
        ("a later null: the default", b'"Data_Directory": ' + elsewhere + b', "DATA_DIRECTORY": null', True),
        ("empty: the default", b'"data_directory": ""', True),
        ("relative to the working directory", b'"Data_directory": ' + escaped(NAME + "/./data/"), False),
        ("relative through a link, cleaned by name as the agent cleans it",
         b'"data_directory": ' + raw("link/../" + NAME + "/data"), False),
    ]


def test_the_helper_reads_the_counter_where_the_agent_keeps_it(tmp_path, cp, ca, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the working directory of the helper and the agent alike
    machine = LinkedMachine(tmp_path, cp, ca, cp.url)
    machine.enrol()
    # A rollback copy beside the file behind the link: the installed agent is on trial.
    machine.real.with_name("tessaron.previous").write_bytes(BROKEN)
    manager = ServiceManager(machine)
    for row, members, beside in spellings(machine):
        shutil.rmtree(manager.state, ignore_errors=True)  # a new trial for each spelling
        machine.config = (machine.home if beside else tmp_path) / "config.json"
        machine.write_config(members)
        before = machine.counter()
        said = machine.run_until_heartbeat(manager)
        # The agent found its identity in data (a start without it would have
        # failed to enrol without a token), and the helper saw its counter grow.
        assert machine.counter() > before, row
        assert "on trial" in said and KEEPING in said, (row, said)
    assert not (tmp_path / "elsewhere").exists() and not (tmp_path / "data").exists()
    assert sorted(p.name for p in machine.executable.parent.iterdir()) == ["tessaron"]


def test_a_broken_update_behind_a_link_is_rolled_back_beside_the_real_file(tmp_path, cp, ca, storage):
    machine = LinkedMachine(tmp_path, cp, ca, storage.url)
    machine.enrol()
    machine.write_config(b'"DATA_DIRECTORY" : ' + escaped(str(machine.data)))
    release = Release(machine.signer, storage)
    release.publish_manifest(release.manifest("0.2.0", [release.artifact(BROKEN)]))
    manager = ServiceManager(machine)

    # The agent, started through the link, swaps the release in behind it.
    service, status = manager.run_to_exit()
    assert status == 0, service.lines
    assert machine.real.read_bytes() == BROKEN
    assert machine.real.with_name("tessaron.previous").read_bytes() == machine.old
    for _ in range(3):
        _, status = manager.run_to_exit()
        assert status == 1
    assert "failed 3 times before reaching the control plane" in manager.said[-1], manager.said

    # The old agent is back behind the link, which is still a link; the failed
    # release lies beside the real file, where the agent finds it and leaves the
    # release alone.
    assert os.readlink(machine.executable) == str(machine.real)
    assert machine.real.read_bytes() == machine.old
    assert sorted(p.name for p in machine.real.parent.iterdir()) == ["tessaron", "tessaron.failed"]
    assert machine.real.with_name("tessaron.failed").read_bytes() == BROKEN
    assert sorted(p.name for p in machine.executable.parent.iterdir()) == ["tessaron"]
    manager.helper("pre-start")
    service = machine.start()
    try:
        service.wait_for("^" + ROLLED_BACK + "$", timeout=60)
    finally:
        assert service.interrupt() == 0
    assert machine.real.read_bytes() == machine.old


# Configurations the agent refuses to read, each naming the data directory where
# a looser reading would find it. The agent cannot start with any of them.
REFUSED = [
    ("the last of two equal keys has another type", b'{"data_directory": @, "data_directory": [@]}'),
    ("text after the object", b'{"data_directory": @} {}'),
    ("an escape JSON does not have", b'{"vm_id": "a\\qb", "data_directory": @}'),
    ("a control character in a string", b'{"vm_id": "a\tb", "data_directory": @}'),
    ("a byte order mark", b'\xef\xbb\xbf{"data_directory": @}'),
    ("no closing brace", b'{"data_directory": @'),
    ("nesting deeper than 1024 levels", b'{"x": ' + b"[" * 1025 + b"]" * 1025 + b', "data_directory": @}'),
]


@pytest.mark.parametrize("text", [t for _, t in REFUSED], ids=[r for r, _ in REFUSED])
def test_with_a_configuration_the_agent_refuses_no_counter_is_taken_as_evidence(tmp_path, text):
    service = ScriptedService(tmp_path)
    service.config.write_bytes(text.replace(b"@", raw(str(service.data))))
    refused = run_tessaron("check-config", "-config", str(service.config))
    assert refused.returncode == 1
    assert split_stopped(refused.stderr)[2].startswith("parse configuration: "), refused.stderr

    service.install(service.exe, OLD)
    service.update_to(WORKING)
    # Each start grows the counter in data, then fails.
    said = "".join(service.start(WORKING_STATUS="1") for _ in range(3))
    assert "cannot tell where the agent keeps its request counter: " in said
    assert KEEPING not in said
    assert "failed 3 times before reaching the control plane" in said
    assert service.content() == OLD


@pytest.mark.parametrize("unreadable", ["configuration", "identity"])
def test_a_trial_begun_without_a_readable_counter_is_measured_from_the_first_start_that_reads_one(
        tmp_path, unreadable):
    service = ScriptedService(tmp_path)
    service.install(service.exe, OLD)
    broken = service.config if unreadable == "configuration" else service.data / "identity.json"
    kept = broken.read_bytes()
    broken.write_bytes(kept + b"}")
    service.update_to(WORKING)
    said = service.start(EARLY_STATUS="1")
    assert "failed (1 of 3) before reaching the control plane" in said
    assert ("cannot tell where the agent keeps its request counter: " if unreadable == "configuration"
            else "cannot read the request counter: ") in said
    broken.write_bytes(kept)
    assert KEEPING in service.start(WORKING_STATUS="1")
    assert service.content() == WORKING
