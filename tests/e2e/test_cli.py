"""The command line of the binary: commands, option syntax, messages, exit codes."""
import datetime
import os

import pytest

from tessaron_harness.cli import DEFAULT_CONFIG_PATH, assert_failed_with, run_tessaron, split_stopped

USAGE = "usage: tessaron <run|check-config|version> [options]"


def usage_of(command):
    text = f"Usage of {command}:\n"
    if command == "apply-update":
        return (text
                + "  -config string\n"
                + f'    \tpath to Tessaron configuration (default "{DEFAULT_CONFIG_PATH}")\n'
                + "  -parent-pid int\n"
                + "    \tprocess being replaced\n"
                + "  -target string\n"
                + "    \tinstalled Tessaron executable\n")
    return (text
            + "  -config string\n"
            + f'    \tpath to Tessaron configuration (default "{DEFAULT_CONFIG_PATH}")\n')


@pytest.mark.parametrize("args", [
    [],
    ["VERSION"],
    ["Run"],
    ["Check-Config"],
    ["help"],
    ["-h"],
    ["--help"],
    [""],
    ["-config", "x.json"],
    ["apply_update"],
])
def test_not_a_command_is_the_usage_error(args):
    assert_failed_with(run_tessaron(*args), USAGE)


@pytest.mark.parametrize("args", [
    ["version"],
    ["-version"],
    ["--version"],
    ["version", "extra", "--bogus", "-config"],
    ["--version", "run"],
])
def test_version(args):
    r = run_tessaron(*args)
    assert (r.returncode, r.stdout, r.stderr) == (0, "0.1.0\n", "")


# Failures of the option parser: message, then the option set's usage text, then
# the stopped line with the same message.
@pytest.mark.parametrize("args,message", [
    (["check-config", "-config"], "flag needs an argument: -config"),
    (["run", "--config"], "flag needs an argument: -config"),
    (["check-config", "-nope"], "flag provided but not defined: -nope"),
    (["check-config", "--nope=1"], "flag provided but not defined: -nope"),
    (["run", "-config", "/x.json", "-CONFIG", "/y.json"], "flag provided but not defined: -CONFIG"),
    (["run", "-target", "t"], "flag provided but not defined: -target"),
    (["check-config", "---config=x"], "bad flag syntax: ---config=x"),
    (["run", "-=x"], "bad flag syntax: -=x"),
    (["apply-update", "-parent-pid", "abc"], 'invalid value "abc" for flag -parent-pid: parse error'),
    (["apply-update", "-target", "t", "-parent-pid=08"], 'invalid value "08" for flag -parent-pid: parse error'),
    (["apply-update", "-parent-pid", "1.5"], 'invalid value "1.5" for flag -parent-pid: parse error'),
    (["apply-update", "--parent-pid="], 'invalid value "" for flag -parent-pid: parse error'),
    (["apply-update", "-parent-pid", "9223372036854775808"],
     'invalid value "9223372036854775808" for flag -parent-pid: value out of range'),
    (["apply-update", "-target"], "flag needs an argument: -target"),
])
def test_option_errors(args, message):
    r = run_tessaron(*args)
    assert_failed_with(r, message, before=message + "\n" + usage_of(args[0]))


@pytest.mark.parametrize("args", [
    ["run", "-h"],
    ["run", "--help"],
    ["run", "-config", "/x.json", "-help"],
    ["check-config", "-h"],
    ["apply-update", "-help", "-parent-pid", "abc"],
])
def test_help_prints_usage_and_fails(args):
    assert_failed_with(run_tessaron(*args), "flag: help requested", before=usage_of(args[0]))


@pytest.mark.parametrize("args,message", [
    (["apply-update"], "apply-update requires target and parent-pid"),
    (["apply-update", "-target", "/usr/local/bin/tessaron"], "apply-update requires target and parent-pid"),
    (["apply-update", "-parent-pid", "42"], "apply-update requires target and parent-pid"),
    (["apply-update", "-target", "t", "-parent-pid", "0"], "apply-update requires target and parent-pid"),
    (["apply-update", "-target", "t", "-parent-pid", "-5"], "apply-update requires target and parent-pid"),
    (["apply-update", "-target=", "-parent-pid=42"], "apply-update requires target and parent-pid"),
    # The configuration path is accepted and never read.
    (["apply-update", "-target", "t", "-parent-pid", "42", "-config", "/nonexistent/config.json"],
     "apply-update helper is only used on Windows"),
    (["apply-update", "--target=t", "--parent-pid=0x2A"], "apply-update helper is only used on Windows"),
    (["apply-update", "-target", "t", "-parent-pid", "0b1", "leftover", "-bogus"],
     "apply-update helper is only used on Windows"),
])
def test_apply_update_never_succeeds_here(args, message):
    assert_failed_with(run_tessaron(*args), message)


@pytest.mark.parametrize("args,path", [
    (["run"], DEFAULT_CONFIG_PATH),
    (["run", "-config=/nonexistent/config.json", "trailing"], "/nonexistent/config.json"),
    (["run", "--", "-bogus"], DEFAULT_CONFIG_PATH),
])
def test_run_parses_options_then_loads_the_configuration(args, path):
    # The options parse (a trailing argument or one after "--" is ignored, no
    # usage text); the start-up then fails on the missing configuration.
    if path == DEFAULT_CONFIG_PATH and os.path.exists(path):
        pytest.skip(f"{path} exists on this machine")
    assert_failed_with(run_tessaron(*args), f"read configuration: open {path}: No such file or directory")


def test_check_config_default_path(tmp_path):
    if os.path.exists(DEFAULT_CONFIG_PATH):
        pytest.skip(f"{DEFAULT_CONFIG_PATH} exists on this machine")
    for args in (["check-config"], ["check-config", "--", "-config", str(tmp_path / "x.json")]):
        assert_failed_with(run_tessaron(*args),
                           f"read configuration: open {DEFAULT_CONFIG_PATH}: No such file or directory")


def test_stopped_line_is_in_local_time():
    # Fourteen hours east of UTC the local date and hour differ from UTC.
    before = datetime.datetime.now(datetime.timezone.utc)
    r = run_tessaron("VERSION", env={"TZ": "UTC-14"})
    after = datetime.datetime.now(datetime.timezone.utc)
    _, stamp, message = split_stopped(r.stderr)
    assert message == USAGE
    zone = datetime.timezone(datetime.timedelta(hours=14))
    logged = datetime.datetime.strptime(stamp, "%Y/%m/%d %H:%M:%S").replace(tzinfo=zone)
    assert before.replace(microsecond=0) <= logged <= after
