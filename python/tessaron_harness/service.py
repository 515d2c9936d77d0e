"""Runs the real `tessaron run` for the end-to-end tests of the service.

The process runs in the background with its standard output read line by
line, so that a test can wait for a log line, look at what the fake control
plane received meanwhile, interrupt the service and check how it ended.
"""
import os
import re
import signal
import subprocess
import threading
import time

from .binaries import binary_path, launch


LOG_LINE = re.compile(r"tessaron: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)")


class Service:
    def __init__(self, config, env=None, binary=None, argv=None, inherit_env=True):
        """Starts `run -config config` of binary (the build under test by default),
        or the command line argv when given (config is then only a name), with
        this process's environment plus env, or env alone without inherit_env."""
        self.lines = []        # the messages of the log lines so far
        full_env = dict(os.environ) if inherit_env else {}
        full_env.update(env or {})
        self.proc = subprocess.Popen(argv or launch(binary or binary_path(), "run", "-config", config),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.stderr = None

    def _read(self):
        for line in self.proc.stdout:
            match = LOG_LINE.fullmatch(line.rstrip("\n"))
            message = match.group(1) if match else f"<not a log line: {line!r}>"
            self.lines.append(message)

    def wait_for(self, pattern, timeout=30):
        """Waits for a log line matching pattern (a regular expression, searched) and returns it."""
        deadline = time.monotonic() + timeout
        while True:
            for message in list(self.lines):
                if re.search(pattern, message):
                    return message
            if not self._reader.is_alive():
                raise AssertionError(f"service ended without {pattern!r}; got {self.lines}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line matching {pattern!r} within {timeout}s; got {self.lines}")
            time.sleep(0.05)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        return self.wait()

    def wait(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self.stderr = self.proc.stderr.read()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()
