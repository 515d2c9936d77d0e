"""The devplane's HTTPS server on 127.0.0.1: the control-plane endpoints, the
release storage and the status page. Prints one line per event on standard output.

The agents' endpoints (enrolment, heartbeat, reports, inventory) and the release
storage under /tessaron/ are open as an agent needs them; everything else, the
status page first, needs the operator token: an "Authorization: Bearer" header,
a "token" query parameter, or the cookie the page sets when given the parameter.
"""
import hmac
import http.cookies
import http.server
import json
import os
import re
import signal
import ssl
import threading
import time
import urllib.parse

from . import (fleet, intake, outbox, pki, presigned, registry, release, release_history, safefile, status_page,
               recordcheck, status_text, terminal, times)

API = "/api/v1/tessaron"
REPORTS = re.compile(r"^/api/v1/tessaron/jobs/([^/]+)/reports$")
# What one request may carry, read only once its sender is known (a signed request's agent
# id) or, for enrolment, kept small: a report holds at most 64 KiB of output and messages,
# an inventory at most one 64 KiB error per detector.
SMALL_BODY = 64 * 1024  # read from anyone
ENROLMENT_LIMIT = HEARTBEAT_LIMIT = SMALL_BODY
REPORT_LIMIT = 1024 * 1024
INVENTORY_LIMIT = 8 * 1024 * 1024
COOKIE = "devplane_token"
WATCH_SECONDS = 1
HANDSHAKE_SECONDS = 10     # for the TLS handshake of a new connection
IDLE_SECONDS = 30          # between requests, and for each read of a request
MAX_CONNECTIONS = 64       # served at once; further connections are closed at once
REFUSALS_SHOWN = 10        # refused requests printed in one minute; the rest are counted


def say(text):
    print(f"devplane: {times.show(times.now())} {terminal.clean(text)}", flush=True)


