"""What the HTTPS client refuses, and what it does not let the environment change."""
import shutil
import socket
import ssl
import subprocess
import threading
import time

from tessaron_harness.ca import CertAuthority
from tessaron_harness.fakecp import (HEARTBEAT, MIB4, Answer, FakeControlPlane, error_of, gzip_bomb, run_driver,
                                     write_config)
from tessaron_harness.service import Service
from tessaron_harness.signer import Signer


def fetch(tmp_path, ca, url, env=None):
    return run_driver("get", write_config(tmp_path, url, ca.cert_path), url + "/probe", env=env)


def test_trusted_server_answers(tmp_path, ca, cp):
    cp.script("/probe", Answer(200, b"hello"))
    run = fetch(tmp_path, ca, cp.url)
    assert (run.returncode, run.stdout) == (0, "status 200 bytes 5\n"), run.stderr


def test_certificate_of_an_untrusted_ca_is_refused(tmp_path, ca):
    other = CertAuthority(tmp_path / "other-pki", "Somebody Else")
    with FakeControlPlane(other.issue("server")) as cp:
        run = fetch(tmp_path, ca, cp.url)
        message = error_of(run)
        assert message.startswith(f"GET {cp.url}/probe: ")
        assert "certificate" in message.removeprefix(f"GET {cp.url}/probe: ")
        assert cp.requests == []
        assert any("UNKNOWN_CA" in f.upper() or "unknown ca" in f.lower() for f in cp.tls_failures), cp.tls_failures


def test_certificate_for_another_host_name_is_refused(tmp_path, ca):
    with FakeControlPlane(ca.issue("elsewhere", dns=("wrong.example",), ips=())) as cp:
        run = fetch(tmp_path, ca, cp.url)
        message = error_of(run)
        assert message.startswith(f"GET {cp.url}/probe: ")
        assert "host name" in message.removeprefix(f"GET {cp.url}/probe: ")
        assert cp.requests == []


def test_server_offering_only_tls_1_1_is_refused(tmp_path, ca):
    with FakeControlPlane(ca.issue("server"), tls_max=ssl.TLSVersion.TLSv1_1) as cp:
        # The server does speak TLS 1.1 to a client that accepts it ...
        if shutil.which("openssl"):
            probe = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{cp.port}", "-tls1_1",
                                    "-cipher", "DEFAULT:@SECLEVEL=0", "-CAfile", str(ca.cert_path)],
                                   input=b"", capture_output=True, timeout=20, check=False)
            assert b"Protocol  : TLSv1.1" in probe.stdout, probe.stdout[-400:]
        # ... but the agent's client refuses the handshake.
        run = fetch(tmp_path, ca, cp.url)
        assert error_of(run).startswith(f"GET {cp.url}/probe: ")
        assert [r for r in cp.requests if r.raw_path == "/probe"] == []
        assert any("UNSUPPORTED_PROTOCOL" in f for f in cp.tls_failures), cp.tls_failures


def test_redirects(tmp_path, ca, cp):
    # Followed over HTTPS: 307 repeats the signed POST with its body.
    config_path = write_config(tmp_path, cp.url, ca.cert_path)
    assert run_driver("heartbeat", config_path).returncode == 0
    cp.script(HEARTBEAT, Answer(307, b"", headers={"Location": "/moved"}))
    cp.script("/moved", Answer(200, b'{"poll_after_seconds":9}'))
    run = run_driver("heartbeat", config_path)
    assert (run.returncode, run.stdout) == (0, '{"poll_after_seconds":9}\n'), run.stderr
    first, moved = cp.requests[-2:]
    assert (moved.method, moved.raw_path, moved.body) == ("POST", "/moved", first.body)
    assert moved.header("Tessaron-Signature") == first.header("Tessaron-Signature")

    # Never from HTTPS to plain HTTP, not even to this machine.
    count = len(cp.requests)
    cp.script("/probe", Answer(302, b"", headers={"Location": f"http://127.0.0.1:{cp.port}/plain"}))
    run = fetch(tmp_path, ca, cp.url)
    assert "refusing a redirect from HTTPS to plain HTTP" in error_of(run)
    assert len(cp.requests) == count + 1

    # At most 10 in a row.
    cp.script("/probe", *[Answer(302, b"", headers={"Location": "/probe"})] * 11)
    run = fetch(tmp_path, ca, cp.url)
    assert error_of(run) == f"GET {cp.url}/probe: stopped after 10 redirects"
    assert len(cp.requests) == count + 1 + 11


