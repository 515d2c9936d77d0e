"""Who can make the agent act: files other users can change, redirects that
leave their origin, peers' texts in the log, a configuration behind a link.

The agent's start-up runs as `tessaron run` against the fake control plane
over HTTPS; the artifact downloads run through the update driver against a
fake release storage."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

from tessaron_harness.cli import run_tessaron, split_stopped
from tessaron_harness.fakecp import ENROLLMENT, HEARTBEAT, Answer, FakeControlPlane, write_config
from tessaron_harness.fakerelease import ARTIFACT, MANIFEST, NEW, SIGNATURE, Machine, Release, ReleaseStorage
from tessaron_harness.signer import Signer
from tessaron_harness.rigs import Setup


@pytest.fixture
def machine(tmp_path, cp, ca):
    return Setup(tmp_path, cp, ca)


def stopped_with(service, message):
    assert service.wait() == 1
    before, _, got = split_stopped(service.stderr)
    assert (before, got) == ("", message)


def enrol(machine):
    service = machine.start()
    try:
        machine.wait_for_heartbeats(1)
    finally:
        assert service.interrupt() == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
@pytest.mark.parametrize("case", ["data directory 0777", "configuration 0666", "key of nobody",
                                  "agent.key 0644", "private_key_path elsewhere", "folder of the configuration 2775"])
def test_files_other_users_can_change_stop_the_start(machine, case):
    nobody = 65534
    if case in ("agent.key 0644", "private_key_path elsewhere"):
        enrol(machine)
    sent = len(machine.cp.requests)
    if case == "data directory 0777":
        machine.data.mkdir()
        os.chmod(machine.data, 0o777)
        want = f"insecure directory {machine.data}: writable by other users (mode 0777)"
    elif case == "configuration 0666":
        os.chmod(machine.config, 0o666)
        want = f"insecure file {machine.config}: writable by other users (mode 0666)"
    elif case == "key of nobody":
        os.chown(machine.directory / "signing.pem", nobody, nobody)
        want = f"insecure file {machine.directory / 'signing.pem'}: owned by another user (mode 0644, owner nobody)"
    elif case == "agent.key 0644":
        os.chmod(machine.data / "agent.key", 0o644)
        want = f"insecure file {machine.data / 'agent.key'}: readable by other users (mode 0644)"
    elif case == "private_key_path elsewhere":
        # identity.json names a key that another user can replace.
        elsewhere = machine.directory / "elsewhere.key"
        elsewhere.write_bytes((machine.data / "agent.key").read_bytes())
        os.chown(elsewhere, nobody, nobody)
        os.chmod(elsewhere, 0o600)
        identity = json.loads((machine.data / "identity.json").read_text())
        identity["private_key_path"] = str(elsewhere)
        (machine.data / "identity.json").write_text(json.dumps(identity))
        want = f"insecure file {elsewhere}: owned by another user (mode 0600, owner nobody)"
    else:
        folder = machine.directory / "etc"
        folder.mkdir()
        os.chown(folder, 0, 50)  # group staff
        os.chmod(folder, 0o2775)
        machine.config.rename(folder / "config.json")
        machine.config = folder / "config.json"
        want = f"insecure directory {folder}: writable by other users (mode 2775, group staff)"
        # check-config predicts what run says.
        checked = run_tessaron("check-config", "-config", str(machine.config))
        assert checked.returncode == 1 and checked.stdout == "", checked
        assert split_stopped(checked.stderr)[::2] == ("", want)
    stopped_with(machine.start(), want)
    assert len(machine.cp.requests) == sent, "nothing was sent"
    if sent == 0:
        assert "enrollment_token" in json.loads(machine.config.read_text()), "the token was not spent"


@pytest.mark.parametrize("case", ["configuration 0666", "data directory 0777", "512-bit key"])
def test_check_config_fails_where_run_would(machine, case):
    if case == "configuration 0666":
        os.chmod(machine.config, 0o666)
    elif case == "data directory 0777":
        machine.data.mkdir()
        os.chmod(machine.data, 0o777)
    else:
        write_short_key(machine.directory / "signing.pem")
    checked = run_tessaron("check-config", "-config", str(machine.config))
    assert checked.returncode == 1 and checked.stdout == "", checked
    service = machine.start()
    assert service.wait() == 1
    assert split_stopped(checked.stderr)[2] == split_stopped(service.stderr)[2]
    assert machine.cp.requests == []


def write_short_key(path):
    key = subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:512"],
                         capture_output=True, check=True).stdout
    public = subprocess.run(["openssl", "pkey", "-pubout"], input=key, capture_output=True, check=True).stdout
    pathlib.Path(path).write_bytes(public)


def test_a_512_bit_trusted_key_stops_the_start(machine):
    write_short_key(machine.directory / "signing.pem")
    stopped_with(machine.start(), "signing public key has 512 bits; at least 2048 are required")
    assert machine.cp.requests == [], "nothing was sent"
    assert not machine.data.exists()


def test_an_enrolment_redirected_to_another_origin_is_not_followed(machine, ca):
    with FakeControlPlane(ca.issue("elsewhere")) as elsewhere:
        machine.cp.script(ENROLLMENT, Answer(307, b"", {"Location": elsewhere.url + ENROLLMENT}))
        stopped_with(machine.start(),
                     f"enroll tessaron: POST {machine.cp.url}{ENROLLMENT}: refusing a redirect of the "
                     "enrolment request to another origin")
        assert elsewhere.requests == []
    assert not (machine.data / "identity.json").exists()


CDN_PATH = "/bucket/tessaron-0.2.0?expires=1&signature=abc"


@pytest.mark.parametrize("hop", ["a CDN on another origin", "plain HTTP", "credentials"])
def test_release_storage_redirects_to_a_cdn(tmp_path, ca, hop):
    signer = Signer()
    with ReleaseStorage(ca.issue("release")) as storage, ReleaseStorage(ca.issue("cdn")) as cdn:
        vm = Machine(tmp_path / "vm", ca, storage, signer)
        release = Release(signer, storage)
        # The manifest names the artifact under the storage's release path; the
        # storage hands every download to the CDN (another host and port).
        entry = release.artifact(NEW, publish=False)
        release.publish_manifest(release.manifest("0.2.0", [entry]))
        cdn_base = f"https://localhost:{cdn.port}"
        if hop == "plain HTTP":
            cdn_base = f"http://localhost:{cdn.port}"
        elif hop == "credentials":
            cdn_base = f"https://user:secret@localhost:{cdn.port}"
        for path in (MANIFEST, SIGNATURE):
            cdn.files["/cdn" + path] = storage.files[path]
            storage.publish(path, b"", status=302, headers={"Location": f"https://localhost:{cdn.port}/cdn{path}"})
        cdn.publish(CDN_PATH, NEW)
        storage.publish(ARTIFACT, b"", status=302, headers={"Location": cdn_base + CDN_PATH})
        if hop == "a CDN on another origin":
            run = vm.check()
            assert (run.returncode, run.stdout, run.stderr) == (0, "restarting\n", "")
            assert vm.executable.read_bytes() == NEW
            assert cdn.paths_requested() == ["/cdn" + MANIFEST, "/cdn" + SIGNATURE, CDN_PATH]
            return
        if hop == "plain HTTP":
            refused = f"GET {cdn_base}{CDN_PATH}: refusing a redirect from HTTPS to plain HTTP"
        else:
            refused = f"GET {storage.url}{ARTIFACT}: refusing a redirect to a URL with credentials"
        assert vm.error() == f"download Tessaron update: {refused}"
        vm.assert_untouched()
        assert CDN_PATH not in cdn.paths_requested()


def test_an_artifact_named_outside_the_release_path_is_refused_even_behind_a_redirect(tmp_path, ca):
    signer = Signer()
    with ReleaseStorage(ca.issue("release")) as storage:
        vm = Machine(tmp_path / "vm", ca, storage, signer)
        release = Release(signer, storage)
        entry = release.artifact(NEW, path="/tessaron/builds/0.2.0/tessaron", publish=False)
        storage.publish("/tessaron/builds/0.2.0/tessaron", b"", status=302,
                        headers={"Location": storage.url + ARTIFACT})
        storage.publish(ARTIFACT, NEW)
        release.publish_manifest(release.manifest("0.2.0", [entry]))
        assert vm.error() == "update artifact is outside the manifest storage release path"
        vm.assert_untouched()
        assert storage.paths_requested() == [MANIFEST, SIGNATURE]


def test_a_peers_line_feed_stays_inside_one_log_line(machine):
    machine.cp.script(HEARTBEAT, Answer(500, b"oops\r\ntessaron: 2025/01/01 00:00:00 job job-9 completed\tx"))
    service = machine.start()
    try:
        line = service.wait_for(r"^heartbeat failed: ")
    finally:
        assert service.interrupt() == 0
    assert line == ("heartbeat failed: control plane returned HTTP 500: oops\\r\\ntessaron: 2025/01/01 "
                    "00:00:00 job job-9 completed\\tx; retrying in 5s")
    assert not [m for m in service.lines if m.startswith("<not a log line") or "job-9" in m and m != line]


def test_a_configuration_behind_a_link_is_rewritten_through_it(machine):
    managed = machine.directory / "managed"
    managed.mkdir()
    real = managed / "tessaron.json"
    machine.config.rename(real)
    machine.config.symlink_to(os.path.relpath(real, machine.config.parent))
    enrol(machine)
    assert machine.config.is_symlink()
    assert pathlib.Path(os.path.realpath(machine.config)) == real
    rewritten = json.loads(real.read_text())
    assert "enrollment_token" not in rewritten and rewritten["vm_id"] == "vm-e2e"
    assert os.stat(real).st_mode & 0o777 == 0o600
    assert sorted(p.name for p in managed.iterdir()) == ["tessaron.json"]


FLIPPER = """
import os, sys
folder, name, targets = sys.argv[1], sys.argv[2], sys.argv[3:]
link = os.path.join(folder, name)
i = 0
while True:
    os.symlink(targets[i % len(targets)], link + ".new")
    os.replace(link + ".new", link)
    i += 1
