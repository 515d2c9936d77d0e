"""Times as the operator reads them: every absolute time in one style,
"2025-01-02 03:04:05 UTC", and every age in one style, "12 s ago"; and the
RFC 3339 text that jobs and catalogues carry ("2025-01-02T03:04:05Z").

The devplane stamps its events in UTC; agents send RFC 3339 times that may carry
an offset or nanoseconds. Both are shown the same way, so that a report's time
and the time the devplane received it can be compared at a glance.
"""
import datetime

UTC = datetime.timezone.utc


def now():
    return datetime.datetime.now(UTC)


def rfc3339(when, fraction=False):
    """when in UTC as the records write a time without a fraction ("2026-01-02T03:04:05Z"),
    or with its microseconds ("2026-01-02T03:04:05.123456Z"): the event log's stamps,
    which keep the order of events within one second."""
    return when.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%S.%fZ" if fraction else "%Y-%m-%dT%H:%M:%SZ")


def from_timestamp(seconds):
    """The datetime of a POSIX timestamp (a file's modification time)."""
    return datetime.datetime.fromtimestamp(seconds, UTC)


def parse(text):
    """The aware datetime of an RFC 3339 text, or None when text is not one (a time
    without an offset is not one: it names no instant)."""
    if not isinstance(text, str):
        return None
    try:
        # fromisoformat keeps six fractional digits of the nine an agent may send.
        when = datetime.datetime.fromisoformat(text)
    except ValueError:
        return None
    return when if when.tzinfo is not None else None


def show(when):
    """when (a datetime or RFC 3339 text) in the page's style; text that is no time is
    returned as it is, so that nothing an agent sent is hidden."""
    if isinstance(when, str):
        parsed = parse(when)
        if parsed is None:
            return when
        when = parsed
    if when is None:
        return ""
    if not isinstance(when, datetime.datetime):
        return str(when)  # a value an older devplane took from an agent unchecked
    return when.astimezone(UTC).strftime("%Y-%m-%d %H:%M:%S UTC")


def age(seconds):
    """A duration in the past as "12 s ago", "4 min ago", "3 h ago" or "2 d ago"; whole
    units, rounded down, and never below 0 s (a clock a little ahead reads as now)."""
    seconds = max(0, int(seconds))
    for unit, size, below in (("s", 1, 120), ("min", 60, 120 * 60), ("h", 3600, 48 * 3600)):
        if seconds < below:
            return f"{seconds // size} {unit} ago"
    return f"{seconds // 86400} d ago"
