"""Writing the operators' files (keys, tokens, configurations, envelopes, the
devplane's state) so that another local user cannot read or redirect them.

A file is written whole into a temporary file beside its target: a name no one
can guess, created exclusively (O_EXCL) without following links (O_NOFOLLOW)
with mode 0600 from the start, then flushed to disk, given its final mode and
renamed over the target; the folder is flushed too. A name or a link planted
beside the target is never opened. When the target itself is a symbolic link,
the link is replaced by the new file and whatever it pointed to stays as it
was. The temporary file is removed on every failure.

Appends (the devplane's event log) and lock files are opened without following
links and get mode 0600, also when an older devplane made them with another.
"""
import fcntl
import json
import os
import pathlib
import secrets
import stat

SECRET = 0o600
PUBLIC = 0o644


def write_file(path, data, mode=SECRET, replace=True):
    """Writes data (bytes) as path with mode. With replace false an existing path,
    even a dangling link, is left as it is and FileExistsError is raised."""
    path = pathlib.Path(path)
    folder = path.parent
    # 64 random bits: another user cannot guess the name, and O_EXCL refuses any file or link
    # that stands there all the same.
    tmp = folder / f".{path.name}.{secrets.token_hex(8)}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, SECRET)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fchmod(fd, mode)
            os.fsync(fd)
        finally:
            os.close(fd)
        if replace:
            os.replace(tmp, path)  # rename() replaces a link at path, never what it points to
        else:
            os.link(tmp, path)  # link() fails on any existing name, a dangling link included
            os.unlink(tmp)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    sync_folder(folder)


def sync_folder(folder):
    """Flushes folder's entries (a rename or removal in it) to disk."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def open_append(path):
    """path opened for appending text with mode 0600; a link at path is refused (ELOOP)."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, SECRET)
    try:
        os.fchmod(fd, SECRET)
    except BaseException:
        os.close(fd)
        raise
    return os.fdopen(fd, "a")


class locked_json:
    """The JSON value of path (default when path is missing) under an exclusive lock on
    path with the suffix ".lock", for read-modify-write by several devplane commands at
    once; written back with mode on a clean exit from the with block."""

    def __init__(self, path, default, mode=SECRET):
        self.path = pathlib.Path(path)
        self.default = default
        self.mode = mode

    def __enter__(self):
        self.lock = open_append(self.path.with_suffix(".lock"))
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX)
            self.value = json.loads(self.path.read_text()) if self.path.exists() else self.default
        except BaseException:
            self.lock.close()
            raise
        return self.value

    def __exit__(self, exc_type, *rest):
        try:
            if exc_type is None:
                write_file(self.path, json.dumps(self.value).encode(), self.mode)
        finally:
            self.lock.close()


class Untrusted(OSError):
    """A file or folder that another user owns or may write: what it holds could have been
    planted, so the devplane neither reads nor uses it."""


def check_owned(path, st=None):
    """Raises Untrusted unless path (not followed when a link) belongs to this process's user
    and no one else may write it. A missing path passes."""
    if st is None:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return
    if stat.S_ISLNK(st.st_mode):
        raise Untrusted(f"{path} is a symbolic link; the devplane uses only its own files")
    if st.st_uid != os.geteuid():
        raise Untrusted(f"{path} belongs to user {st.st_uid}, not to the devplane's user {os.geteuid()}")
    if st.st_mode & 0o022:
        raise Untrusted(f"{path} may be written by others (mode {stat.S_IMODE(st.st_mode):04o})")


def read_owned(path):
    """(bytes, os.stat_result) of path, opened without following a link and checked with
    check_owned on the open file."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise Untrusted(f"{path} is not a regular file")
        check_owned(path, st)
        return f.read(), st
