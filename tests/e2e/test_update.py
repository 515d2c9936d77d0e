"""The update check end to end: the update driver against a fake release
storage over real HTTPS, with manifests and artifacts signed by the test's own
key, swapping an executable that the test wrote into a temporary folder."""
import hashlib
import json
import os
import pathlib
import stat

import pytest

from tessaron_harness.binaries import binary_architecture
from tessaron_harness.fakecp import MIB4, gzip_bomb
from tessaron_harness.fakerelease import (ARTIFACT, MANIFEST, NEW, OLD, SIGNATURE, Machine, Release, ReleaseStorage,
                                          release_script)
from tessaron_harness.signer import Signer


@pytest.fixture
def storage(ca):
    with ReleaseStorage(ca.issue("release")) as server:
        yield server


@pytest.fixture
def signer():
    return Signer()


@pytest.fixture
def release(signer, storage):
    return Release(signer, storage)


@pytest.fixture
def machine(tmp_path, ca, storage, signer):
    return Machine(tmp_path / "vm", ca, storage, signer)


def assert_swapped(machine, body=NEW):
    assert machine.executable.read_bytes() == body
    assert os.stat(machine.executable).st_mode & 0o7777 == 0o751
    assert pathlib.Path(str(machine.executable) + ".previous").read_bytes() == OLD
    assert sorted(p.name for p in machine.executable.parent.iterdir()) == ["tessaron", "tessaron.previous"]
    updates = machine.data / "updates"
    assert stat.S_IMODE(os.stat(updates).st_mode) == 0o700
    assert machine.staged_files() == []


@pytest.mark.parametrize("offered,running", [
    ("0.1.0", "0.1.0"),
    ("0.0.9", "0.1.0"),
    ("0.9.9", "0.10.0"),
    ("v1.2.3", " 1.2.3 "),
])
def test_manifest_not_newer_looks_at_no_artifact(machine, release, storage, offered, running):
    # An artifact list that would fail every rule if it were looked at.
    arch = binary_architecture()
    broken = [{"platform": "LINUX", "architecture": arch.upper(), "url": "http://elsewhere/x"},
              {"platform": "linux", "architecture": arch, "signing_key_id": "other"}]
    release.publish_manifest(release.manifest(offered, broken))
    proc = machine.check(version=running)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "up to date\n", "")
    assert storage.paths_requested() == [MANIFEST, SIGNATURE]
    machine.assert_untouched()
    assert not (machine.data / "updates").exists()


@pytest.mark.parametrize("offered,running", [("0.10.0", "0.9.9"), ("v0.1.1", "0.1.0")])
def test_newer_release_is_swapped_in(machine, release, storage, offered, running):
    body = release_script(offered)
    release.publish_manifest(release.manifest(offered, [
        release.artifact(b"not for us", path="/tessaron/releases/w/tessaron.exe", platform="windows"),
        release.artifact(body),
    ]))
    proc = machine.check(version=running)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "restarting\n", "")
    assert storage.paths_requested() == [MANIFEST, SIGNATURE, ARTIFACT]
    assert_swapped(machine, body)
    assert os.popen(str(machine.executable)).read() == "new\n"


def test_redirected_gzip_artifact_is_swapped_in(machine, release, storage):
    # The body of the redirect answer must not end up in the staged file.
    real = "/tessaron/releases/0.2.0/tessaron-1"
    entry = release.artifact(publish=False)
    storage.publish(ARTIFACT, b"<html>moved</html>" * 100, status=302,
                    headers={"Location": storage.url + real})
    storage.publish(real, NEW, gzip=True)
    release.publish_manifest(release.manifest("0.2.0", [entry]))
    proc = machine.check()
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "restarting\n", "")
    assert storage.paths_requested() == [MANIFEST, SIGNATURE, ARTIFACT, real]
    assert_swapped(machine)


