"""The operator's side of signed envelopes for the end-to-end tests.

A Signer holds the RSA key that the agent trusts (its public half is written
where the configuration's signing_public_key_path points) and turns payloads
into SignedEnvelope records: RSASSA-PSS with SHA-256, MGF1-SHA-256, signed by
python3-cryptography, so the agent's verifier is checked against an
implementation other than its own.
"""
import base64
import json
import pathlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa


class Signer:
    def __init__(self):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)

    def write_public_key(self, path):
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        return path

    def sign(self, data):
        return self.key.sign(data, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
                             hashes.SHA256())

    def envelope(self, payload, key_id="operator-1"):
        """The SignedEnvelope record (a dict) of payload (bytes, or a record to encode as JSON)."""
        if not isinstance(payload, (bytes, bytearray)):
            payload = json.dumps(payload).encode()
        return {
            "algorithm": "rsa-pss-sha256",
            "key_id": key_id,
            "payload": base64.b64encode(payload).decode(),
            "signature": base64.b64encode(self.sign(payload)).decode(),
        }
