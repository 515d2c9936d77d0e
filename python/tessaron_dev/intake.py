"""Checks of what agents send, at intake: a report or an inventory upload whose
fields have the wrong type or an unknown value is refused (400) and never reaches
the event log, so that the page, the terminal and "devplane wait" read only what
an agent can mean. Texts are kept as they are (escaped where they are shown).
"""
from . import times

JOB_STATUSES = ("accepted", "running", "verifying", "waiting_for_reboot", "succeeded", "failed")


class BadRecord(ValueError):
    """A record from an agent with a field of the wrong type or value; the message names it."""


def _text(record, key, required=False, where=""):
    value = record.get(key)
    if value is None and not required:
        return
    if not isinstance(value, str):
        raise BadRecord(f"{where}{key} must be text, not {_shown(value)}")


def _integer(record, key, where=""):
    value = record.get(key)
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise BadRecord(f"{where}{key} must be a whole number from 0, not {_shown(value)}")


def _time(record, key):
    _text(record, key, required=True)
    if times.parse(record[key]) is None:
        raise BadRecord(f"{key} must be an RFC 3339 time, not {_shown(record[key])}")


def _shown(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def check_report(report):
    """Raises BadRecord unless report (a dict) is a job report an agent can send."""
    if report.get("status") not in JOB_STATUSES:
        raise BadRecord(f"status must be one of {', '.join(JOB_STATUSES)}, not {_shown(report.get('status'))}")
    for key in ("step_id", "message", "output"):
        _text(report, key)
    _integer(report, "step_index")
    _time(report, "occurred_at")


def check_inventory(report):
    """Raises BadRecord unless report (a dict) is an inventory upload an agent can send."""
    _text(report, "catalog_version", required=True)
    if not isinstance(report.get("full_snapshot"), bool):
        raise BadRecord(f"full_snapshot must be true or false, not {_shown(report.get('full_snapshot'))}")
    _time(report, "checked_at")
    items = report.get("items")
    if not isinstance(items, list):
        raise BadRecord(f"items must be a list, not {_shown(items)}")
    for number, item in enumerate(items):
        where = f"items[{number}]."
        if not isinstance(item, dict):
            raise BadRecord(f"items[{number}] must be an object, not {_shown(item)}")
        if isinstance(item.get("software_id"), bool) or not isinstance(item.get("software_id"), int):
            raise BadRecord(f"{where}software_id must be a whole number, not {_shown(item.get('software_id'))}")
        if not isinstance(item.get("installed"), bool):
            raise BadRecord(f"{where}installed must be true or false, not {_shown(item.get('installed'))}")
        _text(item, "version", where=where)
        _text(item, "error", where=where)
