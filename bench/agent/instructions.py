"""Instructions per heartbeat of the idle agent against the instructions of
the signature it makes in that heartbeat, both counted by valgrind's callgrind
in the same process: a count of instructions does not depend on what the caches
lost while the agent slept, on the machine's load or on the kernel, so it shows
what the agent's own code adds to its signature.

The agent runs under callgrind against its fake control plane. The counters are
zeroed in the middle of one 5 s sleep and dumped in the middle of a later one,
so the dump holds whole loop iterations: each reads both state files, signs and
sends a heartbeat, saves its counter and reads the answer.
"""
import shutil
import subprocess
import time

BEATS = 8


def inclusive_counts(dump):
    """(instructions in all, instructions inside signPSS) of a callgrind dump."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", str(dump)],
                         capture_output=True, text=True, check=True).stdout
    total = signing = None
    for line in out.splitlines():
        fields = line.split()
        if not fields or not fields[0][0].isdigit():
            continue
        count = int(fields[0].replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = count
        elif "control::signPSS" in line and signing is None:
            signing = count
    if total is None or signing is None:
        raise RuntimeError(f"no totals or no signPSS in {dump}")
    return total, signing


def measure(make_machine, results):
    if shutil.which("valgrind") is None or shutil.which("callgrind_control") is None:
        results["instructions"] = None
        return
    machine = make_machine("instructions")
    machine.enrol()
    dump = machine.directory / "callgrind.out"
    wrapper = machine.directory / "under-callgrind"
    wrapper.write_text(f'#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file={dump} '
                       f'"{machine.binary}" "$@"\n')
    wrapper.chmod(0o755)
    machine.binary = str(wrapper)
    machine.start()
    pid = str(machine.service.proc.pid)  # the wrapper execs valgrind, which keeps the process
    machine.wait_for_beats(3, 180)       # the update check and the connection lie behind
    time.sleep(2.5)
    subprocess.run(["callgrind_control", "-z", pid], check=True, capture_output=True)
    first = len(machine.beats)
    machine.wait_for_beats(first + BEATS, BEATS * 5 + 60)
    time.sleep(2.5)
    subprocess.run(["callgrind_control", "-d", "heartbeats", pid], check=True, capture_output=True)
    beats = len(machine.beats) - first
    machine.stop()
    machine.close()
    dumps = sorted(machine.directory.glob("callgrind.out.*"))
    if not dumps:
        raise RuntimeError("callgrind wrote no dump")
    total, signing = inclusive_counts(dumps[0])
    results["instructions"] = (total / beats, signing / beats, beats)