class _Refusals:
    """Refused requests, printed in bounded form: at most REFUSALS_SHOWN lines a minute
    with the request line cut short, and then one line with the number left out. Nothing
    is written to the event log, so that requests from anyone cannot make it grow."""

    def __init__(self):
        self.lock = threading.Lock()
        self.window = 0
        self.shown = 0
        self.left_out = 0

    def say(self, text):
        minute = int(time.monotonic() // 60)
        with self.lock:
            if minute != self.window:
                if self.left_out:
                    say(f"{self.left_out} more refused requests in the minute before were not shown")
                self.window, self.shown, self.left_out = minute, 0, 0
            if self.shown >= REFUSALS_SHOWN:
                self.left_out += 1
                return
            self.shown += 1
        say(_short(text, 200))


REFUSALS = _Refusals()


def _short(text, limit=70):
    text = " ".join(str(text).split())
    return text if len(text) <= limit else text[:limit - 3] + "..."


def describe_report(job_id, r):
    line = f"report {job_id}: {r.get('status', '?')}"
    if r.get("step_id"):
        line += f" step {r['step_id']} [{r.get('step_index', 0)}]"
    if r.get("message"):
        line += f": {_short(r['message'])}"
    if r.get("output"):
        line += f" | output: {_short(r['output'], 50)}"
    return line


def describe_inventory(agent_id, agent, report):
    items = report.get("items") or []
    shown = "; ".join(f"#{i.get('software_id')} " + ("unknown" if i.get("error") else
                                                     f"installed {i.get('version', '')}".rstrip()
                                                     if i.get("installed") else "not installed")
                      + (f" (error: {_short(i['error'], 40)})" if i.get("error") else "")
                      for i in items[:8])
    more = f"; and {len(items) - 8} more" if len(items) > 8 else ""
    kind = "full snapshot" if report.get("full_snapshot") else "changes"
    return (f"inventory from {agent_id} ({agent['vm_id']}): catalogue {report.get('catalog_version')}, "
            f"{kind}, {len(items)} items: {shown}{more}")


def agent_endpoint(path):
    """Whether path is one the agents POST to; those are checked by their own rules."""
    return body_limit(path) is not None


def body_limit(path):
    """The largest body an agent may POST to path; None for a path that is no agent endpoint."""
    limits = {f"{API}/enrollment": ENROLMENT_LIMIT, f"{API}/heartbeat": HEARTBEAT_LIMIT,
              f"{API}/inventory": INVENTORY_LIMIT}
    return REPORT_LIMIT if REPORTS.match(path) else limits.get(path)


def _object(body):
    record = json.loads(body)
    if not isinstance(record, dict):
        raise ValueError("not a JSON object")
    return record


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)

    def process_request(self, request, client_address):
        if not self.slots.acquire(blocking=False):
            REFUSALS.say(f"refused a connection from {client_address[0]}: {MAX_CONNECTIONS} are served already")
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.slots.release()

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, bounded in time.
        request.settimeout(HANDSHAKE_SECONDS)
        try:
            tls = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.RequestHandlerClass(tls, client_address, self)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_SECONDS  # a connection that sends nothing for so long is closed

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _tokens_given(self, query):
        """The operator tokens the request carries: {"header"|"query"|"cookie": value}."""
        given = {}
        authorization = self.headers.get("Authorization") or ""
        if authorization[:7].lower() == "bearer ":
            given["header"] = authorization[7:].strip()
        if "token" in (values := urllib.parse.parse_qs(query)):
            given["query"] = values["token"][0]
        try:
            morsel = http.cookies.SimpleCookie(self.headers.get("Cookie") or "").get(COOKIE)
        except http.cookies.CookieError:
            morsel = None
        if morsel is not None:
            given["cookie"] = morsel.value
        return given

    def _drain(self):
        """Reads a small body left unread, so that an answer refusing it is not lost to a
        connection reset; a larger one is left and the connection closed."""
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return
        if 0 < length <= SMALL_BODY:
            self.rfile.read(length)

    def _operator(self, method, path, query):
        """(allowed, headers for the answer) of a request to an operator endpoint; a request
        without the operator token has been answered 401 when allowed is false."""
        token = self.server.plane.token
        given = self._tokens_given(query)
        valid = {source for source, value in given.items()
                 if hmac.compare_digest(value.encode("utf-8", "replace"), token.encode())}
        if not valid:
            REFUSALS.say(f"refused {method} {path}: {'a wrong' if given else 'no'} operator token")
            self._drain()
            self._send(401, b"the status page and the operator endpoints need the operator token that "
                       b"devplane serve prints\n", "text/plain", [("WWW-Authenticate", 'Bearer realm="devplane"')])
            return False, []
        if "query" in valid and "cookie" not in valid:
            # The page keeps a token given in its address, so that it opens again without it.
            return True, [("Set-Cookie", f"{COOKIE}={token}; Path=/; Secure; HttpOnly; SameSite=Strict")]
        return True, []

    def do_GET(self):
        plane = self.server.plane
        parts = urllib.parse.urlsplit(self.path)
        path = parts.path
        if path.startswith("/tessaron/"):
            found = plane.releases.get(path)
            self._send(found[0], found[2], found[1])
            return
        allowed, headers = self._operator("GET", path, parts.query)
        if not allowed:
            return
        if path in ("/", "/status"):
            self._send(200, plane.status_page().encode(), "text/html; charset=utf-8", headers)
            return
        if path == "/status.txt":
            self._send(200, plane.status_text().encode(), "text/plain; charset=utf-8", headers)
            return
        self._send(404, b"not found\n", "text/plain", headers)

    def do_POST(self):
        plane = self.server.plane
        path, _, query = self.path.partition("?")
        limit = body_limit(path)
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        # A body larger than a small one is read only once its sender is known.
        self.close_connection = True  # a body left unread must not be taken for the next request
        if limit is None:
            if self._operator("POST", path, query)[0]:
                # Read first: closing with the body unread would reset the connection
                # and could lose the answer.
                self._drain()
                self._send(404, b"not found\n", "text/plain")
            return
        if length < 0 or length > limit:
            REFUSALS.say(f"refused POST {path}: a body of {self.headers.get('Content-Length')!r} bytes, "
                         f"more than the {limit} taken there or no valid length")
            self._send(413, b"body too large or without a valid length\n", "text/plain")
            return
        try:
            if path != f"{API}/enrollment" and length > SMALL_BODY:
                plane.registry.check_sender(self.headers)
            body = self.rfile.read(length)
            self.close_connection = False
            status, answer = plane.handle(path, self.headers, body)
        except registry.Refused as e:
            REFUSALS.say(f"refused {path}: {e}")
            status, answer = e.status or (403 if path == f"{API}/enrollment" else 401), {"error": str(e)}
        except intake.BadRecord as e:
            REFUSALS.say(f"refused {path}: {e}")
            status, answer = 400, {"error": str(e)}
        except ValueError as e:
            status, answer = 400, {"error": f"body is not JSON: {e}"}
        self._send(status, json.dumps(answer).encode() if answer is not None else b"")


