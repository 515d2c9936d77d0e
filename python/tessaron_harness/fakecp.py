"""A fake control plane for the end-to-end tests.

It serves HTTPS on 127.0.0.1 with certificates of a test CA made at test time,
answers the four control-plane endpoints, lets a test script the answers of a
path, records every request, and checks every signed request on its own:
known agent id, a counter that strictly increases, a signature of 344 base64
characters that verifies by RSASSA-PSS (SHA-256, MGF1-SHA-256) over
"<method>\\n<path>\\n<counter>\\n<hex SHA-256 of the body>" with a salt of 222
bytes, and a declared body length that matches the body.

Uses only the standard library and python3-cryptography.
"""
import base64
import gzip
import hashlib
import http.server
import json
import os
import pathlib
import re
import ssl
import subprocess
import tempfile
import threading
import time
import warnings
import zlib
from dataclasses import dataclass, field

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from tessaron_dev import signing

from .agent_signing import SALT_LENGTH
from .binaries import driver_path, launch

ENROLLMENT = "/api/v1/tessaron/enrollment"
HEARTBEAT = "/api/v1/tessaron/heartbeat"
INVENTORY = "/api/v1/tessaron/inventory"
REPORTS = re.compile(r"^/api/v1/tessaron/jobs/[^/]+/reports$")

MIB4 = 4 * 1024 * 1024  # the largest response body the agent accepts


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    seconds: float      # wall time
    max_rss_kib: int    # the driver's peak resident memory


def run_driver(*args, env=None, timeout=60):
    """Runs the cpclient driver with args and waits for it, measuring its peak memory."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    path = driver_path()
    if not os.access(path, os.X_OK):
        raise AssertionError(f"cpclient driver not found at {path}; build the cpclient target")
    start = time.monotonic()
    # Files, not pipes: an answer printed whole may be megabytes, which no one
    # reads before the exit.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(launch(path, *args), stdout=out, stderr=err, env=full_env)
        deadline = start + timeout
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                raise AssertionError(f"cpclient {args} did not finish within {timeout} s")
            time.sleep(0.01)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return Run(proc.returncode, out.read().decode(), err.read().decode(), time.monotonic() - start,
                   usage.ru_maxrss)


def error_of(run):
    """The message of a failed driver run."""
    assert run.returncode == 1, (run.returncode, run.stdout, run.stderr)
    assert run.stderr.startswith("error: "), run.stderr
    return run.stderr[len("error: "):].rstrip("\n")


# ---------------------------------------------------------------------------
# Requests and answers


@dataclass
class Answer:
    """A scripted answer. gzip compresses the body (bytes) for the wire.

    drip sends the whole answer, status line and headers included, one byte
    every drip seconds; endless follows the headers with zero bytes until the
    client hangs up (no length, the connection closes after it)."""
    status: int = 200
    body: bytes = b""
    headers: dict = field(default_factory=dict)
    gzip: bool = False
    delay: float = 0.0
    drip: float = 0.0
    endless: bool = False


def answer(**fields):
    """A 200 answer whose body is fields as JSON."""
    return Answer(200, json.dumps(fields).encode())


@dataclass
class Request:
    method: str
    raw_path: str          # the path of the request line, base path included
    path: str              # the endpoint path, base path removed
    headers: list          # (name, value) pairs as received
    body: bytes
    client_port: int
    counter: int = None
    problems: list = field(default_factory=list)  # what the independent check found wrong

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return sorted(k.lower() for k, _ in self.headers)

    def json(self):
        return json.loads(self.body)


def gzip_bomb(decoded_size):
    """A gzip stream that inflates to decoded_size zero bytes, made piecewise."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    chunk = bytes(1 << 20)
    parts = []
    left = decoded_size
    while left > 0:
        n = min(left, len(chunk))
        parts.append(compressor.compress(chunk[:n]))
        left -= n
    parts.append(compressor.flush())
    return b"".join(parts)


def _mgf1(seed, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:length]


