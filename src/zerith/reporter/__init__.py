"""Stand-in for the framework's results reporter: the client side of a job's reporter socket.

A running job listens on a Unix socket in its run-information directory. The protocol is our
own: one JSON object per line, UTF-8, in both directions.

- ``{"op": "subscribe"}``: from then on the job sends every event as ``{"event": {...}}``.
- ``{"op": "tree"}``: the job answers ``{"tree": {...}}`` (``null`` before the suite starts).

On the wire, times are ISO text and results plain objects; the client turns them back into
``datetime`` values and :class:`Result` objects, the shapes the live view reads.

The socket lies in the run directory, wherever that is: both sides reach it through
:func:`socket_address`, since a Unix socket's path is bounded far below a file path's.
"""

import asyncio
import contextlib
import errno
import inspect
import json
import logging
import os
import socket
import sys
from datetime import datetime

logger = logging.getLogger(__name__)

_TIMES = ("starttime", "stoptime")


# The most bytes of a Unix socket's path: the address's sun_path field less its closing NUL.
SOCKET_PATH_LIMIT = 107 if sys.platform.startswith("linux") else 103
# Where a process finds its open descriptors as directories it can resolve names in.
_FD_DIR = "/proc/self/fd"


@contextlib.contextmanager
def socket_address(path):
    """An address that binds or reaches the Unix socket at ``path``, valid inside the block.

    A path within the limit is its own address. A longer one (a run directory deep in a CI
    workspace or a long TMPDIR) is reached through the socket's directory opened as a
    descriptor: "/proc/self/fd/N/<name>" resolves to the same file, and the descriptor is closed
    when the block ends (a bound or connected socket no longer needs it). Where the system has no
    such directory of descriptors, OSError (ENAMETOOLONG) names the path and the limit.
    """
    text = os.fspath(path)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if len(os.fsencode(text)) <= SOCKET_PATH_LIMIT:
        yield text
        return
    directory, name = os.path.split(text)
    if not os.path.isdir(_FD_DIR):
        raise OSError(errno.ENAMETOOLONG,
                      f"the socket's path is {len(os.fsencode(text))} bytes long, over the "
                      f"{SOCKET_PATH_LIMIT}-byte limit of a Unix socket's path, and this system "
                      f"offers no shorter way to it", text)
    flags = getattr(os, "O_PATH", os.O_RDONLY) | getattr(os, "O_DIRECTORY", 0)
    fd = os.open(directory or ".", flags)
    try:
        short = f"{_FD_DIR}/{fd}/{name}"
        if len(os.fsencode(short)) > SOCKET_PATH_LIMIT:
            raise OSError(errno.ENAMETOOLONG,
                          f"the socket's name {name!r} alone is over the {SOCKET_PATH_LIMIT}-byte "
                          f"limit of a Unix socket's path", text)
        yield short
    finally:
        os.close(fd)


class Result:
    """The result of a suite, task, section or step."""

    def __init__(self, value, reason=None, data=None):
        self.value = value
        self.reason = reason
        self.data = data

    def __repr__(self):
        return f"Result({self.value!r}, reason={self.reason!r}, data={self.data!r})"


def encode(message):
    """One protocol line."""
    return (json.dumps(message, default=_wire_value) + "\n").encode("utf-8")


def _wire_value(value):
    if isinstance(value, datetime):
        return value.isoformat()
    if isinstance(value, Result):
        return {"value": value.value, "reason": value.reason, "data": value.data}
    raise TypeError(f"{type(value).__name__} cannot go on the reporter socket")


def _time(value):
    return datetime.fromisoformat(value) if isinstance(value, str) and value else value


def _result(value):
    if isinstance(value, dict):
        return Result(value.get("value"), value.get("reason"), value.get("data"))
    return value


def decode_event(event):
    """An event as the reporter hands it to subscribers: times and result as objects."""
    event = dict(event)
    for key in _TIMES:
        if key in event:
            event[key] = _time(event[key])
    if "result" in event:
        event["result"] = _result(event["result"])
    return event


class Node:
    """One node of the test-suite tree; only the attributes the job gave exist."""

    def __init__(self, fields):
        for key, value in fields.items():
            if key in _TIMES:
                value = _time(value)
            elif key == "result":
                value = _result(value)
            elif key in ("tasks", "sections"):
                value = [Node(child) for child in value]
            elif key in ("processors", "plugins") and isinstance(value, dict):
                value = {name: [Node(child) for child in nodes] for name, nodes in value.items()}
            setattr(self, key, value)

    def __repr__(self):
        return f"<{type(self).__name__} {getattr(self, 'type', '?')} {getattr(self, 'name', '?')!r}>"


class ReportClient:
    """Connection to a running job's reporter socket."""

    def __init__(self, socketpath=None):
        self.socketpath = socketpath
        self.subscribed = False
        # The open connection to the job, None once closed.
        self._socket = None
        self._writer = None

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            with socket_address(self.socketpath) as address:
                sock.connect(address)
        except BaseException:
            sock.close()
            raise
        self._socket = sock

    async def subscribe(self, callback):
        """Hands every event of the job to ``callback`` (awaited when it gives an awaitable)
        until the job ends its run, ``subscribed`` is set false or the client is closed."""
        if self._socket is None:
            raise ConnectionError(f"not connected to the reporter at {self.socketpath}")
        reader, writer = await asyncio.open_unix_connection(sock=self._socket)
        self._writer = writer
        try:
            writer.write(encode({"op": "subscribe"}))
            await writer.drain()
            self.subscribed = True
            while self.subscribed:
                line = await reader.readline()
                if not line:
                    break
                try:
                    event = decode_event(json.loads(line)["event"])
                    outcome = callback(event)
                    if inspect.isawaitable(outcome):
                        await outcome
                except Exception:
                    # One bad event or callback does not end the subscription.
                    logger.exception("Reporter event not handled: %r", line)
        finally:
            self.close()

    def close(self):
        """Ends the subscription and the connection; closing again does nothing."""
        self.subscribed = False
        writer, sock = self._writer, self._socket
        self._writer = self._socket = None
        if writer is not None:
            writer.close()
        elif sock is not None:
            sock.close()


class Explorer:
    """The job's whole test-suite tree, fetched when built (blocking): the object is the
    tree's root, false while the job has no suite yet."""

    def __init__(self, client, timeout=30):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            with socket_address(client.socketpath) as address:
                sock.connect(address)
            sock.sendall(encode({"op": "tree"}))
            with sock.makefile("rb") as lines:
                for line in lines:
                    message = json.loads(line)
                    if "tree" in message:
                        break
                else:
                    raise ConnectionError("the job closed its reporter socket before the tree came")
        tree = message["tree"]
        self._empty = not tree
        if tree:
            Node.__init__(self, tree)

    def __bool__(self):
        return not self._empty

    def __repr__(self):
        return f"<Explorer {getattr(self, 'name', 'empty')!r}>"
