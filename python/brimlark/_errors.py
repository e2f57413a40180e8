# SPDX-License-Identifier: GPL-3.0-or-later
"""The library's failures as Python exceptions."""
from ._callbacks import last_error_message
from ._library import lib


class Error(Exception):
    """A failed library call. str(error) is the library's message; status is the
    brimlark_status code it returned."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.message = message
        self.status = status


def last_error(status):
    """The Error for a call that just returned status, on the thread that made it."""
    message = last_error_message()
    if not message and status is not None:
        message = lib.brimlark_status_string(status).decode("utf-8", "replace")
    if not message:
        message = "the library gave no reason"
    return Error(message, status)
