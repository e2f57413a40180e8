# SPDX-License-Identifier: GPL-3.0-or-later
"""What the tools that change committed voices in place share: a file replaced only whole,
and a run over the voices named that goes on past one it refuses."""
import os
import sys
import tempfile


class Refused(Exception):
    """A voice the tool cannot change; the message says why."""


def write_beside(path, data, prefix):
    """Writes data beside path and renames it over path, keeping path's mode: a failure
    leaves the old file whole."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=prefix)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(tmp, os.stat(path).st_mode & 0o777)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def main_over_voices(tool, usage, change, argv=None):
    """Runs change(path) -> a line saying what was done, for each voice named; one that
    raises Refused or OSError is reported as left as it was, and the others are still done.
    -> the exit status: 0, 1 when a voice was refused, 2 for a usage error."""
    paths = sys.argv[1:] if argv is None else argv
    if not paths or any(p.startswith("-") for p in paths):
        print(usage, file=sys.stderr)
        return 2
    failed = 0
    for path in paths:
        try:
            print(change(path))
        except (Refused, OSError) as error:
            print(f"{tool}: {path}: {error}; left as it was", file=sys.stderr)
            failed = 1
    return failed
