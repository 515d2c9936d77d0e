"""The records the agent is handed, as the tests and the benchmark make them."""
import datetime

from tessaron_dev.times import rfc3339


def job_record(recipe, job_id="job-1", nonce=None, vm_id="vm-e2e"):
    """A job of recipe (a dict) for vm_id, issued a minute ago and valid for an hour;
    its nonce is "<job_id>-nonce" unless one is given."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return {"schema_version": 1, "id": job_id, "vm_id": vm_id, "nonce": nonce or f"{job_id}-nonce",
            "issued_at": rfc3339(now - datetime.timedelta(minutes=1)),
            "expires_at": rfc3339(now + datetime.timedelta(hours=1)), "kind": "recipe", "recipe": recipe}


def job(*steps, job_id="job-1"):
    """A job of recipe "hello" 1.0 with steps."""
    return job_record({"id": "hello", "version": "1.0", "steps": list(steps)}, job_id)


def step(step_id, script, **extra):
    """A sh step titled by its id."""
    return dict({"id": step_id, "title": step_id, "shell": "sh", "script": script}, **extra)


def catalog(version="c1"):
    """A catalogue for vm-e2e with one detector that finds software 1 at 1.0."""
    return {"schema_version": 1, "vm_id": "vm-e2e", "version": version, "generated_at": "2026-01-02T03:04:05Z",
            "detectors": [{"software_id": 1, "slug": "one", "title": "One", "shell": "sh", "script": "echo 1.0"}]}
