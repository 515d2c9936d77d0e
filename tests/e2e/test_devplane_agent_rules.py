"""What an agent would refuse is refused by the devplane before it is signed:
"devplane submit" and the outbox ask the recordcheck program, built from the
agent's own library, and refuse with the agent's message, the step or entry
and the offending value. Without the program nothing is guessed."""
import copy
import json
import shutil

from devplane_support import Devplane, devplane_environment
from tessaron_harness.binaries import REPO

HELLO = json.loads((REPO / "examples/jobs/hello.json").read_text())
CATALOG = json.loads((REPO / "examples/catalog.json").read_text())


def changed(record, change):
    record = copy.deepcopy(record)
    change(record)
    return record


def set_in(path, value):
    """A change that sets the value at path (keys and list indices) of a record."""
    def change(record):
        for key in path[:-1]:
            record = record[key]
        record[path[-1]] = value
    return change


STEP0 = ["recipe", "steps", 0]
# (name, record, what the refusal on the terminal must hold, in this order)
CASES = [
    ("string-timeout", changed(HELLO, set_in([*STEP0, "timeout_seconds"], "600")),
     ["an agent would refuse this job: parse signed job: json: field recipe.steps[0].timeout_seconds: "
      "expected an integer, got a string", 'recipe.steps[0].timeout_seconds is "600"']),
    ("zsh-step", changed(HELLO, set_in([*STEP0, "shell"], "zsh")),
     ['an agent would refuse this job: invalid installation step 1 (install-hello): '
      'shell "zsh" is not allowed on linux',
      'at recipe.steps[0] (id "install-hello", software_id 1001, shell "zsh", timeout_seconds 30)']),
    ("long-verify", changed(HELLO, set_in(["recipe", "verify", 0, "timeout_seconds"], 30000)),
     ["an agent would refuse this job: invalid verification step 1 (run-hello): step timeout exceeds 6h0m0s",
      'at recipe.verify[0] (id "run-hello", shell "sh", timeout_seconds 30000)']),
    ("bad-env", changed(HELLO, set_in(["recipe", "steps", 1, "environment"], {"A=B": "x"})),
     ['an agent would refuse this job: invalid installation step 2 (configure-greeting): '
      'invalid environment variable name "A=B"', "at recipe.steps[1]"]),
    ("no-step-id", changed(HELLO, set_in([*STEP0, "id"], "")),
     ["an agent would refuse this job: invalid installation step 1: step id is required",
      "at recipe.steps[0] (software_id 1001"]),
    ("detector-shell", changed(HELLO, set_in(["recipe", "detectors", 0, "shell"], "zsh")),
     ['an agent would refuse this job: invalid detector for software 1001: shell "zsh" is not allowed on linux',
      'at recipe.detectors[0] (id "detect-hello", software_id 1001, shell "zsh")']),
    ("windows-only", changed(HELLO, set_in(["recipe", "platforms"], ["windows"])),
     ["an agent would refuse this job: recipe does not support linux"]),
    ("no-steps", changed(HELLO, set_in(["recipe", "steps"], [])),
     ["an agent would refuse this job: recipe contains no installation steps"]),
    ("kind", changed(HELLO, set_in(["kind"], "Recipe")),
     ['an agent would refuse this job: unsupported job kind "Recipe"']),
    ("duplicate-id", changed(CATALOG, set_in(["detectors", 1, "software_id"], 1001)),
     ["an agent would refuse this catalogue: detector catalog contains an invalid or duplicate entry",
      'at detectors[1] (software_id 1001, shell "sh", timeout_seconds 10)']),
    ("catalog-shell", changed(CATALOG, set_in(["detectors", 0, "shell"], "cmd")),
     ['an agent would refuse this catalogue: invalid detector for software 1001: shell "cmd" is not allowed',
      "at detectors[0]"]),
    ("catalog-timeout", changed(CATALOG, set_in(["detectors", 1, "timeout_seconds"], 30000)),
     ["an agent would refuse this catalogue: invalid detector for software 1002: step timeout exceeds 6h0m0s",
      'at detectors[1] (software_id 1002, shell "sh", timeout_seconds 30000)']),
    ("catalog-schema", changed(CATALOG, set_in(["schema_version"], 2)),
     ["an agent would refuse this catalogue: detector catalog identity or schema is invalid"]),
]


def in_order(text, parts):
    at = 0
    for part in parts:
        at = text.find(part, at)
        if at < 0:
            return False
    return True


def test_records_an_agent_would_refuse_are_refused_at_submit_and_in_the_outbox(devplane, tmp_path):
    outbox = devplane.state / "outbox"
    for name, record, parts in CASES:
        file = tmp_path / f"{name}.json"
        file.write_text(json.dumps(record))
        refused = devplane.command("submit", file, check=False)
        assert (refused.returncode, refused.stdout) == (1, ""), (name, refused.stdout, refused.stderr)
        assert refused.stderr.startswith(f"devplane: {file}: ") and in_order(refused.stderr, parts), \
            (name, refused.stderr)
        shutil.copy(file, outbox / file.name)  # dropped in by hand: refused the same way
    for name, _, parts in CASES:
        line = devplane.wait_for(f"{name}.json moved to rejected/: ", timeout=20)[0]
        assert in_order(line, parts), (name, line)
    assert list(outbox.glob("*.json")) == []
    # What the agent takes still goes in, plain and for a named machine.
    (tmp_path / "hello.json").write_text(json.dumps(dict(HELLO, vm_id="vm-rules")))
    (tmp_path / "catalog.json").write_text(json.dumps(CATALOG))
    queued = devplane.command("submit", tmp_path / "hello.json", tmp_path / "catalog.json").stdout
    assert "queued job hello-" in queued and "queued catalogue demo-1 for every agent" in queued, queued


def test_without_the_checking_program_records_are_refused_and_the_reason_is_plain(tmp_path):
    empty = tmp_path / "no-build"
    empty.mkdir()
    env = devplane_environment(TESSARON_BUILD_DIR=str(empty))
    program = empty / "tools/recordcheck/recordcheck"
    reason = (f"cannot check the job with the agent's rules: {program} is not built (ninja -C {empty} recordcheck, "
              "or set TESSARON_BUILD_DIR)")
    plane = Devplane(tmp_path / "devplane", env=env)
    try:
        assert plane.wait_for(f"{program} is not built: every job and catalogue will be refused until it is")
        (tmp_path / "hello.json").write_text(json.dumps(HELLO))
        refused = plane.command("submit", tmp_path / "hello.json", check=False, env=env)
        assert refused.returncode == 1 and reason in refused.stderr, refused.stderr
        assert not (plane.state / "outbox" / "hello.json").exists()
        shutil.copy(tmp_path / "hello.json", plane.state / "outbox" / "hello.json")
        assert reason in plane.wait_for("hello.json moved to rejected/: ")[0]
    finally:
        assert plane.stop() == 0
