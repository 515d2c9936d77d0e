"""devplane submit: puts jobs, catalogues and envelopes signed elsewhere into
the outbox after the checks the devplane would make when handing them out, so
that what cannot be delivered is refused while the operator is still at the
prompt, and nothing half-written is ever seen by the devplane.

A plain job without an id gets one here (as the devplane would make it at
hand-out), so that the operator can wait for it by id. An envelope is copied
byte for byte. All the files are checked before any is queued, and they are
queued in the order given.
"""
import json
import os
import pathlib

from cryptography.hazmat.primitives import serialization

from . import fleet, outbox, presigned, safefile, signing


def _architecture_finder(state):
    """architecture_of for classify: the architecture the enrolled agent of a vm_id
    last named in a heartbeat, or None."""
    agents = fleet.read_agents(state)
    return lambda vm_id: fleet.architecture_of(agents, vm_id)


def _prepare(path, public_key, architecture_of):
    """(bytes to queue, description, whether it is signed already) of one file; raises
    SigningError or OSError."""
    data = pathlib.Path(path).read_bytes()
    try:
        record = json.loads(data)
    except ValueError as e:
        raise signing.SigningError(f"{path}: not JSON: {e}") from e
    try:
        kind, envelope, record = outbox.classify(record, public_key, architecture_of=architecture_of)
    except signing.SigningError as e:
        raise signing.SigningError(f"{path}: {e}") from e
    vm = presigned.field(record, "vm_id") or ""
    if kind == "job":
        job_id = presigned.field(record, "id")
        if not job_id:
            job_id = signing.new_job_id(pathlib.Path(path).stem)
            record = dict(record, id=job_id)
            data = (json.dumps(record, indent=2, ensure_ascii=False) + "\n").encode()
        what = f"job {job_id} for {f'vm {vm}' if vm else 'the next agent without a job'}"
    else:
        version = presigned.field(record, "version") or "(version from its detectors)"
        what = f"catalogue {version} for {f'vm {vm}' if vm else 'every agent'}"
    return data, what, envelope is not None


def submit(state, paths):
    """Queues each file of paths in state's outbox under its own name; returns the
    descriptions. Raises SigningError or OSError when one fails its checks, before any
    is queued."""
    public_key = serialization.load_pem_public_key(state.signing_public.read_bytes())
    architecture_of = _architecture_finder(state)
    prepared = []
    for path in paths:
        target = state.outbox / pathlib.Path(path).with_suffix(".json").name
        if target.exists() or any(target == other for other, *_ in prepared):
            raise signing.SigningError(f"{path}: the outbox already holds {target.name}; rename the file")
        prepared.append((target, *_prepare(path, public_key, architecture_of)))
    done, last_ns = [], 0
    for target, data, what, signed in prepared:
        try:
            safefile.write_file(target, data, safefile.SECRET, replace=False)
        except FileExistsError as e:
            raise signing.SigningError(f"the outbox already holds {target.name}; rename the file") from e
        # The outbox goes by modification time, whose clock may not advance between two quick
        # writes: each file gets a later time than the one before, so they go out as given.
        mtime_ns = target.stat().st_mtime_ns
        if mtime_ns <= last_ns:
            mtime_ns = last_ns + 1_000_000
            os.utime(target, ns=(mtime_ns, mtime_ns))
        last_ns = mtime_ns
        note = " (signed by the operator: it goes out as it is)" if signed else ""
        done.append(f"queued {what} in {target}{note}")
    return done
