"""Requests signed the way an enrolled agent signs them, for the tests and the
benchmark that speak for an agent of their own (with the agent's key from its
data directory, or with a key they registered with the fake control plane).

The Tessaron-Signature header carries the RSASSA-PSS signature (SHA-256,
MGF1-SHA-256, base64) of "<method>\\n<path>\\n<counter>\\n<hex SHA-256 of the
body>". The fake control plane checks the agent's requests with its own code
(fakecp.py); this is only the sending side.
"""
from tessaron_dev import signing

SALT_LENGTH = 222  # the agent's: the largest PSS salt of a 2048-bit key with SHA-256


def request_signature(key, method, path, counter, body, salt_length=SALT_LENGTH):
    """The Tessaron-Signature value (base64 text) of a request of method to path with
    counter (as the request's header writes it) and body (bytes), signed with key."""
    return signing.detached(key, signing.request_text(method, path, counter, body), salt_length)
