"""Installing with cmake --install: the files under the prefix and the systemd
unit filled in for it. The Debian package, which installs the same tree for
/usr, is tested in test_packaging_deb.py."""
import os
import subprocess

from tessaron_harness.binaries import REPO, binary_path, build_dir


def run(*args, **kwargs):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120, check=False,
                          **kwargs)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


def test_install_fills_the_unit_in_for_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    run("cmake", "--install", build_dir(), "--prefix", prefix)
    text = (prefix / "lib/systemd/system/tessaron.service").read_text()
    # The installed release and the helpers are found under the prefix; the agent
    # that the service runs, which updates itself, outside it.
    assert f"ExecStart={prefix}/sbin/tessaron run -config /etc/kelbrant-tessaron/config.json" in text
    assert (f"ExecStartPre={prefix}/libexec/tessaron/tessaron-install-release if-missing "
            f"{prefix}/libexec/tessaron/tessaron /var/lib/tessaron/bin/tessaron\n") in text
    assert f"ExecStartPre=-{prefix}/libexec/tessaron/tessaron-rollback pre-start {prefix}/sbin/tessaron " in text
    assert os.readlink(prefix / "sbin/tessaron") == "/var/lib/tessaron/bin/tessaron"
    for helper in ("tessaron-rollback", "tessaron-install-release"):
        assert os.access(prefix / "libexec/tessaron" / helper, os.X_OK), helper
    assert run(prefix / "libexec/tessaron/tessaron", "version").stdout == run(binary_path(), "version").stdout
    assert (prefix / "share/tessaron/config.example.json").read_text() == (REPO / "examples/config.json").read_text()
