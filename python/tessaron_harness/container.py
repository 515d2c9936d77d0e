"""A Debian root booted with its own systemd as PID 1, for the end-to-end tests
of the agent under a real service manager: systemd-nspawn boots an overlay on
a cached root (scripts/fleet-roots systemd ...), commands run inside through
nsenter, and a reboot inside ends systemd-nspawn with status 133, after which
the test boots the same root again, as a VM's host would.

The container shares this machine's network, so the devplane on 127.0.0.1 is
reachable from inside. systemd-nspawn runs with --register=no --keep-unit:
this machine has no system bus. Needs root.
"""
import pathlib
import signal
import subprocess
import time

from .chroot import _mount

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
REBOOTED = 133  # systemd-nspawn's status when the container asked for a reboot


class Container:
    def __init__(self, scratch, lower):
        self.scratch = pathlib.Path(scratch)
        self.root = self.scratch / "root"
        upper, work = self.scratch / "upper", self.scratch / "work"
        for folder in (self.root, upper, work):
            folder.mkdir(parents=True)
        _mount("-t", "overlay", "overlay", "-o", f"lowerdir={lower},upperdir={upper},workdir={work}", self.root)
        self.proc = None
        self.leader = None
        self.boots = 0

    def boot(self, timeout=180):
        """Boots the root and waits until its systemd has started every unit."""
        assert self.proc is None or self.proc.poll() is not None, "the container is running"
        self.boots += 1
        log = open(self.scratch / f"boot-{self.boots}.log", "w")  # noqa: SIM115 - kept by the process
        self.proc = subprocess.Popen(["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--boot",
                                      "--console=pipe", "-D", str(self.root)],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        deadline = time.monotonic() + timeout
        self.leader = None
        while self.leader is None:
            assert self.proc.poll() is None, f"systemd-nspawn ended: {self.boot_log()}"
            assert time.monotonic() < deadline, "the container's systemd did not start"
            children = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
            pids = children.read_text().split() if children.exists() else []
            if pids and pathlib.Path(f"/proc/{pids[0]}/comm").read_text().strip() == "systemd":
                self.leader = int(pids[0])
            else:
                time.sleep(0.1)
        # systemctl answers once the container's systemd listens on its bus; until
        # then it says nothing, or "offline".
        while True:
            state = self.run("systemctl", "is-system-running", "--wait", timeout=timeout, check=False)
            if state.stdout.strip() not in ("", "offline"):
                break
            assert self.proc.poll() is None, f"systemd-nspawn ended: {self.boot_log()}"
            assert time.monotonic() < deadline, (state, self.boot_log())
            time.sleep(0.2)
        assert state.stdout.strip() in ("running", "degraded"), (state, self.boot_log())
        return self

    def boot_log(self):
        return (self.scratch / f"boot-{self.boots}.log").read_text(errors="replace")

    def run(self, *args, check=True, timeout=120, env=None):
        """Runs args inside the container (all its namespaces, a clean
        environment) and returns the CompletedProcess (text output)."""
        assert self.leader is not None, "the container is not booted"
        extra = [f"{k}={v}" for k, v in (env or {}).items()]
        done = subprocess.run(["nsenter", "-t", str(self.leader), "-a", "--", "env", "-i", f"PATH={PATH}",
                               *extra, *map(str, args)], capture_output=True, text=True, timeout=timeout,
                              check=False)
        if check:
            assert done.returncode == 0, (args, done.stdout, done.stderr)
        return done

    def wait_ended(self, timeout=120):
        """Waits for systemd-nspawn to end (a reboot or poweroff inside); its status."""
        code = self.proc.wait(timeout=timeout)
        self.leader = None
        return code

    def journal(self, unit):
        """The messages that unit logged in the container's journal, this boot and earlier ones."""
        return self.run("journalctl", "--no-pager", "-o", "cat", "-u", unit).stdout.splitlines()

    def poweroff(self, timeout=60):
        if self.proc is None or self.proc.poll() is not None:
            return
        # systemd-nspawn shuts the container down on SIGTERM.
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.leader = None

    def close(self):
        self.poweroff()
        subprocess.run(["umount", "-l", str(self.root)], capture_output=True, timeout=30, check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
