"""Release storage: the executables published with "devplane release", one per
architecture, their signed manifest and the manifest's detached signature,
served under /tessaron/ on the devplane's own origin (the agent requires the
artifact to lie under the manifest's folder + "releases/" on the same origin).

releases/current.json names the current release: {"version", "sha256"} for an
amd64 executable at releases/<version>/tessaron, as the first releases had it,
and "architectures": {"arm64": <sha256>} for the others, at
releases/<version>/<architecture>/tessaron; the URL paths under
/tessaron/releases/ are the same.
"""
import hashlib
import json
import re

from . import release_history, safefile, signing, times

MANIFEST = "/tessaron/latest.json"
SIGNATURE = "/tessaron/latest.sig"
VERSION = re.compile(r"v?[0-9]+\.[0-9]+\.[0-9]+")


def artifact_path(version, architecture):
    """Where the executable for architecture lies, under releases/ of the state folder and of /tessaron/."""
    return f"{version}/tessaron" if architecture == "amd64" else f"{version}/{architecture}/tessaron"


def digests(record):
    """{architecture: sha256} of a current.json record."""
    found = {"amd64": record["sha256"]} if "sha256" in record else {}
    found.update(record.get("architectures", {}))
    return found


def numbers(version):
    """(major, minor, patch) of a version text, as the agent compares versions (one
    leading "v" allowed); ValueError for anything else."""
    parts = version.removeprefix("v").split(".")
    if len(parts) != 3 or not all(part.isdigit() for part in parts):
        raise ValueError(f"version {version!r} is not major.minor.patch")
    return tuple(int(part) for part in parts)


def standing(version, architecture, record):
    """How an agent's version stands against the published release (a current.json
    record, or None): "" without a release, else "the release", "older than release
    X", "newer than release X", or that the release has nothing for its architecture."""
    if record is None:
        return ""
    published = record.get("version", "")
    if architecture and architecture not in digests(record):
        return f"release {published} has no {architecture} executable"
    try:
        mine, theirs = numbers(str(version)), numbers(published)
    except ValueError:
        return f"release {published}"
    if mine == theirs:
        return "the release"
    return f"{'older' if mine < theirs else 'newer'} than release {published}"


def running_it(agents, record):
    """How many of agents (their records) run the release of record."""
    return sum(1 for agent in agents
               if standing(agent.get("version"), agent.get("architecture"), record) == "the release")


def check_version_text(version):
    """Raises ValueError unless version is major.minor.patch."""
    if not VERSION.fullmatch(version):
        raise ValueError(f"version {version!r} is not major.minor.patch")


def current(state):
    """The record of the release published now (releases/current.json), or None."""
    path = state.releases / "current.json"
    return json.loads(path.read_text()) if path.exists() else None


def published(state):
    """(the current record, when it was published) for the page, or None."""
    path = state.releases / "current.json"
    try:
        return json.loads(path.read_text()), times.from_timestamp(path.stat().st_mtime)
    except FileNotFoundError:
        return None


def publish(state, executables, version):
    """Copies each (architecture, path, bytes) of executables into the state folder
    as the current release of version; returns {architecture: sha256}. The checks of
    the executables are release_check's, made before."""
    check_version_text(version)
    published = {}
    for architecture, _, data in executables:
        target = state.releases / artifact_path(version, architecture)
        target.parent.mkdir(parents=True, exist_ok=True)
        safefile.write_file(target, data, safefile.PUBLIC)
        published[architecture] = hashlib.sha256(data).hexdigest()
    record = {"version": version}
    if "amd64" in published:
        record["sha256"] = published["amd64"]
    others = {a: d for a, d in published.items() if a != "amd64"}
    if others:
        record["architectures"] = others
    with release_history.locked(state) as history:
        release_history.remember(history, state, record)
        safefile.write_file(state.releases / "current.json", json.dumps(record).encode(), safefile.PUBLIC)
    return published


class Releases:
    def __init__(self, state, key, base_url):
        self.state = state
        self.key = key
        self.base_url = base_url
        self.cache = {}  # version and digest -> (manifest bytes, signature text)

    def get(self, path):
        """(status, content type, body) of a GET under /tessaron/, or None for other paths."""
        if not path.startswith("/tessaron/"):
            return None
        published = current(self.state)
        if published is None:
            return 404, "text/plain", b"no release is published; use devplane release\n"
        version = published["version"]
        # amd64 first, as in the first releases' manifests; the rest by name.
        architectures = sorted(digests(published), key=lambda a: (a != "amd64", a))
        files = {f"/tessaron/releases/{artifact_path(version, a)}": a for a in architectures}
        if path in files:
            artifact = self.state.releases / artifact_path(version, files[path])
            return 200, "application/octet-stream", artifact.read_bytes()
        if path not in (MANIFEST, SIGNATURE):
            return 404, "text/plain", b"not found\n"
        cache_key = json.dumps(published, sort_keys=True)
        if cache_key not in self.cache:
            artifacts = [(a, (self.state.releases / artifact_path(version, a)).read_bytes(), self.base_url + p)
                         for p, a in files.items()]
            self.cache = {cache_key: signing.manifest(self.key, version, artifacts)}
        manifest, signature = self.cache[cache_key]
        if path == MANIFEST:
            return 200, "application/json", manifest
        return 200, "text/plain", signature.encode() + b"\n"
