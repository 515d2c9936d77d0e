"""The soak: one enrolled agent given job after job until its completed history
(the last 500 ended jobs, kept in state.json) is full and well past it, with
heartbeats between, read from outside through /proc while it sleeps.

The heartbeat answers come in cycles: BATCH answers that each carry a new job,
then one without. After a job the agent sends its next heartbeat at once, so
it runs the BATCH jobs back to back, then gets the answer without a job and
sleeps its 5 s poll: a job every one to two seconds on average, and an idle
heartbeat and a sleep after every BATCH jobs. SAMPLE_DELAY seconds into each
sleep the rig reads the agent's private dirty memory (and of it the [heap]
mapping's), its open descriptors and its threads, and the length of the
history in state.json.

Each job has a detector that finds nothing installed, two installation steps
(the second prints about 1.5 KiB) and a verification step; every FAIL_EVERY-th
job fails in its verification step, with output, so the history holds both
outcomes. Every REPLAY_EVERY-th cycle also offers the job that ended last once
more, which the agent refuses (its nonce is in the history) without adding it.
(A job offered again once its nonce has left the history, within its validity,
would run again: the history is the only record of nonces.)
"""
import json
import threading
import time

from job import job_envelope
from rig import descriptors, heap_dirty_kib, memory_kib, threads
from tessaron_harness.fakecp import HEARTBEAT, REPORTS, Answer

HISTORY = 500        # ended jobs the agent's history keeps
BATCH = 4            # jobs offered back to back before an answer without one
FAIL_EVERY = 10
REPLAY_EVERY = 25
SAMPLE_DELAY = 2.0   # seconds into the agent's 5 s sleep
STALL = 120          # seconds without an idle heartbeat after which the soak gives up
IDLE = Answer(200, b"{}")


def recipe(number):
    check = "echo 'verification failed'; exit 3" if number % FAIL_EVERY == 0 else "test -d /"
    return {"id": "soak", "version": "1.0", "title": "soak",
            "detectors": [{"id": "d1", "software_id": 1, "title": "detect", "shell": "sh", "script": "exit 1"}],
            "steps": [{"id": "fetch", "software_id": 1, "title": "fetch", "shell": "sh", "script": "true"},
                      {"id": "install", "title": "install", "shell": "sh", "script": "seq 1 400"}],
            "verify": [{"id": "check", "title": "check", "shell": "sh", "script": check}]}


class Offers:
    """The heartbeat answers of the soak, in order, made when the heartbeat
    before them arrives (so that each job is freshly issued): (kind, answer)
    with kind "job", "replay" or "idle"; only idle answers after `jobs`
    jobs."""

    def __init__(self, signer, jobs):
        self.signer = signer
        self.jobs = jobs
        self.offered = 0
        self.replays = 0
        self.last_envelope = None
        self._plan = self._cycle()

    def _cycle(self):
        cycle = 0
        while self.offered < self.jobs:
            for _ in range(min(BATCH, self.jobs - self.offered)):
                self.offered += 1
                # Fixed-width ids and nonces, so that a full history keeps its size.
                number = self.offered
                envelope = job_envelope(self.signer, f"soak-{number:06d}", f"soak-nonce-{number:06d}",
                                        recipe(number))
                self.last_envelope = envelope
                yield "job", Answer(200, json.dumps({"job": envelope}).encode())
            cycle += 1
            if cycle % REPLAY_EVERY == 0:
                self.replays += 1
                yield "replay", Answer(200, json.dumps({"job": self.last_envelope}).encode())
            yield "idle", IDLE
        while True:
            yield "idle", IDLE

    def next(self):
        return next(self._plan)


def history_length(data):
    try:
        return len(json.loads((data / "state.json").read_bytes()).get("completed", []))
    except FileNotFoundError:
        return 0


def sample(machine, ended, started):
    pid = machine.service.proc.pid
    memory = memory_kib(pid)
    state = machine.data / "state.json"
    return {"seconds": time.monotonic() - started, "ended": ended, "history": history_length(machine.data),
            "state_bytes": state.stat().st_size if state.exists() else 0,
            "private_dirty": memory["Private_Dirty"], "heap_dirty": heap_dirty_kib(pid),
            "pss": memory["Pss"], "uss": memory["Uss"], "fds": descriptors(pid), "threads": threads(pid)}


def show(s):
    print(f"  soak {s['seconds']:5.0f} s: {s['ended']:4d} jobs ended, history {s['history']:3d} "
          f"(state.json {s['state_bytes']} bytes); private dirty {s['private_dirty']} KiB "
          f"([heap] {s['heap_dirty']} KiB), USS {s['uss']} KiB; {s['fds']} descriptors, "
          f"{s['threads']} threads", flush=True)


def follow(machine, jobs, print_every, idle_at, ended, lock, started):
    """Starts the agent and reads it SAMPLE_DELAY seconds after each heartbeat
    answered without a job until `jobs` jobs have ended; returns the readings
    and the agent's log lines."""
    machine.start()
    samples = []
    next_print = 0
    seen = 0
    while True:
        deadline = time.monotonic() + STALL
        while len(idle_at) <= seen:
            if machine.service.proc.poll() is not None:
                raise RuntimeError(f"the agent ended with {machine.service.proc.returncode}: "
                                   f"{machine.service.lines[-5:]}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"no idle heartbeat for {STALL} s: {machine.service.lines[-5:]}")
            time.sleep(0.05)
        seen = len(idle_at)
        time.sleep(max(0.0, idle_at[seen - 1] + SAMPLE_DELAY - time.monotonic()))
        with lock:
            done = ended["succeeded"] + ended["failed"]
        s = sample(machine, done, started)
        samples.append(s)
        last = done >= jobs
        filled = s["history"] == HISTORY and (len(samples) == 1 or samples[-2]["history"] < HISTORY)
        if done >= next_print or last or filled:
            show(s)
            while next_print <= done:
                next_print += print_every
        if last:
            return samples, list(machine.service.lines)


def measure(make_machine, jobs, print_every, results):
    machine = make_machine("soak")
    machine.enrol()
    offers = Offers(machine.signer, jobs)
    lock = threading.Lock()
    idle_at = []                      # monotonic time of each heartbeat answered without a job
    ended = {"succeeded": 0, "failed": 0}
    pending = ["idle"]                # the kind of the answer scripted for the next heartbeat

    def observe(request):
        if request.path == HEARTBEAT:
            with lock:
                kind = pending[0]     # what this heartbeat is answered with
                pending[0], answer = offers.next()
            machine.cp.script(HEARTBEAT, answer)
            if kind == "idle":
                idle_at.append(time.monotonic())
        elif request.path and REPORTS.match(request.path):
            report = request.json()
            if report.get("status") in ended and not report.get("step_id"):
                with lock:
                    ended[report["status"]] += 1

    machine.observers[:] = [observe]
    started = time.monotonic()
    try:
        samples, lines = follow(machine, jobs, print_every, idle_at, ended, lock, started)
        machine.stop()
    finally:
        machine.close()  # kills an agent left running by a failure
    refused = sum(1 for line in lines if "job nonce has already been seen" in line)
    results["soak"] = {"samples": samples, "jobs": jobs, "succeeded": ended["succeeded"],
                       "failed": ended["failed"], "replays": offers.replays, "refused": refused,
                       "seconds": time.monotonic() - started}
