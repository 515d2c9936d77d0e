"""The fleet as the operator sees it, built from what the devplane keeps (the
agents, the event log, the outbox): each agent's liveness, each job's summary
and each agent's current inventory. Used by the status page and by
"devplane wait --job". Two small files feed it: the poll interval agent-config
wrote for each machine, and the names of each catalogue's software, kept when
the catalogue is handed out.

Liveness is judged by the age of an agent's last contact against its poll
interval: online up to 1.5 intervals, late up to 3, silent from 3 intervals
on. An agent whose last report names a step of its active job is "busy" instead
until that step's time limit (and one poll interval) has passed since the
report; a job whose agent heartbeats afterwards without naming it is
"interrupted". A contact is a heartbeat, a job report or an inventory upload, because an
agent sends no heartbeat while it runs a job. The poll interval is the
devplane's poll_after_seconds when the agent honours it (5 to 3600), else the
interval that agent-config wrote for the agent's machine, else the agent's
default of 20 s.

A job that an agent took from a heartbeat answer and then refused (a bad
signature, another machine, an expired or reused job) is never reported: the
agent says why only in its own log. Such a job is shown "not accepted" once the
agent's next heartbeat arrives without a report of the job and without naming
it as the active job.
"""
import datetime
import json
from dataclasses import dataclass, field

from . import presigned, safefile, times

ONLINE_INTERVALS = 1.5
SILENT_INTERVALS = 3
AGENT_DEFAULT_POLL_SECONDS = 20
POLL_AFTER_HONOURED = range(5, 3601)
ENDED = ("succeeded", "failed")
NOT_ACCEPTED = "not accepted"
INTERRUPTED = "interrupted"
INTERRUPTED_MESSAGE = "the agent's heartbeat names no active job: it no longer runs this one (stopped or restarted)"
STEP_DEFAULT_SECONDS = 30 * 60  # an agent's limit for a step without timeout_seconds
STEP_LISTS = {"running": "steps", "verifying": "verify"}
NOT_ACCEPTED_MESSAGE = ("the agent took the job from a heartbeat answer and sent no report: it refused the "
                        "job (its log says why) or its reports were lost")


def read_events(state):
    """The event log of state as a list; a last line still being appended is left out."""
    try:
        lines = state.events.read_text().splitlines()
    except FileNotFoundError:
        return []
    events = []
    for number, line in enumerate(lines):
        if not line.strip():
            continue
        try:
            events.append(json.loads(line))
        except ValueError:
            if number < len(lines) - 1:
                raise
    return events


def read_agents(state):
    return _read(state.agents)


def architecture_of(agents, vm_id):
    """The architecture the heartbeats of vm_id's agents name (agents as read_agents
    gives them), or None when none names one or they differ."""
    named = {a.get("architecture") for a in agents.values() if a.get("vm_id") == vm_id} - {None, ""}
    return named.pop() if len(named) == 1 else None


def record_poll_interval(state, vm_id, seconds):
    """Remembers that the agents of vm_id poll every seconds (agent-config calls this)."""
    with safefile.locked_json(state.poll_intervals, {}) as configured:
        configured[vm_id] = seconds


def configured_poll_intervals(state):
    return _read(state.poll_intervals)


def _read(path):
    # Every writer replaces the whole file by a rename, so a reader needs no lock.
    try:
        return json.loads(path.read_text())
    except FileNotFoundError:
        return {}


def poll_interval(configured, vm_id, poll_after):
    """The seconds between an agent's heartbeats: see the module's comment."""
    if poll_after in POLL_AFTER_HONOURED:
        return poll_after
    seconds = configured.get(vm_id)
    return seconds if isinstance(seconds, int) and seconds > 0 else AGENT_DEFAULT_POLL_SECONDS


def liveness(age_seconds, interval):
    """"online", "late" or "silent" for a last contact age_seconds ago."""
    if age_seconds <= ONLINE_INTERVALS * interval:
        return "online"
    if age_seconds < SILENT_INTERVALS * interval:
        return "late"
    return "silent"


