"""The operators' tools keep their secrets: keys and configurations are written
beside their target under names no one can guess, never through a name or a link
planted by another local user, and land with mode 0600; keygen does not replace
a key unless told to; the devplane's status page and operator endpoints need the
operator token while the agents' endpoints and the release storage stay open."""
import json
import os
import stat

import pytest
from cryptography.hazmat.primitives import serialization

from devplane_support import Devplane, devplane_command, sign_command as sign

NOBODY = 65534
PEM_KEY = b"-----BEGIN PRIVATE KEY-----"


def entries(folder):
    return sorted(p.name for p in folder.iterdir())


def regular_file_of_mine(path, mode):
    info = os.lstat(path)
    assert stat.S_ISREG(info.st_mode), f"{path} is not a regular file"
    assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (os.getuid(), mode), (path, oct(info.st_mode))


def of_another_user(path):
    """Gives path to another user where the tests may (they run as root in CI); returns its owner."""
    if os.getuid() == 0:
        os.chown(path, NOBODY, NOBODY, follow_symlinks=False)
    return os.lstat(path).st_uid


def keygen(folder, *extra, check=True):
    return sign("keygen", "--private", folder / "key.pem", "--public", folder / "key.pub", "--bits", 2048,
                "--unencrypted", *extra, check=check)


def agent_config(plane, folder):
    return plane.command("agent-config", "--vm-id", "vm-1", "--data-directory", folder / "data",
                         "-o", folder / "config.json")


@pytest.mark.parametrize("tool", ["keygen", "agent-config"])
@pytest.mark.parametrize("plant", ["tmp file", "tmp link", "target link"])
def test_a_planted_name_or_link_gets_nothing_and_the_secret_lands_0600(request, tmp_path, tool, plant):
    # A folder every user may write to, like /tmp, and a file of another user.
    shared = tmp_path / "shared"
    shared.mkdir(mode=0o1777)
    os.chmod(shared, 0o1777)
    loot = tmp_path / "loot"
    loot.write_bytes(b"the attacker's file\n")
    of_another_user(loot)
    target = shared / ("key.pem" if tool == "keygen" else "config.json")
    planted = shared / (target.name + ("" if plant == "target link" else ".tmp"))
    if plant == "tmp file":
        planted.write_bytes(b"planted\n")
        os.chmod(planted, 0o666)
    else:
        planted.symlink_to(loot)
    owner = of_another_user(planted)
    before = entries(shared)

    if tool == "keygen":
        # Replacing what stands at the key's name takes --force.
        keygen(shared, *(["--force"] if plant == "target link" else []))
    else:
        agent_config(request.getfixturevalue("devplane"), shared)

    assert loot.read_bytes() == b"the attacker's file\n"
    if plant == "tmp file":
        assert planted.read_bytes() == b"planted\n" and planted.stat().st_uid == owner
    elif plant == "tmp link":
        assert os.readlink(planted) == str(loot)
    regular_file_of_mine(target, 0o600)  # a link at the target is replaced, never followed
    if tool == "keygen":
        assert target.read_bytes().startswith(PEM_KEY)
        regular_file_of_mine(shared / "key.pub", 0o644)
        assert entries(shared) == sorted(set(before) | {"key.pem", "key.pub"})
    else:
        assert json.loads(target.read_text())["enrollment_token"]
        assert entries(shared) == sorted(set(before) | {"config.json"})


def test_keygen_keeps_an_existing_key_unless_forced(tmp_path):
    cases = {
        "private key": lambda d: (d / "key.pem").write_bytes(b"the old private key\n"),
        "public key": lambda d: (d / "key.pub").write_bytes(b"the old public key\n"),
        "dangling link": lambda d: (d / "key.pem").symlink_to(d / "nowhere"),
    }
    for name, make in cases.items():
        folder = tmp_path / name.replace(" ", "-")
        folder.mkdir()
        make(folder)
        before = {p.name: (os.readlink(p) if p.is_symlink() else p.read_bytes()) for p in folder.iterdir()}
        refused = keygen(folder, check=False)
        assert refused.returncode == 1 and "exists; give --force to replace the key pair" in refused.stderr, name
        assert {p.name: (os.readlink(p) if p.is_symlink() else p.read_bytes())
                for p in folder.iterdir()} == before, name

        keygen(folder, "--force")
        regular_file_of_mine(folder / "key.pem", 0o600)
        key = serialization.load_pem_private_key((folder / "key.pem").read_bytes(), None)
        assert (folder / "key.pub").read_bytes() == key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo), name
        assert entries(folder) == ["key.pem", "key.pub"], name