def test_proxy_in_the_environment_is_not_used(tmp_path, ca, cp):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    listener.settimeout(0.2)
    proxy = f"http://127.0.0.1:{listener.getsockname()[1]}"
    seen = []
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            seen.append(conn.recv(200))
            conn.close()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        env = {name: proxy for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY",
                                        "all_proxy")}
        env.update(no_proxy="", NO_PROXY="")
        cp.script("/probe", Answer(200, b"direct"))
        run = fetch(tmp_path, ca, cp.url, env=env)
        assert (run.returncode, run.stdout) == (0, "status 200 bytes 6\n"), run.stderr
    finally:
        stop.set()
        thread.join()
        listener.close()
    assert seen == []
    assert [r.raw_path for r in cp.requests] == ["/probe"]


def test_gzip_answers_are_decoded_and_limited_while_inflating(tmp_path, ca, cp):
    config_path = write_config(tmp_path, cp.url, ca.cert_path)
    cp.script(HEARTBEAT, Answer(200, b'{"poll_after_seconds":42}', gzip=True))
    small = run_driver("heartbeat", config_path)
    assert (small.returncode, small.stdout) == (0, '{"poll_after_seconds":42}\n'), small.stderr

    cp.script("/probe", Answer(200, bytes(MIB4), gzip=True))
    assert fetch(tmp_path, ca, cp.url).stdout == f"status 200 bytes {MIB4}\n"

    # 256 MiB of zeros in about 256 KiB: refused once 4 MiB + 1 bytes have been
    # decoded, without the whole being inflated into memory.
    bomb = gzip_bomb(256 * 1024 * 1024)
    assert len(bomb) < 1024 * 1024
    cp.script(HEARTBEAT, Answer(200, bomb, headers={"Content-Encoding": "gzip"}))
    run = run_driver("heartbeat", config_path)
    assert error_of(run) == "control plane response exceeded size limit"
    assert run.max_rss_kib < small.max_rss_kib + 32 * 1024, (run.max_rss_kib, small.max_rss_kib)
    cp.script("/probe", Answer(500, bomb, headers={"Content-Encoding": "gzip"}))
    assert fetch(tmp_path, ca, cp.url).stdout == f"status 500 bytes {MIB4 + 1}\n"


def test_plain_http_only_to_this_machine_and_only_when_enabled(tmp_path):
    with FakeControlPlane(None) as cp:
        config_path = write_config(tmp_path, cp.url.replace("127.0.0.1", "localhost"),
                                   allow_insecure_local_http=True)
        run = run_driver("--repeat", 2, "heartbeat", config_path)
        assert (run.returncode, run.stdout) == (0, "{}\n{}\n"), run.stderr
        assert [r.counter for r in cp.signed_requests()] == [1, 2]
        assert all(r.problems == [] for r in cp.signed_requests())

        # A redirect from there may stay on this machine, but not leave it over plain HTTP.
        cp.script(HEARTBEAT, Answer(307, b"", headers={"Location": "/moved"}))
        cp.script("/moved", Answer(200, b"{}"))
        assert run_driver("heartbeat", config_path).returncode == 0
        local = cp.url.replace("127.0.0.1", "localhost")
        cp.script("/probe", Answer(302, b"", headers={"Location": f"http://127.0.0.1:{cp.port}/file"}))
        cp.script("/file", Answer(200, b"data"))
        run = run_driver("get", config_path, local + "/probe")
        assert (run.returncode, run.stdout) == (0, "status 200 bytes 4\n"), run.stderr
        cp.script("/probe", Answer(302, b"", headers={"Location": "http://example.com/moved"}))
        assert "plain HTTP is only allowed" in error_of(run_driver("get", config_path, local + "/probe"))

    # The configuration refuses plain HTTP without the flag before anything is sent.
    config_path = write_config(tmp_path, "http://127.0.0.1:1")
    assert "control_plane_url must use HTTPS" in error_of(run_driver("heartbeat", config_path))


def test_the_machines_openssl_configuration_is_not_loaded(tmp_path, ca, cp):
    """A configuration file that would cap TLS below the agent's own floor (1.2)
    leaves the agent's connections as they are, whether OPENSSL_CONF names it
    or it stands where OpenSSL looks by default."""
    conf = tmp_path / "openssl.cnf"
    conf.write_text("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = floor\n"
                    "[floor]\nMaxProtocol = TLSv1\n")
    # The same file does stop a program that loads it: the test's premise.
    done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{cp.port}", "-brief"],
                          input="", capture_output=True, text=True, timeout=30, env={"OPENSSL_CONF": str(conf)},
                          check=False)
    assert done.returncode != 0, done
    Signer().write_public_key(tmp_path / "signing.pem")
    service = Service(write_config(tmp_path, cp.url, ca.cert_path), env={"OPENSSL_CONF": str(conf)})
    try:
        deadline = time.monotonic() + 30
        while not any(r.path == HEARTBEAT for r in cp.requests):
            assert service.proc.poll() is None, service.lines
            assert time.monotonic() < deadline, service.lines
            time.sleep(0.05)
    finally:
        assert service.interrupt() == 0, (service.lines, service.stderr)
