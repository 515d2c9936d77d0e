"""The idle agent: three enrolled agents polling every 5 s at the same time,
their heartbeats staggered so that they do not coincide.

 - "disk": data directory on the disk; gives the steady PSS after 20
   heartbeats, the bytes on the wire per heartbeat, the new connections while
   idling and the CPU per heartbeat with the counter flushed to the disk;
 - "ram": data directory on a RAM file system; the CPU per heartbeat without
   the disk's share;
 - "catalogue": a stored detector catalogue of about 3 MiB (the largest whose
   envelope fits a heartbeat answer); the CPU per idle loop iteration, which
   reads both state files, and then whether a damaged inventory.json ends the
   loop at the next iteration.

CPU is read from /proc when each heartbeat reaches the control plane, so the
difference between two heartbeats is one whole loop iteration of the process.
"""
import json
import shutil
import statistics
import subprocess
import tempfile
import time

from parts import SparseSigner
from rig import cpu_ns, cpu_ticks_ns, pss_kib
from tessaron_harness.fakecp import HEARTBEAT, INVENTORY, Answer

MIB = 1024 * 1024
ANSWER_LIMIT = 4 * MIB


def catalogue_answer(signer, budget=ANSWER_LIMIT - 4096):
    """A heartbeat answer carrying a signed catalogue of 1,000 detectors that
    each run `exit 1`, padded with a comment so that the answer body comes as
    close to budget as whole bytes allow. Returns (answer body, payload size)."""
    def build(padding):
        detectors = [{"software_id": i, "slug": f"software-{i}", "title": f"Software {i}", "shell": "sh",
                      "script": "# " + "x" * padding + "\nexit 1"} for i in range(1, 1001)]
        payload = json.dumps({"schema_version": 1, "vm_id": "vm-e2e", "version": "big-1",
                              "generated_at": "2026-01-02T03:04:05Z", "detectors": detectors}).encode()
        return json.dumps({"detector_catalog": signer.envelope(payload)}).encode(), len(payload)

    small, _ = build(0)
    padding = (budget - len(small)) * 3 // 4 // 1000  # base64 makes 4 bytes of 3
    body, size = build(padding)
    while len(body) > budget:
        padding -= 1
        body, size = build(padding)
    return body, size


def per_beat(beats, first, index):
    """(total over the beats from first on, number of intervals) of one field."""
    span = beats[first:]
    return span[-1][index] - span[0][index], len(span) - 1


def cpu_per_beat_us(beats, first):
    total, n = per_beat(beats, first, 1)
    deltas = [(b[1] - a[1]) / 1000 for a, b in zip(beats[first:], beats[first + 1:])]
    return total / n / 1000, statistics.median(deltas), max(deltas)


def file_system(path):
    return subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", str(path)],
                          capture_output=True, text=True).stdout.split("\n")[0].strip()


def measure(make_machine, seconds, results):
    disk = make_machine("disk")
    ram_dir = tempfile.mkdtemp(prefix="tessaron-agentbench-", dir="/dev/shm")
    ram = make_machine("ram", data_directory=ram_dir + "/data")
    big = make_machine("catalogue")
    machines = [disk, ram, big]
    for m in machines:
        m.enrol()
    body, payload = catalogue_answer(big.signer)
    big.cp.script(HEARTBEAT, Answer(200, body))
    scanned = []
    big.observers.append(lambda r: scanned.append(time.monotonic()) if r.path == INVENTORY else None)

    started = []
    for m in machines:
        started.append(m.proxy.totals()[0])
        m.start()
        time.sleep(5 / len(machines))
    sparse = SparseSigner()
    beats_wanted = int(seconds / 5)
    disk.wait_for_beats(21, 200)
    pss_after_20 = pss_kib(disk.service.proc.pid)
    for m in machines:
        m.wait_for_beats(beats_wanted, seconds + 120)
    pss_end = pss_kib(disk.service.proc.pid)
    results["sparse_signature_us"] = sparse.stop()
    # Threads that ended are missing from the schedstat sum but not from the ticks.
    results["cpu_check"] = (cpu_ns(disk.service.proc.pid), cpu_ticks_ns(disk.service.proc.pid))
    big_pss = pss_kib(big.service.proc.pid)
    inventory_size = (big.data / "inventory.json").stat().st_size

    # Disk: memory, wire, connections, CPU.
    first = 2  # the first exchange opens the connection; the first iteration also checks for updates
    d_beats = disk.beats
    conns_at_first = d_beats[first][2][0]
    conns_at_end, _, _ = d_beats[-1][2]
    window = d_beats[-1][0] - d_beats[first][0]
    up, n = per_beat([(b[0], b[1], b[2][1]) for b in d_beats], first, 2)
    down, _ = per_beat([(b[0], b[1], b[2][2]) for b in d_beats], first, 2)
    per_hour = 1 + (conns_at_end - conns_at_first) * 3600 / window
    results.update(pss_kib=pss_after_20, pss_end_kib=pss_end, up=up / n, down=down / n,
                   connections_per_hour=per_hour, window=window, beats=len(d_beats),
                   connections_total=conns_at_end - started[0], disk_fs=file_system(disk.data),
                   ram_fs=file_system(ram_dir),
                   disk_beat=cpu_per_beat_us(d_beats, first), ram_beat=cpu_per_beat_us(ram.beats, first))

    # Catalogue: idle iterations after the one that accepted and scanned it.
    if not scanned:
        raise RuntimeError("the agent did not scan the accepted catalogue")
    b_first = next(i for i, b in enumerate(big.beats) if b[0] > scanned[0]) + 1
    results.update(catalogue_payload=payload, catalogue_answer=len(body), inventory_size=inventory_size,
                   catalogue_pss_kib=big_pss, idle_iteration=cpu_per_beat_us(big.beats, b_first),
                   idle_iterations=len(big.beats) - b_first - 1)

    # A damaged inventory.json must end the loop at the next iteration.
    path = big.data / "inventory.json"
    text = path.read_bytes()
    damaged_at = time.monotonic()
    path.write_bytes(text[: len(text) // 2])
    try:
        code = big.service.wait(timeout=15)
        results["damaged"] = (code, time.monotonic() - damaged_at, big.service.stderr.strip())
    except subprocess.TimeoutExpired:
        results["damaged"] = (None, None, "still running 15 s after the damage")
    for m in (disk, ram):
        m.stop()
    for m in machines:
        m.close()
    shutil.rmtree(ram_dir, ignore_errors=True)
