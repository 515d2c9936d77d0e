"""Hostile JSON answers of the full 4 MiB, sent gzip-compressed as the unsigned heartbeat
and enrolment answers: nesting too deep to read is refused, wide content under keys no
field takes is read past, and the client goes on working after either. (How much memory
the reading takes is measured by bench/model_memory_bench.)"""
import pytest

from tessaron_harness.fakecp import ENROLLMENT, HEARTBEAT, MIB4, Answer, error_of, run_driver, write_config


def filled(prefix, unit, suffix):
    """prefix, then unit repeated with commas, then suffix: at most 4 MiB in all."""
    count = (MIB4 - len(prefix) - len(suffix) + 1) // (len(unit) + 1)
    return prefix + b",".join([unit] * count) + suffix


def nested(depth):
    return b'{"x":' + b"[" * depth + b"]" * depth + b"}"


DEEPEST = (MIB4 - 6) // 2

REFUSED = [
    pytest.param(b"[" * MIB4, id="4 MiB of ["),
    pytest.param(nested(DEEPEST), id="nested arrays"),
    pytest.param(b"{" + b'"x":{' * ((MIB4 - 2) // 6) + b"}" * ((MIB4 - 2) // 6) + b"}", id="deep objects"),
    pytest.param(filled(b'{"x":[', b"{}", b"]") + b" ", id="unclosed object"),
    pytest.param(filled(b'{"x":[', b"tru", b"]}"), id="bad words under an ignored key"),
]


@pytest.fixture
def config_path(tmp_path, ca, cp):
    return write_config(tmp_path, cp.url, ca.cert_path)


@pytest.mark.parametrize("body", REFUSED)
def test_refused_heartbeat_answers_leave_the_client_working(cp, config_path, body):
    assert len(body) <= MIB4
    cp.script(HEARTBEAT, Answer(200, body, gzip=True), Answer(200, b'{"poll_after_seconds":30}'))
    assert error_of(run_driver("heartbeat", config_path)).startswith("parse control plane response: json: ")
    run = run_driver("heartbeat", config_path)
    assert (run.returncode, run.stdout) == (0, '{"poll_after_seconds":30}\n'), run.stderr


@pytest.mark.parametrize("body,want", [
    pytest.param(filled(b'{"x":[', b"{}", b'],"poll_after_seconds":7}'), '{"poll_after_seconds":7}',
                 id="1.4 million {}"),
    pytest.param(filled(b'{"x":[', b'""', b"]}"), "{}", id="empty strings"),
    pytest.param(filled(b'{"x":[', b"0", b"]}"), "{}", id="zeros"),
    pytest.param(nested(1023), "{}", id="nesting at the limit"),
])
def test_wide_heartbeat_answers_are_read_past(cp, config_path, body, want):
    assert len(body) <= MIB4
    cp.script(HEARTBEAT, Answer(200, body, gzip=True))
    run = run_driver("heartbeat", config_path)
    assert (run.returncode, run.stdout) == (0, want + "\n"), run.stderr


def test_enrolment_answers(cp, config_path):
    cp.script(ENROLLMENT, Answer(200, nested(DEEPEST), gzip=True))
    assert error_of(run_driver("enroll", config_path)).startswith("enroll tessaron: json: ")

    wide = filled(b'{"agent_id":"agent-9","x":[', b"{}", b"]}")
    cp.script(ENROLLMENT, Answer(200, wide, gzip=True))
    run = run_driver("enroll", config_path)
    assert (run.returncode, run.stdout) == (0, "agent_id agent-9\n"), run.stderr
