"""The operator's side of signed envelopes for the end-to-end tests and the
benchmark.

A Signer holds the RSA key that the agent trusts (its public half is written
where the configuration's signing_public_key_path points) and turns payloads
into SignedEnvelope records and detached signatures with tessaron_dev.signing,
the operator's signing code (python3-cryptography), so the agent's verifier is
checked against an implementation other than its own.
"""
import json
import pathlib

from tessaron_dev import signing


class Signer:
    def __init__(self):
        self.key = signing.generate_key(2048)

    def write_public_key(self, path):
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(signing.public_pem(self.key))
        return path

    def sign(self, data):
        """The raw signature (bytes) of data."""
        return signing.sign(self.key, data)

    def detached(self, data):
        """The detached signature of data as a signature file or a manifest entry holds it (base64 text)."""
        return signing.detached(self.key, data)

    def envelope(self, payload, key_id="operator-1"):
        """The SignedEnvelope record (a dict) of payload (bytes, or a record to encode as JSON)."""
        if not isinstance(payload, (bytes, bytearray)):
            payload = json.dumps(payload).encode()
        return signing.envelope(self.key, bytes(payload), key_id)
