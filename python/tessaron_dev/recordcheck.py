"""The agent's own verdict on a job or a catalogue before the devplane signs it.

The rules live in the agent alone: tools/recordcheck is built from the agent's
library and applies what an agent applies when a job or a catalogue arrives,
and what it checks of each step and detector when it is about to run it. The
devplane runs it on what is submitted or dropped into the outbox, and refuses
with the agent's message, the entry it concerns and the offending value.

The program is found in the build folder $TESSARON_BUILD_DIR, or build/ at the
top of the repository. Without it nothing is guessed: the record is refused
with a message that says how to build it.
"""
import json
import os
import pathlib
import re
import subprocess

from . import signing

REPO = pathlib.Path(__file__).resolve().parents[2]
TIMEOUT_SECONDS = 20
# The decoder names the field it could not read: "json: field recipe.steps[0].timeout_seconds: ...".
_FIELD = re.compile(r"json: field ([^:\s]+):")
_SEGMENT = re.compile(r"([^.\[\]]+)|\[(\d+)\]")


def program():
    """The path of the recordcheck program this devplane runs."""
    build = os.environ.get("TESSARON_BUILD_DIR") or REPO / "build"
    return pathlib.Path(build) / "tools" / "recordcheck" / "recordcheck"


def _value_at(record, path):
    """The value at a decoder's field path in record ("recipe.steps[0].timeout_seconds",
    also "recipe.steps.0.x"), or None when the path leads nowhere."""
    value = record
    for name, index in _SEGMENT.findall(path):
        key = index or name
        if isinstance(value, list) and key.isdigit() and int(key) < len(value):
            value = value[int(key)]
        elif isinstance(value, dict):
            # The agent matches keys without regard to case when no key is equal.
            match = key if key in value else next((k for k in value if k.lower() == key.lower()), None)
            if match is None:
                return None
            value = value[match]
        else:
            return None
    return value


def _refusal(kind, record, output):
    lines = dict(line.split(": ", 1) for line in output.splitlines() if ": " in line)
    message = lines.get("refused", output.strip() or "refused without a reason")
    text = f"an agent would refuse this {'job' if kind == 'job' else 'catalogue'}: {message}"
    if "entry" in lines:
        text += f"; at {lines['entry']}"
    field = _FIELD.search(message)
    if field:
        value = _value_at(record, field.group(1))
        if value is not None:
            text += f"; {field.group(1)} is {signing.encode_record(value).decode()}"
    return text


def check(kind, payload, vm_id, architecture=None):
    """Raises SigningError with the agent's verdict unless an agent of vm_id (of
    architecture, when known; else the one recordcheck is built for) would take the
    job or catalogue (kind "job" or "catalog") whose signed payload is payload (bytes)."""
    path = program()
    if not os.access(path, os.X_OK):
        raise signing.SigningError(
            f"cannot check the {'job' if kind == 'job' else 'catalogue'} with the agent's rules: "
            f"{path} is not built (ninja -C {path.parents[2]} recordcheck, or set TESSARON_BUILD_DIR)")
    command = [str(path), *(["--architecture", architecture] if architecture else []), kind, vm_id]
    try:
        done = subprocess.run(command, input=payload, capture_output=True, timeout=TIMEOUT_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise signing.SigningError(f"cannot check the record with {path}: {e}") from e
    output = done.stdout.decode("utf-8", "replace")
    if done.returncode == 0:
        return
    if done.returncode != 1:
        raise signing.SigningError(f"cannot check the record with {path} (exit status {done.returncode}): "
                                   f"{done.stderr.decode('utf-8', 'replace').strip()}")
    try:
        record = json.loads(payload)
    except ValueError:
        record = None
    raise signing.SigningError(_refusal(kind, record, output))
