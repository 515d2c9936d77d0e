"""The Debian package as an administrator meets it: lintian's findings, the
files and the unit it holds, and its life in a scratch root (dpkg --root, the
maintainer scripts acting under DPKG_ROOT): installation, an update of the
agent by the real update check, dpkg --verify, upgrades with an older and a
newer package, removal and purge. Nothing here touches the host's package
database, configuration or service manager."""
import gzip
import hashlib
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess

import pytest

from tessaron_harness.binaries import (REPO, architecture_of, binary_path, debian_package, newer_version,
                                       release_of_version, updatedriver_path)
from tessaron_harness.fakecp import write_config
from tessaron_harness.fakerelease import MANIFEST, SIGNATURE, Release, ReleaseStorage
from tessaron_harness.signer import Signer

RELEASE = "usr/libexec/tessaron/tessaron"
AGENT = "var/lib/tessaron/bin/tessaron"


def run(*args, **kwargs):
    done = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=120, check=False,
                          **kwargs)
    assert done.returncode == 0, (args, done.stdout, done.stderr)
    return done


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    return debian_package(tmp_path_factory.mktemp("deb"))


def package_of_version(deb, version, out):
    """The package rebuilt for another release: its release executable, md5sums and Version changed."""
    tree = out / f"tree-{version}"
    run("dpkg-deb", "-R", deb, tree)
    release = tree / RELEASE
    release_of_version(release, version, release)
    md5sums = tree / "DEBIAN/md5sums"
    digest = hashlib.md5(release.read_bytes()).hexdigest()
    md5sums.write_text(re.sub(rf"^\w+(  {RELEASE})$", rf"{digest}\1", md5sums.read_text(), flags=re.M))
    control = tree / "DEBIAN/control"
    control.write_text(re.sub(r"^Version: .*$", f"Version: {version}", control.read_text(), flags=re.M))
    package = out / f"tessaron_{version}.deb"
    run("dpkg-deb", "--root-owner-group", "-b", tree, package)
    return package


class ScratchRoot:
    """A directory with its own empty dpkg database that packages are installed into."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        for folder in ("updates", "info"):
            (self.path / "var/lib/dpkg" / folder).mkdir(parents=True)
        (self.path / "var/lib/dpkg/status").touch()

    def __truediv__(self, relative):
        return self.path / relative

    def dpkg(self, *args):
        # Chrootless: the maintainer scripts run from here with DPKG_ROOT set.
        # The libraries the package depends on are the host's, not installed here.
        # Files are owned by whoever runs the tests, root or not.
        return run("dpkg", f"--root={self.path}", f"--log={self.path}/dpkg.log", "--force-script-chrootless",
                   "--force-depends", "--force-not-root", *args)

    def resolve(self, relative):
        """The file that the link at relative names, inside the root."""
        return self.path / os.readlink(self.path / relative).lstrip("/")

    def verify(self):
        """What dpkg --verify reports about the package (it exits 0 either way)."""
        return self.dpkg("--verify", "tessaron").stdout

    def version(self):
        return run("dpkg-query", f"--root={self.path}", "-W", "-f=${Version}", "tessaron").stdout


def test_lintian_reports_no_error_or_warning_that_is_not_overridden_with_a_reason(deb, tmp_path):
    assert shutil.which("lintian"), "lintian is not installed (scripts/bootstrap installs it)"
    done = subprocess.run(["lintian", "--display-level", ">=pedantic", "-E", "--show-overrides",
                           "--tag-display-limit", "0", str(deb)], capture_output=True, text=True, timeout=600,
                          check=False)
    findings = done.stdout.splitlines()
    assert [f for f in findings if f.startswith(("E:", "W:"))] == [], done.stdout + done.stderr
    assert [f for f in findings if re.search(r"\b(unused|mismatched)-override\b", f)] == [], done.stdout
    # Shown overrides of errors (the static executable's embedded libraries)
    # count against lintian's exit status; without them it is the verdict.
    verdict = subprocess.run(["lintian", str(deb)], capture_output=True, text=True, timeout=600, check=False)
    assert verdict.returncode == 0, verdict.stdout + verdict.stderr
    # Each override that the package ships is used, and said why on the comment line above it.
    run("dpkg-deb", "-x", deb, tmp_path)
    overrides = (tmp_path / "usr/share/lintian/overrides/tessaron").read_text().splitlines()
    for i, line in enumerate(overrides):
        if line and not line.startswith("#"):
            assert i > 0 and overrides[i - 1].startswith("# "), f"override without a reason: {line}"
            assert any(f.startswith("O: " + line.split(" [")[0]) for f in findings), (line, done.stdout)


def unit_settings(text):
    """The unit's [Service] settings: name -> values, in order."""
    section, settings = None, {}
    for line in text.splitlines():
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            name, value = line.split("=", 1)
            settings.setdefault(name, []).append(value)
    return settings


