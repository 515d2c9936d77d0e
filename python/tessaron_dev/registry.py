"""What the devplane knows: one-time enrolment tokens, enrolled agents with
their keys and last request counters, and the event log (enrolments, jobs and
catalogues handed out, reports, inventory uploads). Refused requests are only
printed (bounded), never logged here: anyone can send them.

Tokens are kept only as SHA-256 digests; agents in agents.json; events as JSON
lines in events.jsonl, so that a restarted devplane keeps its agents and shows
their history. Every method takes the registry's lock.
"""
import base64
import hashlib
import json
import re
import secrets
import threading

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from . import fleet, safefile, signing, times

COUNTER = re.compile(r"[1-9][0-9]{0,19}")


def now_text():
    return times.rfc3339(times.now(), fraction=True)


def _digest(token):
    return hashlib.sha256(token.encode()).hexdigest()


def issue_token(state):
    """Makes a one-time enrolment token, records its digest, and returns it."""
    token = secrets.token_urlsafe(24)
    with _locked_tokens(state) as tokens:
        tokens.append(_digest(token))
    return token


def _locked_tokens(state):
    """The token digests under an exclusive file lock; written back on a clean exit."""
    return safefile.locked_json(state.tokens, [])


class Refused(Exception):
    """A request the devplane will not take; the message says why. status is the HTTP
    status to answer with, None for the endpoint's usual one."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


class Registry:
    def __init__(self, state):
        self.state = state
        self.lock = threading.Lock()
        self.agents = json.loads(state.agents.read_text()) if state.agents.exists() else {}
        self.keys = {aid: serialization.load_pem_public_key(a["public_key"].encode())
                     for aid, a in self.agents.items()}
        self.events = []
        if state.events.exists():
            self.events = [json.loads(line) for line in state.events.read_text().splitlines() if line.strip()]
        self.sent = {e.get("job_id"): e.get("agent") for e in self.events if e.get("kind") == "job_sent"}

    def _save_agents(self):
        safefile.write_file(self.state.agents, json.dumps(self.agents, indent=2).encode(), safefile.SECRET)

    def record(self, kind, **fields):
        """Appends one event; returns it."""
        event = {"time": now_text(), "kind": kind, **fields}
        with self.lock:
            self.events.append(event)
            if kind == "job_sent":
                self.sent[fields.get("job_id")] = fields.get("agent")
            with safefile.open_append(self.state.events) as f:
                f.write(json.dumps(event) + "\n")
        return event

    def enrol(self, body):
        """Takes an EnrollmentRequest (dict); returns the new agent id or raises Refused."""
        token = body.get("token")
        if not isinstance(token, str) or not token:
            raise Refused("enrolment without a token")
        try:
            n = int.from_bytes(base64.b64decode(body["public_key_modulus"], validate=True), "big")
            e = int.from_bytes(base64.b64decode(body["public_key_exponent"], validate=True), "big")
            key = rsa.RSAPublicNumbers(e, n).public_key()
        except (KeyError, TypeError, ValueError) as err:
            raise Refused(f"enrolment with an unusable public key: {err}") from err
        if key.key_size < 2048:
            raise Refused(f"enrolment with a {key.key_size}-bit key")
        with _locked_tokens(self.state) as tokens:
            if _digest(token) not in tokens:
                raise Refused("enrolment with an unknown or already used token")
            tokens.remove(_digest(token))
        with self.lock:
            agent_id = f"agent-{secrets.token_hex(4)}"
            self.keys[agent_id] = key
            self.agents[agent_id] = {
                "vm_id": str(body.get("vm_id", "")), "hostname": str(body.get("hostname", "")),
                "version": str(body.get("version", "")), "architecture": str(body.get("architecture") or ""),
                "enrolled_at": now_text(), "last_counter": 0,
                "public_key": key.public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo).decode(),
            }
            self._save_agents()
        return agent_id

    def sent_to(self, job_id):
        """The id of the agent job_id was handed to, or None."""
        with self.lock:
            return self.sent.get(job_id)

    def check_sender(self, headers):
        """Raises Refused unless a signed request's headers name a known agent: checked
        before its body is read, so that no one else can make the devplane read a large one."""
        agent_id = headers.get("Tessaron-Agent-Id") or ""
        with self.lock:
            if agent_id not in self.keys:
                raise Refused(f"unknown agent {agent_id!r}")

    def check_signed(self, method, path, headers, body):
        """The check of a signed request: a known agent, a counter above the last one,
        and an RSASSA-PSS SHA-256 signature over method, path, counter and the body's
        SHA-256. Returns the agent id; raises Refused."""
        agent_id = headers.get("Tessaron-Agent-Id") or ""
        counter_text = headers.get("Tessaron-Counter") or ""
        signature_text = headers.get("Tessaron-Signature") or ""
        with self.lock:
            key = self.keys.get(agent_id)
            if key is None:
                raise Refused(f"unknown agent {agent_id!r}")
            if not COUNTER.fullmatch(counter_text) or int(counter_text) >= 2**64:
                raise Refused(f"malformed counter {counter_text!r}")
            counter = int(counter_text)
            last = self.agents[agent_id]["last_counter"]
            if counter <= last:
                raise Refused(f"counter {counter} does not increase on {last}")
            try:
                signature = base64.b64decode(signature_text, validate=True)
            except ValueError as err:
                raise Refused("signature is not base64") from err
            message = signing.request_text(method, path, counter_text, body)
            try:
                key.verify(signature, message, padding.PSS(mgf=padding.MGF1(hashes.SHA256()),
                                                           salt_length=padding.PSS.AUTO), hashes.SHA256())
            except InvalidSignature as err:
                raise Refused("signature does not verify") from err
            self.agents[agent_id]["last_counter"] = counter
            self._save_agents()
        return agent_id

    def heartbeat(self, agent_id, body):
        with self.lock:
            agent = self.agents[agent_id]
            agent.update({
                "last_heartbeat": now_text(),
                "hostname": str(body.get("hostname", agent["hostname"])),
                "version": str(body.get("version", agent["version"])),
                "architecture": str(body.get("architecture") or agent.get("architecture", "")),
                "current_job_id": str(body.get("current_job_id") or ""),
                "catalog_version": str(body.get("detector_catalog_version") or ""),
            })
            self._save_agents()
            return dict(agent)

    def architecture_of(self, vm_id):
        """The architecture the last heartbeat of vm_id's agent named, or None."""
        with self.lock:
            return fleet.architecture_of(self.agents, vm_id)

    def snapshot(self):
        """Copies of the agents and the events, for the status page."""
        with self.lock:
            return json.loads(json.dumps(self.agents)), list(self.events)