@dataclass
class Job:
    id: str
    agent: str = ""
    recipe: str = ""
    status: str = "sent"
    started: datetime.datetime = None
    ended: datetime.datetime = None
    message: str = ""
    sent: dict = None                            # the job_sent event
    reports: list = field(default_factory=list)  # the report events, in order

    def active(self):
        return self.status not in (*ENDED, NOT_ACCEPTED, INTERRUPTED)

    def step(self):
        """(index from 1, steps in its list, limit in seconds) of the step the last report
        names, or None; after "accepted" the preflight detectors, as one step 0/n."""
        if not self.reports:
            return None
        report = self.reports[-1]["report"]
        limits = (self.sent or {}).get("limits") or {}
        status = report.get("status")
        if status == "accepted":
            steps = limits.get("steps") or []
            return 0, len(steps), limits.get("preflight", STEP_DEFAULT_SECONDS)
        if status not in STEP_LISTS or not report.get("step_id"):
            return None
        steps = limits.get(STEP_LISTS[status]) or []
        index = report.get("step_index") or 0
        limit = steps[index] if isinstance(index, int) and 0 <= index < len(steps) else STEP_DEFAULT_SECONDS
        return index + 1, len(steps), limit


def _limit(step):
    seconds = presigned.field(step, "timeout_seconds") if isinstance(step, dict) else None
    return seconds if isinstance(seconds, int) and not isinstance(seconds, bool) and seconds > 0 \
        else STEP_DEFAULT_SECONDS


def step_limits(job):
    """The time limits (seconds) of a job's steps, kept with the job when it is handed out:
    {"preflight": all detectors together, "steps": [...], "verify": [...]}."""
    recipe = presigned.field(job, "recipe")
    recipe = recipe if isinstance(recipe, dict) else {}

    def listed(name):
        steps = presigned.field(recipe, name)
        return [_limit(step) for step in steps] if isinstance(steps, list) else []
    return {"preflight": sum(listed("detectors")), "steps": listed("steps"), "verify": listed("verify")}


def jobs(events, agents):
    """The jobs of the event log (handed out or reported), in the order they appeared."""
    found = {}
    for event in events:
        if event["kind"] not in ("job_sent", "report"):
            continue
        job = found.setdefault(event["job_id"], Job(event["job_id"]))
        job.agent = job.agent or event.get("agent", "")
        if event["kind"] == "job_sent":
            job.sent, job.recipe, job.agent = event, event.get("recipe", ""), event.get("agent", "")
        else:
            job.reports.append(event)
    for job in found.values():
        _summarise(job, agents.get(job.agent, {}))
    return list(found.values())


def _summarise(job, agent):
    first = job.sent or (job.reports[0] if job.reports else None)
    job.started = times.parse(first["time"]) if first else None
    heartbeat = times.parse(agent.get("last_heartbeat"))
    if job.reports:
        last = job.reports[-1]
        job.status = str(last["report"].get("status", "?"))
        job.message = str(last["report"].get("message", ""))
        if job.status in ENDED:
            job.ended = times.parse(last["time"])
        elif heartbeat and heartbeat > times.parse(last["time"]) and agent.get("current_job_id") != job.id:
            job.status, job.message = INTERRUPTED, INTERRUPTED_MESSAGE
        return
    if job.started and heartbeat and heartbeat > job.started and agent.get("current_job_id") != job.id:
        job.status, job.message = NOT_ACCEPTED, NOT_ACCEPTED_MESSAGE


@dataclass
class Agent:
    id: str
    record: dict
    interval: int
    last_contact: datetime.datetime
    state: str
    active_job: str
    busy: str = ""  # "step i/n since <time>" while busy with the active job


def _busy(job, now, interval):
    """"step i/n since <time>" while job's last report names a step whose time limit (and a
    poll interval for the report after it) has not passed, else ""."""
    step = job.step() if job and job.active() else None
    since = times.parse(job.reports[-1]["time"]) if step else None
    if since is None or (now - since).total_seconds() > step[2] + interval:
        return ""
    what = "preflight detection" if step[0] == 0 else f"step {step[0]}/{step[1]}"
    return f"{what} since {times.show(since)}"


def agent_views(agents, events, job_list, configured, poll_after, now):
    """One Agent per enrolled agent, by id."""
    contact = {}
    for event in events:
        if event["kind"] in ("report", "inventory") and event.get("agent"):
            contact[event["agent"]] = event["time"]
    views = []
    for agent_id, record in sorted(agents.items()):
        texts = (record.get("enrolled_at"), record.get("last_heartbeat"), contact.get(agent_id))
        stamps = [times.parse(text) for text in texts]
        last = max((stamp for stamp in stamps if stamp is not None), default=None)
        interval = poll_interval(configured, record.get("vm_id"), poll_after)
        state = liveness((now - last).total_seconds(), interval) if last else "silent"
        # The job the agent itself names in its last heartbeat, unless a report came after it.
        heartbeat = times.parse(record.get("last_heartbeat"))
        reported = [job for job in job_list if job.agent == agent_id and job.reports]
        latest = max(reported, key=lambda job: job.reports[-1]["time"], default=None)
        if latest and (heartbeat is None or times.parse(latest.reports[-1]["time"]) > heartbeat):
            active = latest.id if latest.active() else ""
        else:
            active = record.get("current_job_id") or ""
        busy = _busy(latest, now, interval) if latest and latest.id == active else ""
        if busy:
            state = "busy"
        views.append(Agent(agent_id, record, interval, last, state, active, busy))
    return views


