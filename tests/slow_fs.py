"""A file system whose every answer takes a few milliseconds, with a gate that holds its answers:
a name a job made slow to look at, and one whose look waits until the test lets it go. A FUSE
server, in a process of its own (a look that waits holds up the thread that made it, and that
thread may hold the interpreter's lock): it speaks the kernel's protocol on /dev/fuse itself.

    python slow_fs.py MOUNTPOINT

serves one directory holding `job.log` at MOUNTPOINT. On stdin it takes `close` (answers are held
from then on), `hold TID` (those to the thread TID are), `open` (held answers go, and answers
flow again) and `append TEXT` (a line added to job.log); on stdout it says `ready`, `look NAME|NODE TID` for each request that looks up a
name or a node's attributes (TID: the thread that made it; job.log is node 2) and `held TID` for each request held. A
gate left closed opens by itself after HOLD_MOST seconds (saying `opened alone`), so that a
thread held by mistake is let go. End of stdin: it unmounts and ends. Where mounting is not
allowed, it says `cannot mount ERRNO` and ends.
"""

import ctypes
import errno
import os
import select
import stat
import struct
import sys
import time

DELAY = 0.003  # seconds every answer takes
HOLD_MOST = 60

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
LOOKUP, FORGET, GETATTR, OPEN, READ, RELEASE, FLUSH, INIT = 1, 2, 3, 14, 15, 18, 25, 26
OPENDIR, READDIR, RELEASEDIR, INTERRUPT, BATCH_FORGET, STATX = 27, 28, 29, 36, 42, 52
LOOKS = (LOOKUP, GETATTR, STATX)
NO_REPLY = (FORGET, BATCH_FORGET, INTERRUPT)
ROOT, FILE = 1, 2
NAME = b"job.log"


def say(*words):
    print(*words, flush=True)


class Server:
    def __init__(self, fd):
        self.fd = fd
        self.content = b"".join(b"slow line %d\n" % n for n in range(10))
        self.closed_at = None
        self.only = None  # the thread whose answers are held, None: all
        self.held = []
        self.stamp = int(time.time())

    def attr(self, node):
        if node == ROOT:
            mode, size, links = stat.S_IFDIR | 0o755, 0, 2
        else:
            mode, size, links = stat.S_IFREG | 0o644, len(self.content), 1
        t = self.stamp
        return ATTR.pack(node, size, (size + 511) // 512, t, t, t, 0, 0, 0, mode, links,
                         os.getuid(), os.getgid(), 0, 4096, 0)

    def answer(self, opcode, node, body):
        """(error, payload) of a request."""
        if opcode == INIT:
            major, minor, readahead, flags = struct.unpack_from("<IIII", body)
            out = struct.pack("<IIIIHHIIHHII", 7, min(minor, 31), readahead, 0, 16, 12, 65536, 1, 0, 0, 0, 0)
            return 0, out + bytes(64 - len(out))
        if opcode == LOOKUP:
            if node == ROOT and body.split(b"\0", 1)[0] == NAME:
                return 0, struct.pack("<QQQQII", FILE, 1, 0, 0, 0, 0) + self.attr(FILE)
            return -errno.ENOENT, b""
        if opcode == GETATTR:
            return 0, struct.pack("<QII", 0, 0, 0) + self.attr(node)
        if opcode in (OPEN, OPENDIR):
            return 0, struct.pack("<QIi", 0, 1 if opcode == OPEN else 0, 0)  # direct reads, no cache
        if opcode == READ:
            offset, size = struct.unpack_from("<QI", body, 8)
            return 0, self.content[offset:offset + size]
        if opcode == READDIR:
            return 0, b""
        if opcode in (RELEASE, RELEASEDIR, FLUSH):
            return 0, b""
        return -errno.ENOSYS, b""

    def reply(self, unique, error, payload):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), error, unique) + payload)
        except OSError as e:  # the asker was interrupted, or the mount went away
            if e.errno not in (errno.ENOENT, errno.ENODEV):
                raise

    def request(self, data):
        _, opcode, unique, node, _, _, tid, _, _ = IN_HEADER.unpack_from(data)
        body = data[IN_HEADER.size:]
        if opcode in LOOKS:
            say("look", body.split(b"\0", 1)[0].decode() if opcode == LOOKUP else node, tid)
        if opcode in NO_REPLY:
            return
        error, payload = self.answer(opcode, node, body)
        if self.closed_at is not None and opcode != INIT and self.only in (None, tid):
            self.held.append((unique, error, payload))
            say("held", tid)
            return
        time.sleep(DELAY)
        self.reply(unique, error, payload)

    def open_gate(self):
        self.closed_at = None
        for held in self.held:
            self.reply(*held)
        self.held = []

    def command(self, line):
        word, _, rest = line.strip().partition(" ")
        if word in ("close", "hold"):
            self.closed_at = time.monotonic()
            self.only = int(rest) if word == "hold" else None
        elif word == "open":
            self.open_gate()
        elif word == "append":
            self.content += rest.encode() + b"\n"


def main(mountpoint):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/dev/fuse", os.O_RDWR)
    options = f"fd={fd},rootmode=40000,user_id={os.getuid()},group_id={os.getgid()}".encode()
    if libc.mount(b"slowfs", mountpoint.encode(), b"fuse", ctypes.c_ulong(6), options) != 0:  # nosuid, nodev
        say("cannot mount", ctypes.get_errno())
        return
    server = Server(fd)
    say("ready")
    pending = b""
    try:
        while True:
            wait = None if server.closed_at is None else max(0, server.closed_at + HOLD_MOST - time.monotonic())
            ready, _, _ = select.select([fd, sys.stdin], [], [], wait)
            if server.closed_at is not None and time.monotonic() >= server.closed_at + HOLD_MOST:
                say("opened alone")
                server.open_gate()
            if sys.stdin in ready:
                # (read as it comes: a buffered readline would keep a second command unseen)
                data = os.read(sys.stdin.fileno(), 65536)
                if not data:
                    break
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    server.command(line.decode())
            if fd in ready:
                try:
                    data = os.read(fd, 1 << 20)
                except OSError as e:
                    if e.errno in (errno.ENOENT, errno.EINTR, errno.EAGAIN):  # an interrupted request
                        continue
                    if e.errno == errno.ENODEV:  # unmounted
                        break
                    raise
                server.request(data)
    finally:
        server.open_gate()
        libc.umount2(mountpoint.encode(), 2)  # MNT_DETACH
        os.close(fd)


if __name__ == "__main__":
    main(sys.argv[1])
