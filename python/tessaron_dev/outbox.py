"""The drop folder: jobs and catalogues that an operator drops in, handed to
agents as signed envelopes.

- A file with a "recipe" is a job. It goes, once, to the next heartbeat of an
  agent without an active job (of the machine its "vm_id" names, when it names
  one), and then moves to sent/. Missing envelope fields are filled in.
- A file with "detectors" and no "recipe" is a catalogue. The newest one for an
  agent's machine is offered to it while its heartbeat reports another
  catalogue version, at most once a minute per agent while it does not adopt it
  and at most OFFERS times: an agent adopts a catalogue at the heartbeat that
  carries it, so one whose heartbeat still names another version after OFFERS
  offers refuses it (its log says why). It is not offered to that agent again,
  and on_refused is told once. A file of the same version with other content
  counts as another catalogue (catalog_digest).
- A file with "payload" and "signature" is an envelope signed elsewhere (by
  tessaron-sign) holding a job or a catalogue; it goes out as it is, under the
  same rules, to the machine its payload names (see presigned).
- Anything else moves to rejected/, with the reason printed: what is not JSON
  (once it is a few seconds old, so that a file still being copied in is not
  taken for broken), an envelope that no agent of this devplane would take, a
  job that expired before an agent took it, a job or catalogue whose envelope
  alone makes a heartbeat answer larger than an agent reads (4 MiB; the base64
  payload is a third larger than the file). A job that fits only without the
  catalogue offered beside it waits for the next heartbeat.

The folder is looked at on every heartbeat and by check(), which the server
calls every second, so that a file the devplane cannot deliver is refused
while the operator is still looking.
"""
import base64
import binascii
import hashlib
import json
import threading
import time
from dataclasses import dataclass

from . import presigned, recordcheck, safefile, signing, times

REOFFER_SECONDS = 60
OFFERS = 3  # offers of one catalogue to one agent before it counts as refused
UNREADABLE_GRACE_SECONDS = 3
# The most an agent reads of a heartbeat answer, less room for the fields the
# server adds beside the outbox's (poll_after_seconds).
ANSWER_LIMIT = 4 * 1024 * 1024
ANSWER_ROOM = 256


def answer_size(answer):
    """The bytes of answer as the server sends it."""
    return len(json.dumps(answer).encode())


def _too_large(answer):
    size = answer_size(answer)
    if size + ANSWER_ROOM <= ANSWER_LIMIT:
        return None
    return (f"a heartbeat answer carrying it would be {size} bytes, more than the "
            f"{ANSWER_LIMIT} an agent reads")


@dataclass
class Item:
    """One file of the outbox: kind "job" or "catalog"; record the plain record, or the
    signed payload's record when envelope (the file's envelope, sent as it is) is set."""
    kind: str
    path: object
    record: dict
    envelope: dict = None
    since_ns: int = 0  # the file's modification time, which orders the outbox

    def vm_id(self):
        value = presigned.field(self.record, "vm_id")
        return value if isinstance(value, str) else ""

    def job_id(self):
        """The job's id when it is known before hand-out (given in the file or signed), else ""."""
        value = presigned.field(self.record, "id") if self.kind == "job" else None
        return value if isinstance(value, str) else ""

    def for_agent(self, agent):
        return self.vm_id() in ("", agent["vm_id"])


# The vm_id a record that names none is checked for: it goes to whichever agent comes.
ANY_MACHINE = "(any machine)"


def classify(record, public_key, now=None, architecture_of=None, verdict=recordcheck.check):
    """(kind, envelope or None, record) of a parsed outbox file; raises SigningError with
    the reason it cannot be delivered, the agent's own verdict included (verdict, None
    when it was given already). architecture_of(vm_id) names the architecture of that
    machine's agent, or None when it is not known."""
    if presigned.is_envelope(record):
        kind, content = presigned.open_envelope(record, public_key, now)
        payload = base64.b64decode(presigned.field(record, "payload").replace("\r", "").replace("\n", ""))
        if verdict:
            _agent_verdict(verdict, kind, payload, presigned.field(content, "vm_id"), architecture_of)
        return kind, record, content
    if isinstance(record, dict) and "recipe" in record:
        if not isinstance(record["recipe"], dict):
            raise signing.SigningError("a job needs a \"recipe\" object")
        presigned.expired(record, now or times.now())
        if verdict:
            filled = signing.fill_job(record, _vm_of(record), now=now)
            _agent_verdict(verdict, "job", signing.encode_record(filled), filled["vm_id"], architecture_of)
        return "job", None, record
    if isinstance(record, dict) and "detectors" in record:
        if not isinstance(record["detectors"], list):
            raise signing.SigningError("a detector catalogue must be a JSON object with a \"detectors\" list")
        if verdict:
            filled = signing.fill_catalog(record, _vm_of(record), now=now)
            _agent_verdict(verdict, "catalog", signing.encode_record(filled), filled["vm_id"], architecture_of)
        return "catalog", None, record
    raise signing.SigningError("neither a job (\"recipe\") nor a catalogue (\"detectors\"); a signed "
                               "envelope has \"payload\" and \"signature\"")