def test_deb_holds_the_release_and_a_unit_that_runs_the_agent_from_outside_the_package(deb, tmp_path):
    tree = tmp_path / "tree"
    run("dpkg-deb", "-x", deb, tree)
    listing = run("dpkg-deb", "--contents", deb).stdout
    for path in (RELEASE, "usr/libexec/tessaron/tessaron-rollback", "usr/libexec/tessaron/tessaron-install-release",
                 "usr/lib/systemd/system/tessaron.service", "usr/share/tessaron/config.example.json",
                 "usr/share/man/man8/tessaron.8.gz", "usr/share/doc/tessaron/copyright",
                 "usr/share/doc/tessaron/changelog.gz", "usr/share/lintian/overrides/tessaron"):
        assert f" ./{path}\n" in listing, path
    assert " ./usr/sbin/tessaron -> /var/lib/tessaron/bin/tessaron\n" in listing
    # Neither the configuration nor anything the agent rewrites is a file of the package.
    assert " ./etc/" not in listing and " ./var/" not in listing
    version = run(binary_path(), "version").stdout.strip()
    assert run(tree / RELEASE, "version").stdout == version + "\n"
    assert run("dpkg-deb", "-f", deb, "Version").stdout.strip() == version
    changelog = gzip.decompress((tree / "usr/share/doc/tessaron/changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"tessaron ({version}) "), "the change log has no entry for this version"
    assert run("dpkg-deb", "-f", deb, "Architecture").stdout.strip() == architecture_of(tree / RELEASE)
    description = run("dpkg-deb", "-f", deb, "Description").stdout.splitlines()
    assert len(description) > 3  # a synopsis and an extended description
    example = json.loads((tree / "usr/share/tessaron/config.example.json").read_text())
    assert example["data_directory"] == "/var/lib/tessaron"

    unit = unit_settings((tree / "usr/lib/systemd/system/tessaron.service").read_text())
    config = "/etc/kelbrant-tessaron/config.json"
    assert unit["ExecStart"] == [f"/usr/sbin/tessaron run -config {config}"]
    assert unit["ExecStartPre"] == [
        f"-/usr/libexec/tessaron/tessaron-rollback pre-start /usr/sbin/tessaron {config} /var/lib/tessaron/rollback",
        f"/usr/libexec/tessaron/tessaron-install-release if-missing /{RELEASE} /{AGENT}"]
    assert unit["ExecStopPost"] == [
        f"-/usr/libexec/tessaron/tessaron-rollback post-stop /usr/sbin/tessaron {config} /var/lib/tessaron/rollback"]
    assert (unit["Restart"], unit["KillMode"], unit["StateDirectory"]) == (["always"], ["process"], ["tessaron"])
    assert "KillSignal" not in unit  # SIGTERM


def test_postinst_creates_the_configuration_once_and_keeps_an_existing_one(deb, tmp_path):
    root = tmp_path / "root"
    run("dpkg-deb", "-x", deb, root)
    control = tmp_path / "control"
    run("dpkg-deb", "-e", deb, control)
    env = dict(os.environ, DPKG_ROOT=str(root))
    run("sh", control / "postinst", "configure", env=env)
    conf = root / "etc/kelbrant-tessaron/config.json"
    assert conf.read_text() == (REPO / "examples/config.json").read_text()
    assert stat.S_IMODE(conf.stat().st_mode) == 0o600
    assert stat.S_IMODE(conf.parent.stat().st_mode) == 0o700
    assert stat.S_IMODE((root / "var/lib/tessaron").stat().st_mode) == 0o700

    conf.write_text('{"vm_id": "mine"}\n')  # an administrator's (or the agent's rewritten) file
    run("sh", control / "postinst", "configure", "0.1.0", env=env)
    assert conf.read_text() == '{"vm_id": "mine"}\n'


def update_agent(root, directory, ca, version, artifact, running):
    """Runs the real update check for the agent of root, as the service would
    (the executable behind /usr/sbin/tessaron, the example's data directory),
    against a release storage that offers artifact as version."""
    directory.mkdir()
    signer = Signer()
    signer.write_public_key(directory / "signing.pem")
    with ReleaseStorage(ca.issue("release")) as storage:
        release = Release(signer, storage)
        release.publish_manifest(release.manifest(version, [release.artifact(artifact)]))
        config = write_config(directory, "https://cp.example", root_ca_path=ca.cert_path, token=None,
                              update_manifest_url=storage.url + MANIFEST,
                              update_signature_url=storage.url + SIGNATURE,
                              data_directory=str(root / "var/lib/tessaron"))
        done = run(updatedriver_path(), "--version", running, "--executable",
                   root.resolve("usr/sbin/tessaron"), "check", config)
    assert done.stdout == "restarting\n"


def test_an_agent_that_updated_itself_passes_dpkg_verify_and_outlives_an_older_package(deb, tmp_path, ca):
    root = ScratchRoot(tmp_path / "root")
    root.dpkg("-i", deb)
    shipped = (root / RELEASE).read_bytes()
    built = run(root / RELEASE, "version").stdout.strip()
    # The service's agent is a copy of the package's release, nothing on trial beside it.
    assert (root / AGENT).read_bytes() == shipped
    assert os.listdir(root / "var/lib/tessaron/bin") == ["tessaron"]
    assert root.resolve("usr/sbin/tessaron") == root / AGENT
    assert root.verify() == ""

    # The agent updates itself to the release after next.
    older, newest = newer_version(built), newer_version(newer_version(built))
    updated = release_of_version(root / RELEASE, newest, tmp_path / "newest")
    update_agent(root, tmp_path / "vm", ca, newest, updated, built)
    assert (root / AGENT).read_bytes() == updated
    assert (root / f"{AGENT}.previous").read_bytes() == shipped
    assert root.verify() == ""
    # dpkg --verify would have seen it, had the update changed a file of the package.
    with open(root / RELEASE, "ab") as release:
        release.write(b"\0")
    assert root.verify() == f"??5??????   /{RELEASE}\n"
    (root / RELEASE).write_bytes(shipped)

    # An upgrade to a package older than the agent keeps the agent.
    done = root.dpkg("-i", package_of_version(deb, older, tmp_path))
    assert f"keeping {root / AGENT} {newest} (not older than the installed release {older})" in done.stderr
    assert root.version() == older
    assert run(root / RELEASE, "version").stdout == older + "\n"
    assert (root / AGENT).read_bytes() == updated
    assert (root / f"{AGENT}.previous").read_bytes() == shipped
    assert root.verify() == ""

    # A package newer than the agent replaces it, keeping the agent it replaced to go back to.
    newest_package = newer_version(newest)
    root.dpkg("-i", package_of_version(deb, newest_package, tmp_path))
    assert run(root / AGENT, "version").stdout == newest_package + "\n"
    assert (root / AGENT).read_bytes() == (root / RELEASE).read_bytes()
    assert (root / f"{AGENT}.previous").read_bytes() == updated
    assert root.verify() == ""

    # Removal keeps the configuration, the agent, its data and the rollback state; purge removes them.
    (root / "var/lib/tessaron/identity.json").write_text("{}\n")
    (root / "var/lib/tessaron/rollback").mkdir()
    (root / "var/lib/tessaron/rollback/good").write_text("digest\n")
    root.dpkg("-r", "tessaron")
    assert not (root / RELEASE).exists()
    for kept in ("etc/kelbrant-tessaron/config.json", AGENT, "var/lib/tessaron/identity.json",
                 "var/lib/tessaron/rollback/good"):
        assert (root / kept).exists(), kept
    root.dpkg("-P", "tessaron")
    left = [p.relative_to(root.path) for p in root.path.rglob("*")
            if not p.is_relative_to(root / "var/lib/dpkg") and p.name != "dpkg.log"]
    assert sorted(map(str, left)) == ["etc", "var", "var/lib"]


def test_an_upgrade_from_the_layout_under_usr_bin_keeps_what_the_rollback_helper_learnt(deb, tmp_path):
    root = ScratchRoot(tmp_path / "root")
    (root / "var/lib/tessaron-rollback").mkdir(parents=True)
    (root / "var/lib/tessaron-rollback/bad").write_text("digest-of-a-release-that-failed\n")
    (root / "usr/bin").mkdir(parents=True)
    (root / "usr/bin/tessaron.failed").write_bytes(b"a release that failed")
    (root / "usr/bin/tessaron.previous").write_bytes(b"the release before")
    root.dpkg("-i", deb)
    assert (root / "var/lib/tessaron/rollback/bad").read_text() == "digest-of-a-release-that-failed\n"
    assert (root / f"{AGENT}.failed").read_bytes() == b"a release that failed"
    assert not (root / "var/lib/tessaron-rollback").exists()
    assert os.listdir(root / "usr/bin") == []


def test_installed_unit_passes_systemd_analyze_verify(deb, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    root = ScratchRoot(tmp_path / "root")
    root.dpkg("-i", deb)
    # The units that the agent's unit names, from the host; its manual page from the package.
    shutil.copytree(os.path.realpath("/lib/systemd/system"), root / "usr/lib/systemd/system", symlinks=True,
                    dirs_exist_ok=True)
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))

    def verify():
        return subprocess.run(["systemd-analyze", "verify", f"--root={root.path}", "tessaron.service"],
                              capture_output=True, text=True, timeout=60, check=False, env=env)

    done = verify()
    complaints = [line for line in (done.stdout + done.stderr).splitlines() if "tessaron" in line]
    assert done.returncode == 0 and complaints == [], done.stdout + done.stderr
    # The check is real: it follows /usr/sbin/tessaron to the agent, and fails without it.
    (root / AGENT).unlink()
    done = verify()
    assert done.returncode != 0 and "/usr/sbin/tessaron" in done.stderr, done.stderr
