#!/usr/bin/python3
"""Whole-agent figures in one run: the real `tessaron run` against the fake
control plane, measured from outside, each against its target and, where a
reference exists, as a ratio to that reference measured in the same run.

    /usr/bin/python3 bench/agent/run.py --bin build/cmd/tessaron/tessaron

Takes about twenty-five minutes: three agents idling at a 5 s poll (about four
minutes), one agent idling alone (a minute), the job, the start-ups, one agent
idling under valgrind's callgrind (a minute; skipped without valgrind), and the
soak of 650 jobs (about sixteen minutes). --phases runs some of them only, for
example all but the soak:

    /usr/bin/python3 bench/agent/run.py --phases idle,alone,job,startup,instructions

Prints a TARGET MET or TARGET MISSED line per target, then the table for
docs/performance.md.
"""
import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time

# The shared Python is in python/ at the top of the repository, found from where
# this file is; the other modules of the benchmark sit beside it.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

import alone  # noqa: E402
import idle  # noqa: E402
import instructions  # noqa: E402
import job  # noqa: E402
import soak  # noqa: E402
import startup  # noqa: E402
from parts import signature_cpu_us  # noqa: E402
from rig import Machine, new_ca  # noqa: E402
from tessaron_harness.binaries import REPO  # noqa: E402

MIB = 1024 * 1024
# Once the history is full every job does the same work on data of the same
# size, so the heap's high-water mark stops moving; what may still move is where
# malloc places blocks inside it. 64 KiB is less than one more copy of the full
# history's file (about 66 KiB) and than what 20 jobs added while it filled; a
# leak of half a KiB per job over 150 jobs past the full history exceeds it.
SOAK_TOLERANCE_KIB = 64


def verdict(met):
    return "TARGET MET" if met else "TARGET MISSED"


class Table:
    def __init__(self):
        self.rows = []

    def target(self, figure, measured, target, met, detail=""):
        print(f"{verdict(met)}: {figure}: {measured} (target {target}){'; ' + detail if detail else ''}")
        self.rows.append((figure, target, measured, "met" if met else "MISSED"))

    def plain(self, figure, measured, detail=""):
        print(f"{figure}: {measured}{'; ' + detail if detail else ''}")
        self.rows.append((figure, "-", measured, "-"))

    def markdown(self):
        lines = ["| Figure | Target | Measured | |", "|---|---|---|---|"]
        lines += [f"| {' | '.join(row)} |" for row in self.rows]
        return "\n".join(lines)


def report_idle(r, table):
    table.target("steady PSS of an idle enrolled agent after 20 heartbeats at a 5 s poll, three agents side by side",
                 f"{r['pss_kib'] / 1024:.2f} MiB", "under 8 MiB", r["pss_kib"] < 8 * 1024,
                 f"{r['pss_end_kib'] / 1024:.2f} MiB after {r['beats']} heartbeats")

    mean, median, worst = r["idle_iteration"]
    table.target(f"CPU per idle loop iteration, stored catalogue of {r['catalogue_payload'] / MIB:.2f} MiB "
                 f"(inventory.json {r['inventory_size'] / MIB:.2f} MiB)",
                 f"{mean / 1000:.2f} ms", "under 5 ms", mean < 5000,
                 f"median {median / 1000:.2f} ms, worst {worst / 1000:.2f} ms over {r['idle_iterations']} "
                 f"iterations; heartbeat answer of the catalogue {r['catalogue_answer']} bytes; "
                 f"that agent's PSS {r['catalogue_pss_kib'] / 1024:.2f} MiB")
    # The same work but for the catalogue's version that the heartbeat names:
    # the stored catalogue must cost next to nothing while the agent idles.
    without = r["disk_beat"][0]
    ratio = mean / without
    table.target("CPU per idle loop iteration with that catalogue against one without a catalogue "
                 "(both data directories on the disk)",
                 f"{ratio:.2f}x", "at most 1.1x", ratio <= 1.1,
                 f"{mean:.0f} us against {without:.0f} us")
    code, after, stderr = r["damaged"]
    ok = code == 1 and after is not None and after <= 5 + 2
    print(f"{'CHECK PASSED' if ok else 'CHECK FAILED'}: a damaged inventory.json ends the loop at the next "
          f"iteration: exit status {code} after {after if after is None else round(after, 1)} s; {stderr}")

    sign = r["signature_us"]
    ram_mean = r["ram_beat"][0]
    disk_mean = r["disk_beat"][0]
    sparse = r["sparse_signature_us"]
    table.plain("one RSA-2048 PSS signature (OpenSSL through python3-cryptography), CPU", f"{sign:.0f} us",
                f"made once every 5 s, as the idle agent makes it: {sparse:.0f} us")
    table.plain(f"CPU per heartbeat of the running agent, data directory on {r['ram_fs']}",
                f"{ram_mean:.0f} us = {ram_mean / sign:.2f}x the signature",
                f"median {r['ram_beat'][1]:.0f} us; {ram_mean / sparse:.2f}x the signature made every 5 s")
    table.plain(f"CPU per heartbeat of the running agent, data directory on the disk ({r['disk_fs']})",
                f"{disk_mean:.0f} us = {disk_mean / sign:.2f}x the signature",
                f"median {r['disk_beat'][1]:.0f} us; the difference to the RAM figure is the flush of "
                f"identity.json")

    wire = r["up"] + r["down"]
    table.target("bytes on the wire per idle heartbeat, both ways (TLS records included)",
                 f"{wire:.0f} bytes ({r['up']:.0f} up, {r['down']:.0f} down)", "under 2 KiB", wire < 2048)
    table.target("new TLS connections to the control plane per hour of idling",
                 f"{r['connections_per_hour']:.0f}", "1", r["connections_per_hour"] <= 1,
                 f"{r['connections_total']} opened by the agent in all, measured over {r['window']:.0f} s and scaled")
    live, ticks = r["cpu_check"]
    print(f"(the CPU sum of the agent's live threads, {live / 1e6:.0f} ms, against the process's clock "
          f"ticks, {ticks / 1e6:.0f} ms: ended threads would show as a shortfall)")