def _recipe(job):
    """(id, version) of a job's recipe; a job signed elsewhere may spell its keys in any case."""
    recipe = presigned.field(job, "recipe")
    recipe = recipe if isinstance(recipe, dict) else {}
    return presigned.field(recipe, "id"), presigned.field(recipe, "version")


class Plane:
    def __init__(self, state, key, base_url, poll_after=None, reoffer_seconds=outbox.REOFFER_SECONDS):
        self.state = state
        self.token = pki.operator_token(state)
        self.registry = registry.Registry(state)
        self.outbox = outbox.Outbox(state.outbox, key, say, self.registry.architecture_of, self._rejected,
                                    self._catalog_refused, self.registry.events, reoffer_seconds)
        self.releases = release.Releases(state, key, base_url)
        self.poll_after = poll_after
        self.unconfirmed = {}  # job id -> the agent it was handed to, until a report or heartbeat says more
        self.unconfirmed_lock = threading.Lock()

    def _rejected(self, name, moved_to, reason):
        self.registry.record("rejected", file=name, moved_to=moved_to, reason=_short(reason, 2000))

    def _catalog_refused(self, agent_id, agent, version, digest):
        kept = agent.get("catalog_version") or ""
        say(f"catalogue {version} refused by {agent_id} (vm {agent.get('vm_id')}): its heartbeats still name "
            f"{kept or 'no catalogue'} after {outbox.OFFERS} offers; not offered to it again (the agent's log "
            "says why)")
        self.registry.record("catalog_refused", agent=agent_id, version=version, digest=digest, kept=kept)

    def _confirm_jobs(self, agent_id, agent):
        """Says which jobs handed to agent_id it did not accept: its heartbeat after the
        hand-out names another job (or none) and no report of the job came."""
        with self.unconfirmed_lock:
            refused = [job_id for job_id, handed_to in self.unconfirmed.items()
                       if handed_to == agent_id and agent.get("current_job_id") != job_id]
            for job_id in refused:
                del self.unconfirmed[job_id]
        for job_id in refused:
            say(f"job {job_id} not accepted by {agent_id}: {fleet.NOT_ACCEPTED_MESSAGE}")

    def handle(self, path, headers, body):
        """(status, answer record or None) of one POST; raises Refused or ValueError."""
        if path == f"{API}/enrollment":
            request = _object(body)
            agent_id = self.registry.enrol(request)
            say(f"enrolled {agent_id} for vm {request.get('vm_id')} (host {request.get('hostname')}, "
                f"version {request.get('version')})")
            self.registry.record("enrolled", agent=agent_id, vm_id=request.get("vm_id"))
            return 200, {"agent_id": agent_id}
        reports = REPORTS.match(path)
        if not agent_endpoint(path):
            return 404, {"error": "no such endpoint"}
        agent_id = self.registry.check_signed("POST", path, headers, body)
        request = _object(body)
        if path == f"{API}/heartbeat":
            return 200, self._heartbeat(agent_id, request)
        if reports:
            job_id = urllib.parse.unquote(reports.group(1))
            sent_to = self.registry.sent_to(job_id)
            if sent_to != agent_id:
                raise registry.Refused(f"report from {agent_id} for job {job_id!r}, which was "
                                       + (f"sent to {sent_to}" if sent_to else "never sent"), status=403)
            intake.check_report(request)
            with self.unconfirmed_lock:
                self.unconfirmed.pop(job_id, None)
            say(describe_report(job_id, request))
            self.registry.record("report", agent=agent_id, job_id=job_id, report=request)
            return 201, None
        intake.check_inventory(request)
        agent = self.registry.snapshot()[0][agent_id]
        say(describe_inventory(agent_id, agent, request))
        self.registry.record("inventory", agent=agent_id, report=request)
        return 201, None

    def status_page(self):
        agents, events = self.registry.snapshot()
        return status_page.render(agents, events, self.outbox.check(), fleet.configured_poll_intervals(self.state),
                                  self.poll_after, fleet.catalog_names(self.state),
                                  published=release.published(self.state),
                                  rejected=outbox.rejected_files(self.state.outbox))

    def status_text(self):
        agents, events = self.registry.snapshot()
        return status_text.render(agents, events, self.outbox.check(), fleet.configured_poll_intervals(self.state),
                                  self.poll_after, published=release.published(self.state),
                                  rejected=outbox.rejected_files(self.state.outbox))

    def _heartbeat(self, agent_id, request):
        agent = self.registry.heartbeat(agent_id, request)
        self._confirm_jobs(agent_id, agent)
        answer, handed = self.outbox.answer(agent_id, agent)
        for kind, record, signed_elsewhere, digest in handed:
            as_signed = " as the operator signed it" if signed_elsewhere else ""
            if kind == "job":
                job_id = presigned.field(record, "id")
                recipe_id, recipe_version = _recipe(record)
                say(f"job {job_id} ({recipe_id}) sent to {agent_id}{as_signed}")
                with self.unconfirmed_lock:
                    self.unconfirmed[job_id] = agent_id
                self.registry.record("job_sent", agent=agent_id, job_id=job_id,
                                     recipe=f"{recipe_id}@{recipe_version}", limits=fleet.step_limits(record))
            else:
                version = presigned.field(record, "version")
                detectors = presigned.field(record, "detectors")
                say(f"catalogue {version} ({len(detectors)} detectors) sent to {agent_id}{as_signed}")
                self.registry.record("catalog_sent", agent=agent_id, version=version, digest=digest)
                try:
                    fleet.record_catalog_names(self.state, record)
                except OSError as e:  # the page then shows ids without names; the answer still goes out
                    say(f"could not keep the names of catalogue {version}: {e}")
        if self.poll_after:
            answer["poll_after_seconds"] = self.poll_after
        return answer