def _vm_of(record):
    given = record.get("vm_id")
    return given if isinstance(given, str) and given else ANY_MACHINE


def _agent_verdict(verdict, kind, payload, vm_id, architecture_of):
    vm_id = vm_id if isinstance(vm_id, str) else ""
    verdict(kind, payload, vm_id, architecture_of(vm_id) if architecture_of else None)


class Outbox:
    def __init__(self, directory, key, say, architecture_of=None, on_rejected=None, on_refused=None,
                 events=(), reoffer_seconds=REOFFER_SECONDS):
        """say(text) prints a line; architecture_of(vm_id) names a machine's architecture
        or None; on_rejected(file name, name in rejected/, reason) is called for each file
        moved to rejected/, on_refused(agent id, agent record, catalogue version, its
        catalog_digest) for each catalogue an agent refuses. events, the devplane's event
        log, tells how often each catalogue was offered before a restart ("catalog_sent",
        "catalog_refused")."""
        self.dir = directory
        self.key = key
        self.public_key = key.public_key()
        self.say = say
        self.architecture_of = architecture_of
        self.on_rejected = on_rejected
        self.on_refused = on_refused
        self.reoffer_seconds = reoffer_seconds
        self.lock = threading.Lock()
        # Keyed by (agent id, catalogue version, catalog_digest):
        self.offered = {}     # when it was last offered
        self.offers = {}      # how often it was offered
        self.refused = set()  # the catalogues agents refused
        for event in events:
            key = (event.get("agent"), event.get("version"), event.get("digest"))
            if event.get("kind") == "catalog_sent":
                self.offers[key] = self.offers.get(key, 0) + 1
            elif event.get("kind") == "catalog_refused":
                self.refused.add(key)
        # (name, modification time, size) of the files the agent's verdict passed: it is
        # asked once per version of a file, not on every look at the folder
        self.passed = set()

    def _files(self):
        found, passed = [], set()
        for path in self.dir.glob("*.json"):
            try:
                data, st = safefile.read_owned(path)
                since_ns, text = st.st_mtime_ns, data.decode("utf-8", "replace")
            except FileNotFoundError:
                continue  # taken away meanwhile
            except safefile.Untrusted as e:
                self._move(path, "rejected", str(e))
                continue
            except OSError as e:
                self._move(path, "rejected", f"unreadable: {e}")
                continue
            try:
                record = json.loads(text)
            except ValueError as e:
                if time.time_ns() - since_ns >= UNREADABLE_GRACE_SECONDS * 10**9:
                    self._move(path, "rejected", f"not JSON: {e}")
                continue
            key = (path.name, since_ns, st.st_size)
            try:
                kind, envelope, record = classify(record, self.public_key, architecture_of=self.architecture_of,
                                                  verdict=None if key in self.passed else recordcheck.check)
            except signing.SigningError as e:
                self._move(path, "rejected", str(e))
                continue
            passed.add(key)
            found.append(Item(kind, path, record, envelope, since_ns))
        self.passed = passed
        return sorted(found, key=lambda item: (item.since_ns, item.path.name))

    def _move(self, path, folder, reason=None):
        """Moves path into folder under a name no earlier file there has; returns the new
        path, or None when path was taken away meanwhile (cancelled)."""
        moved = move_aside(path, self.dir / folder)
        if moved and reason:
            renamed = f" as {moved.name}" if moved.name != path.name else ""
            self.say(f"{path.name} moved to {folder}/{renamed}: {reason}")
            if folder == "rejected" and self.on_rejected:
                self.on_rejected(path.name, moved.name, reason)
        return moved

    def check(self):
        """Refuses, now, the files that cannot be delivered; returns the items waiting."""
        with self.lock:
            return self._files()

    def answer(self, agent_id, agent):
        """What a heartbeat of agent (its record after this heartbeat) receives:
        (answer dict, list of (kind, record, signed elsewhere, catalog_digest of a catalogue)
        handed out)."""
        answer, handed = {}, []
        with self.lock:
            items = [item for item in self._files() if item.for_agent(agent)]
            catalogs = [item for item in items if item.kind == "catalog"]
            if catalogs:
                self._offer_catalog(agent_id, agent, catalogs[-1], answer, handed)
            if not agent.get("current_job_id"):
                for item in items:
                    if item.kind == "job" and self._hand_out_job(agent, item, answer, handed):
                        break
        return answer, handed

    def _hand_out_job(self, agent, item, answer, handed):
        if item.envelope is not None:
            job, envelope = item.record, item.envelope
        else:
            try:
                job = signing.fill_job(item.record, agent["vm_id"], item.path.stem)
            except signing.SigningError as e:
                self._move(item.path, "rejected", str(e))
                return False
            envelope = signing.envelope(self.key, signing.encode_record(job))
        # An agent cannot read an answer over its limit: its heartbeat fails and
        # the job, already moved to sent/, would never arrive.
        reason = _too_large({"job": envelope})
        if reason:
            self._move(item.path, "rejected", reason)
            return False
        if _too_large(dict(answer, job=envelope)):
            return True  # fits beside no catalogue: the next heartbeat takes it
        if self._move(item.path, "sent") is None:
            return False  # cancelled after it was read: it is not sent
        answer["job"] = envelope
        handed.append(("job", job, item.envelope is not None, None))
        return True

    def _offer_catalog(self, agent_id, agent, item, answer, handed):
        if item.envelope is not None:
            catalog, envelope = item.record, item.envelope
        else:
            try:
                catalog = signing.fill_catalog(item.record, agent["vm_id"])
            except signing.SigningError as e:
                self._move(item.path, "rejected", str(e))
                return
            envelope = None
        version = presigned.field(catalog, "version")
        if version == agent.get("catalog_version"):
            return
        digest = catalog_digest(item.record)
        key = (agent_id, version, digest)
        if key in self.refused:
            return
        if self.offers.get(key, 0) >= OFFERS:
            # The heartbeat after the last offer still names another version.
            self.refused.add(key)
            if self.on_refused:
                self.on_refused(agent_id, agent, version, digest)
            return
        if time.monotonic() - self.offered.get(key, -self.reoffer_seconds) < self.reoffer_seconds:
            return
        signed_elsewhere = envelope is not None
        envelope = envelope or signing.envelope(self.key, signing.encode_record(catalog))
        reason = _too_large({"detector_catalog": envelope})
        if reason:
            # Offered anyway, it would fail this agent's heartbeat once a minute.
            self._move(item.path, "rejected", reason)
            return
        self.offered[key] = time.monotonic()
        self.offers[key] = self.offers.get(key, 0) + 1
        answer["detector_catalog"] = envelope
        handed.append(("catalog", catalog, signed_elsewhere, digest))