@dataclass
class Inventory:
    agent: str
    catalog_version: str = ""
    snapshot_at: str = ""  # checked_at of the last full snapshot; "" before one arrived
    changes: int = 0       # uploads of changes since that snapshot
    items: dict = field(default_factory=dict)  # software id -> (item, catalogue version, checked_at)


def inventories(events):
    """Each agent's current inventory: its last full snapshot with the later changes
    applied, by agent id."""
    found = {}
    for event in events:
        if event["kind"] != "inventory":
            continue
        report = event["report"]
        inventory = found.setdefault(event["agent"], Inventory(event["agent"]))
        inventory.catalog_version = str(report.get("catalog_version", ""))
        if report.get("full_snapshot"):
            inventory.items, inventory.changes = {}, 0
            inventory.snapshot_at = str(report.get("checked_at", ""))
        else:
            inventory.changes += 1
        items = report.get("items")
        for item in items if isinstance(items, list) else []:
            if isinstance(item, dict):
                key = str(item.get("software_id"))
                inventory.items[key] = (item, inventory.catalog_version, report.get("checked_at"))
    return found


def record_catalog_names(state, catalog):
    """Remembers the names of a catalogue's software, by version, for the inventory view."""
    names = {}
    for detector in presigned.field(catalog, "detectors") or []:
        if not isinstance(detector, dict) or presigned.field(detector, "software_id") is None:
            continue
        title, slug = (str(presigned.field(detector, name) or "") for name in ("title", "slug"))
        names[str(presigned.field(detector, "software_id"))] = f"{title} ({slug})" if title and slug \
            else title or slug
    with safefile.locked_json(state.catalog_names, {}, safefile.PUBLIC) as known:
        known[str(presigned.field(catalog, "version"))] = names


def catalog_names(state):
    return _read(state.catalog_names)


def software_name(names, software_id, version):
    """The name the catalogue of version gives software_id, else the one another known
    catalogue gives it, else ""."""
    if software_id in names.get(version, {}):
        return names[version][software_id]
    return next((known[software_id] for known in names.values() if software_id in known), "")


def warnings(agents, waiting):
    """What the operator should look at: a job waiting for a vm_id no enrolled agent has (it
    would wait for ever), and a vm_id that several agents were enrolled with (each takes
    the jobs meant for that one machine)."""
    found = []
    by_vm = {}
    for agent_id, record in sorted(agents.items()):
        by_vm.setdefault(record.get("vm_id"), []).append(agent_id)
    for item in waiting:
        vm_id = item.vm_id()
        if item.kind == "job" and vm_id and vm_id not in by_vm:
            found.append(f"{item.path.name}: job {item.job_id() or '(id given when handed out)'} waits for "
                         f"vm {vm_id}, which no enrolled agent has")
    for vm_id, ids in sorted(by_vm.items(), key=lambda pair: str(pair[0])):
        if len(ids) > 1:
            found.append(f"agents {', '.join(ids)} were enrolled with one vm_id, {vm_id}: each takes the jobs "
                         "meant for that machine")
    return found


def summary(view, job_list):
    """The fleet in one line: "3 agents: 1 online, 1 busy, 0 late, 1 silent; jobs: 1 running,
    0 failed" and the other job states that occur ("4 succeeded", "1 interrupted", ...)."""
    states = {state: sum(1 for agent in view if agent.state == state)
              for state in ("online", "busy", "late", "silent")}
    agents = f"{len(view)} agent{'' if len(view) == 1 else 's'}: " + ", ".join(f"{n} {s}" for s, n in states.items())
    statuses = {}
    for job in job_list:
        status = "running" if job.active() else job.status
        statuses[status] = statuses.get(status, 0) + 1
    others = [f"{n} {status}" for status, n in sorted(statuses.items()) if status not in ("running", "failed")]
    jobs = ", ".join([f"{statuses.get('running', 0)} running", f"{statuses.get('failed', 0)} failed", *others])
    return f"{agents}; jobs: {jobs}"
