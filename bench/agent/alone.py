"""One enrolled agent idling alone at a 5 s poll: nothing else of the
benchmark's agents runs, so no other agent shares its library pages.

Read from /proc/<pid>/smaps_rollup after BEATS heartbeats, in the middle of a
sleep: PSS (the pages it maps, each shared page divided among the processes
that map it: here the benchmark's own Python maps libc, libssl and libcrypto
too), USS (the pages only it maps: private clean + private dirty) and private
dirty memory (the pages it wrote: its heap, stacks and the writable data of
its libraries), which no other process can share.
"""
import time

from rig import memory_kib

BEATS = 13  # one minute of idling at a 5 s poll


def measure(make_machine, results):
    machine = make_machine("alone")
    machine.enrol()
    machine.start()
    machine.wait_for_beats(3, 120)
    time.sleep(2.5)
    early = memory_kib(machine.service.proc.pid)
    machine.wait_for_beats(BEATS, BEATS * 5 + 120)
    time.sleep(2.5)
    late = memory_kib(machine.service.proc.pid)
    machine.stop()
    machine.close()
    results["alone"] = {"beats": BEATS, "early": early, "late": late}
