"""Stand-in for the framework's general utilities: time stamps."""

import datetime


def get_time(seconds=None):
    """The local date and time of `seconds` since the epoch (now when None)."""
    if seconds is None:
        return datetime.datetime.now()
    return datetime.datetime.fromtimestamp(seconds)
