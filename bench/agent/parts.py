"""The reference measurements: the parts of the agent's work done alone, by
the same libraries where it matters (OpenSSL through python3-cryptography for
the signature, the kernel's posix_spawn, fsync and rename), for comparing the
whole agent against them in the same run.

Python adds its own call overhead to each part (a few microseconds, more for
the HTTPS exchange through http.client), which makes the sums a little larger
than a C program would measure; the ratios lean in the agent's favour by that
much, and the parts are printed one by one so that this can be judged.
"""
import http.client
import os
import socket
import ssl
import statistics
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from tessaron_harness.agent_signing import SALT_LENGTH, request_signature

PSS = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=SALT_LENGTH)  # what the agent uses


def signature_cpu_us(key=None, batches=5, per_batch=40):
    """CPU time of one RSA-2048 PSS SHA-256 signature of a heartbeat-sized
    signing string, in microseconds: the fastest of several batches, each
    timed on this thread's CPU clock."""
    key = key or rsa.generate_private_key(public_exponent=65537, key_size=2048)
    message = ("POST\n/api/v1/tessaron/heartbeat\n123456\n" + "0" * 64).encode()
    best = float("inf")
    for _ in range(batches):
        start = time.thread_time_ns()
        for _ in range(per_batch):
            key.sign(message, PSS, hashes.SHA256())
        best = min(best, (time.thread_time_ns() - start) / per_batch / 1000)
    return best


class SparseSigner:
    """Signs once every 5 s on a thread of its own, as an idle agent does, and
    keeps the CPU time of each signature: after 5 s of sleep the caches are
    cold, so this is the signature as the idle agent pays for it. stop()
    returns the median in microseconds."""

    def __init__(self, interval=5.0):
        self._key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self._stop = threading.Event()
        self._times = []
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self._thread.start()

    def _run(self, interval):
        message = ("POST\n/api/v1/tessaron/heartbeat\n123456\n" + "0" * 64).encode()
        while not self._stop.wait(interval):
            start = time.thread_time_ns()
            self._key.sign(message, PSS, hashes.SHA256())
            self._times.append((time.thread_time_ns() - start) / 1000)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return statistics.median(self._times) if self._times else None


def spawn_true():
    """One /bin/sh -eu -c true started with posix_spawn and waited for."""
    pid = os.posix_spawn("/bin/sh", ["/bin/sh", "-eu", "-c", "true"], os.environ)
    os.waitpid(pid, 0)


def atomic_write(path, data, sync_directory):
    """The agent's replacement of a file: path.tmp (0600, fresh), write, fsync,
    rename onto path, and for the stores a flush of the directory too."""
    tmp = f"{path}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    if sync_directory:
        dfd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)


class Reporter:
    """Sends signed reports as an agent of its own, registered with the fake
    control plane so that the plane checks its signatures as it checks the
    real agent's: signature, counter saved to an identity file, one POST over
    a kept-alive HTTPS connection."""

    def __init__(self, cp, port, ca_path, identity_path, identity_bytes):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.agent_id = "agent-bench-parts"
        with cp.lock:
            cp.agents[self.agent_id] = self.key.public_key()
        self.counter = 0
        self.identity_path = identity_path
        self.identity_bytes = identity_bytes
        context = ssl.create_default_context(cafile=str(ca_path))
        self.connection = http.client.HTTPSConnection("127.0.0.1", port, context=context)
        self.connection.connect()
        # As libcurl does by default, so that a request is never held back waiting for an ACK.
        self.connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def sign(self, path, body):
        return request_signature(self.key, "POST", path, self.counter, body)

    def save_counter(self):
        self.counter += 1
        atomic_write(self.identity_path, self.identity_bytes, sync_directory=False)

    def post(self, path, body, signature):
        self.connection.request("POST", path, body=body, headers={
            "Tessaron-Agent-Id": self.agent_id, "Tessaron-Counter": str(self.counter),
            "Tessaron-Signature": signature, "Accept": "application/json",
            "Content-Type": "application/json"})
        answer = self.connection.getresponse()
        answer.read()
        if answer.status // 100 != 2:
            raise RuntimeError(f"report answered {answer.status}")

    def report(self, path, body):
        self.save_counter()
        self.post(path, body, self.sign(path, body))

    def close(self):
        self.connection.close()


def times_us(action, rounds):
    """The wall times of action over rounds calls, in microseconds."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        action()
        times.append((time.perf_counter_ns() - start) / 1000)
    return times
