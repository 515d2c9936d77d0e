""""devplane status": the status page's summary for a terminal. The one-line
summary, the release, warnings, one line per agent and per recent job, what
waits in the outbox and what was refused; the page itself ("status --html")
has the timelines and the inventory.

Times are in the page's style ("2025-01-02 03:04:05 UTC", ages "12 s ago");
everything agents or files put into a line has its control characters
escaped.
"""
from . import fleet, presigned, release, terminal, times

JOBS_SHOWN = 20      # the newest jobs listed; the rest are counted
REFUSALS_SHOWN = 10  # the newest refusals of each kind listed


def _columns(headers, rows):
    """rows as lines of left-aligned columns under headers, indented by two spaces."""
    cells = [[terminal.clean(cell) for cell in row] for row in [headers, *rows]]
    widths = [max(len(row[i]) for row in cells) for i in range(len(headers))]
    return ["  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in cells]


def _release(published, view):
    if not published:
        return "Release: none published (the update manifest answers 404)"
    record, since = published
    running = release.running_it([agent.record for agent in view], record)
    files = ", ".join(sorted(release.digests(record)))
    return (f"Release: {record.get('version')} ({files}), published {times.show(since)}; "
            f"{running} of {len(view)} agents run it")


def _agents(view, now, published):
    if not view:
        return ["Agents: none enrolled yet"]
    rows = []
    for agent in view:
        a = agent.record
        heartbeat = times.parse(a.get("last_heartbeat"))
        standing = release.standing(a.get("version"), a.get("architecture"), published[0] if published else None)
        job = agent.active_job or "none"
        if agent.busy:
            job += f" ({agent.busy})"
        rows.append([agent.state, agent.id, a.get("vm_id", ""), a.get("version", "") +
                     (f" ({standing})" if standing else ""),
                     times.age((now - heartbeat).total_seconds()) if heartbeat else "never", job,
                     a.get("catalog_version") or "none"])
    return ["Agents:", *_columns(["STATE", "AGENT", "VM", "VERSION", "LAST HEARTBEAT", "ACTIVE JOB", "CATALOGUE"],
                                 rows)]


def _jobs(job_list):
    if not job_list:
        return ["Jobs: none handed out yet"]
    shown = list(reversed(job_list))[:JOBS_SHOWN]
    rows = [[job.id, job.recipe, job.agent, job.status, times.show(job.started), times.show(job.ended),
             " ".join(job.message.split())[:80]] for job in shown]
    more = len(job_list) - len(shown)
    return [f"Jobs (newest first{f', {more} older not listed' if more else ''}):",
            *_columns(["JOB", "RECIPE", "AGENT", "STATUS", "STARTED", "ENDED", "LAST MESSAGE"], rows)]


def _waiting(waiting):
    if not waiting:
        return ["Outbox: empty"]
    rows = [[item.path.name, item.kind if item.kind == "job" else "catalogue",
             item.job_id() if item.kind == "job" else str(presigned.field(item.record, "version") or ""),
             item.vm_id() or "any agent"] for item in waiting]
    return ["Outbox:", *_columns(["FILE", "KIND", "ID OR VERSION", "FOR"], rows)]


def _refusals(events, rejected):
    lines = []
    refused = [event for event in events if event["kind"] == "catalog_refused"]
    for event in list(reversed(refused))[:REFUSALS_SHOWN]:
        lines.append(f"  catalogue {event.get('version')} refused by {event.get('agent')} at "
                     f"{times.show(event.get('time'))} (it keeps {event.get('kept') or 'no catalogue'})")
    reasons = {event.get("moved_to"): event.get("reason") for event in events if event["kind"] == "rejected"}
    for name, when in rejected[:REFUSALS_SHOWN]:
        lines.append(f"  rejected/{name} ({times.show(when)}): {reasons.get(name, '(reason not recorded)')}")
    more = max(0, len(refused) - REFUSALS_SHOWN) + max(0, len(rejected) - REFUSALS_SHOWN)
    if more:
        lines.append(f"  {more} older refusals not listed")
    return ["Refusals:", *[terminal.clean(line) for line in lines]] if lines else ["Refusals: none"]


def render(agents, events, waiting=(), configured=None, poll_after=None, now=None, published=None, rejected=()):
    """The summary (text) of the same inputs as status_page.render."""
    now = now or times.now()
    job_list = fleet.jobs(events, agents)
    view = fleet.agent_views(agents, events, job_list, configured or {}, poll_after, now)
    lines = [f"Tessaron devplane at {times.show(now)}: {fleet.summary(view, job_list)}", _release(published, view)]
    warnings = fleet.warnings(agents, waiting)
    if warnings:
        lines += ["Warnings:", *(f"  {terminal.clean(text)}" for text in warnings)]
    for part in (_agents(view, now, published), _jobs(job_list), _waiting(waiting), _refusals(events, rejected)):
        lines += part
    return "\n".join(lines) + "\n"
