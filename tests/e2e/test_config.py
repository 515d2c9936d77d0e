"""The configuration rules, seen through `tessaron check-config`."""
import json

import pytest

from tessaron_harness.cli import assert_failed_with, run_tessaron, split_stopped
from tessaron_harness.binaries import REPO

HTTP_ONLY_LOCAL = ("control_plane_url must use HTTPS; HTTP is only available for explicitly "
                   "enabled localhost development")
NOT_ABSOLUTE = "control_plane_url must be an absolute URL"
POLL = "poll_interval_seconds must be between 5 and 3600"
TIMEOUT = "request_timeout_seconds must be between 5 and 300"

MINIMAL = {
    "control_plane_url": "https://cp.example.com",
    "vm_id": "vm-1",
    "signing_public_key_path": "/etc/kelbrant-tessaron/signing.pem",
}


def check(tmp_path, content):
    path = tmp_path / "config.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    return run_tessaron("check-config", "-config", str(path))


def assert_valid(result):
    assert (result.returncode, result.stdout, result.stderr) == (0, "configuration is valid\n", "")


def with_changes(**changes):
    config = dict(MINIMAL)
    for key, value in changes.items():
        if value is None:
            config.pop(key, None)
        else:
            config[key] = value
    return config


def local_http(url):
    return with_changes(control_plane_url=url, allow_insecure_local_http=True)


# The full table of rules is in the unit tests of the configuration; these
# cases show each rule's message once through the command.
VALID = {
    "minimal": MINIMAL,
    "every key": with_changes(enrollment_token="t", data_directory="/var/lib/x", root_ca_path="/ca.pem",
                              poll_interval_seconds=60, request_timeout_seconds=10,
                              update_manifest_url="https://r.example/tessaron/latest.json",
                              update_signature_url="https://r.example/tessaron/latest.sig",
                              update_interval_seconds=300, allow_insecure_local_http=False),
    "zeros take defaults": with_changes(poll_interval_seconds=0, request_timeout_seconds=0,
                                        update_interval_seconds=0, update_manifest_url="",
                                        update_signature_url=""),
    "nulls take defaults": dict(MINIMAL, poll_interval_seconds=None, update_manifest_url=None,
                                root_ca_path=None, allow_insecure_local_http=None),
    "http 127.0.0.1 port": local_http("http://127.0.0.1:8080"),
    "keys in other case": {"Control_Plane_URL": "https://cp", "VM_ID": "v", "SIGNING_PUBLIC_KEY_PATH": "/k"},
    "unknown keys": with_changes(comment="ignored", extra={"nested": [1, 2]}),
}


@pytest.mark.parametrize("config", VALID.values(), ids=VALID.keys())
def test_valid(tmp_path, config):
    assert_valid(check(tmp_path, config))


def test_example_configuration_is_valid():
    assert_valid(run_tessaron("check-config", "-config", str(REPO / "examples/config.json")))


INVALID = {
    "no vm_id": (with_changes(vm_id=None), "vm_id is required"),
    "empty object": ("{}", "vm_id is required"),
    "no url": (with_changes(control_plane_url=None), "control_plane_url is required"),
    "host and port only": (with_changes(control_plane_url="localhost:8080"), NOT_ABSOLUTE),
    "http remote with flag": (local_http("http://cp.example.com"), HTTP_ONLY_LOCAL),
    "http localhost without flag": (with_changes(control_plane_url="http://localhost:8080"), HTTP_ONLY_LOCAL),
    "no key path": (with_changes(signing_public_key_path=None), "signing_public_key_path is required"),
    "poll 3601": (with_changes(poll_interval_seconds=3601), POLL),
    "timeout 4": (with_changes(request_timeout_seconds=4), TIMEOUT),
    "manifest http": (with_changes(update_manifest_url="http://r.example/tessaron/latest.json"),
                      "update_manifest_url must be an absolute HTTPS URL"),
    "signature no host": (with_changes(update_signature_url="https:/tessaron/latest.sig"),
                          "update_signature_url must be an absolute HTTPS URL"),
    "interval 600": (with_changes(update_interval_seconds=600), "update_interval_seconds must be 300"),
    "rule order": (with_changes(poll_interval_seconds=1, request_timeout_seconds=1, update_interval_seconds=1),
                   POLL),
}


@pytest.mark.parametrize("config,message", INVALID.values(), ids=INVALID.keys())
def test_rule_broken(tmp_path, config, message):
    assert_failed_with(check(tmp_path, config), message)


# Texts that are not one JSON object of the right shape.
MALFORMED = {
    "empty file": "",
    "array": "[]",
    "string": '"config"',
    "not json": "control_plane_url = https://cp",
    "two objects": "{} {}",
    "trailing comma": '{"vm_id": "v",}',
    "quoted number": json.dumps(with_changes(poll_interval_seconds="20")),
    "fraction": '{"vm_id": "v", "poll_interval_seconds": 20.0}',
    "exponent": '{"vm_id": "v", "poll_interval_seconds": 2e1}',
    "string for bool": json.dumps(with_changes(allow_insecure_local_http="true")),
    "number for text": json.dumps(with_changes(vm_id=1)),
    "integer beyond 64 bits": '{"vm_id": "v", "poll_interval_seconds": 9223372036854775808}',
}


@pytest.mark.parametrize("content", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed(tmp_path, content):
    r = check(tmp_path, content)
    assert r.returncode == 1 and r.stdout == ""
    before, _, message = split_stopped(r.stderr)
    assert before == ""
    assert message.startswith("parse configuration: ") and len(message) > len("parse configuration: ")


def test_unreadable_files(tmp_path):
    missing = tmp_path / "missing.json"
    assert_failed_with(run_tessaron("check-config", "-config", str(missing)),
                       f"read configuration: open {missing}: No such file or directory")
    assert_failed_with(run_tessaron("check-config", "--config=" + str(tmp_path)),
                       f"read configuration: read {tmp_path}: Is a directory")


def test_relative_path_is_read_from_working_directory(tmp_path):
    (tmp_path / "config.json").write_text(json.dumps(MINIMAL))
    r = run_tessaron("check-config", "-config", "config.json", cwd=tmp_path)
    assert_valid(r)
