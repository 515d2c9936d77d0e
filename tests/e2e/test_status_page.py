"""The devplane's status page as a person sees it: loaded in headless Chromium
(the page is HTTPS with the devplane's own CA, which the browser is told to
accept with --ignore-certificate-errors, in this test only) after the real
agent ran a job and stopped, with a busy and an interrupted agent, and with the
release and what agents and the outbox refused; and the inventory merged from
uploads, read from the page's HTML."""
import datetime
import html.parser
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from devplane_support import Devplane, signed_post
from tessaron_dev import fleet, pki, times
from tessaron_harness.binaries import REPO, binary_path, newer_version, release_of_version, version_of
from tessaron_harness.fakecp import run_driver
from tessaron_harness.service import Service

SHOWN_TIME = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC")
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--ignore-certificate-errors"]
HOSTILE_HOST = '<img src=x onerror="document.title=\'pwned\'">'
HOSTILE_MESSAGE = "<script>document.title='pwned'</script>"


class Page(html.parser.HTMLParser):
    """What the page shows: each table's rows (dicts of header -> cell text) by the
    table's class, the texts of the h3 headings, the links, the ids, every tag used
    and the title."""

    def __init__(self, text):
        super().__init__()
        self.tables, self.headings, self.links, self.ids, self.tags = {}, [], [], set(), set()
        self.title = ""
        self._table = self._row = self._cell = self._heading = None
        self._in_title = False
        self.feed(text)
        for name, rows in self.tables.items():
            self.tables[name] = [dict(zip(rows[0], row)) for row in rows[1:]]

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.add(tag)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "table":
            self._table = self.tables.setdefault(attrs.get("class", ""), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._cell = []
        elif tag == "a":
            self.links.append(attrs.get("href"))
        elif tag == "h3":
            self._heading = []
        elif tag == "title":
            self._in_title = True

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append(" ".join("".join(self._cell).split()))
            self._cell = None
        elif tag == "table":
            self._table = self._row = None
        elif tag == "h3" and self._heading is not None:
            self.headings.append(" ".join("".join(self._heading).split()))
            self._heading = None
        elif tag == "title":
            self._in_title = False

    def handle_data(self, data):
        for sink in (self._cell, self._heading):
            if sink is not None:
                sink.append(data)
        if self._in_title:
            self.title += data


def chromium_dom(url, tmp_path, timeout=90):
    """The DOM of url after Chromium loaded and rendered it (its scripts, if any, ran)."""
    if not shutil.which("chromium"):
        pytest.fail("chromium is not installed; scripts/bootstrap installs it")
    profile = tmp_path / f"chromium-profile-{time.monotonic_ns()}"
    proc = subprocess.Popen(["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "--dump-dom", url],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise AssertionError(f"chromium did not render {url} within {timeout} s") from None
    assert proc.returncode == 0 and out.strip(), err[-2000:]
    return out


def agent_row(page, agent_id):
    [row] = [row for row in page.tables["agents"] if row["agent"] == agent_id]
    return row


def agent_id_of(config):
    return json.loads((config.parent / "data/identity.json").read_text())["agent_id"]


def last_contact(plane, agent_id):
    """The time of the agent's last heartbeat, report or inventory upload, from the state folder."""
    agents = json.loads((plane.state / "agents.json").read_text())
    stamps = [agents[agent_id]["last_heartbeat"]] + [
        event["time"] for event in map(json.loads, (plane.state / "events.jsonl").read_text().splitlines())
        if event.get("agent") == agent_id and event["kind"] in ("report", "inventory")]
    return max(times.parse(stamp) for stamp in stamps)


def test_the_page_in_a_browser_shows_a_stopped_agent_silent_and_the_jobs_queued_and_finished(devplane, tmp_path):
    machine = tmp_path / "machine"
    machine.mkdir()
    exe = machine / "tessaron"
    shutil.copy(binary_path(), exe)  # an update must never replace the build's own binary
    version = subprocess.run([str(exe), "version"], capture_output=True, text=True, check=True).stdout.strip()
    devplane.command("release", exe, "--version", version)
    config = machine / "config.json"
    devplane.command("agent-config", "--vm-id", "vm-web", "--data-directory", machine / "data", "-o", config,
                     "--poll-interval", 5)
    queued = tmp_path / "queued.json"
    queued.write_text(json.dumps({"id": "job-for-later", "vm_id": "vm-elsewhere",
                                  "recipe": json.loads((REPO / "examples/jobs/hello.json").read_text())["recipe"]}))
    submitted = devplane.command("submit", REPO / "examples/jobs/hello.json", REPO / "examples/catalog.json",
                                 queued).stdout
    job_id = re.match(r"queued job (\S+) ", submitted).group(1)

    agent = Service(config, env={"TMPDIR": str(machine)}, binary=str(exe))
    try:
        assert devplane.command("wait", "--job", job_id, "--timeout", 60).returncode == 0
        agent_id = agent_id_of(config)
        devplane.wait_for(f"inventory from {agent_id}", timeout=30)
        assert agent_row(Page(devplane.get("/", devplane.operator)[1].decode()), agent_id)["state"] == "online"
        assert agent.interrupt() == 0
    finally:
        agent.kill()

    # Silent once the last contact is three poll intervals (3 x 5 s) old, and not before.
    stopped_at = last_contact(devplane, agent_id)
    deadline = time.monotonic() + 60
    while agent_row(Page(devplane.get("/", devplane.operator)[1].decode()), agent_id)["state"] != "silent":
        assert time.monotonic() < deadline, "the stopped agent is not shown silent"
        time.sleep(0.5)
    assert (times.now() - stopped_at).total_seconds() >= 15

    # Another agent, online, whose host name and job report try to inject markup.
    other = tmp_path / "other"
    other_config = other / "config.json"
    # It polls every minute, so that it is still online however long the browser takes to start.
    devplane.command("agent-config", "--vm-id", "vm-other", "--data-directory", other / "data", "-o",
                     other_config, "--poll-interval", 60)
    assert run_driver("enroll", other_config).returncode == 0
    other_id = agent_id_of(other_config)
    hostile_job = tmp_path / "hostile.json"
    hello = json.loads((REPO / "examples/jobs/hello.json").read_text())
    hostile_job.write_text(json.dumps({"id": "job-hostile", "vm_id": "vm-other", "recipe": hello["recipe"]}))
    devplane.command("submit", hostile_job)
    assert signed_post(devplane, other / "data", "/api/v1/tessaron/heartbeat",
                       {"agent_id": other_id, "vm_id": "vm-other", "hostname": HOSTILE_HOST})[0] == 200
    assert signed_post(devplane, other / "data", "/api/v1/tessaron/jobs/job-hostile/reports",
                       {"status": "failed", "message": HOSTILE_MESSAGE,
                        "occurred_at": "2025-01-02T03:04:05Z"})[0] == 201

    dom = chromium_dom(f"{devplane.url}/?token={devplane.token}", tmp_path)
    page = Page(dom)
    assert page.title == "Tessaron devplane"  # no injected script ran
    assert not {"img", "script"} & page.tags
    web, hostile = agent_row(page, agent_id), agent_row(page, other_id)
    assert (web["state"], web["vm"], web["version"], web["active job"], web["poll interval"]) == \
        ("silent", "vm-web", f"{version} (the release)", "none", "5 s")
    assert re.fullmatch(r"\d+ s ago", web["last heartbeat"]) and int(web["last heartbeat"].split()[0]) >= 15
    assert (hostile["state"], hostile["host"]) == ("online", HOSTILE_HOST)

    jobs = {row["job"]: row for row in page.tables["jobs"]}
    finished = jobs[job_id]
    assert (finished["recipe"], finished["target"], finished["status"], finished["last message"]) == \
        ("hello@1.0.0", f"{agent_id} (vm-web)", "succeeded", "recipe completed and verified")
    assert SHOWN_TIME.fullmatch(finished["started"]) and SHOWN_TIME.fullmatch(finished["ended"])
    assert finished["started"] <= finished["ended"]
    assert (jobs["job-hostile"]["status"], jobs["job-hostile"]["last message"]) == ("failed", HOSTILE_MESSAGE)
    assert f"#job-{job_id}" in page.links and f"job-{job_id}" in page.ids  # the timeline behind the link

    waiting = {row["file"]: row for row in page.tables["outbox"]}
    assert (waiting["queued.json"]["what"], waiting["queued.json"]["for"]) == ("job job-for-later", "vm-elsewhere")
    assert waiting["catalog.json"]["what"] == "catalogue demo-1" and "hello.json" not in waiting

    inventory = {row["software id"]: row for row in page.tables["inventory"]}
    assert (inventory["1001"]["software"], inventory["1001"]["installed"], inventory["1001"]["version"]) == \
        ("The hello command of examples/jobs/hello.json (hello)", "yes", "1.0.0")
    assert inventory["1002"]["software"] == "OpenSSL command-line tool (openssl)"
    # One style for every time on the page: no RFC 3339 text is left.
    assert not re.search(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}", " ".join(
        cell for rows in page.tables.values() for row in rows for cell in row.values()))


def test_the_inventory_is_merged_from_snapshots_and_changes_with_the_catalogues_names(devplane, tmp_path):
    config = tmp_path / "agent/config.json"
    devplane.command("agent-config", "--vm-id", "vm-inv", "--data-directory", tmp_path / "agent/data", "-o", config)
    devplane.command("submit", REPO / "examples/catalog.json")
    assert "detector_catalog" in json.loads(run_driver("heartbeat", config).stdout)
    agent_id = agent_id_of(config)

    def upload(full, checked_at, *items):
        record = {"catalog_version": "demo-1", "full_snapshot": full, "checked_at": checked_at,
                  "items": [dict(zip(("software_id", "installed", "version", "error"), item)) for item in items]}
        assert signed_post(devplane, tmp_path / "agent/data", "/api/v1/tessaron/inventory", record)[0] == 201

    def shown():
        page = Page(devplane.get("/", devplane.operator)[1].decode())
        [heading] = [h for h in page.headings if h.startswith(agent_id)]
        return heading, [(row["software id"], row["software"], row["installed"], row["version"], row["checked at"])
                         for row in page.tables["inventory"]]

    upload(False, "2025-01-02T02:59:00Z", (1001, True, "0.9"))
    assert shown() == (f"{agent_id} (vm-inv): catalogue demo-1, changes only (1 uploads), no full snapshot yet",
                       [("1001", "The hello command of examples/jobs/hello.json (hello)", "yes", "0.9",
                         "2025-01-02 02:59:00 UTC")])
    upload(True, "2025-01-02T03:04:05Z", (1001, True, "1.0.0"), (1002, False, ""), (7, True, "7.7"))
    upload(False, "2025-01-02T05:09:05.123456789+02:00", (1002, True, "3.0.2"))
    assert shown() == (f"{agent_id} (vm-inv): catalogue demo-1, full snapshot checked at 2025-01-02 03:04:05 UTC, "
                       "1 changes since",
                       [("7", "", "yes", "7.7", "2025-01-02 03:04:05 UTC"),
                        ("1001", "The hello command of examples/jobs/hello.json (hello)", "yes", "1.0.0",
                         "2025-01-02 03:04:05 UTC"),
                        ("1002", "OpenSSL command-line tool (openssl)", "yes", "3.0.2", "2025-01-02 03:09:05 UTC")])
    # A new snapshot replaces everything before it; a detector that failed is unknown, not "no".
    upload(True, "2025-01-02T04:00:00Z", (1001, False, ""),
           (1002, False, "", "step inventory-1002 failed with exit code 2"),
           (7, True, "7.7", "step inventory-7 failed with exit code -1"))
    assert shown()[1] == [("7", "", "unknown (last known: yes)", "7.7", "2025-01-02 04:00:00 UTC"),
                          ("1001", "The hello command of examples/jobs/hello.json (hello)", "no", "",
                           "2025-01-02 04:00:00 UTC"),
                          ("1002", "OpenSSL command-line tool (openssl)", "unknown", "", "2025-01-02 04:00:00 UTC")]
    assert "step inventory-1002 failed with exit code 2" in devplane.get("/", devplane.operator)[1].decode()


@pytest.mark.parametrize("age, interval, state", [
    (0, 5, "online"), (7.5, 5, "online"), (7.6, 5, "late"), (14.9, 5, "late"), (15, 5, "silent"),
    (30, 20, "online"), (59, 20, "late"), (60, 20, "silent"),
])
def test_liveness_against_the_poll_interval(age, interval, state):
    assert fleet.liveness(age, interval) == state


def test_the_poll_interval_an_agent_is_judged_by_and_ages_in_one_style():
    configured = {"vm-a": 30}
    assert [fleet.poll_interval(configured, vm, after) for vm, after in (
        ("vm-a", None), ("vm-a", 10), ("vm-a", 4), ("vm-a", 3601), ("vm-b", None), ("vm-b", 3600))] == \
        [30, 10, 30, 30, 20, 3600]
    assert [times.age(s) for s in (-3, 0, 119, 120, 7199, 7200, 48 * 3600 - 1, 48 * 3600)] == \
        ["0 s ago", "0 s ago", "119 s ago", "2 min ago", "119 min ago", "2 h ago", "47 h ago", "2 d ago"]


def test_the_page_in_a_browser_tells_a_busy_agent_from_a_silent_one_and_shows_an_interrupted_job(devplane, tmp_path):
    hello = json.loads((REPO / "examples/jobs/hello.json").read_text())
    long_step = dict(hello["recipe"]["steps"][0], timeout_seconds=40)
    agents = {}
    for name in ("busy", "restarted"):
        config = tmp_path / name / "config.json"
        devplane.command("agent-config", "--vm-id", f"vm-{name}", "--data-directory", tmp_path / name / "data",
                         "-o", config, "--poll-interval", 5)
        job = tmp_path / f"job-{name}.json"
        job.write_text(json.dumps({"id": f"job-{name}", "vm_id": f"vm-{name}",
                                   "recipe": dict(hello["recipe"], steps=[long_step, hello["recipe"]["steps"][1]])}))
        devplane.command("submit", job)
        assert "job" in json.loads(run_driver("heartbeat", config).stdout)  # enrols and takes the job
        assert signed_post(devplane, tmp_path / name / "data", f"/api/v1/tessaron/jobs/job-{name}/reports",
                           {"status": "running", "step_id": "install-hello", "message": "Install the hello command",
                            "occurred_at": times.rfc3339(times.now())})[0] == 201
        agents[name] = agent_id_of(config)
    # The restarted agent heartbeats again without naming its job: it no longer runs it.
    assert json.loads(run_driver("heartbeat", tmp_path / "restarted/config.json").stdout) == {}

    # Three poll intervals without contact make an idle agent silent; this one is in a 40 s step.
    started = last_contact(devplane, agents["busy"])
    time.sleep(max(0.0, 16 - (times.now() - started).total_seconds()))
    page = Page(chromium_dom(f"{devplane.url}/?token={devplane.token}", tmp_path))
    busy, restarted = agent_row(page, agents["busy"]), agent_row(page, agents["restarted"])
    assert busy["state"] == "busy" and (times.now() - started).total_seconds() >= 15
    assert re.fullmatch(rf"job-busy \(step 1/2 since {SHOWN_TIME.pattern}\)", busy["active job"]), busy
    assert restarted["active job"] == "none" and restarted["state"] != "busy"  # it heartbeated since
    jobs = {row["job"]: row for row in page.tables["jobs"]}
    assert (jobs["job-busy"]["status"], jobs["job-restarted"]["status"]) == ("running", fleet.INTERRUPTED)

    # Past the step's limit (40 s and a poll interval) the agent is judged by its contact again.
    state = pki.State(devplane.state)
    known, events = fleet.read_agents(state), fleet.read_events(state)
    view = fleet.agent_views(known, events, fleet.jobs(events, known), {"vm-busy": 5}, None,
                             started + datetime.timedelta(seconds=46))
    assert [(a.state, a.active_job, a.busy) for a in view if a.id == agents["busy"]] == [("silent", "job-busy", "")]


def test_the_page_in_a_browser_shows_the_release_and_what_agents_and_the_outbox_refused(tmp_path):
    plane = Devplane(tmp_path / "devplane", "--reoffer-after", 0.5)
    try:
        built = version_of(binary_path())
        newer = newer_version(built)
        shutil.copy(binary_path(), tmp_path / "tessaron")
        release_of_version(binary_path(), newer, tmp_path / "tessaron-newer")
        # "serve" says each release and withdrawal made from another terminal.
        steps = [(["release", tmp_path / "tessaron", "--version", built], rf"release {built} published \(amd64 "
                  r"sha256 [0-9a-f]{12}\)"),
                 (["release", tmp_path / "tessaron-newer", "--version", newer], rf"release {newer} published"),
                 (["withdraw"], rf"release {newer} withdrawn; serving {built} again"),
                 (["release", tmp_path / "tessaron-newer", "--version", newer], rf"release {newer} published")]
        for n, (args, line) in enumerate(steps, 1):
            plane.command(*args)
            assert re.match(line, plane.wait_for("release ", count=n)[-1]), plane.events("release ")

        config = tmp_path / "agent/config.json"
        plane.command("agent-config", "--vm-id", "vm-cat", "--data-directory", tmp_path / "agent/data", "-o",
                      config, "--poll-interval", 60)
        plane.command("submit", REPO / "examples/catalog.json")
        # An agent whose heartbeats keep naming its old catalogue refuses the new one: offered
        # three times, then not again.
        for _ in range(3):
            assert "detector_catalog" in json.loads(run_driver("heartbeat", config, "", "old-1").stdout)
            time.sleep(0.6)
        for _ in range(2):
            assert "detector_catalog" not in json.loads(run_driver("heartbeat", config, "", "old-1").stdout)
            time.sleep(0.6)
        agent_id = agent_id_of(config)
        assert plane.events("catalogue demo-1 refused") == [
            f"catalogue demo-1 refused by {agent_id} (vm vm-cat): its heartbeats still name old-1 after 3 offers; "
            "not offered to it again (the agent's log says why)"]
        # A job it takes and then neither runs nor reports is said not accepted.
        (tmp_path / "job.json").write_text(json.dumps(dict(json.loads((REPO / "examples/jobs/hello.json")
                                                                      .read_text()), id="job-refused")))
        plane.command("submit", tmp_path / "job.json")
        assert "job" in json.loads(run_driver("heartbeat", config, "", "old-1").stdout)
        assert json.loads(run_driver("heartbeat", config, "", "old-1").stdout) == {}
        assert plane.wait_for("job job-refused not accepted by ") == [
            f"job job-refused not accepted by {agent_id}: {fleet.NOT_ACCEPTED_MESSAGE}"]
        (plane.state / "outbox" / "junk.json").write_text("[1, 2]")
        plane.wait_for("junk.json moved to rejected/")

        dom = chromium_dom(f"{plane.url}/?token={plane.token}", tmp_path)
        page = Page(dom)
        assert re.search(rf"<p class=\"release\">Release {newer} published {SHOWN_TIME.pattern}: amd64 \(sha256 "
                         r"[0-9a-f]{12}…\); 0 of 1 agents run it\.</p>", dom), dom
        row = agent_row(page, agent_id)
        assert (row["version"], row["catalogue"]) == (f"{built} (older than release {newer})", "old-1 (refused demo-1)")
        [refused] = page.tables["refused-catalogs"]
        assert (refused["agent"], refused["catalogue"], refused["the agent's catalogue"]) == \
            (agent_id, "demo-1", "old-1") and SHOWN_TIME.fullmatch(refused["refused at"])
        assert [(r["file"], r["reason"]) for r in page.tables["rejected"]] == [
            ("junk.json", "neither a job (\"recipe\") nor a catalogue (\"detectors\"); a signed envelope has "
                          "\"payload\" and \"signature\"")]
        [waiting] = page.tables["outbox"]
        assert (waiting["file"], waiting["refused by"]) == ("catalog.json", agent_id)
        assert {row["job"]: row["status"] for row in page.tables["jobs"]} == {"job-refused": fleet.NOT_ACCEPTED}
        # The page opens with the fleet in one line and links to each section.
        summary = "1 agent: 1 online, 0 busy, 0 late, 0 silent; jobs: 0 running, 0 failed, 1 not accepted"
        assert f"<p class=\"summary\">{summary}</p>" in dom
        sections = ["release", "agents", "jobs", "outbox", "refusals", "timelines", "inventory"]
        assert set(sections) <= page.ids and [f"#{s}" for s in sections] == page.links[:len(sections)]

        # "devplane status" says the same for a terminal, in the same time style; the page behind --html.
        text = plane.command("status").stdout.splitlines()
        assert re.fullmatch(rf"Tessaron devplane at {SHOWN_TIME.pattern}: {summary}", text[0]), text
        assert re.fullmatch(rf"Release: {newer} \(amd64\), published {SHOWN_TIME.pattern}; 0 of 1 agents run it",
                            text[1]), text
        [agent_line] = [line for line in text if agent_id in line and line.startswith("  online")]
        assert f"{built} (older than release {newer})" in agent_line and "old-1" in agent_line, agent_line
        assert any(line.startswith(f"  catalogue demo-1 refused by {agent_id} at ") for line in text), text
        assert any(line.startswith("  rejected/junk.json (") and "neither a job" in line for line in text), text
        assert not re.search(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}", "\n".join(text))
        assert plane.command("status", "--html").stdout.startswith("<!DOCTYPE html>")

        # Mended under the same version, the catalogue is another one: offered again.
        mended = json.loads((REPO / "examples/catalog.json").read_text())
        mended["detectors"][0]["title"] += " (mended)"
        (tmp_path / "mended.json").write_text(json.dumps(mended))
        plane.command("submit", tmp_path / "mended.json")
        assert "detector_catalog" in json.loads(run_driver("heartbeat", config, "", "old-1").stdout)
    finally:
        if plane.proc.poll() is None:
            assert plane.stop() == 0
