"""Hostile peers against the real `tessaron run`: a control plane that answers
byte by byte, without end, with a compressed bomb, with redirect loops or a
redirect to plain HTTP, or with a certificate that must not be trusted; a
release storage that serves an oversize or a mismatching artifact.

In each case the service logs the failure with its message and carries on: a
later normal answer (a signed detector catalogue) is taken up and leads to an
inventory upload, the process is still running, its peak resident memory
(VmHWM) stays near that of a service that met no hostile peer, and an
interrupt ends it with status 0.
"""
import functools
import hashlib
import json
import os
import re
import shutil
import ssl
import time

import pytest

from tessaron_harness.binaries import binary_path
from tessaron_harness.ca import CertAuthority
from tessaron_harness.fakecp import HEARTBEAT, INVENTORY, Answer, FakeControlPlane, gzip_bomb, write_config
from tessaron_harness.fakerelease import ARTIFACT, MANIFEST, SIGNATURE, Release, ReleaseStorage
from tessaron_harness.rigs import wait_until
from tessaron_harness.service import Service
from tessaron_harness.signer import Signer

MIB = 1024 * 1024
# A hostile answer may raise the peak by the 4 MiB that the agent holds of it
# at most, and a little more; a body that grew by doubling would take twice
# that. Under ASan the memory that the allocator holds back after it was freed
# counts as well.
SANITIZED = "TESSARON_SANITIZER_LOG_DIR" in os.environ
MEMORY_HEADROOM_KIB = (24 if SANITIZED else 6) * 1024


@functools.lru_cache(maxsize=None)
def bomb(decoded_size):
    return gzip_bomb(decoded_size)


def tls_context(cert_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert_file))
    return context


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmHWM:\s+(\d+) kB$", status.read(), re.M).group(1))


class Machine:
    """A configuration for cp (update URLs on storage when given, else on cp),
    the trusted key, and a copy of the binary, so that an update the agent
    should have refused could never replace the build's own executable."""

    def __init__(self, directory, ca, cp, storage=None):
        self.cp = cp
        self.signer = Signer()
        self.signer.write_public_key(directory / "signing.pem")
        updates = storage.url if storage else cp.url
        self.config = write_config(directory, cp.url, root_ca_path=ca.cert_path, poll_interval_seconds=5,
                                   request_timeout_seconds=5, update_manifest_url=updates + MANIFEST,
                                   update_signature_url=updates + SIGNATURE)
        self.binary = directory / "bin" / "tessaron"
        self.binary.parent.mkdir()
        shutil.copy2(binary_path(), self.binary)

    def catalogue_answer(self):
        catalog = {"schema_version": 1, "vm_id": "vm-e2e", "version": "c1", "generated_at": "2026-01-02T03:04:05Z",
                   "detectors": [{"software_id": 1, "slug": "one", "title": "One", "shell": "sh",
                                  "script": "echo 1.0"}]}
        return Answer(200, json.dumps({"detector_catalog": self.signer.envelope(catalog)}).encode())

    def start(self, env=None):
        return Service(self.config, env=env, binary=self.binary)

    def heartbeats(self):
        return [r for r in self.cp.requests if r.path == HEARTBEAT]


def carries_on(machine, service):
    """Waits for the normal answer's inventory upload; returns the peak memory in KiB."""
    wait_until(lambda: INVENTORY in [r.path for r in machine.cp.requests], "inventory upload", 30)
    assert service.proc.poll() is None, service.lines
    peak = peak_kib(service.proc.pid)
    assert service.interrupt() == 0 and service.stderr == ""
    assert machine.binary.read_bytes() == open(binary_path(), "rb").read()
    return peak