def report_alone(r, table):
    a = r["alone"]
    late, early = a["late"], a["early"]
    table.target(f"PSS of one enrolled agent idling alone, after {a['beats']} heartbeats at a 5 s poll",
                 f"{late['Pss'] / 1024:.2f} MiB", "at most 5 MiB", late["Pss"] <= 5 * 1024,
                 f"RSS {late['Rss'] / 1024:.2f} MiB; after 3 heartbeats {early['Pss'] / 1024:.2f} MiB")
    table.plain("USS of that agent (private clean + private dirty)", f"{late['Uss'] / 1024:.2f} MiB",
                f"private clean {late['Private_Clean'] / 1024:.2f} MiB")
    table.target("private dirty memory of that agent", f"{late['Private_Dirty'] / 1024:.2f} MiB", "at most 3 MiB",
                 late["Private_Dirty"] <= 3 * 1024,
                 f"after 3 heartbeats {early['Private_Dirty'] / 1024:.2f} MiB")


def report_job(r, table):
    ratio = r["step_us"] / r["parts_us"]
    table.target("time per step of a 100-step job of `true` against its necessary parts",
                 f"{r['step_us']:.0f} us = {ratio:.2f}x", "at most 1.3x", ratio <= 1.3,
                 f"parts {r['parts_us']:.0f} us: spawn {r['spawn_us']:.0f}, progress save of "
                 f"{r['state_bytes']} bytes {r['save_us']:.0f}, 2 x report {r['report_us']:.0f} (of which "
                 f"signature {r['sign_wall_us']:.0f} and counter save {r['counter_us']:.0f}); "
                 f"mean step {r['step_mean_us']:.0f} us; medians over {r['job_runs']} runs")


