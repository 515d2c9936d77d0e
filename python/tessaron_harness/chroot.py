"""Other machines' root file systems for the end-to-end tests: the release
executable run through chroot inside a Debian root (scripts/fleet-roots makes
and caches them) or inside a bare folder that holds only what the agent reads.

A cached root is never changed: a test works on an overlay mounted on it, and
/proc and /dev are bound in, as a machine has them. Everything is unmounted at
the end. Needs root; the chroot shares this machine's loopback, so a control
plane on 127.0.0.1 is reachable from inside.
"""
import contextlib
import fcntl
import json
import os
import pathlib
import shutil
import subprocess

from .binaries import REPO

# A clean environment: no SSL_CERT_FILE, SSL_CERT_DIR or OPENSSL_CONF of the
# machine that runs the tests leaks into the root.
ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}


def fleet_roots(variant, suites):
    """The cached roots of the Debian suites ({suite: path}), made when missing or a
    week old. Parallel test processes wait for each other on a lock file."""
    lock_path = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"tessaron-fleet-roots-{os.getuid()}.lock"
    with open(lock_path, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = subprocess.run([str(REPO / "scripts" / "fleet-roots"), variant, *suites], capture_output=True,
                              text=True, timeout=1800, check=False)
    assert done.returncode == 0, f"scripts/fleet-roots failed:\n{done.stderr}"
    return dict(zip(suites, map(pathlib.Path, done.stdout.split())))


def _mount(*args):
    subprocess.run(["mount", *map(str, args)], check=True, capture_output=True, timeout=30)


@contextlib.contextmanager
def mounted_root(scratch, lower=None):
    """A root at scratch/root: an overlay on the folder lower, or an empty folder
    when lower is None, with /proc and /dev of this machine. Yields its path."""
    scratch = pathlib.Path(scratch)
    root = scratch / "root"
    root.mkdir(parents=True)
    mounts = []
    try:
        if lower is not None:
            upper, work = scratch / "upper", scratch / "work"
            upper.mkdir()
            work.mkdir()
            _mount("-t", "overlay", "overlay", "-o", f"lowerdir={lower},upperdir={upper},workdir={work}", root)
            mounts.append(root)
        for name in ("proc", "dev"):
            (root / name).mkdir(exist_ok=True)
        _mount("-t", "proc", "proc", root / "proc")
        mounts.append(root / "proc")
        _mount("--rbind", "/dev", root / "dev")
        _mount("--make-rslave", root / "dev")
        mounts.append(root / "dev")
        yield root
    finally:
        for point in reversed(mounts):
            subprocess.run(["umount", "-R", "-l", str(point)], capture_output=True, timeout=30, check=False)


def install(root, source, inside, mode=0o644):
    """Copies the file source to the path inside (absolute, within root), owned by
    root, in folders of mode 0755; returns the path on this machine."""
    target = root / inside.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True, mode=0o755)
    shutil.copyfile(source, target)
    os.chmod(target, mode)
    return target


def command(root, *args, strace_to=None):
    """The command line that runs args inside root (optionally under strace, which
    records every file the process and its children open into strace_to)."""
    line = ["chroot", str(root), *map(str, args)]
    if strace_to is not None:
        line = ["strace", "-f", "-qq", "-e", "trace=execve,open,openat,openat2", "-o", str(strace_to), *line]
    return line


def run(root, *args, env=None, timeout=60):
    """Runs args inside root and returns the CompletedProcess (text output)."""
    return subprocess.run(command(root, *args), capture_output=True, text=True, env={**ENV, **(env or {})},
                          timeout=timeout, check=False)


CONFIG = "/etc/kelbrant-tessaron/config.json"
KEY = "/etc/kelbrant-tessaron/signing-public-key.pem"


def write_agent_config(root, config, key, ca=None, ca_inside="/etc/kelbrant-tessaron/ca.pem"):
    """Writes config (a record, say from `devplane agent-config`) as the agent's
    configuration inside root (CONFIG, mode 0600), with the trusted key key and
    the CA file ca copied in and named there, and /var/lib/tessaron as the data
    directory. root_ca_path names the CA only when it is at its default place
    inside; elsewhere (a distribution's bundle) the agent finds it itself."""
    install(root, key, KEY)
    config = dict(config, signing_public_key_path=KEY, data_directory="/var/lib/tessaron")
    config.pop("root_ca_path", None)
    if ca is not None:
        install(root, ca, ca_inside)
        if ca_inside == "/etc/kelbrant-tessaron/ca.pem":
            config["root_ca_path"] = ca_inside
    target = root / CONFIG.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(json.dumps(config, indent=2) + "\n")
    os.chmod(target, 0o600)
    (root / "var/lib").mkdir(parents=True, exist_ok=True)
