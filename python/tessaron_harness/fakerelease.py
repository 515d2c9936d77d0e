"""A fake release storage for the update tests, and the update driver's runs.

ReleaseStorage serves published files by HTTPS GET on 127.0.0.1 (the fake
control plane's server with a table of files in place of its endpoints); a
Release signs manifests and artifacts with the operator's key (signer.py), so
the agent's checks run against signatures made by another implementation.
"""
import hashlib
import json
import os
import pathlib
import subprocess

from .binaries import binary_architecture, launch, updatedriver_path
from .fakecp import Answer, FakeControlPlane, write_config

MANIFEST = "/tessaron/latest.json"
SIGNATURE = "/tessaron/latest.sig"
ARTIFACT = "/tessaron/releases/0.2.0/tessaron"

OLD = b"#!/bin/sh\necho old\n"


def release_script(version, says="new"):
    """A release that passes the agent's check before the swap: it answers
    "version" with version, and otherwise prints says."""
    return (f'#!/bin/sh\nif [ "$1" = version ]; then echo {version}; exit 0; fi\n'
            f'echo {says}\n').encode()


NEW = release_script("0.2.0")
# A release that reports its version (so it passes the check before the
# swap) but cannot start as the service.
BROKEN = (b'#!/bin/sh\nif [ "$1" = version ]; then echo 0.2.0; exit 0; fi\n'
          b"echo 'tessaron stopped: cannot start' >&2\nexit 1\n")
ROLLED_BACK = "Tessaron update 0.2.0 was rolled back on this machine; not applying it"


class ReleaseStorage(FakeControlPlane):
    """Serves what was published under each path (raw request path, query
    included); anything else is 404."""

    def __init__(self, cert_file):
        super().__init__(cert_file)
        self.files = {}

    def publish(self, path, body, status=200, gzip=False, headers=None):
        self.files[path] = Answer(status, body, headers or {}, gzip)

    def default_answer(self, request):
        return self.files.get(request.raw_path) or Answer(404, b"not found")

    def paths_requested(self):
        return [r.raw_path for r in self.requests]


class Release:
    """Manifests and artifacts signed by signer, published on storage."""

    def __init__(self, signer, storage, key_id="release-1"):
        self.signer = signer
        self.storage = storage
        self.key_id = key_id

    def artifact(self, body=NEW, path=ARTIFACT, publish=True, **overrides):
        """The manifest entry of body served at path (published unless told not to), for
        linux and the architecture of the binary under test."""
        if publish:
            self.storage.publish(path, body)
        entry = {
            "url": self.storage.url + path,
            "platform": "linux",
            "architecture": binary_architecture(),
            "sha256": hashlib.sha256(body).hexdigest(),
            "signature": self.signer.detached(body),
            "signing_key_id": self.key_id,
        }
        entry.update(overrides)
        return entry

    def manifest(self, version, artifacts, **overrides):
        record = {"schema_version": 1, "version": version, "signing_key_id": self.key_id,
                  "artifacts": artifacts}
        record.update(overrides)
        return json.dumps(record, indent=2).encode()

    def publish_manifest(self, manifest, signature=None, status=200):
        """Publishes manifest (bytes) and its signature (by default a good one,
        with a line feed after it as a file would have)."""
        if signature is None:
            signature = (self.signer.detached(manifest) + "\n").encode()
        self.storage.publish(MANIFEST, manifest, status=status)
        self.storage.publish(SIGNATURE, signature)


class Machine:
    """A configuration with the storage's update URLs, the trusted key, and an
    executable in its own folder that an update replaces."""

    def __init__(self, directory, ca, storage, signer, base_url=None):
        self.directory = pathlib.Path(directory)
        signer.write_public_key(self.directory / "signing.pem")
        base = base_url or storage.url
        self.config = write_config(self.directory, "https://cp.example", root_ca_path=ca.cert_path,
                                   token=None, update_manifest_url=base + MANIFEST,
                                   update_signature_url=base + SIGNATURE)
        self.data = self.directory / "data"
        self.executable = self.directory / "bin" / "tessaron"
        self.executable.parent.mkdir()
        self.executable.write_bytes(OLD)
        os.chmod(self.executable, 0o751)

    def check(self, version="0.1.0", executable=None, timeout=60):
        """One update check; returns (returncode, stdout, stderr)."""
        proc = subprocess.run(launch(updatedriver_path(), "--version", version, "--executable",
                                     executable or self.executable, "check", self.config),
                              capture_output=True, text=True, timeout=timeout, check=False)
        return proc

    def error(self, version="0.1.0"):
        """The message of a check that must fail."""
        proc = self.check(version)
        assert proc.returncode == 1, (proc.returncode, proc.stdout, proc.stderr)
        assert proc.stderr.startswith("error: ") and proc.stderr.endswith("\n"), proc.stderr
        return proc.stderr[len("error: "):-1]

    def staged_files(self):
        updates = self.data / "updates"
        return sorted(p.name for p in updates.iterdir()) if updates.exists() else []

    def assert_untouched(self):
        assert self.executable.read_bytes() == OLD
        assert os.stat(self.executable).st_mode & 0o7777 == 0o751
        assert not pathlib.Path(str(self.executable) + ".previous").exists()
        assert self.staged_files() == []