def report_startup(r, table):
    own = "the agent's own work from main to its first connection (start-up of an enrolled agent, no network before it)"
    if not r["dynamic"]:
        # Nothing is loaded before main: from exec on, the start-up is the agent's own.
        figure = "from exec to the first request of an enrolled agent (its first connection; no network before it)"
        if "exec_to_connection_ms" not in r:
            print(f"TARGET NOT MEASURED: {figure}: no C compiler (cc) to build exec_clock.c")
        else:
            table.target(figure, f"{r['exec_to_connection_ms']:.1f} ms", "at most 10 ms",
                         r["exec_to_connection_ms"] <= 10,
                         f"fastest {r['exec_to_connection_min_ms']:.1f} ms; from the exec the rig's launcher makes "
                         f"(exec_clock.c) to the release storage accepting the connection; a static executable, "
                         f"no shared library loaded")
    elif "own_work_ms" not in r:
        print(f"TARGET NOT MEASURED: {own}: no C compiler (cc) to build main_clock.c")
    else:
        table.target(own, f"{r['own_work_ms']:.1f} ms", "under 10 ms", r["own_work_ms"] < 10,
                     f"fastest {r['own_work_min_ms']:.1f} ms, slowest {r['own_work_max_ms']:.1f} ms, CPU "
                     f"{r['own_work_cpu_ms']:.1f} ms; before main, "
                     f"creating the process and loading its {r['loaded']} shared libraries: "
                     f"{r['before_main_ms']:.1f} ms (stamped inside the process, main_clock.c)")
    table.plain("start-up of an enrolled agent to its first connection, from the creation of its process",
                f"{r['start_to_connection_ms']:.1f} ms",
                f"fastest {r['start_to_connection_min_ms']:.1f} ms; `tessaron version`, from the creation of its "
                f"process to its exit, takes {r['version_ms']:.1f} ms")
    table.plain("start-up to the first heartbeat over loopback (update check and two TLS handshakes included)",
                f"{r['start_ms']:.1f} ms",
                f"fastest {r['start_min_ms']:.1f} ms; agent CPU {r['start_cpu_ms']:.1f} ms; update check "
                f"request read after {r['start_to_check_ms']:.1f} ms")

    table.target("executable size, stripped, static with no shared library", f"{r['stripped_bytes'] / MIB:.2f} MiB",
                 "at most 8 MiB", r["stripped_bytes"] <= 8 * MIB and not r["dynamic"] and not r["needed"],
                 "static-pie, no NEEDED entry" if not r["dynamic"] and not r["needed"] else
                 f"NOT static: linked to {', '.join(r['needed'])}")


def report_instructions(r, table):
    figure = "instructions per heartbeat of the running agent against its own signature (callgrind)"
    if r["instructions"] is None:
        print(f"TARGET NOT MEASURED: {figure}: valgrind is not installed")
        return
    beat, signature, beats = r["instructions"]
    cpu = ""
    if "ram_beat" in r:
        cpu = (f"; in CPU time the heartbeat on {r['ram_fs']} is {r['ram_beat'][0] / r['signature_us']:.2f}x the "
               f"signature, {r['ram_beat'][0] / r['sparse_signature_us']:.2f}x one made every 5 s")
    table.target(figure, f"{beat / 1e6:.2f} M = {beat / signature:.2f}x", "at most 1.1x", beat / signature <= 1.1,
                 f"the signature {signature / 1e6:.2f} M instructions; {beats} heartbeats counted{cpu}")


def report_soak(r, table):
    k = r["soak"]
    samples = k["samples"]
    first, end = samples[0], samples[-1]
    failing = k["jobs"] // soak.FAIL_EVERY
    ok = k["failed"] == failing and k["succeeded"] == k["jobs"] - failing and k["refused"] == k["replays"]
    print(f"{'CHECK PASSED' if ok else 'CHECK FAILED'}: the soak's jobs ended as offered: {k['succeeded']} "
          f"succeeded, {k['failed']} failed (of them {failing} made to fail), {k['refused']} of {k['replays']} "
          f"offered again refused; {k['seconds']:.0f} s, a job every {k['seconds'] / k['jobs']:.2f} s")
    full = next((s for s in samples if s["history"] == soak.HISTORY), None)
    if full is None:
        print(f"TARGET NOT MEASURED: private dirty memory once the completed history is full: {k['jobs']} jobs "
              f"did not fill it ({end['history']} of {soak.HISTORY})")
        table.plain(f"private dirty memory growth over a soak of {k['jobs']} jobs, the history not full",
                    f"{end['private_dirty'] - first['private_dirty']:+d} KiB",
                    f"{first['private_dirty']} KiB before the first job; [heap] {first['heap_dirty']} -> "
                    f"{end['heap_dirty']} KiB; state.json {end['state_bytes']} bytes")
        since, since_text = first, "from before the first job to the end"
    else:
        after = [s for s in samples if s["ended"] >= full["ended"]]
        growth = end["private_dirty"] - full["private_dirty"]
        table.target(f"private dirty memory over a soak of {k['jobs']} jobs, from the full history "
                     f"({soak.HISTORY} jobs) to the end",
                     f"{growth:+d} KiB", f"flat within {SOAK_TOLERANCE_KIB} KiB", growth <= SOAK_TOLERANCE_KIB,
                     f"{full['private_dirty']} KiB after {full['ended']} jobs, {end['private_dirty']} KiB after "
                     f"{end['ended']}; between them {min(s['private_dirty'] for s in after)} to "
                     f"{max(s['private_dirty'] for s in after)} KiB; [heap] {full['heap_dirty']} -> "
                     f"{end['heap_dirty']} KiB")
        table.plain("private dirty memory growth while the history fills, from before the first job",
                    f"{full['private_dirty'] - first['private_dirty']:+d} KiB",
                    f"{first['private_dirty']} KiB before the first job, {full['private_dirty']} KiB after "
                    f"{full['ended']} jobs; [heap] {first['heap_dirty']} -> {full['heap_dirty']} KiB; state.json "
                    f"{first['state_bytes']} -> {full['state_bytes']} bytes")
        since, since_text = full, "from the full history to the end"
    same = since["fds"] == end["fds"] and since["threads"] == end["threads"]
    odd = [f"{s['fds']} descriptors and {s['threads']} threads after {s['ended']} jobs ({s['seconds']:.0f} s)"
           for s in samples if (s["fds"], s["threads"]) != (first["fds"], first["threads"])]
    table.target(f"open descriptors and threads over the soak, {since_text}",
                 f"{since['fds']} -> {end['fds']} descriptors, {since['threads']} -> {end['threads']} threads",
                 "equal", same,
                 f"{first['fds']} and {first['threads']} before the first job; "
                 f"{'; '.join(odd[:5]) if odd else 'the same at every reading'}"
                 f"{f' and {len(odd) - 5} more readings' if len(odd) > 5 else ''}")
    # The end of the soak is an idle agent too, read in the middle of its sleep
    # like the agent idling alone: the same target holds for it.
    table.target(f"private dirty memory of the idle agent at the end of the soak ({end['history']} jobs in its "
                 f"history)", f"{end['private_dirty'] / 1024:.2f} MiB", "under 3 MiB", end["private_dirty"] < 3 * 1024,
                 f"before the first job {first['private_dirty'] / 1024:.2f} MiB")