def test_the_passphrase_file_gives_its_first_line(tmp_path):
    secret = tmp_path / "passphrase"
    secret.write_text("first line\nsecond line\n")
    sign("keygen", "--private", tmp_path / "key.pem", "--public", tmp_path / "key.pub", "--bits", 2048,
         "--passphrase-file", secret)
    assert b"ENCRYPTED PRIVATE KEY" in (tmp_path / "key.pem").read_bytes()
    public = (tmp_path / "key.pub").read_text()
    crlf = tmp_path / "passphrase-crlf"
    crlf.write_bytes(b"first line\r\nother\r\n")
    assert sign("public-key", "--key", tmp_path / "key.pem", "--passphrase-file", crlf).stdout == public
    assert sign("public-key", "--key", tmp_path / "key.pem",
                env={"TESSARON_SIGN_PASSPHRASE": "first line"}).stdout == public
    whole = sign("public-key", "--key", tmp_path / "key.pem", check=False,
                 env={"TESSARON_SIGN_PASSPHRASE": "first line\nsecond line"})
    assert whole.returncode == 1 and "wrong passphrase" in whole.stderr


def test_a_failed_write_leaves_no_temporary_file(devplane, tmp_path):
    (tmp_path / "out" / "config.json").mkdir(parents=True)
    failed = devplane.command("agent-config", "--vm-id", "vm-1", "--data-directory", tmp_path / "data",
                              "-o", tmp_path / "out" / "config.json", check=False)
    assert failed.returncode == 1 and "config.json" in failed.stderr
    assert entries(tmp_path / "out") == ["config.json"]


def test_the_status_page_and_operator_endpoints_need_the_token(devplane):
    token = devplane.token
    regular_file_of_mine(devplane.state / "operator-token", 0o600)
    assert len(token) >= 40
    assert devplane.wait_for(f"status page and operator endpoints with the operator token: "
                             f"{devplane.url}/?token={token} ")

    refused = [
        ("/", {}),
        ("/status", {}),
        ("/status.txt", {}),
        ("/no-such-page", {}),
        ("/", {"Authorization": "Bearer " + token[:-1] + "x"}),
        ("/", {"Authorization": "Basic " + token}),
        ("/?token=x" + token, {}),
        ("/", {"Cookie": "devplane_token=" + token[1:]}),
        ("/", {"Cookie": "other=" + token}),
    ]
    for path, headers in refused:
        status, body, answer = devplane.get_answer(path, headers)
        assert (status, answer["WWW-Authenticate"]) == (401, 'Bearer realm="devplane"'), (path, headers)
        assert b"Tessaron devplane" not in body
    assert devplane.wait_for("refused GET /: no operator token")
    assert devplane.wait_for("refused GET /: a wrong operator token")

    for path, headers in [("/", devplane.operator), ("/status", {"Authorization": "bearer " + token}),
                          ("/", {"Cookie": f"a=b; devplane_token={token}"})]:
        status, body, answer = devplane.get_answer(path, headers)
        assert status == 200 and b"<h1>Tessaron devplane</h1>" in body, (path, headers)
        assert answer["Set-Cookie"] is None
    assert devplane.get("/no-such-page", devplane.operator)[0] == 404

    # Given in the address, the token is kept in a cookie the page's scripts cannot read.
    status, body, answer = devplane.get_answer(f"/?token={token}")
    assert status == 200 and b"<h1>Tessaron devplane</h1>" in body
    assert sorted(part.strip() for part in answer["Set-Cookie"].split(";")) == sorted(
        [f"devplane_token={token}", "Path=/", "Secure", "HttpOnly", "SameSite=Strict"])

    # The command prints the summary, or the page, with the token from the state folder.
    assert devplane.command("status").stdout.startswith("Tessaron devplane at ")
    assert "<h1>Tessaron devplane</h1>" in devplane.command("status", "--html").stdout

    # POSTs other than the agents' need the token; the agents' endpoints and the release
    # storage answer by their own rules.
    assert devplane.post("/api/v1/tessaron/other", b"{}", {})[0] == 401
    assert devplane.post("/api/v1/tessaron/other", b"{}", devplane.operator)[0] == 404
    assert devplane.post("/api/v1/tessaron/heartbeat", b"{}", {}) == (401, b'{"error": "unknown agent \'\'"}')
    assert devplane.post("/api/v1/tessaron/enrollment", b"{}", {}) == (403, b'{"error": "enrolment without a token"}')
    assert devplane.get("/tessaron/latest.json")[0] == 404

    # The token is kept: a restarted devplane takes the same one.
    assert devplane.stop() == 0
    again = Devplane(devplane.state)
    try:
        assert again.token == token
        assert again.get("/", {"Cookie": f"devplane_token={token}"})[0] == 200
    finally:
        assert again.stop() == 0


def test_a_new_state_folder_gets_its_token_on_first_use(tmp_path):
    made = devplane_command(tmp_path / "state", "init").stdout
    assert f"made operator token {tmp_path / 'state' / 'operator-token'}" in made
    regular_file_of_mine(tmp_path / "state" / "operator-token", 0o600)
    assert "operator token" not in devplane_command(tmp_path / "state", "init").stdout
