"""A few crash trials (tessaron_harness.crash): the real service killed with
SIGKILL at seeded random moments of a 20-step job and started again until the
job has ended. scripts/crash-trials runs the long series."""
from tessaron_harness.crash import run_trials

SEEDS = (2, 4, 5)  # the first kill of each comes early in the job


def test_a_job_survives_kills_at_random_moments(tmp_path):
    results = run_trials(tmp_path, SEEDS)
    assert [r.findings for r in results] == [[]] * len(results), "\n".join(map(str, results))
    assert sum(r.kills for r in results) >= len(SEEDS)
