"""Releases for both architectures from the operator's tools: `tessaron-sign
manifest` and `devplane release` take one executable per architecture (named
as ARCH=PATH, or told by its ELF header) and write one signed manifest that
lists each. The executables here are ELF headers with random bodies, and where
the devplane runs them (amd64 on this machine), the agent's own build with its
version text made the one it is published as."""
import base64
import hashlib
import json
import os

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from devplane_support import openssl_verify, sign_command as sign
from tessaron_harness.binaries import binary_path, release_of_version

EM_X86_64, EM_AARCH64 = 62, 183
BASE = "https://releases.example/tessaron/releases/0.2.0/"


def elf(machine):
    """A file that starts like a 64-bit little-endian ELF executable for machine."""
    return b"\x7fELF\x02\x01\x01" + bytes(11) + machine.to_bytes(2, "little") + bytes(44) + os.urandom(1024)


@pytest.fixture
def builds(tmp_path):
    """An amd64 and an arm64 executable, and a shell script (which counts as amd64)."""
    files = {"amd64": elf(EM_X86_64), "arm64": elf(EM_AARCH64), "script": b"#!/bin/sh\necho new\n"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    return {name: tmp_path / name for name in files}


def test_manifest_lists_one_artifact_per_architecture_in_the_order_given(keys, tmp_path, builds):
    private, public, env = keys
    sign("manifest", "--key", private, "--version", "0.2.0",
         "--artifact", builds["arm64"], "--url", BASE + "arm64/tessaron",
         "--artifact", f"amd64={builds['amd64']}", "--url", BASE + "tessaron",
         "--manifest", tmp_path / "latest.json", "--signature", tmp_path / "latest.sig", env=env)
    assert openssl_verify(public, tmp_path / "latest.json", (tmp_path / "latest.sig").read_text(),
                          tmp_path).returncode == 0
    manifest = json.loads((tmp_path / "latest.json").read_text())
    listed = [(a["platform"], a["architecture"], a["url"], a["sha256"]) for a in manifest["artifacts"]]
    assert listed == [
        ("linux", "arm64", BASE + "arm64/tessaron", hashlib.sha256(builds["arm64"].read_bytes()).hexdigest()),
        ("linux", "amd64", BASE + "tessaron", hashlib.sha256(builds["amd64"].read_bytes()).hexdigest()),
    ]
    for entry, name in zip(manifest["artifacts"], ("arm64", "amd64")):
        assert entry["signing_key_id"] == manifest["signing_key_id"]
        assert openssl_verify(public, builds[name], entry["signature"], tmp_path).returncode == 0, name


@pytest.mark.parametrize("artifacts,urls,error", [
    (["amd64={arm64}"], 1, "{arm64} is an executable for arm64, not amd64"),
    (["arm64={amd64}"], 1, "{amd64} is an executable for amd64, not arm64"),
    (["{amd64}", "{script}"], 2, "two executables for amd64: {amd64} and {script}"),
    (["{arm64}", "amd64={script}", "arm64={arm64}"], 3, "two executables for arm64: {arm64} and {arm64}"),
    (["{amd64}", "{arm64}"], 1, "give one --url for each --artifact (2 --artifact, 1 --url)"),
    (["{amd64}"], 2, "give one --url for each --artifact (1 --artifact, 2 --url)"),
])
def test_manifest_refusals_write_nothing(keys, tmp_path, builds, artifacts, urls, error):
    private, _, env = keys
    args = [a for artifact in artifacts for a in ("--artifact", artifact.format(**builds))]
    args += [a for i in range(urls) for a in ("--url", f"{BASE}{i}/tessaron")]
    done = sign("manifest", "--key", private, "--version", "0.2.0", *args, "--manifest", tmp_path / "latest.json",
                "--signature", tmp_path / "latest.sig", env=env, check=False)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"tessaron-sign: {error.format(**builds)}\n")
    assert not (tmp_path / "latest.json").exists() and not (tmp_path / "latest.sig").exists()


def test_devplane_serves_the_executable_of_each_architecture_under_one_manifest(devplane, tmp_path, builds):
    public = serialization.load_pem_public_key((devplane.state / "signing-public-key.pem").read_bytes())
    pss = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.AUTO)

    def served():
        """(architecture, path, sha256) of each artifact of the verified manifest."""
        status, manifest = devplane.get("/tessaron/latest.json")
        assert status == 200
        signature = devplane.get("/tessaron/latest.sig")[1]
        public.verify(base64.b64decode(signature.strip(), validate=True), manifest, pss, hashes.SHA256())
        return [(a["architecture"], a["url"].removeprefix(devplane.url), a["sha256"])
                for a in json.loads(manifest)["artifacts"]]

    # The amd64 executables run here and must print their version; the arm64 one cannot.
    agents = {version: tmp_path / f"tessaron-{version}" for version in ("0.2.0", "0.3.0")}
    for version, path in agents.items():
        release_of_version(binary_path(), version, path)
    done = devplane.command("release", f"arm64={builds['arm64']}", agents["0.2.0"], "--version", "0.2.0")
    digests = {name: hashlib.sha256(path.read_bytes()).hexdigest() for name, path in {**builds, **agents}.items()}
    assert done.stdout.splitlines() == [
        f"published {builds['arm64']} as version 0.2.0 for arm64 (sha256 {digests['arm64']})",
        f"published {agents['0.2.0']} as version 0.2.0 for amd64 (sha256 {digests['0.2.0']})"]
    # amd64 first and where a release of one executable has it.
    assert served() == [("amd64", "/tessaron/releases/0.2.0/tessaron", digests["0.2.0"]),
                        ("arm64", "/tessaron/releases/0.2.0/arm64/tessaron", digests["arm64"])]
    assert devplane.get("/tessaron/releases/0.2.0/tessaron") == (200, agents["0.2.0"].read_bytes())
    assert devplane.get("/tessaron/releases/0.2.0/arm64/tessaron") == (200, builds["arm64"].read_bytes())

    # A refused release changes nothing.
    refused = devplane.command("release", f"amd64={builds['arm64']}", "--version", "0.3.0", check=False)
    assert (refused.returncode, refused.stderr) == (
        1, f"devplane: {builds['arm64']} is an executable for arm64, not amd64\n")
    assert [a for a, _, _ in served()] == ["amd64", "arm64"]

    # The next release for amd64 alone: the arm64 agents find no update in it.
    devplane.command("release", agents["0.3.0"], "--version", "0.3.0")
    assert served() == [("amd64", "/tessaron/releases/0.3.0/tessaron", digests["0.3.0"])]
    assert devplane.get("/tessaron/releases/0.2.0/arm64/tessaron")[0] == 404
    assert devplane.get("/tessaron/releases/0.3.0/arm64/tessaron")[0] == 404
