"""Signing into the agent's formats.

The agent trusts one RSA key. Everything it receives is signed by that key with
RSASSA-PSS, SHA-256 and MGF1-SHA-256, in standard base64 with padding:

- a SignedEnvelope {"algorithm", "key_id", "payload", "signature"} whose payload
  is the base64 of the JSON text of a job or a detector catalogue, and whose
  signature covers the decoded payload bytes;
- a detached signature over raw bytes (the update manifest, an artifact).

An enrolled agent signs its own requests with its key over request_text.

Uses only the standard library and python3-cryptography.
"""
import base64
import datetime
import hashlib
import json
import pathlib
import secrets

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from . import safefile, times

ALGORITHM = "rsa-pss-sha256"
PASSPHRASE_ENV = "TESSARON_SIGN_PASSPHRASE"
# The PSS salt of every signature made here. The agent recovers the salt length from
# the signature, so any length verifies; the fuzz seeds are signed with several.
SALT_LENGTH = 32


def request_text(method, path, counter, body):
    """What an agent's request signature covers: "<method>\\n<path>\\n<counter as
    its header writes it>\\n<hex SHA-256 of the body>", as bytes."""
    return f"{method}\n{path}\n{counter}\n{hashlib.sha256(body).hexdigest()}".encode()


class SigningError(Exception):
    """A problem with the operator's input; the message is meant for the operator."""


# ---------------------------------------------------------------------------
# Keys


def generate_key(bits=3072):
    if bits < 2048:
        raise SigningError("a signing key needs at least 2048 bits")
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def write_private_key(key, path, passphrase=None, replace=True):
    """Writes key as PKCS #8 PEM with mode 0600, encrypted when passphrase (bytes) is given;
    without replace an existing path raises FileExistsError (see safefile.write_file)."""
    encryption = (serialization.BestAvailableEncryption(passphrase) if passphrase
                  else serialization.NoEncryption())
    data = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, encryption)
    safefile.write_file(path, data, safefile.SECRET, replace)


def public_pem(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def load_private_key(path, passphrase=None):
    data = pathlib.Path(path).read_bytes()
    try:
        key = serialization.load_pem_private_key(data, password=passphrase or None)
    except TypeError as e:  # encrypted without passphrase, or a passphrase for a clear key
        raise SigningError(f"{path}: {e}; give the passphrase in {PASSPHRASE_ENV} or --passphrase-file") from e
    except ValueError as e:
        raise SigningError(f"{path}: not a readable PEM private key (wrong passphrase?)") from e
    if not isinstance(key, rsa.RSAPrivateKey):
        raise SigningError(f"{path}: the agent only trusts RSA keys")
    return key


def key_id(key):
    """A short, stable name of the key: "sha256:" and the first 16 hex digits of its SPKI digest."""
    return key_id_of_public(key.public_key())


def key_id_of_public(public_key):
    """key_id of the private key whose public half is public_key."""
    der = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256:" + hashlib.sha256(der).hexdigest()[:16]


# ---------------------------------------------------------------------------
# Signatures


def sign(key, data, salt_length=SALT_LENGTH):
    """The RSASSA-PSS signature (bytes) of data with SHA-256 and MGF1-SHA-256."""
    return key.sign(data, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=salt_length), hashes.SHA256())


def detached(key, data, salt_length=SALT_LENGTH):
    """The detached signature of data, as the agent reads it (base64 text)."""
    return base64.b64encode(sign(key, data, salt_length)).decode()


def encode_record(record):
    """The JSON text that is signed: UTF-8, compact."""
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode()


def envelope(key, payload, kid=None, salt_length=SALT_LENGTH):
    """The SignedEnvelope record of payload (bytes)."""
    return {
        "algorithm": ALGORITHM,
        "key_id": kid or key_id(key),
        "payload": base64.b64encode(payload).decode(),
        "signature": detached(key, payload, salt_length),
    }


# ---------------------------------------------------------------------------
# Filling in what an operator usually leaves out


def _target(record, vm_id, what):
    given = record.get("vm_id")
    if given and vm_id and given != vm_id:
        raise SigningError(f"the {what} names vm_id {given!r}, not {vm_id!r}")
    if not (given or vm_id):
        raise SigningError(f"the {what} names no vm_id; give one with --vm-id")
    return given or vm_id


def new_job_id(name, now=None):
    """A job id made from name, the time and a random suffix: "hello-20250102-030405-1a2b"."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return f"{name}-{now.strftime('%Y%m%d-%H%M%S')}-{secrets.token_hex(2)}"


def fill_job(record, vm_id=None, name="job", expires_in=3600, now=None):
    """A copy of the job record with the envelope fields that are absent filled in:
    schema_version 1, kind "recipe", vm_id, an id made from name and the time, a random
    nonce, issued_at now and expires_at expires_in seconds later. Present fields stay."""
    if not isinstance(record, dict):
        raise SigningError("a job must be a JSON object")
    if not isinstance(record.get("recipe"), dict):
        raise SigningError("a job needs a \"recipe\" object")
    now = now or datetime.datetime.now(datetime.timezone.utc)
    job = {
        "schema_version": record.get("schema_version", 1),
        "id": record.get("id") or new_job_id(name, now),
        "vm_id": _target(record, vm_id, "job"),
        "nonce": record.get("nonce") or secrets.token_hex(16),
        "issued_at": record.get("issued_at") or times.rfc3339(now),
        "expires_at": record.get("expires_at") or times.rfc3339(now + datetime.timedelta(seconds=expires_in)),
        "kind": record.get("kind", "recipe"),
    }
    job.update({k: v for k, v in record.items() if k not in job})
    return job


def fill_catalog(record, vm_id=None, now=None):
    """A copy of the catalogue with schema_version 1, vm_id, generated_at now and a version
    derived from its detectors filled in where absent."""
    if not isinstance(record, dict) or not isinstance(record.get("detectors"), list):
        raise SigningError("a detector catalogue must be a JSON object with a \"detectors\" list")
    now = now or datetime.datetime.now(datetime.timezone.utc)
    digest = hashlib.sha256(encode_record(record["detectors"])).hexdigest()[:12]
    catalog = {
        "schema_version": record.get("schema_version", 1),
        "vm_id": _target(record, vm_id, "catalogue"),
        "version": record.get("version") or f"sha-{digest}",
        "generated_at": record.get("generated_at") or times.rfc3339(now),
    }
    catalog.update({k: v for k, v in record.items() if k not in catalog})
    return catalog


def manifest(key, version, artifacts, kid=None):
    """The update manifest (bytes) naming, for linux, each (architecture, executable
    bytes, url) of artifacts in that order, and the detached signature text of those
    exact bytes."""
    if not artifacts:
        raise SigningError("a manifest needs at least one executable")
    kid = kid or key_id(key)
    record = {
        "schema_version": 1,
        "version": version,
        "signing_key_id": kid,
        "artifacts": [{
            "url": url,
            "platform": "linux",
            "architecture": architecture,
            "sha256": hashlib.sha256(executable).hexdigest(),
            "signature": detached(key, executable),
            "signing_key_id": kid,
        } for architecture, executable, url in artifacts],
    }
    data = json.dumps(record, indent=2).encode() + b"\n"
    return data, detached(key, data)
