# SPDX-License-Identifier: GPL-3.0-or-later
"""Where the library calls back into Python, and its log routed to the "brimlark" logger.

ctypes takes the GIL for each callback and releases it around every call into the library,
so a callback never waits on a thread that holds the GIL while it waits on the library.
The library may print a log line while it holds one of its locks, and a logging handler is
free to do anything, calling the library included; so the lines of a call are held and
given to logging once it has returned (or at its next chunk callback, where no library lock
is held), on its own thread and in order. Nothing else runs inside a callback that could
call the library; in_callback() lets the rest of the package check.
"""
import atexit
import ctypes
import logging
import threading

from ._library import LOG_CALLBACK, LOG_ERROR, LOG_INFO, lib

logger = logging.getLogger("brimlark")

_LEVELS = {LOG_ERROR: logging.ERROR, LOG_INFO: logging.INFO}
_state = threading.local()


class callback_scope:
    """Marks the running thread as inside a library callback."""

    def __enter__(self):
        _state.depth = getattr(_state, "depth", 0) + 1

    def __exit__(self, *exc):
        _state.depth -= 1


def in_callback():
    return getattr(_state, "depth", 0) > 0


MAX_HELD_LINES = 1000  # of one call; beyond them only their number is logged


def _emit(level, line):
    py_level = _LEVELS.get(level, logging.WARNING)
    if logger.isEnabledFor(py_level):
        logger.log(py_level, "%s", line.decode("utf-8", "replace") if line is not None else "")


def _on_log_line(level, line, user):
    try:
        with callback_scope():
            if getattr(_state, "held", 0):
                lines = getattr(_state, "lines", None)
                if lines is None:
                    lines = _state.lines = []
                if len(lines) < MAX_HELD_LINES:
                    lines.append((level, line))
                else:
                    _state.dropped = getattr(_state, "dropped", 0) + 1
            else:  # a thread outside this package's calls: no lock of ours to fear
                _emit(level, line)
    except Exception:  # an exception cannot cross into C; logging reports its own
        pass


def flush_log():
    """Gives the lines held on this thread to logging."""
    lines = getattr(_state, "lines", None)
    dropped = getattr(_state, "dropped", 0)
    if not lines and not dropped:
        return
    _state.lines, _state.dropped = [], 0
    reason = getattr(_state, "last_error", b"")
    try:
        for level, line in lines:
            # The reason of a failed call is the message of the exception it raises: once.
            if level == LOG_ERROR and reason and line == reason:
                continue
            _emit(level, line)
        if dropped:
            logger.warning("%d more lines of the library's log were dropped", dropped)
    finally:
        _state.last_error = reason  # whatever the handlers called


def _holding_log(function):
    def call(*args):
        depth = getattr(_state, "held", 0)
        _state.held = depth + 1
        try:
            result = function(*args)
            # Kept before the handlers run: a call they make would replace it.
            _state.last_error = lib.brimlark_last_error()
            return result
        finally:
            _state.held = depth
            if depth == 0:
                flush_log()
    call.__name__ = function.__name__
    return call


def last_error_message():
    """brimlark_last_error() as it was when this thread's last call through api returned."""
    return getattr(_state, "last_error", b"").decode("utf-8", "replace")


class _Calls:
    """The library's functions, each holding its log lines until it returns."""

    def __getattr__(self, name):
        function = _holding_log(getattr(lib, name))
        setattr(self, name, function)
        return function


api = _Calls()


# Module-level, so that the callback object lives as long as the library may call it.
_log_hook = LOG_CALLBACK(_on_log_line)
_stderr_hook = LOG_CALLBACK(ctypes.cast(lib.brimlark_log_stderr, ctypes.c_void_p).value)


def _restore_stderr():
    # Lines printed while the interpreter shuts down must not call into it.
    lib.brimlark_set_log(_stderr_hook, None)


lib.brimlark_set_log(_log_hook, None)
atexit.register(_restore_stderr)
