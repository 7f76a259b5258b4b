"""Writing a file whole or not at all."""

from __future__ import annotations

import errno
import os
import stat
import tempfile
from collections.abc import Iterable

__all__ = ["write_atomically"]


def write_atomically(path: str | os.PathLike[str], chunks: Iterable[bytes] | bytes, *,
                     overwrite: bool = False) -> None:
    """Writes the bytes into a temporary file beside `path`, flushed to disk, and only then puts it
    in place: a reader sees no file or the whole file, and a failure (a full disk, a kill) leaves
    `path` as it was. Without `overwrite`, an existing `path` raises FileExistsError, checked by
    the link that puts the file in place, so no check-then-write race can clobber a file (on a
    file system without hard links, the check comes just before the rename instead). A new file
    gets the permissions `open` would give it; a replaced one keeps its own. Only a regular file
    is ever replaced: a device, a FIFO, a directory or a symlink at `path` raises OSError
    (EINVAL, "not a regular file: never replaced"), with or without `overwrite`."""
    target = os.fspath(path)
    _refuse_other_than_regular(target)
    directory = os.path.dirname(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.",
                                         suffix=".tmp", dir=directory)
    try:
        with os.fdopen(handle, "wb") as file:
            for chunk in ([chunks] if isinstance(chunks, (bytes, bytearray, memoryview))
                          else chunks):
                file.write(chunk)
            file.flush()
            try:
                mode = os.stat(target).st_mode & 0o7777 if overwrite else None
            except FileNotFoundError:
                mode = None
            os.fchmod(file.fileno(), 0o666 & ~_umask() if mode is None else mode)
            os.fsync(file.fileno())
        if overwrite:
            os.replace(temporary, target)
        else:
            try:
                os.link(temporary, target)  # fails if `target` exists, whatever happened meanwhile
            except FileExistsError:
                raise
            except OSError:  # no hard links here
                if os.path.lexists(target):
                    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), target) from None
                os.replace(temporary, target)
            else:
                os.unlink(temporary)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise
    _sync_directory(directory)


NOT_REGULAR = "not a regular file: never replaced"


def _refuse_other_than_regular(target: str) -> None:
    try:
        mode = os.lstat(target).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISREG(mode):
        raise OSError(errno.EINVAL, NOT_REGULAR, target)  # not EEXIST: no FileExistsError, which --force answers


def _umask() -> int:
    # Read, not set-and-restore: os.umask would change it for every thread meanwhile.
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    return 0o022


def _sync_directory(directory: str) -> None:
    try:
        descriptor = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)