# The phases in the order they run, and what each reports.
PHASES = {"idle": report_idle, "alone": report_alone, "job": report_job, "startup": report_startup,
          "instructions": report_instructions, "soak": report_soak}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build/cmd/tessaron/tessaron"), help="the tessaron binary")
    parser.add_argument("--idle-seconds", type=int, default=200, help="how long the agents idle (at least 110)")
    parser.add_argument("--phases", default=",".join(PHASES),
                        help=f"the phases to run, separated by commas (default: all of {', '.join(PHASES)})")
    parser.add_argument("--soak-jobs", type=int, default=650,
                        help="how many jobs the soak runs (the history is full after 500)")
    parser.add_argument("--soak-print-every", type=int, default=50, help="a soak line after so many jobs")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no tessaron binary at {binary}")
    if args.idle_seconds < 110:
        sys.exit("--idle-seconds must be at least 110 (21 heartbeats at 5 s)")
    phases = [p.strip() for p in args.phases.split(",") if p.strip()]
    unknown = [p for p in phases if p not in PHASES]
    if unknown or not phases:
        sys.exit(f"unknown phases {unknown}; choose among {', '.join(PHASES)}")
    if args.soak_jobs < 1:
        sys.exit("--soak-jobs must be at least 1")

    began = time.monotonic()
    load_before = os.getloadavg()
    root = pathlib.Path(tempfile.mkdtemp(prefix="tessaron-agentbench-"))
    results = {}
    try:
        ca = new_ca(root)

        def make_machine(name, data_directory=None):
            return Machine(root / name, ca, binary, data_directory=data_directory)

        first_signature = signature_cpu_us()
        measures = {"idle": lambda: idle.measure(make_machine, args.idle_seconds, results),
                    "alone": lambda: alone.measure(make_machine, results),
                    "job": lambda: job.measure(make_machine, ca, results),
                    "startup": lambda: (startup.measure_startup(make_machine, results),
                                        startup.measure_size(binary, results)),
                    "instructions": lambda: instructions.measure(make_machine, results),
                    "soak": lambda: soak.measure(make_machine, args.soak_jobs, args.soak_print_every, results)}
        for phase in PHASES:
            if phase in phases:
                print(f"[{time.monotonic() - began:5.0f} s] {phase}", flush=True)
                measures[phase]()
        results["signature_us"] = min(first_signature, signature_cpu_us())
    finally:
        shutil.rmtree(root, ignore_errors=True)

    table = Table()
    for phase, report in PHASES.items():
        if phase in phases:
            report(results, table)
    load_after = os.getloadavg()
    print(f"\n{os.cpu_count()} processors; load average {load_before[0]:.2f} at the start, "
          f"{load_after[0]:.2f} at the end; {time.monotonic() - began:.0f} s in all\n")
    print(table.markdown())


if __name__ == "__main__":
    main()
