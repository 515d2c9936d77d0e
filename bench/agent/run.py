#!/usr/bin/python3
"""Whole-agent figures in one run: the real `tessaron run` against the fake
control plane, measured from outside, each against its target and, where a
reference exists, as a ratio to that reference measured in the same run.

    /usr/bin/python3 bench/agent/run.py --bin build/cmd/tessaron/tessaron

Takes about six minutes, most of it three agents idling at a 5 s poll, then one
agent idling under valgrind's callgrind for a minute (skipped without valgrind). Prints
a TARGET MET or TARGET MISSED line per target, then the table for docs/performance.md.
"""
import argparse
import os
import pathlib
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import idle  # noqa: E402
import instructions  # noqa: E402
import job  # noqa: E402
import startup  # noqa: E402
from parts import signature_cpu_us  # noqa: E402
from rig import REPO, Machine, new_ca  # noqa: E402

MIB = 1024 * 1024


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


def report(r, table):
    table.target("steady PSS of an idle enrolled agent after 20 heartbeats at a 5 s poll",
                 f"{r['pss_kib'] / 1024:.2f} MiB", "under 8 MiB", r["pss_kib"] < 8 * 1024,
                 f"{r['pss_end_kib'] / 1024:.2f} MiB after {r['beats']} heartbeats")

    mean, median, worst = r["idle_iteration"]
    table.target(f"CPU per idle loop iteration, stored catalogue of {r['catalogue_payload'] / MIB:.2f} MiB "
                 f"(inventory.json {r['inventory_size'] / MIB:.2f} MiB)",
                 f"{mean / 1000:.2f} ms", "under 5 ms", mean < 5000,
                 f"median {median / 1000:.2f} ms, worst {worst / 1000:.2f} ms over {r['idle_iterations']} "
                 f"iterations; heartbeat answer of the catalogue {r['catalogue_answer']} bytes; "
                 f"that agent's PSS {r['catalogue_pss_kib'] / 1024:.2f} MiB")
    code, after, stderr = r["damaged"]
    ok = code == 1 and after is not None and after <= 5 + 2
    print(f"{'CHECK PASSED' if ok else 'CHECK FAILED'}: a damaged inventory.json ends the loop at the next "
          f"iteration: exit status {code} after {after if after is None else round(after, 1)} s; {stderr}")

    sign = r["signature_us"]
    ram_mean = r["ram_beat"][0]
    disk_mean = r["disk_beat"][0]
    table.plain("one RSA-2048 PSS signature (OpenSSL through python3-cryptography), CPU", f"{sign:.0f} us")
    table.target(f"CPU per heartbeat of the running agent, data directory on {r['ram_fs']}",
                 f"{ram_mean:.0f} us = {ram_mean / sign:.2f}x the signature", "at most 1.6x",
                 ram_mean / sign <= 1.6, f"median {r['ram_beat'][1]:.0f} us")
    sparse = r["sparse_signature_us"]
    print(f"(one signature made every 5 s, as the idle agent makes it, costs {sparse:.0f} us of CPU: the "
          f"heartbeat on {r['ram_fs']} is {ram_mean / sparse:.2f}x that)")
    table.plain(f"CPU per heartbeat of the running agent, data directory on the disk ({r['disk_fs']})",
                f"{disk_mean:.0f} us = {disk_mean / sign:.2f}x the signature",
                f"median {r['disk_beat'][1]:.0f} us; the difference to the RAM figure is the flush of "
                f"identity.json")
    if r["instructions"] is None:
        print("TARGET NOT MEASURED: instructions per heartbeat: valgrind is not installed")
    else:
        beat, signature, beats = r["instructions"]
        table.target("instructions per heartbeat of the running agent against its own signature (callgrind)",
                     f"{beat / 1e6:.2f} M = {beat / signature:.2f}x", "at most 1.6x", beat / signature <= 1.6,
                     f"the signature {signature / 1e6:.2f} M instructions; {beats} heartbeats counted")

    ratio = r["step_us"] / r["parts_us"]
    table.target("time per step of a 100-step job of `true` against its necessary parts",
                 f"{r['step_us']:.0f} us = {ratio:.2f}x", "at most 1.3x", ratio <= 1.3,
                 f"parts {r['parts_us']:.0f} us: spawn {r['spawn_us']:.0f}, progress save of "
                 f"{r['state_bytes']} bytes {r['save_us']:.0f}, 2 x report {r['report_us']:.0f} (of which "
                 f"signature {r['sign_wall_us']:.0f} and counter save {r['counter_us']:.0f}); "
                 f"mean step {r['step_mean_us']:.0f} us; medians over {r['job_runs']} runs")

    table.target("start-up of an enrolled agent to its first connection (its own work, no network before it)",
                 f"{r['start_to_connection_ms']:.1f} ms", "under 20 ms", r["start_to_connection_ms"] < 20,
                 f"fastest {r['start_to_connection_min_ms']:.1f} ms; of it, creating the process and loading "
                 f"its {r['loaded']} shared libraries: `tessaron version` takes {r['version_ms']:.1f} ms")
    table.plain("start-up to the first heartbeat over loopback (update check and two TLS handshakes included)",
                f"{r['start_ms']:.1f} ms",
                f"fastest {r['start_min_ms']:.1f} ms; agent CPU {r['start_cpu_ms']:.1f} ms; update check "
                f"request read after {r['start_to_check_ms']:.1f} ms")

    table.target("executable size, stripped", f"{r['stripped_bytes'] / MIB:.2f} MiB", "under 2 MiB",
                 r["stripped_bytes"] < 2 * MIB and r["dynamic"],
                 f"{'dynamically' if r['dynamic'] else 'NOT dynamically'} linked to {', '.join(r['needed'])}")

    wire = r["up"] + r["down"]
    table.target("bytes on the wire per idle heartbeat, both ways (TLS records included)",
                 f"{wire:.0f} bytes ({r['up']:.0f} up, {r['down']:.0f} down)", "under 2 KiB", wire < 2048)
    table.target("new TLS connections to the control plane per hour of idling",
                 f"{r['connections_per_hour']:.0f}", "1", r["connections_per_hour"] <= 1,
                 f"{r['connections_total']} opened by the agent in all, measured over {r['window']:.0f} s and scaled")
    live, ticks = r["cpu_check"]
    print(f"(the CPU sum of the agent's live threads, {live / 1e6:.0f} ms, against the process's clock "
          f"ticks, {ticks / 1e6:.0f} ms: ended threads would show as a shortfall)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=str(REPO / "build/cmd/tessaron/tessaron"), help="the tessaron binary")
    parser.add_argument("--idle-seconds", type=int, default=200, help="how long the agents idle (at least 110)")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no tessaron binary at {binary}")
    if args.idle_seconds < 110:
        sys.exit("--idle-seconds must be at least 110 (21 heartbeats at 5 s)")

    began = time.monotonic()
    load_before = os.getloadavg()
    root = pathlib.Path(tempfile.mkdtemp(prefix="tessaron-agentbench-"))
    results = {}
    try:
        ca = new_ca(root)

        def make_machine(name, data_directory=None):
            return Machine(root / name, ca, binary, data_directory=data_directory)

        first_signature = signature_cpu_us()
        idle.measure(make_machine, args.idle_seconds, results)
        job.measure(make_machine, ca, results)
        startup.measure_startup(make_machine, results)
        startup.measure_size(binary, results)
        instructions.measure(make_machine, results)
        results["signature_us"] = min(first_signature, signature_cpu_us())
    finally:
        shutil.rmtree(root, ignore_errors=True)

    table = Table()
    report(results, table)
    load_after = os.getloadavg()
    print(f"\n{os.cpu_count()} processors; load average {load_before[0]:.2f} at the start, "
          f"{load_after[0]:.2f} at the end; {time.monotonic() - began:.0f} s in all\n")
    print(table.markdown())


if __name__ == "__main__":
    main()
