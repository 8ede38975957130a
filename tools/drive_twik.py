#!/usr/bin/env python3
"""Drives twik through its main paths on a pseudo-terminal.

Usage: drive_twik.py COMMAND... (the command that runs twik, e.g. under valgrind)

Types the help, show, a session start, a line into the session, the switch back,
show, kill, the version and the quit key, waiting each time (with generous
deadlines) for what twik must answer. The exit status is the command's own when
the whole dialogue went through, 2 when an answer did not come in time.
"""
import os
import pty
import select
import sys
import time

DEADLINE = 60.0  # seconds per answer: valgrind makes twik many times slower

CTRL_X = b"\x18"
CTRL_P = b"\x10"


class Dialogue:
    def __init__(self, argv):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        self.out = b""
        self.seen = 0  # answers are looked for only after the previous one

    def read_some(self, until):
        left = until - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.fd], [], [], left)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: every slave descriptor is closed
            data = b""
        if not data:
            return False
        self.out += data
        return True

    def expect(self, text):
        until = time.monotonic() + DEADLINE
        while True:
            at = self.out.find(text, self.seen)
            if at >= 0:
                self.seen = at + len(text)
                return
            if not self.read_some(until):
                self.fail("no %r within %ds" % (text, DEADLINE))

    def type(self, keys):
        os.write(self.fd, keys)

    def finish(self):
        until = time.monotonic() + DEADLINE
        while self.read_some(until):
            pass
        while True:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done == self.pid:
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() > until:
                self.fail("twik did not end after the quit key")
            time.sleep(0.1)

    def fail(self, why):
        sys.stderr.write("drive_twik: %s; the terminal showed:\n" % why)
        sys.stderr.write(self.out.decode("utf-8", "replace") + "\n")
        try:
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass
        sys.exit(2)


def main():
    d = Dialogue(sys.argv[1:])
    d.expect(b"TWIK> ")
    d.type(b"?\n")
    d.expect(b"help           print help.")
    d.expect(b"TWIK> ")
    d.type(b"show\n")
    d.expect(b"sid      command      name")
    d.expect(b"TWIK> ")
    d.type(b"r1 core\n")
    d.expect(b"stand-in router localhost 2001")
    d.type(b"hello\n")
    d.expect(b"hello")
    d.type(CTRL_X)
    d.expect(b"TWIK> ")
    d.type(b"show\n")
    d.expect(b"r1      core")
    d.expect(b"TWIK> ")
    d.type(b"kill 0\n")
    d.expect(b"session 0 was killed")
    d.expect(b"TWIK> ")
    d.type(b"Z\n")
    d.expect(b"dedicated to Zorane")
    d.expect(b"TWIK> ")
    d.type(CTRL_P)
    sys.exit(d.finish())


if __name__ == "__main__":
    main()