def failure_cases(release, storage):
    """(name, manifest, signature or None, expected error, artifact fetched)."""
    good = release.artifact
    m = release.manifest
    url = storage.url
    arch = binary_architecture()
    other_arch = {"amd64": "arm64", "arm64": "amd64"}[arch]
    return [
        ("manifest signature of other bytes", b"{not even json", release.signer.sign(b"x"),
         "verify update manifest: decode detached signature: ", False),
        ("manifest signature bad", b"{not even json",
         release.signer.detached(b"{not even json ").encode(),
         "verify update manifest: artifact signature is invalid", False),
        ("schema 2", m("0.2.0", [good()], schema_version=2), None,
         "update manifest metadata is invalid", False),
        ("no signing key id", m("0.2.0", [good()], signing_key_id=""), None,
         "update manifest metadata is invalid", False),
        ("not JSON", b"[1, 2", None, "parse update manifest: ", False),
        ("version not numeric", m("0.2.0-rc1", [good()]), None,
         "manifest Tessaron version: must use numeric major.minor.patch", False),
        ("artifact missing", m("0.2.0", [good(platform="windows"), good(architecture=other_arch)]), None,
         f"Tessaron linux/{arch} update is not present in the manifest", False),
        ("first match incomplete", m("0.2.0", [good(platform="Linux", signature=""), good()]), None,
         "matching update artifact metadata is incomplete", False),
        ("signing key id mismatch", m("0.2.0", [good(signing_key_id="release-2")]), None,
         "update artifact signing key does not match the manifest", False),
        ("another host", m("0.2.0", [good(url=url.replace("127.0.0.1", "localhost") + ARTIFACT)]), None,
         "update artifact is outside the manifest storage release path", False),
        ("outside releases/", m("0.2.0", [good(path="/tessaron/builds/0.2.0/tessaron")]), None,
         "update artifact is outside the manifest storage release path", False),
        ("dot segments out of releases/",
         m("0.2.0", [good(url=url + "/tessaron/releases/%2e%2e/builds/tessaron")]), None,
         "update artifact is outside the manifest storage release path", False),
        ("plain http", m("0.2.0", [good(url=url.replace("https", "http") + ARTIFACT)]), None,
         "update artifact URL: must be an absolute HTTPS URL without credentials", False),
        ("credentials", m("0.2.0", [good(url=url.replace("//", "//user:pw@") + ARTIFACT)]), None,
         "update artifact URL: must be an absolute HTTPS URL without credentials", False),
        ("digest mismatch", m("0.2.0", [good(sha256=" ABC123\t")]), None,
         "update SHA-256 mismatch: expected  ABC123\t, got " + hashlib.sha256(NEW).hexdigest(), True),
        ("artifact signature of other bytes",
         m("0.2.0", [good(signature=release.artifact(OLD, publish=False)["signature"])]), None,
         "artifact signature is invalid", True),
        ("artifact not found", m("0.2.0", [good(path="/tessaron/releases/none", publish=False)]), None,
         "download Tessaron update: storage returned HTTP 404", True),
    ]


def test_refusals(tmp_path, ca, storage, signer, release):
    for i, (name, manifest, signature, error, fetched) in enumerate(failure_cases(release, storage)):
        machine = Machine(tmp_path / f"vm{i}", ca, storage, signer)
        storage.requests.clear()
        release.publish_manifest(manifest, signature)
        got = machine.error()
        assert got.startswith(error) if error.endswith(": ") else got == error, (name, got)
        machine.assert_untouched()
        requested = storage.paths_requested()
        assert (ARTIFACT in requested or "/tessaron/releases/none" in requested) == fetched, name


def test_download_failures(machine, release, storage):
    storage.publish(MANIFEST, b"gone", status=404)
    assert machine.error() == "download update manifest: storage returned HTTP 404"
    release.publish_manifest(release.manifest("0.2.0", [release.artifact()]))
    storage.publish(SIGNATURE, b"oops", status=500)
    assert machine.error() == "download update manifest signature: storage returned HTTP 500"
    storage.publish(SIGNATURE, b"A" * (64 * 1024 + 1))
    assert machine.error() == "download update manifest signature: response exceeded size limit"
    machine.assert_untouched()


