"""One update against a real static web server, as release storage is served
in practice: nginx on 127.0.0.1 with a certificate of the test CA, gzip and
keep-alive on, serving a folder with the manifest, its signature and the
artifact. The server runs as the test's own child process and is stopped at
the end; the distribution's service is never involved."""
import hashlib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

from tessaron_harness.fakerelease import ARTIFACT, MANIFEST, NEW, OLD, SIGNATURE, Machine
from tessaron_harness.signer import Signer

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

CONFIG = """
pid {run}/nginx.pid;
error_log {run}/error.log;
events {{ worker_connections 64; }}
http {{
  types {{ application/json json; application/octet-stream bin; text/plain sig; }}
  default_type application/octet-stream;
  log_format probe '$request_uri $status $connection $connection_requests $gzip_ratio';
  access_log {run}/access.log probe;
  client_body_temp_path {run}/body;
  proxy_temp_path {run}/proxy;
  fastcgi_temp_path {run}/fastcgi;
  uwsgi_temp_path {run}/uwsgi;
  scgi_temp_path {run}/scgi;
  gzip on;
  gzip_min_length 1;
  gzip_types application/json application/octet-stream text/plain;
  keepalive_timeout 60s;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {cert};
    root {root};
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def nginx(tmp_path, ca):
    if not os.access(NGINX, os.X_OK):
        pytest.skip("nginx is not installed (scripts/bootstrap installs it)")
    run = tmp_path / "nginx"
    root = tmp_path / "www"
    run.mkdir()
    root.mkdir()
    port = free_port()
    conf = run / "nginx.conf"
    conf.write_text(CONFIG.format(run=run, port=port, cert=ca.issue("nginx"), root=root))
    # One process, the test's own child, running as the test's user.
    proc = subprocess.Popen([NGINX, "-p", str(run), "-e", str(run / "error.log"), "-c", str(conf),
                             "-g", "daemon off; master_process off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            if proc.poll() is not None:
                pytest.fail(f"nginx exited: {proc.stderr.read().decode()}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    pytest.fail("nginx did not start listening")
                time.sleep(0.05)
        yield f"https://127.0.0.1:{port}", root, run
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stderr.close()


class StaticStorage:
    """What Machine needs of a storage: its URL."""

    def __init__(self, url):
        self.url = url


def test_update_from_nginx(tmp_path, ca, nginx):
    url, root, run = nginx
    signer = Signer()
    # Large enough that compression and several reads matter.
    artifact = NEW + b"#" + b"".join(hashlib.sha256(bytes([i % 256, i // 256])).hexdigest().encode()
                                     for i in range(40000)) + b"\n"
    manifest = json.dumps({
        "schema_version": 1, "version": "0.2.0", "signing_key_id": "release-1",
        "artifacts": [{
            "url": url + ARTIFACT, "platform": "linux", "architecture": "amd64",
            "sha256": hashlib.sha256(artifact).hexdigest(),
            "signature": signer.detached(artifact),
            "signing_key_id": "release-1",
        }],
    }, indent=2).encode()
    for path, body in ((MANIFEST, manifest), (SIGNATURE, (signer.detached(manifest) + "\n").encode()),
                       (ARTIFACT, artifact)):
        (root / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        (root / path.lstrip("/")).write_bytes(body)

    machine = Machine(tmp_path / "vm", ca, StaticStorage(url), signer)
    proc = machine.check(version="0.1.0")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "restarting\n", "")
    assert machine.executable.read_bytes() == artifact
    assert os.stat(machine.executable).st_mode & 0o7777 == 0o751
    assert pathlib.Path(str(machine.executable) + ".previous").read_bytes() == OLD
    assert machine.staged_files() == []
    assert subprocess.run([str(machine.executable)], capture_output=True, text=True).stdout == "new\n"

    # All three over one kept-alive connection, each answer compressed.
    lines = [line.split() for line in (run / "access.log").read_text().splitlines()]
    assert [line[0] for line in lines] == [MANIFEST, SIGNATURE, ARTIFACT], lines
    assert all(line[1] == "200" for line in lines), lines
    assert len({line[2] for line in lines}) == 1, lines
    assert [line[3] for line in lines] == ["1", "2", "3"], lines
    assert all(line[4] != "-" and float(line[4]) > 1 for line in lines), lines
