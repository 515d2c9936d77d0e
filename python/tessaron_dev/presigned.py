"""Envelopes signed elsewhere (by tessaron-sign): the outbox hands them to an
agent exactly as they are, so the devplane checks first what the agent would
check, and refuses at once what no agent of this devplane could take.

An outbox file is taken for such an envelope when it has "payload" and
"signature". It is deliverable when its algorithm is rsa-pss-sha256, both texts
are standard base64, the signature verifies with the key the devplane gives
its agents, and the payload is a job (with an id, a vm_id and an expiry still
ahead) or a detector catalogue (with a vm_id and a version). The agent reads
keys without regard to letter case; so does this check.
"""
import base64
import binascii
import json

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

from . import signing, times


def field(record, name):
    """record[name], or the value of the first key equal to name in another letter case."""
    if name in record:
        return record[name]
    return next((value for key, value in record.items() if key.lower() == name), None)


def is_envelope(record):
    return isinstance(record, dict) and field(record, "payload") is not None \
        and field(record, "signature") is not None


def _base64(text, what):
    if not isinstance(text, str):
        raise signing.SigningError(f"the envelope's {what} is not text")
    try:
        # The agent skips line breaks inside the text and refuses anything else outside the alphabet.
        return base64.b64decode(text.replace("\r", "").replace("\n", ""), validate=True)
    except (binascii.Error, ValueError) as e:
        raise signing.SigningError(f"the envelope's {what} is not standard base64: {e}") from e


def open_envelope(envelope, public_key, now=None):
    """(kind, content) of a deliverable envelope: kind "job" or "catalog", content the
    payload's record. Raises SigningError saying why an agent would refuse it."""
    algorithm = field(envelope, "algorithm")
    if not isinstance(algorithm, str) or algorithm.lower() != signing.ALGORITHM:
        raise signing.SigningError(f"unsupported signature algorithm {algorithm!r}; agents take only "
                                   f"{signing.ALGORITHM}")
    payload = _base64(field(envelope, "payload"), "payload")
    signature = _base64(field(envelope, "signature"), "signature")
    try:
        public_key.verify(signature, payload, padding.PSS(mgf=padding.MGF1(hashes.SHA256()),
                                                          salt_length=padding.PSS.AUTO), hashes.SHA256())
    except InvalidSignature as e:
        raise signing.SigningError(
            f"the signature does not verify with the key this devplane's agents trust "
            f"({signing.key_id_of_public(public_key)}; the envelope names {field(envelope, 'key_id')!r})") from e
    try:
        content = json.loads(payload)
    except ValueError as e:
        raise signing.SigningError(f"the signed payload is not JSON: {e}") from e
    if not isinstance(content, dict):
        raise signing.SigningError("the signed payload is not a JSON object")
    if field(content, "recipe") is not None:
        _check_job(content, now or times.now())
        return "job", content
    if field(content, "detectors") is not None:
        if not isinstance(field(content, "detectors"), list):
            raise signing.SigningError("the signed catalogue's detectors are not a list")
        for name in ("vm_id", "version"):
            if not _text(content, name):
                raise signing.SigningError(f"the signed catalogue has no {name}")
        return "catalog", content
    raise signing.SigningError("the signed payload is neither a job (\"recipe\") nor a catalogue (\"detectors\")")


def _text(record, name):
    value = field(record, name)
    return value if isinstance(value, str) else ""


def _check_job(job, now):
    if not isinstance(field(job, "recipe"), dict):
        raise signing.SigningError("the signed job's recipe is not an object")
    for name in ("id", "vm_id"):
        if not _text(job, name):
            raise signing.SigningError(f"the signed job has no {name}")
    expired(job, now)


def expired(job, now):
    """Raises SigningError when the job's expires_at has passed at now; a job without a
    readable expiry is left for the agent to judge."""
    expires = times.parse(field(job, "expires_at"))
    if expires is not None and expires <= now:
        raise signing.SigningError(f"job {field(job, 'id')} expired at {times.show(expires)}")
