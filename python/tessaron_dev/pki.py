"""The devplane's state folder: a development CA, a server certificate for
127.0.0.1 and localhost issued by it, the signing key whose public half the
agents trust, and the operator token that opens the status page and the
operator endpoints. Made on first use and kept; the server certificate is
renewed when it has less than a day left.

The folder is created with mode 0700 and the private keys with mode 0600: the
devplane signs and serves unattended, so its keys are kept the way a service
keeps its host keys.
"""
import datetime
import os
import pathlib
import secrets

from cryptography import x509
from cryptography.hazmat.primitives import serialization

from . import certificates, safefile, signing


class State:
    """Paths inside one state folder."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory).resolve()
        self.ca_cert = self.dir / "ca.pem"
        self.ca_key = self.dir / "ca-key.pem"
        self.server_pem = self.dir / "server.pem"          # certificate and key
        self.signing_key = self.dir / "signing-key.pem"
        self.signing_public = self.dir / "signing-public-key.pem"
        self.server_info = self.dir / "server.json"        # URL and pid while serving
        self.operator_token = self.dir / "operator-token"  # opens the status page; mode 0600
        self.agents = self.dir / "agents.json"
        self.tokens = self.dir / "tokens.json"
        self.events = self.dir / "events.jsonl"
        self.outbox = self.dir / "outbox"
        self.releases = self.dir / "releases"
        self.poll_intervals = self.dir / "poll-intervals.json"  # vm id -> seconds, from agent-config
        self.catalog_names = self.dir / "catalog-names.json"    # catalogue version -> software id -> name


def _now():
    return datetime.datetime.now(datetime.timezone.utc)


def _make_ca(state):
    key, cert = certificates.new_ca("Tessaron devplane CA", days=3650, path_length=0)
    safefile.write_file(state.ca_key, certificates.key_pem(key), safefile.SECRET)
    safefile.write_file(state.ca_cert, certificates.cert_pem(cert), safefile.PUBLIC)


def _server_valid(state):
    if not state.server_pem.exists():
        return False
    cert = x509.load_pem_x509_certificate(state.server_pem.read_bytes())
    ca = x509.load_pem_x509_certificate(state.ca_cert.read_bytes())
    left = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc) - _now()
    return cert.issuer == ca.subject and left > datetime.timedelta(days=1)


def _make_server(state):
    ca_key = serialization.load_pem_private_key(state.ca_key.read_bytes(), password=None)
    ca = x509.load_pem_x509_certificate(state.ca_cert.read_bytes())
    key, cert = certificates.issue_server(ca_key, ca, "127.0.0.1", days=365)
    safefile.write_file(state.server_pem, certificates.cert_pem(cert) + certificates.key_pem(key), safefile.SECRET)


def ensure(directory):
    """Returns the State of directory, making whatever is missing; reports what it made."""
    state = State(directory)
    made = []
    state.dir.mkdir(mode=0o700, parents=True, exist_ok=True)
    safefile.check_owned(state.dir)
    state.outbox.mkdir(mode=0o700, exist_ok=True)
    check_owned(state)
    if not (state.ca_cert.exists() and state.ca_key.exists()):
        _make_ca(state)
        state.server_pem.unlink(missing_ok=True)
        made.append(f"development CA {state.ca_cert}")
    if not _server_valid(state):
        _make_server(state)
        made.append(f"server certificate {state.server_pem}")
    if not state.signing_key.exists():
        key = signing.generate_key(3072)
        signing.write_private_key(key, state.signing_key)
        safefile.write_file(state.signing_public, signing.public_pem(key), safefile.PUBLIC)
        made.append(f"signing key {state.signing_key} (agents trust {state.signing_public})")
    if not state.operator_token.exists():
        try:
            safefile.write_file(state.operator_token, (secrets.token_urlsafe(32) + "\n").encode(),
                                safefile.SECRET, replace=False)
            made.append(f"operator token {state.operator_token}")
        except FileExistsError:
            pass  # another devplane command made it first; both use that one
    return state, made


def check_owned(state):
    """Raises safefile.Untrusted when the state folder, its outbox or a file the devplane
    reads from them belongs to another user or may be written by others: jobs planted
    there would be signed and sent, agents or tokens planted would be believed."""
    folders = [state.dir, state.outbox, state.outbox / "sent", state.outbox / "rejected",
               state.outbox / "cancelled", state.releases]
    files = [state.ca_cert, state.ca_key, state.server_pem, state.signing_key, state.signing_public,
             state.operator_token, state.agents, state.tokens, state.events, state.poll_intervals,
             state.catalog_names, state.tokens.with_suffix(".lock"), state.poll_intervals.with_suffix(".lock"),
             state.catalog_names.with_suffix(".lock")]
    for top, names, found in os.walk(state.releases):  # a link is checked, never followed
        files += [pathlib.Path(top, name) for name in names + found]
    for path in folders + files:
        safefile.check_owned(path)


def operator_token(state):
    """The operator token of state (made by ensure)."""
    token = state.operator_token.read_text().strip()
    if not token:
        raise ValueError(f"{state.operator_token} is empty; remove it and a new token is made")
    return token


def signing_key(state):
    return signing.load_private_key(state.signing_key)
