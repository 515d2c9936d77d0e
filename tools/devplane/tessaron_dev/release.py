"""Release storage: the executable published with "devplane release", its
signed manifest and the manifest's detached signature, served under
/tessaron/ on the devplane's own origin (the agent requires the artifact to lie
under the manifest's folder + "releases/" on the same origin).
"""
import hashlib
import json
import pathlib
import re

from . import release_history, safefile, signing

MANIFEST = "/tessaron/latest.json"
SIGNATURE = "/tessaron/latest.sig"
VERSION = re.compile(r"v?[0-9]+\.[0-9]+\.[0-9]+")


def publish(state, executable, version):
    """Copies executable into the state folder as the current release of version."""
    if not VERSION.fullmatch(version):
        raise ValueError(f"version {version!r} is not major.minor.patch")
    folder = state.releases / version
    folder.mkdir(parents=True, exist_ok=True)
    data = pathlib.Path(executable).read_bytes()
    safefile.write_file(folder / "tessaron", data, safefile.PUBLIC)
    digest = hashlib.sha256(data).hexdigest()
    record = {"version": version, "sha256": digest}
    with release_history.locked(state) as history:
        release_history.remember(history, state, record)
        safefile.write_file(state.releases / "current.json", json.dumps(record).encode(), safefile.PUBLIC)
    return digest


class Releases:
    def __init__(self, state, key, base_url):
        self.state = state
        self.key = key
        self.base_url = base_url
        self.cache = {}  # version and digest -> (manifest bytes, signature text)

    def _current(self):
        path = self.state.releases / "current.json"
        return json.loads(path.read_text()) if path.exists() else None

    def get(self, path):
        """(status, content type, body) of a GET under /tessaron/, or None for other paths."""
        if not path.startswith("/tessaron/"):
            return None
        current = self._current()
        if current is None:
            return 404, "text/plain", b"no release is published; use devplane release\n"
        artifact_path = f"/tessaron/releases/{current['version']}/tessaron"
        if path == artifact_path:
            return 200, "application/octet-stream", (self.state.releases / current["version"] / "tessaron").read_bytes()
        if path not in (MANIFEST, SIGNATURE):
            return 404, "text/plain", b"not found\n"
        cache_key = (current["version"], current["sha256"])
        if cache_key not in self.cache:
            artifact = (self.state.releases / current["version"] / "tessaron").read_bytes()
            self.cache = {cache_key: signing.manifest(self.key, current["version"], artifact,
                                                      self.base_url + artifact_path)}
        manifest, signature = self.cache[cache_key]
        if path == MANIFEST:
            return 200, "application/json", manifest
        return 200, "text/plain", signature.encode() + b"\n"
