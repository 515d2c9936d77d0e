"""The releases published before the current one, newest last, so that
"devplane withdraw" can serve the previous one again.

releases/current.json names the release the manifest is made from; publishing
pushes the record it replaces onto releases/history.json, and withdrawing pops
the newest record back into current.json, or removes current.json when the
history is empty (the manifest is then answered 404, as before any release).
The executables stay in their version folders; one that a later publish of the
same version overwrote is not served under the old record's digest.
"""
import hashlib
import json

from . import safefile

CURRENT = "current.json"


def locked(state):
    """The history (a list of records) under the lock that publish and withdraw share."""
    state.releases.mkdir(parents=True, exist_ok=True)
    return safefile.locked_json(state.releases / "history.json", [], safefile.PUBLIC)


def remember(history, state, replacing):
    """Pushes the current record onto history before it is replaced by the record
    replacing; publishing the current release again pushes nothing."""
    path = state.releases / CURRENT
    if path.exists():
        current = json.loads(path.read_text())
        if current != replacing:
            history.append(current)


def withdraw(state):
    """Serves the release published before the current one again, or none when there
    was only one. Returns (the withdrawn record, the record served now or None);
    raises ValueError, changing nothing, when no release is published or the previous
    release's executable is no longer the one published."""
    path = state.releases / CURRENT
    if not path.exists():
        raise ValueError("no release is published; there is nothing to withdraw")
    with locked(state) as history:
        if not path.exists():
            raise ValueError("no release is published; there is nothing to withdraw")
        withdrawn = json.loads(path.read_text())
        if not history:
            path.unlink()
            safefile.sync_folder(state.releases)
            return withdrawn, None
        previous = history[-1]
        _check_executable(state, previous)
        safefile.write_file(path, json.dumps(previous).encode(), safefile.PUBLIC)
        history.pop()
        return withdrawn, previous


def _check_executable(state, record):
    from .release import artifact_path, digests
    version = record.get("version")
    if not version:
        return
    for architecture, digest in digests(record).items():
        executable = state.releases / artifact_path(version, architecture)
        found = hashlib.sha256(executable.read_bytes()).hexdigest() if executable.exists() else None
        if found != digest:
            raise ValueError(f"cannot serve {version} again: {executable} is no longer the executable published "
                             f"as {version} for {architecture} (sha256 {digest}); publish it again with "
                             f"devplane release")


def snapshot(state):
    """(the current record or None, the history) as files hold them now, read without the
    lock: what change_line compares."""
    def read(name, empty):
        try:
            return json.loads((state.releases / name).read_text())
        except (OSError, ValueError):
            return empty
    return read(CURRENT, None), read("history.json", [])


def change_line(before, after):
    """The line "serve" prints when the release served changed from snapshot before to
    after, or None when it did not. A withdrawal serves the newest record of the history
    before it again (publish and withdraw write current.json before the history, so the
    current records alone tell what happened)."""
    (old, old_history), (new, _) = before, after
    if old == new:
        return None
    if new is None:
        return f"release {old['version']} withdrawn; no release is served now"
    if old is not None and old_history and new == old_history[-1]:
        return f"release {old['version']} withdrawn; serving {new['version']} again"
    from .release import digests
    files = ", ".join(f"{architecture} sha256 {digest[:12]}" for architecture, digest in sorted(digests(new).items()))
    return f"release {new['version']} published ({files})"