def _watch(plane, stop):
    """Looks at the outbox every second until stop is set, so that a file the devplane
    cannot deliver is refused (and said so) without waiting for a heartbeat; and at the
    release, so that "release" and "withdraw" from another terminal are said here too."""
    said = None
    releases = release_history.snapshot(plane.state)
    while not stop.wait(WATCH_SECONDS):
        try:
            now = release_history.snapshot(plane.state)
            line, releases = release_history.change_line(releases, now), now
            if line:
                say(line)
            plane.outbox.check()
            said = None
        except Exception as e:  # noqa: BLE001 - one bad look must not end the watching
            if str(e) != said:  # once per failure, not once a second
                say(f"outbox check failed: {e}")
                said = str(e)


def serve(state_dir, port=0, poll_after=None, reoffer_seconds=outbox.REOFFER_SECONDS):
    """Serves until SIGINT or SIGTERM; returns the exit status."""
    state, made = pki.ensure(state_dir)
    for what in made:
        say(f"made {what}")
    key = pki.signing_key(state)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(str(state.server_pem))
    server = _Server(("127.0.0.1", port), _Handler)
    server.tls = tls
    url = f"https://127.0.0.1:{server.server_address[1]}"
    server.plane = Plane(state, key, url, poll_after, reoffer_seconds)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    watcher = threading.Thread(target=_watch, args=(server.plane, stop), daemon=True)
    watcher.start()
    safefile.write_file(state.server_info, json.dumps({"url": url, "pid": os.getpid()}).encode(), safefile.PUBLIC)
    say(f"serving {url} (status page {url}/); state in {state.dir}; drop jobs and catalogues into {state.outbox}")
    if not os.access(recordcheck.program(), os.X_OK):
        say(f"{recordcheck.program()} is not built: every job and catalogue will be refused until it is "
            "(it checks them with the agent's own rules)")
    say(f"status page and operator endpoints with the operator token: {url}/?token={server.plane.token} "
        f"(or the header \"Authorization: Bearer <token>\"; the token is kept in {state.operator_token})")
    try:
        stop.wait()
    finally:
        state.server_info.unlink(missing_ok=True)
        server.shutdown()
        server.server_close()
        thread.join()
        watcher.join()
        say("stopped")
    return 0


def fetch(state_dir, path="/"):
    """GETs path from the running devplane of state_dir with its operator token, trusting
    its CA; returns the body bytes."""
    import urllib.request
    state = pki.State(state_dir)
    url = json.loads(state.server_info.read_text())["url"]
    context = ssl.create_default_context(cafile=str(state.ca_cert))
    request = urllib.request.Request(url + path, headers={"Authorization": f"Bearer {pki.operator_token(state)}"})
    with urllib.request.urlopen(request, context=context, timeout=10) as answer:
        return answer.read()