@pytest.fixture(scope="module")
def quiet_peak_kib(tmp_path_factory):
    """The peak memory of a service that met only normal answers."""
    directory = tmp_path_factory.mktemp("quiet")
    ca = CertAuthority(directory / "pki")
    with FakeControlPlane(ca.issue("server")) as cp:
        machine = Machine(directory, ca, cp)
        cp.script(HEARTBEAT, machine.catalogue_answer())
        service = machine.start()
        try:
            return carries_on(machine, service)
        finally:
            service.kill()


def loop(count):
    return [Answer(307, headers={"Location": "/loop"})] * count


# name -> (cp -> the heartbeat's first answer and those of /loop, the failure as a regular
# expression in which {url} stands for the heartbeat's URL and {base} for the control plane's)
CONTROL_PLANE = {
    "byte by byte": (lambda cp: [Answer(200, b"{" + b" " * 200 + b"}", drip=0.05)], r"POST {url}: .*timed out.*"),
    "endless body": (lambda cp: [Answer(200, endless=True)], r"control plane response exceeded size limit"),
    "gzip bomb": (lambda cp: [Answer(200, bomb(256 * MIB), headers={"Content-Encoding": "gzip"})],
                  r"control plane response exceeded size limit"),
    "redirect loop": (lambda cp: loop(11), r"POST {base}/loop: stopped after 10 redirects"),
    "redirect to http": (lambda cp: [Answer(307, headers={"Location": f"http://127.0.0.1:{cp.port}{HEARTBEAT}"})],
                         # A signed request may not leave its origin at all, so this check comes first.
                         r"POST {url}: refusing a redirect of a signed request to another origin"),
}


@pytest.mark.parametrize("name", CONTROL_PLANE.keys())
def test_hostile_control_plane_answers(tmp_path, ca, cp, quiet_peak_kib, name):
    make, pattern = CONTROL_PLANE[name]
    answers = make(cp)
    machine = Machine(tmp_path, ca, cp)
    url = re.escape(cp.url + HEARTBEAT)
    failure = "^heartbeat failed: " + pattern.format(url=url, base=re.escape(cp.url)) + "; retrying in 5s$"
    cp.script(HEARTBEAT, answers[0], machine.catalogue_answer())
    if len(answers) > 1:
        cp.script("/loop", *answers[1:])
    arrivals = []
    cp.observer = lambda r: arrivals.append(time.monotonic()) if r.path == HEARTBEAT else None
    service = machine.start()
    try:
        line = service.wait_for(failure, timeout=30)
        failed_after = time.monotonic() - arrivals[0]
        peak = carries_on(machine, service)
    finally:
        service.kill()
    assert len(machine.heartbeats()) == 2, [r.path for r in cp.requests]
    assert [m for m in service.lines if m.startswith("heartbeat failed")] == [line]
    assert peak < quiet_peak_kib + MEMORY_HEADROOM_KIB, (peak, quiet_peak_kib)
    if name == "byte by byte":
        # One time limit for the whole exchange, however steadily the bytes come.
        assert 4.5 < failed_after < 7, failed_after


WRONG_CERTIFICATES = {
    "of another CA": (lambda directory, ca: CertAuthority(directory / "other-pki", "Somebody Else").issue("server"),
                      "certificate"),
    "for another host name": (lambda directory, ca: ca.issue("elsewhere", dns=("wrong.example",), ips=()),
                              "host name"),
}


