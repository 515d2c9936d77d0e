"""The rig of the whole-agent benchmark: enrolled agents run as real processes
against the fake control plane of the end-to-end tests, reached through a
proxy that counts the bytes and connections on the wire, and read from
outside through /proc.
"""
import os
import pathlib
import socket
import threading
import time

from tessaron_harness.binaries import launch
from tessaron_harness.ca import CertAuthority
from tessaron_harness.fakecp import HEARTBEAT, FakeControlPlane, write_config
from tessaron_harness.fakerelease import ReleaseStorage
from tessaron_harness.service import Service
from tessaron_harness.signer import Signer


# ---------------------------------------------------------------------------
# What /proc tells about a running process


def cpu_ns(pid):
    """CPU time of the process so far, in nanoseconds: the sum of its live
    threads' run times (schedstat, nanosecond resolution)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return total


def cpu_ticks_ns(pid):
    """utime + stime of the whole process (ended threads included), in
    nanoseconds, at the clock tick's resolution: the cross-check of cpu_ns."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1_000_000_000 // os.sysconf("SC_CLK_TCK")


def memory_kib(pid):
    """The fields of /proc/<pid>/smaps_rollup, in KiB ("Pss", "Private_Dirty",
    ...), and "Uss": the pages no other process maps (private clean + private
    dirty)."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1])
    if "Pss" not in fields:
        raise RuntimeError(f"no Pss line for {pid}")
    fields["Uss"] = fields["Private_Clean"] + fields["Private_Dirty"]
    return fields


def pss_kib(pid):
    return memory_kib(pid)["Pss"]


def heap_dirty_kib(pid):
    """Private dirty KiB of the process's [heap] mapping (what malloc took with
    brk); 0 when it has none."""
    heap = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            if not line.split(" ", 1)[0].endswith(":"):  # a mapping's header line
                heap = line.rstrip().endswith("[heap]")
            elif heap and line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    """The number of open file descriptors of the process."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


# ---------------------------------------------------------------------------
# The wire


class CountingProxy:
    """A TCP relay on 127.0.0.1 in front of a server: counts the connections
    it accepts and the bytes each way. TLS passes through unchanged."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.lock = threading.Lock()
        self.connections = 0
        self.up = 0      # agent -> server
        self.down = 0    # server -> agent
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def totals(self):
        with self.lock:
            return self.connections, self.up, self.down

    def close(self):
        self._listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()  # the server is gone: the rig is closing this machine
                continue
            # The relay must not hold back small writes that the two ends send at once.
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._pump, args=(client, server, "up"), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, "down"), daemon=True).start()

    def _pump(self, source, sink, direction):
        try:
            while data := source.recv(65536):
                # Counted before it is passed on, so a snapshot taken when the
                # server sees a request already holds all of that request.
                with self.lock:
                    setattr(self, direction, getattr(self, direction) + len(data))
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


# ---------------------------------------------------------------------------
# One machine


class Machine:
    """One agent with its own fake control plane (behind a CountingProxy), its
    own release storage that publishes nothing, a trusted operator key and a
    data directory. Call enrol() once, then start() as often as needed.

    Every heartbeat that reaches the control plane is stamped in `beats` with
    its arrival time (monotonic), the agent's CPU time and the proxy's totals,
    taken before it is answered."""

    def __init__(self, directory, ca, binary, data_directory=None, poll_seconds=5):
        self.directory = pathlib.Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.binary = binary
        self.cp = FakeControlPlane(ca.issue(f"cp-{self.directory.name}")).__enter__()
        self.release = ReleaseStorage(ca.issue(f"release-{self.directory.name}")).__enter__()
        self.proxy = CountingProxy(self.cp.port)
        self.signer = Signer()
        self.signer.write_public_key(self.directory / "signing.pem")
        url = f"https://127.0.0.1:{self.proxy.port}"
        self.config = write_config(self.directory, url, root_ca_path=ca.cert_path,
                                   poll_interval_seconds=poll_seconds,
                                   update_manifest_url=self.release.url + "/tessaron/latest.json",
                                   update_signature_url=self.release.url + "/tessaron/latest.sig")
        if data_directory is not None:
            text = self.config.read_text().replace(str(self.directory / "data"), str(data_directory))
            self.config.write_text(text)
        self.data = pathlib.Path(data_directory or self.directory / "data")
        self.service = None
        self.beats = []
        self.observers = []   # further callables given every request
        self.cp.observer = self._observe

    def _observe(self, request):
        if request.path == HEARTBEAT and self.service is not None:
            pid = self.service.proc.pid
            try:
                stamp = (time.monotonic(), cpu_ns(pid), self.proxy.totals())
            except FileNotFoundError:
                stamp = None
            if stamp is not None:
                self.beats.append(stamp)
        for observer in self.observers:
            observer(request)

    def start(self, env=None, launcher=()):
        """Starts `tessaron run`, with env added to the environment; a launcher
        (a command line that ends by exec'ing the arguments after it) runs it
        when given."""
        self.beats = []
        argv = [*launcher, *launch(self.binary, "run", "-config", self.config)] if launcher else None
        self.service = Service(self.config, env=env, binary=self.binary, argv=argv)
        return self.service

    def wait_for_beats(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.beats) < n:
            if self.service.proc.poll() is not None:
                raise RuntimeError(f"agent ended with {self.service.proc.returncode}: {self.service.lines}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"only {len(self.beats)} of {n} heartbeats within {timeout} s")
            time.sleep(0.05)

    def enrol(self):
        """Starts the agent until its first heartbeat: afterwards it is enrolled."""
        self.start()
        self.wait_for_beats(1, 60)
        self.stop()

    def stop(self):
        if self.service is not None and self.service.proc.poll() is None:
            code = self.service.interrupt()
            if code != 0:
                raise RuntimeError(f"agent exited with {code}: {self.service.stderr}")
        self.service = None

    def close(self):
        if self.service is not None:
            self.service.kill()
        self.proxy.close()
        self.cp.__exit__(None, None, None)
        self.release.__exit__(None, None, None)


def new_ca(directory):
    return CertAuthority(pathlib.Path(directory) / "pki")
