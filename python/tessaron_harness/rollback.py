"""The service manager around the agent, played for the rollback helper
(packaging/tessaron-rollback): its pre-start before every start and its
post-stop after every exit, with SERVICE_RESULT, EXIT_CODE and EXIT_STATUS
set as systemd sets them for that exit.

ScriptedService installs small scripts in place of the agent: a broken
release that fails at start-up, one that crashes, a slow one, and a working
one that, like the agent, saves a grown request counter in identity.json
before it talks to the control plane. ServiceManager drives a real agent."""
import json
import os
import signal
import stat
import subprocess

from .binaries import REPO
from .rigs import ended

HELPER = REPO / "packaging" / "tessaron-rollback"

OLD = "#!/bin/sh\necho old >> \"$RUNS\"\n"
BROKEN = "#!/bin/sh\necho broken >> \"$RUNS\"\necho 'tessaron stopped: parse configuration' >&2\nexit 1\n"
CRASHING = "#!/bin/sh\necho crashing >> \"$RUNS\"\nkill -SEGV $$\n"
SLOW = "#!/bin/sh\necho slow >> \"$RUNS\"\nexec sleep 30\n"
# Sends one signed request (the counter grows), then ends with the given status;
# with EARLY_STATUS it ends with that status before the request.
WORKING = """#!/bin/sh
echo working >> "$RUNS"
[ -z "${EARLY_STATUS:-}" ] || exit "$EARLY_STATUS"
id="$DATA/identity.json"
n=$(sed -n 's/.*"request_counter": \\([0-9]*\\).*/\\1/p' "$id")
printf '{\\n  "agent_id": "agent-1",\\n  "private_key_path": "k",\\n  "request_counter": %d\\n}\\n' $((n + 1)) > "$id"
exit "${WORKING_STATUS:-0}"
"""


def exit_variables(status):
    """What systemd tells post-stop of a main process that ended with status
    (a subprocess return code): the stop signal, SIGTERM, counts as a clean end."""
    if status == 0:
        return dict(SERVICE_RESULT="success", EXIT_CODE="exited", EXIT_STATUS="0")
    if status > 0:
        return dict(SERVICE_RESULT="exit-code", EXIT_CODE="exited", EXIT_STATUS=str(status))
    name = signal.Signals(-status).name[3:]
    return dict(SERVICE_RESULT="success" if name == "TERM" else "signal", EXIT_CODE="killed", EXIT_STATUS=name)


def run_helper(action, executable, config, state, env):
    """Runs the rollback helper's action; returns what it said on standard error."""
    done = subprocess.run(["sh", str(HELPER), action, str(executable), str(config), str(state)],
                          env=env, capture_output=True, text=True, timeout=30, check=False)
    assert done.returncode == 0, done.stderr
    return done.stderr


class ScriptedService:
    """One installed agent: executable with its .previous, configuration, data and helper state."""

    def __init__(self, root):
        self.root = root
        self.exe = root / "bin" / "tessaron"
        self.exe.parent.mkdir()
        self.data = root / "data"
        self.data.mkdir()
        (self.data / "identity.json").write_text(
            '{\n  "agent_id": "agent-1",\n  "private_key_path": "k",\n  "request_counter": 7\n}\n')
        self.config = root / "config.json"
        self.config.write_text(json.dumps({"vm_id": "vm", "data_directory": str(self.data)}, indent=2))
        self.state = root / "rollback"
        self.runs = root / "runs"
        self.env = dict(os.environ, RUNS=str(self.runs), DATA=str(self.data))

    def install(self, path, text):
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)

    def update_to(self, text):
        """What the agent's update does: the running executable becomes .previous."""
        os.replace(self.exe, self.exe.with_name("tessaron.previous"))
        self.install(self.exe, text)

    def helper(self, action, **exit_env):
        return run_helper(action, self.exe, self.config, self.state, dict(self.env, **exit_env))

    def start(self, stop_with_sigterm=False, **env):
        """One start as systemd makes it; returns the helper's messages."""
        said = self.helper("pre-start")
        proc = subprocess.Popen([str(self.exe)], env=dict(self.env, **env), stderr=subprocess.DEVNULL)
        if stop_with_sigterm:
            proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=30)
        return said + self.helper("post-stop", **exit_variables(status))

    def runs_seen(self):
        return self.runs.read_text().split() if self.runs.exists() else []

    def content(self, suffix=""):
        return self.exe.with_name("tessaron" + suffix).read_text()


class ServiceManager:
    """Plays the service manager around a real agent (a rigs.Installed, or
    anything with root, executable, config and start()), keeping what the
    helper said."""

    def __init__(self, agent):
        self.agent = agent
        self.state = agent.root / "rollback"
        self.said = []

    def helper(self, action, **exit_env):
        self.said.append(run_helper(action, self.agent.executable, self.agent.config, self.state,
                                    dict(os.environ, **exit_env)))

    def stopped(self, status):
        self.helper("post-stop", **exit_variables(status))

    def run_to_exit(self):
        """One start of whatever is installed, run until it exits by itself."""
        self.helper("pre-start")
        service = self.agent.start()
        status = ended(service)
        self.stopped(status)
        return service, status
