"""Runs tools/devplane for the end-to-end tests: a devplane serving a state
folder on a free port, with its event lines collected from standard output."""
import base64
import json
import os
import pathlib
import re
import signal
import ssl
import subprocess
import threading
import time
import urllib.error
import urllib.request

from cryptography.hazmat.primitives import serialization

from tessaron_dev import architecture, pki, release
from tessaron_harness.agent_signing import request_signature
from tessaron_harness.binaries import HOST_ARCHITECTURE, REPO, architecture_of, build_dir

DEVPLANE = REPO / "tools" / "devplane" / "devplane"
# A line "serve" prints: its time in the one style of the devplane's output, then the event.
EVENT_LINE = re.compile(r"devplane: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC (.*)")
SIGN = REPO / "tools" / "tessaron-sign"
# The passphrase of the private key of the keys fixture (conftest.py).
PASSPHRASE = "correct horse battery staple"


def devplane_environment(**extra):
    """The devplane's environment: it checks records with the recordcheck program of the
    build under test (of build/ when that build is for another processor)."""
    env = dict(os.environ, **extra)
    if "TESSARON_BUILD_DIR" not in extra:
        checker = build_dir() / "tools" / "recordcheck" / "recordcheck"
        native = checker.exists() and architecture_of(checker) == HOST_ARCHITECTURE
        env["TESSARON_BUILD_DIR"] = str(build_dir() if native else REPO / "build")
    return env


def devplane_command(state, *args, check=True, env=None):
    done = subprocess.run(["/usr/bin/python3", str(DEVPLANE), "--state", str(state), *map(str, args)],
                          capture_output=True, text=True, timeout=60, check=False,
                          env=env or devplane_environment())
    if check:
        assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


class Devplane:
    def __init__(self, state, *serve_args, env=None):
        self.state = pathlib.Path(state)
        self.proc = subprocess.Popen(["/usr/bin/python3", str(DEVPLANE), "--state", str(state), "serve",
                                      "--port", "0", *map(str, serve_args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=env or devplane_environment())
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 60
        while not (self.state / "server.json").exists():
            assert self.proc.poll() is None, f"devplane ended: {self.lines}"
            assert time.monotonic() < deadline, "devplane did not start"
            time.sleep(0.05)
        self.url = json.loads((self.state / "server.json").read_text())["url"]
        self.ssl = ssl.create_default_context(cafile=str(self.state / "ca.pem"))
        self.token = (self.state / "operator-token").read_text().strip()
        self.operator = {"Authorization": f"Bearer {self.token}"}  # opens the status page

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def events(self, prefix):
        """The event lines (timestamp removed) that start with prefix."""
        found = (EVENT_LINE.fullmatch(line) for line in self.lines)
        return [m.group(1) for m in found if m and m.group(1).startswith(prefix)]

    def wait_for(self, prefix, count=1, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.events(prefix)) < count:
            assert time.monotonic() < deadline, f"no {prefix!r} line: {self.lines}"
            time.sleep(0.05)
        return self.events(prefix)

    def get(self, path, headers=None):
        """(status, body bytes) of a GET."""
        return self.get_answer(path, headers)[:2]

    def get_answer(self, path, headers=None):
        """(status, body bytes, headers) of a GET."""
        request = urllib.request.Request(self.url + path, headers=headers or {})
        try:
            with urllib.request.urlopen(request, context=self.ssl, timeout=10) as answer:
                return answer.status, answer.read(), answer.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def post(self, path, body, headers):
        request = urllib.request.Request(self.url + path, data=body, method="POST",
                                         headers={"Content-Type": "application/json", **headers})
        try:
            with urllib.request.urlopen(request, context=self.ssl, timeout=10) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def command(self, *args, check=True, env=None):
        return devplane_command(self.state, *args, check=check, env=env)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=30)


def publish_unchecked(plane, path, version):
    """Publishes the file at path as version the way "devplane release" does, without
    its checks: how the tests serve what the operator's checks refuse (a text file, a
    mislabeled build), to see that an agent refuses it too."""
    state = pki.State(plane.state)
    release.publish(state, architecture.read_executables([str(path)]), version)


def signed_post(plane, data_directory, path, record):
    """POSTs record to path as the agent whose data directory is data_directory: signed with
    its key and its next request counter, which is stored back so that the agent's own next
    request still counts up. Returns (status, body bytes)."""
    data_directory = pathlib.Path(data_directory)
    identity_file = data_directory / "identity.json"
    identity = json.loads(identity_file.read_text())
    key_file = data_directory / identity["private_key_path"]  # an absolute path stays as it is
    key = serialization.load_pem_private_key(key_file.read_bytes(), None)
    counter = identity["request_counter"] + 1
    body = json.dumps(record).encode()
    signature = request_signature(key, "POST", path, counter, body, salt_length=32)
    identity_file.write_text(json.dumps(dict(identity, request_counter=counter), indent=2) + "\n")
    return plane.post(path, body, {"Tessaron-Agent-Id": identity["agent_id"], "Tessaron-Counter": str(counter),
                                   "Tessaron-Signature": signature})


def sign_command(*args, check=True, env=None):
    """Runs tools/tessaron-sign with args (and env over this environment)."""
    done = subprocess.run(["/usr/bin/python3", str(SIGN), *map(str, args)], capture_output=True, text=True,
                          timeout=120, check=False, env=dict(os.environ, **(env or {})))
    if check:
        assert done.returncode == 0, (args, done.stderr)
    return done


def openssl_verify(public, data_file, signature_text, tmp_path):
    """openssl's verdict on an RSA-PSS SHA-256 signature (base64) of data_file."""
    raw = tmp_path / "signature.bin"
    raw.write_bytes(base64.b64decode(signature_text))
    return subprocess.run(["openssl", "dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                           "rsa_pss_saltlen:-2", "-verify", str(public), "-signature", str(raw), str(data_file)],
                          capture_output=True, text=True, check=False)
