#!/usr/bin/env python3
"""Captures the seeds of the SFTP reply fuzzer: real replies of OpenSSH's sftp-server, one kind
to a file, as the server frames them. It talks to the server over pipes, in a folder of its own
whose files have fixed times, so that a second capture gives the same bytes.

Usage: tests/fuzz/capture_sftp_seeds.py [OUTPUT_DIR]   (default tests/data/sftp)
"""

import os
import struct
import subprocess
import sys
import tempfile

SERVER = "/usr/lib/openssh/sftp-server"
FIXED_TIME = 1700000000


def u32(value):
    return struct.pack(">I", value)


def u64(value):
    return struct.pack(">Q", value)


def string(value):
    return u32(len(value)) + value


class Server:
    def __init__(self, folder):
        self.process = subprocess.Popen(
            [SERVER], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        self.last_id = 0

    def send(self, kind, body, with_id=True):
        if with_id:
            self.last_id += 1
            body = u32(self.last_id) + body
        packet = bytes([kind]) + body
        self.process.stdin.write(u32(len(packet)) + packet)
        self.process.stdin.flush()

    def reply(self):
        length = self.process.stdout.read(4)
        return length + self.process.stdout.read(struct.unpack(">I", length)[0])

    def call(self, kind, body):
        self.send(kind, body)
        return self.reply()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def handle_of(reply):
    (length,) = struct.unpack(">I", reply[9:13])
    return reply[13 : 13 + length]


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "tests/data/sftp"
    os.makedirs(output, exist_ok=True)
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "notes.txt"), "wb") as file:
            file.write(b"first line\nsecond line\n")
        os.mkdir(os.path.join(folder, "logs"))
        for name in ("notes.txt", "logs", "."):
            os.utime(os.path.join(folder, name), (FIXED_TIME, FIXED_TIME))

        server = Server(folder)
        replies = {}
        server.send(1, u32(3), with_id=False)  # SSH_FXP_INIT, version 3
        replies["version"] = server.reply()
        replies["limits"] = server.call(200, string(b"limits@openssh.com"))
        replies["handle"] = server.call(11, string(b"."))  # SSH_FXP_OPENDIR
        folder_handle = handle_of(replies["handle"])
        replies["name"] = server.call(12, string(folder_handle))  # SSH_FXP_READDIR
        replies["status_eof"] = server.call(12, string(folder_handle))
        replies["status_ok"] = server.call(4, string(folder_handle))  # SSH_FXP_CLOSE
        replies["attrs"] = server.call(17, string(b"notes.txt"))  # SSH_FXP_STAT
        replies["status_no_such_file"] = server.call(17, string(b"missing"))
        opened = server.call(3, string(b"notes.txt") + u32(1) + u32(0))  # SSH_FXP_OPEN, read
        file_handle = handle_of(opened)
        replies["data"] = server.call(5, string(file_handle) + u64(0) + u32(32768))
        server.call(4, string(file_handle))
        server.close()

    for name, reply in replies.items():
        with open(os.path.join(output, name + ".bin"), "wb") as file:
            file.write(reply)
    # One session's replies in a row, as the stream frames them one after another.
    with open(os.path.join(output, "session.bin"), "wb") as file:
        file.write(b"".join(replies.values()))


if __name__ == "__main__":
    main()