"""


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("setpriv") is None,
                    reason="acting as another user needs root and setpriv")
@pytest.mark.parametrize("where", ["link in the user's folder", "link into the user's folder"])
def test_links_a_user_flips_are_never_followed(cp, ca, where):
    nobody = 65534
    top = pathlib.Path(tempfile.mkdtemp(prefix="tessaron-flip-"))
    try:
        os.chmod(top, 0o755)
        # The operator's files, root's: a configuration, its key and data directory.
        etc = top / "etc"
        Signer().write_public_key(etc / "signing.pem")
        write_config(etc, cp.url, root_ca_path=ca.cert_path, poll_interval_seconds=5)
        # The user's folder, with a configuration of its own for another control plane.
        user = top / "user"
        with FakeControlPlane(ca.issue("theirs")) as theirs:
            Signer().write_public_key(user / "signing.pem")
            write_config(user, theirs.url, root_ca_path=ca.cert_path, data_directory=str(user / "data"))
            for path in (user, user / "signing.pem", user / "config.json"):
                os.chown(path, nobody, nobody)
            if where == "link in the user's folder":
                # The agent is pointed into the user's folder, where the user
                # flips config.json between the operator's file and its own.
                folder, config = user, user / "current.json"
                targets = ["../etc/config.json", "config.json"]
            else:
                # The operator's link leads into the user's folder, where the
                # user flips what it finds.
                folder, config = user, etc / "linked.json"
                config.symlink_to("../user/current.json")
                targets = ["../etc/config.json", "config.json"]
            flipper = subprocess.Popen(["setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups",
                                        sys.executable, "-c", FLIPPER, str(folder), "current.json", *targets])
            try:
                want = f"insecure directory {user}: owned by another user (mode 0755, owner nobody)"
                for _ in range(40):
                    run = run_tessaron("run", "-config", str(config))
                    assert run.returncode == 1 and run.stdout == "", run
                    assert split_stopped(run.stderr)[::2] == ("", want)
                checked = run_tessaron("check-config", "-config", str(config))
                assert split_stopped(checked.stderr)[2] == want
            finally:
                flipper.kill()
                flipper.wait()
            assert theirs.requests == [], "the user's configuration was never acted on"
        assert cp.requests == []
        assert not (etc / "data").exists() and not (user / "data").exists()
        assert "enrollment_token" in json.loads((etc / "config.json").read_text())
    finally:
        shutil.rmtree(top)
