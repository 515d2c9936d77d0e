"""Text for the operator's terminal: whatever agents, files or requests put into a
line is shown with its control characters escaped, so that none of it can move the
cursor, change colours or rewrite what the operator reads."""
import re

_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069]")


def clean(text):
    """text with every control character (line breaks included) as \\xNN or \\uNNNN."""
    return _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}" if ord(m.group()) < 0x100
                        else f"\\u{ord(m.group()):04x}", str(text))