def test_manifest_size_limit(machine, release, storage):
    record = release.manifest("0.1.0", [])
    exact = record + b" " * (MIB4 - len(record))
    release.publish_manifest(exact)
    proc = machine.check()
    assert (proc.returncode, proc.stdout) == (0, "up to date\n"), proc.stderr

    release.publish_manifest(exact + b" ", status=500)
    assert machine.error() == "download update manifest: response exceeded size limit"


def test_artifact_size_limit_leaves_nothing(machine, release, storage):
    entry = release.artifact(publish=False)
    storage.publish(ARTIFACT, gzip_bomb(256 * 1024 * 1024 + 1), headers={"Content-Encoding": "gzip"})
    release.publish_manifest(release.manifest("0.2.0", [entry]))
    assert machine.error() == "download Tessaron update: response exceeded size limit"
    machine.assert_untouched()


def test_staging_on_another_file_system(tmp_path, ca, storage, signer, release):
    shm = pathlib.Path("/dev/shm")
    if not os.access(shm, os.W_OK) or os.stat(shm).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no writable /dev/shm on another file system than the temporary folder")
    machine = Machine(tmp_path / "vm", ca, storage, signer)
    other = pathlib.Path(os.path.join(shm, f"tessaron-update-{os.getpid()}"))
    other.mkdir()
    try:
        machine.executable = other / "tessaron"
        machine.executable.write_bytes(OLD)
        os.chmod(machine.executable, 0o751)
        release.publish_manifest(release.manifest("0.2.0", [release.artifact()]))
        proc = machine.check()
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "restarting\n", "")
        assert_swapped(machine)
    finally:
        for p in other.iterdir():
            p.unlink()
        other.rmdir()


@pytest.mark.parametrize("manifest_url,signature_url,error", [
    ("https://u:pw@h/tessaron/latest.json", "https://h/tessaron/latest.sig",
     "update manifest URL: must be an absolute HTTPS URL without credentials"),
    ("https://h/tessaron/latest.json", "https://u@h/tessaron/latest.sig",
     "update signature URL: must be an absolute HTTPS URL without credentials"),
    ("https://h/tessaron/latest.json", "https://h:443/tessaron/latest.sig",
     "update manifest and signature must use the same HTTPS origin"),
])
def test_checker_refuses_update_urls(machine, manifest_url, signature_url, error):
    config = json.loads(machine.config.read_text())
    config.update(update_manifest_url=manifest_url, update_signature_url=signature_url)
    machine.config.write_text(json.dumps(config))
    assert machine.error() == error


@pytest.mark.parametrize("name,body,error", [
    ("published under another version", release_script("0.3.0"),
     "Tessaron update 0.2.0 refused: its executable reports version \"0.3.0\""),
    ("a text file", b"import os\nprint(os.getcwd())\n",
     "Tessaron update 0.2.0 refused: its executable could not report its version: "),
    ("a program that fails", b"#!/bin/sh\necho 0.2.0\nexit 3\n",
     "Tessaron update 0.2.0 refused: its executable could not report its version: "),
    ("the running executable", OLD, "Tessaron update 0.2.0 refused: it is the running executable"),
])
def test_a_release_that_is_not_what_it_claims_is_refused_before_the_swap(machine, release, storage, name, body,
                                                                         error):
    previous = pathlib.Path(str(machine.executable) + ".previous")
    previous.write_bytes(b"the release before\n")
    release.publish_manifest(release.manifest("0.2.0", [release.artifact(body)]))
    got = machine.error()
    assert got.startswith(error) if error.endswith(": ") else got == error, (name, got)
    assert storage.paths_requested() == [MANIFEST, SIGNATURE, ARTIFACT]
    assert machine.executable.read_bytes() == OLD
    assert previous.read_bytes() == b"the release before\n"
    assert machine.staged_files() == []
