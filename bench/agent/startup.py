"""Start-up of an enrolled agent to its first heartbeat, and the executable's
size.

Each start is timed from just before the process is created, and from the
moment its process execs the agent (exec_clock.c, which the rig starts, stamps
it and execs the agent). On the way to its
first heartbeat the agent loads its configuration, key and identity, makes its
clients, checks for an update (one HTTPS request to the release storage,
answered 404 here), reads both state files and sends the heartbeat. Three
moments are taken from outside:

 - the first connection: the release storage accepts the agent's first TCP
   connection. Everything before it is the agent's own start-up, with no
   network in it: the figure held against the target;
 - the update check request: that connection's TLS handshake is done and its
   request read by the release storage;
 - the first heartbeat reaching the control plane: two TLS handshakes and two
   exchanges with the fake servers later.

The same number of starts then runs with main_clock.c preloaded, which stamps
inside the process the entry of main and the first connect() call on the clock
the rig reads: from main to the first connection is the agent's own work, held
against its target; before main, creating the process, loading the shared
libraries and running their constructors, which every start pays before the
agent's own code runs. These starts carry one small library more, so the
figures from the creation of the process on are taken from the first starts.

Beside them, in the same run, the start-up of the same executable that only
prints its version, from the creation of its process to its exit.
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time


STARTS = 9
HERE = pathlib.Path(__file__).resolve().parent


def build_main_clock(directory):
    """Compiles main_clock.c into directory; its path, or None without a C compiler."""
    compiler = shutil.which("cc")
    if compiler is None:
        return None
    library = pathlib.Path(directory) / "main_clock.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", str(library),
                    str(HERE / "main_clock.c"), "-ldl"], check=True, capture_output=True, text=True, timeout=120)
    return library


def build_exec_clock(directory):
    """Compiles exec_clock.c into directory; its path, or None without a C compiler."""
    compiler = shutil.which("cc")
    if compiler is None:
        return None
    program = pathlib.Path(directory) / "exec_clock"
    subprocess.run([compiler, "-O2", "-Wall", "-Werror", "-o", str(program), str(HERE / "exec_clock.c")],
                   check=True, capture_output=True, text=True, timeout=120)
    return program


def stamped_starts(machine, library, starts=STARTS):
    """Starts the enrolled agent with main_clock preloaded until its first
    heartbeat, `starts` times; returns for each start, in milliseconds, the
    wall time before main, and the wall time and the CPU time from main to the
    first connect()."""
    stamps_path = machine.directory / "stamps"
    starts_ms = []
    for _ in range(starts):
        stamps_path.unlink(missing_ok=True)
        started = time.monotonic_ns()
        machine.start(env={"LD_PRELOAD": str(library), "TESSARON_BENCH_STAMPS": str(stamps_path)})
        machine.wait_for_beats(1, 30)
        machine.stop()
        stamps = {name: (int(wall), int(cpu))
                  for name, wall, cpu in (line.split() for line in stamps_path.read_text().splitlines())}
        if "main" not in stamps or "connect" not in stamps:
            raise RuntimeError(f"main_clock stamped only {sorted(stamps)}")
        (main_wall, main_cpu), (connect_wall, connect_cpu) = stamps["main"], stamps["connect"]
        starts_ms.append(((main_wall - started) / 1e6, (connect_wall - main_wall) / 1e6,
                          (connect_cpu - main_cpu) / 1e6))
    return starts_ms


def version_start_ms(binary, runs=STARTS):
    """The median wall time of `tessaron version`."""
    times = []
    for _ in range(runs):
        started = time.monotonic()
        subprocess.run([binary, "version"], check=True, stdout=subprocess.DEVNULL)
        times.append((time.monotonic() - started) * 1000)
    return statistics.median(times)


def measure_startup(make_machine, results):
    machine = make_machine("startup")
    machine.enrol()
    manifest_at = []
    machine.release.observer = lambda request: manifest_at.append(time.monotonic())
    exec_clock = build_exec_clock(machine.directory)
    exec_stamp = machine.directory / "exec-stamp"
    walls, cpus, before_check, before_connection, exec_to_connection = [], [], [], [], []
    for _ in range(STARTS):
        manifest_at.clear()
        machine.release.accepted_at.clear()
        exec_stamp.unlink(missing_ok=True)
        started = time.monotonic()
        machine.start(launcher=(str(exec_clock), str(exec_stamp)) if exec_clock else ())
        machine.wait_for_beats(1, 30)
        beat_at, cpu, _ = machine.beats[0]
        walls.append((beat_at - started) * 1000)
        cpus.append(cpu / 1e6)
        if manifest_at:
            before_check.append((manifest_at[0] - started) * 1000)
        if machine.release.accepted_at:
            before_connection.append((machine.release.accepted_at[0] - started) * 1000)
            if exec_clock:
                exec_to_connection.append((machine.release.accepted_at[0] - int(exec_stamp.read_text()) / 1e9)
                                          * 1000)
        machine.stop()
    # LD_PRELOAD reaches only a dynamic executable; for a static one the figure
    # from the creation of the process is the agent's own start-up.
    library = build_main_clock(machine.directory) if "Requesting program interpreter" in subprocess.run(
        ["readelf", "-l", machine.binary], capture_output=True, text=True).stdout else None
    stamped = stamped_starts(machine, library) if library is not None else None
    machine.close()
    if not before_connection:
        raise RuntimeError("the agent never connected to the release storage")
    if stamped is not None:
        before_main, own, own_cpu = zip(*stamped)
        results.update(before_main_ms=statistics.median(before_main), own_work_ms=statistics.median(own),
                       own_work_min_ms=min(own), own_work_max_ms=max(own),
                       own_work_cpu_ms=statistics.median(own_cpu))
    if exec_to_connection:
        results.update(exec_to_connection_ms=statistics.median(exec_to_connection),
                       exec_to_connection_min_ms=min(exec_to_connection))
    results.update(start_ms=statistics.median(walls), start_min_ms=min(walls),
                   start_cpu_ms=statistics.median(cpus),
                   start_to_connection_ms=statistics.median(before_connection),
                   start_to_connection_min_ms=min(before_connection),
                   start_to_check_ms=statistics.median(before_check) if before_check else None,
                   version_ms=version_start_ms(machine.binary))


def needed_libraries(path):
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def loaded_libraries(path):
    """How many shared objects the dynamic loader maps for the executable (0 for a
    static one, which ldd refuses)."""
    done = subprocess.run(["ldd", path], capture_output=True, text=True, check=False)
    return sum(1 for line in done.stdout.splitlines() if ".so" in line) if done.returncode == 0 else 0


def measure_size(binary, results):
    with tempfile.TemporaryDirectory() as directory:
        stripped = os.path.join(directory, "tessaron")
        subprocess.run(["strip", "--strip-all", "-o", stripped, binary], check=True)
        results["stripped_bytes"] = os.path.getsize(stripped)
    results["unstripped_bytes"] = os.path.getsize(binary)
    results["needed"] = needed_libraries(binary)
    results["loaded"] = loaded_libraries(binary)
    interpreter = subprocess.run(["readelf", "-l", binary], capture_output=True, text=True).stdout
    results["dynamic"] = "Requesting program interpreter" in interpreter