def move_aside(path, folder):
    """Renames path into folder, as path's name or, when a file of that name is there already,
    as name-2, name-3, ... so that every earlier file stays; returns the new path, or None
    when path is gone."""
    folder.mkdir(mode=0o700, exist_ok=True)
    target, n = folder / path.name, 1
    while target.exists() or target.is_symlink():
        n += 1
        target = folder / f"{path.stem}-{n}{path.suffix}"
    try:
        path.replace(target)
    except FileNotFoundError:
        return None
    return target


def catalog_digest(record):
    """What tells two catalogue files of one version apart: a digest of the record as the
    outbox holds it (the payload of an envelope signed elsewhere)."""
    return hashlib.sha256(signing.encode_record(record)).hexdigest()[:16]


def rejected_files(directory):
    """(name, when it was rejected) of each file in the outbox directory's rejected/,
    newest first."""
    found = []
    for path in (directory / "rejected").glob("*.json"):
        try:
            found.append((path.name, times.from_timestamp(path.lstat().st_mtime)))
        except FileNotFoundError:
            continue
    return sorted(found, key=lambda pair: pair[1], reverse=True)


def waiting_job(directory, job_id):
    """The path of the file in the outbox directory that holds job job_id, or None."""
    for path in sorted(directory.glob("*.json")):
        if job_id in _job_ids([path]):
            return path
    return None


def known_job_ids(directory):
    """The ids of the jobs waiting in the outbox directory or moved to its sent/, as far as
    they are known before hand-out (given in the file, or inside a signed payload). Reads
    only; nothing is checked or moved."""
    return _job_ids([*directory.glob("*.json"), *(directory / "sent").glob("*.json")])


def _job_ids(paths):
    found = set()
    for path in paths:
        try:
            record = json.loads(path.read_text())
            if presigned.is_envelope(record):
                payload = presigned.field(record, "payload")
                record = json.loads(base64.b64decode(payload.replace("\r", "").replace("\n", "")))
        except (OSError, ValueError, AttributeError, binascii.Error):
            continue
        job_id = presigned.field(record, "id") if isinstance(record, dict) else None
        if isinstance(job_id, str) and job_id:
            found.add(job_id)
    return found