@pytest.mark.parametrize("name", WRONG_CERTIFICATES.keys())
def test_control_plane_with_a_wrong_certificate(tmp_path, ca, cp, quiet_peak_kib, name):
    make, word = WRONG_CERTIFICATES[name]
    good, wrong = cp.tls_context, tls_context(make(tmp_path, ca))
    machine = Machine(tmp_path, ca, cp)
    cp.script(HEARTBEAT, machine.catalogue_answer())

    def after_enrolment(request):
        if request.path == "/api/v1/tessaron/enrollment":
            cp.tls_context = wrong  # every later connection meets the wrong certificate

    cp.observer = after_enrolment
    # A chain whose issuer the configured roots lack sends the agent to the
    # system's roots: here a bundle of one unrelated root and no hashed
    # directory, so that the refusal goes through that lookup while the memory
    # figure stays the agent's own (the machine's full bundle, parsed once,
    # holds tens of MiB in the ASan build's quarantine).
    system = tmp_path / "system-roots"
    system.mkdir()
    bundle = system / "bundle.pem"
    bundle.write_bytes(CertAuthority(tmp_path / "unrelated-pki", "Unrelated Root").cert_path.read_bytes())
    service = machine.start(env={"SSL_CERT_DIR": str(system), "SSL_CERT_FILE": str(bundle)})
    try:
        update = service.wait_for(r"^Tessaron update check failed: ")
        line = service.wait_for(r"^heartbeat failed: ")
        cp.tls_context = good
        peak = carries_on(machine, service)
    finally:
        service.kill()
    prefix = f"Tessaron update check failed: download update manifest: GET {cp.url}{MANIFEST}: "
    assert update.startswith(prefix) and word in update.removeprefix(prefix), update
    prefix = f"heartbeat failed: POST {cp.url}{HEARTBEAT}: "
    assert line.startswith(prefix) and line.endswith("; retrying in 5s"), line
    assert word in line.removeprefix(prefix), line
    # Nothing was sent over the refused connections: the manifest was never
    # asked for, and the one heartbeat that arrived came after the certificate was put right.
    assert MANIFEST not in [r.raw_path for r in cp.requests]
    assert len(machine.heartbeats()) == 1
    assert peak < quiet_peak_kib + MEMORY_HEADROOM_KIB, (peak, quiet_peak_kib)


def release_case(name, release, storage):
    """Publishes the case's release; returns the update check's failure line."""
    if name == "oversize artifact":
        entry = release.artifact(publish=False)
        storage.publish(ARTIFACT, bomb(256 * MIB + 1), headers={"Content-Encoding": "gzip"})
        release.publish_manifest(release.manifest("0.2.0", [entry]))
        return "download Tessaron update: response exceeded size limit"
    if name == "mismatching artifact":
        entry = release.artifact(publish=False)
        served = b"#!/bin/sh\necho tampered\n"
        storage.publish(ARTIFACT, served)
        release.publish_manifest(release.manifest("0.2.0", [entry]))
        return f"update SHA-256 mismatch: expected {entry['sha256']}, got {hashlib.sha256(served).hexdigest()}"
    if name == "manifest redirected to http":
        storage.files[MANIFEST] = Answer(302, headers={"Location": f"http://127.0.0.1:{storage.port}{MANIFEST}"})
        return (f"download update manifest: GET http://127.0.0.1:{storage.port}{MANIFEST}: "
                "refusing a redirect from HTTPS to plain HTTP")
    assert name == "endless manifest"
    storage.files[MANIFEST] = Answer(200, endless=True)
    return "download update manifest: response exceeded size limit"


@pytest.mark.parametrize("name", ["oversize artifact", "mismatching artifact", "endless manifest",
                                  "manifest redirected to http"])
def test_hostile_release_storage(tmp_path, ca, cp, quiet_peak_kib, name):
    with ReleaseStorage(ca.issue("storage")) as storage:
        machine = Machine(tmp_path, ca, cp, storage)
        message = release_case(name, Release(machine.signer, storage), storage)
        cp.script(HEARTBEAT, machine.catalogue_answer())
        service = machine.start()
        try:
            line = service.wait_for(r"^Tessaron update check failed: ")
            peak = carries_on(machine, service)
        finally:
            service.kill()
    assert line == "Tessaron update check failed: " + message
    assert not (tmp_path / "bin" / "tessaron.previous").exists()
    assert list((tmp_path / "data" / "updates").glob("*")) == []
    assert peak < quiet_peak_kib + MEMORY_HEADROOM_KIB, (peak, quiet_peak_kib)
