"""devplane wait --job: waits, bounded, until one job has ended, reading the
state folder only (the event log, the agents, the outbox), so that it works
whether or not this process can reach the devplane's port.

Exit status: 0 the job succeeded, 1 it failed or the agent did not accept it,
2 no such job is known, 3 it had not ended when the time ran out. The job's
last known status is printed on standard output in every case but the
unknown job.
"""
import sys
import time

from . import fleet, outbox, terminal, times

SUCCEEDED, FAILED, UNKNOWN, TIMED_OUT = 0, 1, 2, 3
POLL_SECONDS = 0.2


def _find(state, job_id):
    agents = fleet.read_agents(state)
    found = [job for job in fleet.jobs(fleet.read_events(state), agents) if job.id == job_id]
    return (found[0] if found else None), agents


def describe(job, agents):
    """One line: the job's status, where and when, and its last message."""
    vm = agents.get(job.agent, {}).get("vm_id")
    where = f" on {job.agent}" + (f" ({vm})" if vm else "") if job.agent else ""
    if job.ended:
        when = f" at {times.show(job.ended)}"
    elif job.started:
        when = f", started {times.show(job.started)}"
    else:
        when = ""
    return terminal.clean(f"job {job.id}: {job.status}{where}{when}" + (f": {job.message}" if job.message else ""))


def wait_for_job(state, job_id, timeout, out=sys.stdout, err=sys.stderr):
    """Waits up to timeout seconds for job_id to end; returns the exit status above."""
    deadline = time.monotonic() + timeout
    job, agents = _find(state, job_id)
    if job is None and job_id not in outbox.known_job_ids(state.outbox):
        print(f"devplane: no job {job_id!r} is waiting in {state.outbox}, and none was sent or reported",
              file=err)
        return UNKNOWN
    while True:
        if job is not None and not job.active():
            print(describe(job, agents), file=out)
            return SUCCEEDED if job.status == "succeeded" else FAILED
        if time.monotonic() >= deadline:
            break
        time.sleep(POLL_SECONDS)
        job, agents = _find(state, job_id)
    print(describe(job, agents) if job else f"job {job_id}: waiting in the outbox", file=out)
    print(f"devplane: job {job_id} has not ended within {timeout:g} s", file=err)
    return TIMED_OUT
