# SPDX-License-Identifier: GPL-3.0-or-later
"""Where the library calls back into Python: its log, routed to the "brimlark" logger.

ctypes takes the GIL for each callback and releases it around every call into the library,
so a callback never waits on a thread that holds the GIL while it waits on the library.
The library may hold its own locks while it calls back, so code running inside a callback
must not call into the library; in_callback() lets the rest of the package check.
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


def _on_log_line(level, line, user):
    try:
        with callback_scope():
            py_level = _LEVELS.get(level, logging.WARNING)
            if logger.isEnabledFor(py_level):
                text = line.decode("utf-8", "replace") if line is not None else ""
                logger.log(py_level, "%s", text)
    except Exception:  # an exception cannot cross into C; logging reports its own
        pass


# Module-level, so that the callback object lives as long as the library may call it.
_log_hook = LOG_CALLBACK(_on_log_line)
_stderr_hook = LOG_CALLBACK(ctypes.cast(lib.brimlark_log_stderr, ctypes.c_void_p).value)


def _restore_stderr():
    # Lines printed while the interpreter shuts down must not call into it.
    lib.brimlark_set_log(_stderr_hook, None)


lib.brimlark_set_log(_log_hook, None)
atexit.register(_restore_stderr)