def pss_salt_length(public_key, message, signature):
    """Checks an RSASSA-PSS SHA-256 signature by hand (RFC 8017 9.1.2) and
    returns its salt length, or raises ValueError."""
    numbers = public_key.public_numbers()
    mod_bits = numbers.n.bit_length()
    if len(signature) != (mod_bits + 7) // 8:
        raise ValueError(f"signature has {len(signature)} bytes")
    s = int.from_bytes(signature, "big")
    if s >= numbers.n:
        raise ValueError("signature representative out of range")
    em_bits = mod_bits - 1
    em_len = (em_bits + 7) // 8
    em = pow(s, numbers.e, numbers.n).to_bytes(em_len, "big")
    if em[-1] != 0xBC:
        raise ValueError("trailer is not 0xbc")
    h = em[em_len - 33:em_len - 1]
    masked = em[:em_len - 33]
    db = bytes(a ^ b for a, b in zip(masked, _mgf1(h, len(masked))))
    top = 8 * em_len - em_bits
    db = bytes([db[0] & (0xFF >> top)]) + db[1:]
    separator = db.find(b"\x01")
    if separator < 0 or any(db[:separator]):
        raise ValueError("padding is not zeros followed by 0x01")
    salt = db[separator + 1:]
    m_hash = hashlib.sha256(message).digest()
    if hashlib.sha256(b"\x00" * 8 + m_hash + salt).digest() != h:
        raise ValueError("hash does not match")
    return len(salt)


# ---------------------------------------------------------------------------
# The server


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        accepted = super().get_request()
        self.owner.accepted_at.append(time.monotonic())
        return accepted

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so one
        # client that stalls or fails it holds up nobody else.
        if self.owner.tls_context is None:
            self.RequestHandlerClass(request, client_address, self)
            return
        try:
            tls = self.owner.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.owner.tls_failures.append(str(e))
            return
        self.RequestHandlerClass(tls, client_address, self)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As servers in front of a control plane do: an answer written in two
    # pieces must not wait for the client's delayed ACK of the first.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _serve(self):
        cp = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        raw = self.path
        path = raw[len(cp.base_path):] if raw.startswith(cp.base_path + "/") else None
        request = Request(self.command, raw, path, list(self.headers.items()), body, self.client_address[1])
        with cp.lock:
            cp.requests.append(request)
            if path is not None and path != ENROLLMENT and self.command == "POST":
                cp.check_signed(request)
            scripted = cp.scripts.get(raw) or cp.scripts.get(path)
            answer = scripted.pop(0) if scripted else None
        if cp.observer is not None:
            cp.observer(request)
        if answer is None:
            answer = cp.default_answer(request)
        if answer.delay:
            time.sleep(answer.delay)
        if answer.drip or answer.endless:
            self._send_hostile(answer)
            return
        payload = gzip.compress(answer.body) if answer.gzip else answer.body
        self.send_response(answer.status)
        headers = {"Content-Type": "application/json", **answer.headers}
        if answer.gzip:
            headers["Content-Encoding"] = "gzip"
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except OSError:
            pass  # the client stopped reading (size limit, cancellation)

    def _send_hostile(self, answer):
        self.close_connection = True
        head = [f"HTTP/1.1 {answer.status} {self.responses.get(answer.status, ('',))[0]}"]
        head += [f"{name}: {value}" for name, value in {"Content-Type": "application/json", **answer.headers}.items()]
        if answer.endless:
            head.append("Connection: close")
        else:
            head.append(f"Content-Length: {len(answer.body)}")
        raw = ("\r\n".join(head) + "\r\n\r\n").encode() + (b"" if answer.endless else answer.body)
        try:
            if answer.drip:
                for i in range(len(raw)):
                    self.wfile.write(raw[i:i + 1])
                    time.sleep(answer.drip)
            else:
                self.wfile.write(raw)
            if answer.endless:
                chunk = bytes(64 * 1024)
                for _ in range(16 * 1024):  # stops at 1 GiB even if nobody hangs up
                    self.wfile.write(chunk)
        except OSError:
            pass  # the client gave up, as it should

    do_POST = _serve
    do_GET = _serve


