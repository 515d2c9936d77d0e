"""The read-only status page: the fleet at a glance (see fleet for how each
value is judged).

- Agents: one row each with online / late / silent, version, active job and the
  last heartbeat as an age.
- Jobs: one row each with target, status, start, end and last message, and a
  link to the job's timeline of reports further down.
- The published release, and each agent's version against it.
- The jobs and catalogues waiting in the outbox, with the agents that refused a
  catalogue.
- What was refused: catalogues that agents refused (they are not offered to
  them again) and the files moved to the outbox's rejected/, with the reasons.
- Each agent's current inventory, merged from its uploads, with the names its
  catalogue gives the software.

Every absolute time is shown as "2025-01-02 03:04:05 UTC" and every age as
"12 s ago". Plain HTML without scripts that reloads itself every few seconds;
every value is escaped, since much of it comes from agents.
"""
import html
import re
import urllib.parse

from . import fleet, outbox, presigned, release, times

REFRESH_SECONDS = 5
REJECTED_SHOWN = 50  # the newest files of rejected/ listed; the rest are counted

STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; margin-bottom: 1.5em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; }
pre { margin: 0; white-space: pre-wrap; max-height: 12em; overflow: auto; }
section:target h3 { background: #ffc; }
.succeeded, .state-online { color: #060; font-weight: bold; }
.failed, .not-accepted, .state-silent { color: #a00; font-weight: bold; }
.state-late, .interrupted { color: #a60; font-weight: bold; }
.state-busy { color: #046; font-weight: bold; }
.refused { color: #a00; font-weight: bold; }
"""


def _e(value):
    return html.escape("" if value is None else str(value))


def _class(text):
    return re.sub(r"[^A-Za-z0-9_-]", "-", str(text))


def _anchor(job_id):
    return "job-" + urllib.parse.quote(str(job_id), safe="")


def _time(when):
    return _e(times.show(when))


def _ago(when, now):
    if when is None:
        return "never"
    return f"<span title=\"{_time(when)}\">{_e(times.age((now - when).total_seconds()))}</span>"


def _table(headers, rows, css=""):
    head = "".join(f"<th>{_e(h)}</th>" for h in headers)
    body = "".join("<tr>" + "".join(f"<td>{cell}</td>" for cell in row) + "</tr>\n" for row in rows)
    opening = f"<table class=\"{css}\">" if css else "<table>"
    return f"{opening}\n<tr>{head}</tr>\n{body}</table>\n"


def _agents(view, now, published, refused):
    if not view:
        return "<p>No agent has enrolled yet.</p>\n"
    rows = []
    for agent in view:
        a = agent.record
        heartbeat = times.parse(a.get("last_heartbeat"))
        job = f"<a href=\"#{_anchor(agent.active_job)}\">{_e(agent.active_job)}</a>" if agent.active_job else "none"
        if agent.busy:
            job += f" ({_e(agent.busy)})"
        standing = release.standing(a["version"], a.get("architecture"), published[0] if published else None)
        version = _e(a["version"]) + (f" <span class=\"standing\">({_e(standing)})</span>" if standing else "")
        catalog = _e(a.get("catalog_version") or "none")
        refusals = sorted({refused_version for agent_id, refused_version, _ in refused if agent_id == agent.id})
        if refusals:
            catalog += f" <span class=\"refused\">(refused {_e(', '.join(refusals))})</span>"
        rows.append([f"<span class=\"state-{agent.state}\">{agent.state}</span>", _e(agent.id), _e(a["vm_id"]),
                     _e(a["hostname"]), version, _ago(heartbeat, now), f"{agent.interval} s", job, catalog,
                     _e(a["last_counter"])])
    return _table(["state", "agent", "vm", "host", "version", "last heartbeat", "poll interval", "active job",
                   "catalogue", "counter"], rows, "agents")


def _warnings(found):
    if not found:
        return ""
    items = "".join(f"<li>{_e(text)}</li>\n" for text in found)
    return f"<h2 id=\"warnings\">Warnings</h2>\n<ul class=\"warnings\">\n{items}</ul>\n"


def _target(agent_id, agents):
    vm = agents.get(agent_id, {}).get("vm_id")
    return _e(agent_id) + (f" ({_e(vm)})" if vm else "")


def _jobs(job_list, agents):
    if not job_list:
        return "<p>No job has been handed out yet.</p>\n"
    rows = [[f"<a href=\"#{_anchor(job.id)}\">{_e(job.id)}</a>", _e(job.recipe), _target(job.agent, agents),
             f"<span class=\"{_class(job.status)}\">{_e(job.status)}</span>", _time(job.started),
             _time(job.ended), _e(job.message)]
            for job in reversed(job_list)]
    return _table(["job", "recipe", "target", "status", "started", "ended", "last message"], rows, "jobs")


def _waiting(items, refused):
    if not items:
        return "<p>The outbox is empty.</p>\n"
    rows = []
    for item in items:
        refused_by = ""
        if item.kind == "job":
            what = f"job {_e(item.job_id() or '(id given when handed out)')}"
        else:
            version = presigned.field(item.record, "version")
            what = f"catalogue {_e(version or '(version from its detectors)')}"
            digest = outbox.catalog_digest(item.record)
            by = sorted(agent_id for agent_id, refused_version, refused_digest in refused
                        if (refused_version, refused_digest) == (version, digest))
            refused_by = f"<span class=\"refused\">{_e(', '.join(by))}</span>" if by else ""
        rows.append([_e(item.path.name), what, _e(item.vm_id() or "any agent"),
                     "signed by the operator, sent as it is" if item.envelope is not None
                     else "signed when handed out", _time(times.from_timestamp(item.since_ns / 1e9)), refused_by])
    return _table(["file", "what", "for", "signature", "in the outbox since", "refused by"], rows, "outbox")


def _release(published, view):
    if not published:
        return "<p class=\"release\">No release is published (the update manifest answers 404).</p>\n"
    record, since = published
    files = ", ".join(f"{_e(architecture)} (sha256 {_e(digest[:12])}…)"
                      for architecture, digest in sorted(release.digests(record).items()))
    running = release.running_it([agent.record for agent in view], record)
    return (f"<p class=\"release\">Release {_e(record.get('version'))} published {_time(since)}: {files}; "
            f"{running} of {len(view)} agents run it.</p>\n")


def _refusals(events, rejected):
    refused = [event for event in events if event["kind"] == "catalog_refused"]
    reasons = {event.get("moved_to"): event for event in events if event["kind"] == "rejected"}
    parts = []
    if refused:
        rows = [[_e(event.get("agent")), _e(event.get("version")), _e(event.get("kept") or "none"),
                 _time(event.get("time"))] for event in reversed(refused)]
        parts.append("<h3>Catalogues refused by agents (not offered to them again)</h3>\n"
                     + _table(["agent", "catalogue", "the agent's catalogue", "refused at"], rows,
                              "refused-catalogs"))
    if rejected:
        rows = []
        for name, when in rejected[:REJECTED_SHOWN]:
            event = reasons.get(name)
            rows.append([_e(name), _e(event["reason"] if event else "(not recorded)"),
                         _time(times.parse(event.get("time")) if event else when)])
        more = len(rejected) - REJECTED_SHOWN
        parts.append("<h3>Moved to the outbox's rejected/</h3>\n"
                     + _table(["file", "reason", "rejected at"], rows, "rejected")
                     + (f"<p>{more} older files in rejected/ are not listed.</p>\n" if more > 0 else ""))
    if not parts:
        return "<p>No agent has refused a catalogue, and nothing was moved to rejected/.</p>\n"
    return "".join(parts)


def _timelines(job_list, agents):
    if not job_list:
        return "<p>No job has been handed out yet.</p>\n"
    parts = []
    for job in reversed(job_list):
        title = f"Job {_e(job.id)}"
        if job.sent:
            title += f" ({_e(job.recipe)}) sent to {_target(job.agent, agents)} at {_time(job.started)}"
        rows = []
        for event in job.reports:
            r = event["report"]
            output = f"<pre>{_e(r['output'])}</pre>" if r.get("output") else ""
            status = _e(r.get("status"))
            rows.append([_time(r.get("occurred_at")), f"<span class=\"{status}\">{status}</span>",
                         _e(r.get("step_id", "")), _e(r.get("step_index", 0) if r.get("step_id") else ""),
                         _e(r.get("message", "")), output])
        table = (_table(["occurred at", "status", "step", "index", "message", "output"], rows)
                 if rows else f"<p>No report yet{': ' + _e(job.message) if job.message else '.'}</p>\n")
        parts.append(f"<section id=\"{_anchor(job.id)}\">\n<h3 class=\"job\">{title}</h3>\n{table}</section>\n")
    return "".join(parts)


def _installed(item):
    """yes or no; "unknown" for a detector that failed (its error says how, exit status
    included), since what it carries forward is an older answer."""
    if item.get("error"):
        return "unknown" + (f" (last known: {'yes' if item.get('installed') else 'no'})"
                            if item.get("installed") else "")
    return "yes" if item.get("installed") else "no"


def _inventory(found, agents, names):
    if not found:
        return "<p>No inventory has been uploaded yet.</p>\n"
    parts = []
    for agent_id, inventory in sorted(found.items()):
        if inventory.snapshot_at:
            basis = f"full snapshot checked at {_time(inventory.snapshot_at)}, {inventory.changes} changes since"
        else:
            basis = f"changes only ({inventory.changes} uploads), no full snapshot yet"
        parts.append(f"<h3>{_target(agent_id, agents)}: catalogue {_e(inventory.catalog_version)}, {basis}</h3>\n")
        rows = []
        for software_id, (item, version, checked_at) in sorted(inventory.items.items(),
                                                               key=lambda pair: (len(pair[0]), pair[0])):
            rows.append([_e(software_id), _e(fleet.software_name(names, software_id, version)),
                         _installed(item), _e(item.get("version", "")),
                         _e(item.get("error", "")), _time(checked_at)])
        parts.append(_table(["software id", "software", "installed", "version", "error", "checked at"], rows,
                            "inventory"))
    return "".join(parts)


def render(agents, events, waiting=(), configured=None, poll_after=None, names=None, now=None, published=None,
           rejected=()):
    """The page (text) for the agents (id -> record), the event log, the items waiting in
    the outbox, the configured poll intervals (vm id -> seconds), the devplane's
    poll_after_seconds and the catalogues' software names, at now; published is the
    release (record, published at) or None, rejected the files of rejected/ (name, time)."""
    now = now or times.now()
    job_list = fleet.jobs(events, agents)
    view = fleet.agent_views(agents, events, job_list, configured or {}, poll_after, now)
    refused = {(event.get("agent"), event.get("version"), event.get("digest")) for event in events
               if event["kind"] == "catalog_refused"}
    warnings = fleet.warnings(agents, waiting)
    sections = [("release", "Release"), ("agents", "Agents"), ("jobs", "Jobs"), ("outbox", "Outbox"),
                ("refusals", "Refusals"), ("timelines", "Job timelines"), ("inventory", "Inventory")]
    if warnings:
        sections.insert(0, ("warnings", "Warnings"))
    links = " · ".join(f"<a href=\"#{anchor}\">{title}</a>" for anchor, title in sections)
    return (f"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            f"<meta http-equiv=\"refresh\" content=\"{REFRESH_SECONDS}\">"
            f"<title>Tessaron devplane</title><style>{STYLE}</style></head>\n<body>\n"
            f"<h1>Tessaron devplane</h1>\n"
            f"<p class=\"summary\">{_e(fleet.summary(view, job_list))}</p>\n"
            f"<nav>{links}</nav>\n"
            f"<p>As of {_time(now)}. An agent is online while its last contact is at most "
            f"{fleet.ONLINE_INTERVALS:g} poll intervals old, late up to {fleet.SILENT_INTERVALS}, silent after; busy "
            f"while the step its last report names is within its time limit.</p>\n"
            f"{_warnings(warnings)}"
            f"<h2 id=\"release\">Release</h2>\n{_release(published, view)}"
            f"<h2 id=\"agents\">Agents</h2>\n{_agents(view, now, published, refused)}"
            f"<h2 id=\"jobs\">Jobs</h2>\n{_jobs(job_list, agents)}"
            f"<h2 id=\"outbox\">Waiting in the outbox</h2>\n{_waiting(waiting, refused)}"
            f"<h2 id=\"refusals\">Refusals</h2>\n{_refusals(events, rejected)}"
            f"<h2 id=\"timelines\">Job timelines</h2>\n{_timelines(job_list, agents)}"
            f"<h2 id=\"inventory\">Inventory</h2>\n{_inventory(fleet.inventories(events), agents, names or {})}"
            "</body></html>\n")
