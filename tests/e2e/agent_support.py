"""Drives the agent's operations through tools/agentdriver for the end-to-end tests.

The driver assembles the agent as the service does (configuration, trusted key,
identity with enrolment, signed client, stores, runner) and runs one
operation: accepting a catalogue, one inventory scan, starting a job, or
resuming the stored one. Envelopes are signed by the test's own key with
python3-cryptography; every request reaches the fake control plane over HTTPS,
which checks each signature and counter on its own.
"""
import datetime
import json
import os
import pathlib
import re
import subprocess

import pytest

from conftest import launch
from fakecp import INVENTORY, REPORTS, driver_path, write_config

LOG_LINE = re.compile(r"tessaron: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)")


def agentdriver_path():
    return str(pathlib.Path(driver_path()).parents[1] / "agentdriver/agentdriver")


def rfc3339(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Outcome:
    """What one driver run ended with: error (None on success) and the service log lines."""

    def __init__(self, proc):
        self.proc = proc
        lines = proc.stdout.splitlines()
        if proc.returncode == 0:
            assert lines and lines[-1] == "ok", proc.stdout
            lines = lines[:-1]
            self.error = None
        else:
            assert proc.returncode == 1, (proc.returncode, proc.stdout, proc.stderr)
            assert proc.stderr.startswith("error: "), proc.stderr
            assert proc.stderr.endswith("\n"), proc.stderr
            self.error = proc.stderr[len("error: "):-1]
        self.log = []
        for line in lines:
            match = LOG_LINE.fullmatch(line)
            assert match, f"not a service log line: {line!r}"
            self.log.append(match.group(1))


class Agent:
    """One agent's files (configuration, data directory) and the driver's calls on them."""

    def __init__(self, directory, cp, ca, signer, url=None):
        self.directory = pathlib.Path(directory)
        self.cp = cp
        self.signer = signer
        self.config = write_config(self.directory, url or cp.url, root_ca_path=ca.cert_path)
        signer.write_public_key(self.directory / "signing.pem")
        self.inventory_file = self.directory / "data/inventory.json"
        self.state_file = self.directory / "data/state.json"
        self.env = dict(os.environ)
        self.written = 0

    def run(self, *args):
        path = agentdriver_path()
        if not os.access(path, os.X_OK):
            pytest.fail(f"agentdriver not found at {path}; build the agentdriver target")
        proc = subprocess.run(launch(path, *args), capture_output=True, text=True, timeout=120,
                              check=False, env=self.env)
        return Outcome(proc)

    def write_envelope(self, envelope):
        self.written += 1
        file = self.directory / f"envelope-{self.written}.json"
        file.write_text(json.dumps(envelope))
        return file

    def accept(self, catalog, raw=None):
        """Catalogue acceptance of catalog (a record) or of raw payload bytes; the error or None."""
        envelope = self.signer.envelope(raw if raw is not None else catalog)
        return self.run("catalog", self.config, self.write_envelope(envelope)).error

    def scan(self):
        return self.run("scan", self.config).error

    def start(self, job=None, envelope=None):
        """Starts a job (a record, or a ready envelope); returns the Outcome."""
        return self.run("job", self.config, self.write_envelope(envelope or self.signer.envelope(job)))

    def resume(self):
        return self.run("resume", self.config)

    def state(self):
        return json.loads(self.state_file.read_text())

    def inventory(self):
        return json.loads(self.inventory_file.read_text())

    def _signed(self, match):
        found = []
        for request in self.cp.signed_requests():
            if match(request.path):
                assert request.problems == [], request.problems
                found.append(request)
        return found

    def uploads(self):
        """The inventory reports the fake received, as records."""
        return [r.json() for r in self._signed(lambda p: p == INVENTORY)]

    def reports(self):
        """(job id in the path, report record) for every job report the fake received, in order."""
        return [(r.path.split("/")[-2], r.json())
                for r in self._signed(lambda p: p is not None and REPORTS.match(p))]


@pytest.fixture
def signer():
    from signer import Signer
    return Signer()


@pytest.fixture
def agent(tmp_path, cp, ca, signer):
    return Agent(tmp_path, cp, ca, signer)