class FakeControlPlane:
    """The fake. Use as a context manager; url is the control_plane_url.
    Without cert_file it speaks plain HTTP."""

    def __init__(self, cert_file, base_path="", tls_max=None, tokens=("token-1",)):
        self.base_path = base_path.rstrip("/")
        self.tls_context = None
        if cert_file is not None:
            self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_context.load_cert_chain(str(cert_file))
        if tls_max is not None:
            # Old protocol versions need the lowest security level to be offered at all.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                self.tls_context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
                self.tls_context.maximum_version = tls_max
            self.tls_context.set_ciphers("DEFAULT:@SECLEVEL=0")
        self.tokens = set(tokens)
        self.lock = threading.Lock()
        self.requests = []
        self.tls_failures = []
        self.accepted_at = []    # time.monotonic() of each TCP connection accepted
        self.scripts = {}
        self.observer = None     # called with every request before it is answered
        self.agents = {}         # agent id -> RSA public key
        self.last_counter = {}   # agent id -> last counter seen
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        self._thread = None

    @property
    def url(self):
        scheme = "https" if self.tls_context else "http"
        return f"{scheme}://127.0.0.1:{self.port}{self.base_path}"

    def __enter__(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def script(self, path, *answers):
        """Queues answers for path (the endpoint path, or the raw request path)."""
        with self.lock:
            self.scripts.setdefault(path, []).extend(answers)

    def signed_requests(self):
        return [r for r in self.requests if r.path != ENROLLMENT]

    def default_answer(self, request):
        if request.path == ENROLLMENT and request.method == "POST":
            return self._enrol(request)
        if request.path == HEARTBEAT:
            return Answer(200, b"{}")
        if request.path == INVENTORY or (request.path and REPORTS.match(request.path)):
            return Answer(201, b"")
        return Answer(404, b"not found")

    def _enrol(self, request):
        try:
            body = request.json()
        except ValueError:
            return Answer(400, b"bad json")
        if body.get("token") not in self.tokens:
            return Answer(403, b"bad token")
        n = int.from_bytes(base64.b64decode(body["public_key_modulus"], validate=True), "big")
        e = int.from_bytes(base64.b64decode(body["public_key_exponent"], validate=True), "big")
        agent_id = f"agent-{len(self.agents) + 1}"
        with self.lock:
            self.tokens.discard(body["token"])
            self.agents[agent_id] = rsa.RSAPublicNumbers(e, n).public_key()
        return Answer(200, json.dumps({"agent_id": agent_id}).encode())

    def check_signed(self, request):
        """The independent check of a signed request; fills request.problems."""
        problems = request.problems
        agent = request.header("Tessaron-Agent-Id")
        counter_text = request.header("Tessaron-Counter") or ""
        signature_text = request.header("Tessaron-Signature") or ""
        for name in ("Tessaron-Agent-Id", "Tessaron-Counter", "Tessaron-Signature", "Accept", "Content-Type"):
            if sum(1 for k, _ in request.headers if k.lower() == name.lower()) != 1:
                problems.append(f"header {name} not present exactly once")
        if agent not in self.agents:
            problems.append(f"unknown agent {agent!r}")
            return
        if not re.fullmatch(r"[1-9][0-9]*", counter_text) or int(counter_text) >= 2**64:
            problems.append(f"malformed counter {counter_text!r}")
            return
        request.counter = int(counter_text)
        if request.counter <= self.last_counter.get(agent, 0):
            problems.append(f"counter {request.counter} does not increase on {self.last_counter[agent]}")
        self.last_counter[agent] = max(request.counter, self.last_counter.get(agent, 0))
        if int(request.header("Content-Length") or -1) != len(request.body):
            problems.append("declared length differs from the body")
        if len(signature_text) != 344:
            problems.append(f"signature has {len(signature_text)} characters")
        try:
            signature = base64.b64decode(signature_text, validate=True)
        except ValueError:
            problems.append("signature is not base64")
            return
        path = request.raw_path[len(self.base_path):].split("?")[0]
        message = signing.request_text(request.method, path, counter_text, request.body)
        try:
            salt = pss_salt_length(self.agents[agent], message, signature)
            if salt != SALT_LENGTH:
                problems.append(f"salt of {salt} bytes")
            self.agents[agent].verify(signature, message,
                                      padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=SALT_LENGTH),
                                      hashes.SHA256())
        except Exception as e:  # noqa: BLE001 - any failure is a bad signature
            problems.append(f"signature does not verify: {e!r}")


def write_config(directory, url, root_ca_path=None, token="token-1", **extra):
    """Writes a configuration for url into directory and returns its path."""
    directory = pathlib.Path(directory)
    config = {
        "control_plane_url": url,
        "vm_id": "vm-e2e",
        "signing_public_key_path": str(directory / "signing.pem"),
        "data_directory": str(directory / "data"),
        "request_timeout_seconds": 5,
    }
    if token:
        config["enrollment_token"] = token
    if root_ca_path:
        config["root_ca_path"] = str(root_ca_path)
    config.update(extra)
    path = directory / "config.json"
    path.write_text(json.dumps(config, indent=2))
    return path
