"""The machines of the service's end-to-end tests: a configuration for the
fake control plane, a trusted key and a data directory (Setup), and the same
with a copy of the built agent that an update replaces and a release storage
to update from (Installed). Every wait here has a deadline."""
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from .binaries import binary_path
from .fakecp import HEARTBEAT, write_config
from .fakerelease import ARTIFACT, MANIFEST, NEW, SIGNATURE, Release
from .service import Service
from .signer import Signer


def wait_until(predicate, what, timeout=30, every=0.05):
    """Calls predicate until it returns something true, which is returned; fails
    the test, naming what was waited for, after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not (found := predicate()):
        assert time.monotonic() < deadline, f"no {what} within {timeout} s"
        time.sleep(every)
    return found


def ended(service, timeout=60):
    """The exit status of a service that must end by itself; one that does not is killed."""
    try:
        return service.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        service.kill()
        pytest.fail(f"the service did not end within {timeout}s; log: {service.lines}")


class Setup:
    """One machine: its configuration (poll interval 5 s, update URLs on the
    control plane unless settings say otherwise), data directory and trusted key."""

    def __init__(self, directory, cp, ca, **settings):
        self.directory = pathlib.Path(directory)
        self.cp = cp
        self.signer = Signer()
        self.signer.write_public_key(self.directory / "signing.pem")
        config = dict(poll_interval_seconds=5, update_manifest_url=cp.url + "/tessaron/latest.json",
                      update_signature_url=cp.url + "/tessaron/latest.sig")
        config.update(settings)
        self.config = write_config(self.directory, cp.url, root_ca_path=ca.cert_path, **config)
        self.data = pathlib.Path(config.get("data_directory") or self.directory / "data")
        self.env = {}
        self.binary = None  # the build under test

    def start(self, env=None):
        return Service(self.config, env=dict(self.env, **(env or {})), binary=self.binary)

    def paths(self):
        return [(r.method, r.path) for r in self.cp.requests]

    def heartbeats(self):
        return [r for r in self.cp.requests if r.path == HEARTBEAT]

    def wait_for_heartbeats(self, count, timeout=60):
        wait_until(lambda: len(self.heartbeats()) >= count, f"{count} heartbeats", timeout)

    def staged_files(self):
        updates = self.data / "updates"
        return sorted(p.name for p in updates.iterdir()) if updates.exists() else []

    def fake_reboot_commands(self, log, status=0):
        """Puts systemctl and shutdown that append their arguments to log and exit with status on the
        service's PATH."""
        bin_dir = self.directory / "fakebin"
        bin_dir.mkdir()
        for name in ("systemctl", "shutdown"):
            (bin_dir / name).write_text(f"#!/bin/sh\necho {name} \"$@\" >> {log}\nexit {status}\n")
            (bin_dir / name).chmod(0o755)
        self.env["PATH"] = f"{bin_dir}:{os.environ['PATH']}"


class Installed(Setup):
    """A Setup whose agent runs from a copy of the built binary in root/bin (the
    running executable is what an update replaces), with its data directory
    (root/data unless given), and whose update URLs point at storage, where
    self.release publishes releases signed by the trusted key."""

    def __init__(self, root, cp, ca, storage, data=None):
        root = pathlib.Path(root)
        super().__init__(root, cp, ca, data_directory=str(data or root / "data"),
                         update_manifest_url=storage.url + MANIFEST, update_signature_url=storage.url + SIGNATURE)
        self.root = root
        self.storage = storage
        self.release = Release(self.signer, storage)
        self.executable = self.root / "bin" / "tessaron"
        self.executable.parent.mkdir()
        shutil.copy2(binary_path(), self.executable)
        self.old = self.executable.read_bytes()
        self.binary = str(self.executable)

    def publish(self, version, body):
        self.release.publish_manifest(self.release.manifest(version, [self.release.artifact(body)]))

    def beside(self, suffix):
        return self.executable.with_name("tessaron" + suffix)

    def names_beside(self):
        return sorted(p.name for p in self.executable.parent.iterdir())

    def assert_swapped(self, service):
        """The service ended with status 0 after swapping in NEW; the old
        executable is ".previous"; nothing else is left anywhere."""
        code = ended(service)
        assert (code, service.stderr) == (0, ""), service.lines
        assert self.executable.read_bytes() == NEW
        assert os.access(self.executable, os.X_OK)
        assert self.beside(".previous").read_bytes() == self.old
        assert self.names_beside() == ["tessaron", "tessaron.previous"]
        assert self.staged_files() == []
        assert self.storage.paths_requested()[-1] == ARTIFACT
