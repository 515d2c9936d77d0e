"""The fixtures of the end-to-end tests, all of them: no test module imports
another, or a fixture. The rigs and helpers they use live in the
tessaron_harness package (python/) and in the *_support modules here.

The built programs are found and started by tessaron_harness.binaries (an
arm64 build runs under user-mode emulation). The fixtures ca and cp give a test
CA and a fake control plane serving a certificate of it
(tessaron_harness.fakecp). The modules that need cryptography are imported
inside the fixtures that use them.
"""
import os
import pathlib

import pytest

from tessaron_harness.binaries import binary_path


@pytest.fixture(scope="session")
def tessaron_bin():
    return binary_path()


@pytest.fixture
def ca(tmp_path):
    """A test certificate authority with its files under tmp_path/pki."""
    from tessaron_harness.ca import CertAuthority  # imported here: only the control-plane tests need cryptography
    return CertAuthority(tmp_path / "pki")


@pytest.fixture
def cp(ca):
    """A running fake control plane whose server certificate ca issued."""
    from tessaron_harness.fakecp import FakeControlPlane
    with FakeControlPlane(ca.issue("server")) as server:
        yield server


@pytest.fixture
def machine(tmp_path, cp, ca):
    """A machine configured for cp (tessaron_harness.rigs.Setup)."""
    from tessaron_harness.rigs import Setup
    return Setup(tmp_path, cp, ca)


@pytest.fixture
def storage(ca):
    """A running fake release storage whose server certificate ca issued."""
    from tessaron_harness.fakerelease import ReleaseStorage
    with ReleaseStorage(ca.issue("release")) as server:
        yield server


@pytest.fixture
def devplane(tmp_path):
    """A running tools/devplane with its state in tmp_path/devplane."""
    from devplane_support import Devplane
    plane = Devplane(tmp_path / "devplane")
    yield plane
    if plane.proc.poll() is None:
        assert plane.stop() == 0


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """An encrypted key pair made by tools/tessaron-sign, and the passphrase environment."""
    from devplane_support import PASSPHRASE, sign_command
    directory = tmp_path_factory.mktemp("keys")
    env = {"TESSARON_SIGN_PASSPHRASE": PASSPHRASE}
    sign_command("keygen", "--private", directory / "key.pem", "--public", directory / "public.pem",
                 "--bits", 2048, env=env)
    return directory / "key.pem", directory / "public.pem", env


@pytest.fixture
def amd64_bin():
    from arm64_support import build_of
    return build_of("amd64")


@pytest.fixture
def arm64_bin():
    from arm64_support import build_of
    return build_of("arm64")


@pytest.fixture(autouse=True)
def sanitizer_reports():
    """Fails a test during which a sanitized binary reported an error.

    Set when the tests run against an ASan + UBSan build: scripts/test points
    the sanitizers' log_path into TESSARON_SANITIZER_LOG_DIR, so a report
    fails the test that caused it even where the test accepts a failing exit.
    """
    log_dir = os.environ.get("TESSARON_SANITIZER_LOG_DIR")
    if not log_dir:
        yield
        return
    before = set(os.listdir(log_dir))
    yield
    reports = sorted(set(os.listdir(log_dir)) - before)
    if reports:
        texts = [pathlib.Path(log_dir, name).read_text(errors="replace") for name in reports]
        pytest.fail("sanitizer reports:\n" + "\n".join(texts), pytrace=False)
