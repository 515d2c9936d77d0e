#!/usr/bin/python3
"""Writes the signed seeds of the envelope and manifest fuzz targets.

A fresh RSA key signs a few heartbeat answers (a job and a detector catalogue
envelope) and update manifests; its public key goes to trusted_key.h, which
the two targets trust. The private key is not kept: run this again to change
the signed seeds, and commit the header with them.
"""
import json
import pathlib
import sys

from cryptography.hazmat.primitives.asymmetric import padding

HERE = pathlib.Path(__file__).resolve().parent
# The shared Python is in python/ at the top of the repository, found from where this file is.
sys.path.insert(0, str(HERE.parent / "python"))

from tessaron_dev import signing  # noqa: E402


def main():
    key = signing.generate_key(2048)

    def sign(data, salt=padding.PSS.MAX_LENGTH):
        return signing.detached(key, data, salt)

    def envelope(record, salt=padding.PSS.MAX_LENGTH):
        return signing.envelope(key, signing.encode_record(record), "fuzz-key", salt)

    step = {"id": "install", "software_id": 7, "title": "Install", "shell": "bash",
            "script": "apt-get install -y hello", "environment": {"LANG": "C"},
            "working_directory": "/tmp", "timeout_seconds": 600, "reboot_after": True}
    job = {"schema_version": 1, "id": "job-1", "vm_id": "vm-1", "nonce": "n-1",
           "issued_at": "2025-03-04T05:06:07Z", "expires_at": "2025-03-04T07:06:07.25+02:00",
           "kind": "recipe",
           "recipe": {"id": "hello", "version": "1.0", "title": "Hello", "platforms": ["linux"],
                      "architectures": ["amd64"], "metadata": {"team": "ops"},
                      "detectors": [dict(step, id="detect", script="command -v hello")],
                      "steps": [step], "verify": [dict(step, id="check", script="hello")]}}
    catalog = {"schema_version": 1, "vm_id": "vm-1", "version": "cat-3",
               "generated_at": "2025-03-04T05:06:07.000000001Z",
               "detectors": [{"software_id": 7, "slug": "hello", "title": "Hello",
                              "shell": "sh", "script": "hello --version", "timeout_seconds": 30}]}

    corpus = HERE / "corpus/envelope"
    corpus.mkdir(parents=True, exist_ok=True)
    answers = {
        "job.json": {"job": envelope(job), "poll_after_seconds": 20},
        "catalog.json": {"detector_catalog": envelope(catalog, salt=32)},
        "both.json": {"job": envelope(job, salt=0), "detector_catalog": envelope(catalog)},
    }
    for name, answer in answers.items():
        (corpus / name).write_text(json.dumps(answer) + "\n")

    corpus = HERE / "corpus/manifest"
    corpus.mkdir(parents=True, exist_ok=True)
    artifact = {"url": "https://releases.tessaron.example/tessaron/releases/0.2.0/tessaron",
                "platform": "linux", "architecture": "amd64", "sha256": "ab" * 32,
                "signature": sign(b"artifact"), "signing_key_id": "release-1"}
    manifests = {
        "newer.txt": {"schema_version": 1, "version": "v0.2.0", "signing_key_id": "release-1",
                      "artifacts": [dict(artifact, platform="darwin"), artifact]},
        "same.txt": {"schema_version": 1, "version": "0.1.0", "signing_key_id": "release-1",
                     "artifacts": [artifact]},
        "outside.txt": {"schema_version": 1, "version": "0.10.0", "signing_key_id": "release-1",
                        "artifacts": [dict(artifact, url=artifact["url"].replace(
                            "releases/", "releases/../builds/"))]},
    }
    for name, manifest in manifests.items():
        body = json.dumps(manifest, indent=2).encode()
        # The input is the signature file's text, a line feed, then the manifest.
        (corpus / name).write_bytes(sign(body).encode() + b"\n" + body)

    pem = signing.public_pem(key).decode()
    (HERE / "trusted_key.h").write_text(
        "// The public key that signed the seeds of the envelope and manifest fuzz\n"
        "// targets; written by make_signed_seeds.py together with those seeds.\n"
        "#pragma once\n\n#include <string_view>\n\n"
        "inline constexpr std::string_view kTrustedKeyPem = R\"(" + pem + ")\";\n")


if __name__ == "__main__":
    main()
