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
