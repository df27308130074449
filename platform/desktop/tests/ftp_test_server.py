"""A throw-away FTP server for tests: pyftpdlib on 127.0.0.1 and a free port.

Prints "PORT <n>" once it listens, then serves until it is terminated.
Users (all with the folder given as --root as home):
  deployer / s3cret-pass   may do everything
  nomkd    / nomkd-pass    may list, change folder and store, not make folders
  nostor   / nostor-pass   may list, change folder and make folders, not store
  nopwd    / nopwd-pass    may do everything but learn the current folder
  chatty   / chatty-pass   may do everything, but every store is refused
                           with a reply of several hundred characters
With --home-subdir NAME the users log in to ROOT/NAME (created when missing),
so relative paths and the login folder can be told apart from "/".
With --store-log FILE every completely received file is appended to FILE as
one line, in the order they arrive: its path relative to --root, a blank,
and the transfer type it came in ("a" ASCII, "i" binary).  This server
stores ASCII transfers unchanged.
With --login-log FILE every successful login appends a line "login USER", so
a test can count the control connections a client needed.
Faults, counted over every STOR the server receives from its start:
With --refuse-store N the Nth STOR is refused with 550 before any byte.
With --full-from-store N the disk is full from the Nth STOR on: each such
store keeps the first half of its first block and ends "426 No space left
on device" (a store of an empty file still succeeds).
With --no-mdtm the server answers MDTM as a command it does not have (502).
With --cut-store-file FILE, before each STOR the number N in FILE (when it
exists) is lowered by one; the STOR that brings it to 0 is refused with 451
and FILE is removed, so a test cuts the Nth store of a deploy it starts.
With --pause-retr NAME SECONDS every RETR of a file named NAME waits SECONDS
before the server opens the file; the server then serves each session on a
thread of its own, so only that session waits.  With --retr-log FILE every
RETR appends "RETR PATH" to FILE before the server opens the file.
With --fail VERB N HOW the Nth command VERB (STOR, DELE, RNFR, RNTO, CWD,
MKD, RMD, TYPE, EPRT, PORT, ...) the server receives, counted per verb (with
N written "N+": that one and every later one), is refused with 550 (HOW
"refuse"), meets a control connection closed without an answer (HOW
"cut"), or (MKD only, HOW "taken") finds the folder made a moment before by
someone else: the server makes it, then refuses.  --fail may be given
several times; the first that matches a command applies.
With --no-rename every RNFR is refused with 502: a server that renames
nothing.
"""
import argparse
import errno
import logging
import os
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer, ThreadedFTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--home-subdir", default="")
    parser.add_argument("--store-log", default="")
    parser.add_argument("--login-log", default="")
    parser.add_argument("--refuse-store", type=int, default=0)
    parser.add_argument("--full-from-store", type=int, default=0)
    parser.add_argument("--no-mdtm", action="store_true")
    parser.add_argument("--cut-store-file", default="")
    parser.add_argument("--pause-retr", nargs=2, metavar=("NAME", "SECONDS"), default=None)
    parser.add_argument("--retr-log", default="")
    parser.add_argument("--fail", nargs=3, metavar=("VERB", "N", "HOW"), action="append",
                        default=[])
    parser.add_argument("--no-rename", action="store_true")
    args = parser.parse_args()
    cut_lock = threading.Lock()
    stores = [0]
    seen = {}

    def failing(fault, cmd, count):
        verb, when, _ = fault
        if cmd != verb.upper():
            return False
        first = int(when.rstrip("+"))
        return count >= first if when.endswith("+") else count == first

    logging.basicConfig(level=logging.WARNING)
    home = os.path.join(args.root, args.home_subdir) if args.home_subdir else args.root
    os.makedirs(home, exist_ok=True)
    authorizer = DummyAuthorizer()
    authorizer.add_user("deployer", "s3cret-pass", home, perm="elradfmwMT")
    authorizer.add_user("nomkd", "nomkd-pass", home, perm="elrw")
    authorizer.add_user("nostor", "nostor-pass", home, perm="elrm")
    authorizer.add_user("nopwd", "nopwd-pass", home, perm="elradfmwMT")
    authorizer.add_user("chatty", "chatty-pass", home, perm="elradfmwMT")

    class FullFile:
        """A file on a full disk: half of the first block fits."""

        def __init__(self, file):
            self._file = file
            self.name = file.name
            self.closed = False

        def write(self, data):
            self._file.write(data[:len(data) // 2])
            self._file.flush()
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        def close(self):
            self.closed = True
            self._file.close()

    class FaultyFS(AbstractedFS):
        def open(self, filename, mode):
            file = AbstractedFS.open(self, filename, mode)
            if "w" in mode and args.full_from_store and stores[0] >= args.full_from_store:
                return FullFile(file)
            return file

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            seen[cmd] = seen.get(cmd, 0) + 1
            fault = next((f for f in args.fail if failing(f, cmd, seen[cmd])), None)
            if fault:
                if fault[2] == "cut":
                    self.close()
                    return
                if fault[2] == "taken":
                    os.makedirs(self.fs.ftp2fs(self.fs.ftpnorm(arg)), exist_ok=True)
                self.respond("550 %s %d refused on purpose." % (cmd, seen[cmd]))
                return
            if args.no_rename and cmd == "RNFR":
                self.respond("502 Renaming is not offered here.")
                return
            return FTPHandler.pre_process_command(self, line, cmd, arg)

        def ftp_PWD(self, line):
            if self.username == "nopwd":
                self.respond("550 No current folder for you.")
                return
            return FTPHandler.ftp_PWD(self, line)

        def ftp_MDTM(self, path):
            if args.no_mdtm:
                self.respond("502 Command not implemented.")
                return
            return FTPHandler.ftp_MDTM(self, path)

        def ftp_STOR(self, file, mode="w"):
            stores[0] += 1
            if stores[0] == args.refuse_store:
                self.respond("550 Store %d refused on purpose." % stores[0])
                return
            if args.cut_store_file:
                with cut_lock:
                    try:
                        with open(args.cut_store_file) as cut:
                            left = int(cut.read().strip() or "0") - 1
                    except (OSError, ValueError):
                        left = -1
                    if left == 0:
                        os.remove(args.cut_store_file)
                    elif left > 0:
                        with open(args.cut_store_file, "w") as cut:
                            cut.write("%d\n" % left)
                if left == 0:
                    self.respond("451 Store cut on purpose.")
                    return
            if self.username == "chatty":
                self.respond("553 " + "Refused, and here is why at length. " * 12)
                return
            return FTPHandler.ftp_STOR(self, file, mode)

        def ftp_RETR(self, file):
            if args.retr_log:
                with open(args.retr_log, "a") as log:
                    log.write("RETR %s\n" % os.path.relpath(file, args.root))
            if args.pause_retr and os.path.basename(file) == args.pause_retr[0]:
                time.sleep(float(args.pause_retr[1]))
            return FTPHandler.ftp_RETR(self, file)

        def on_login(self, username):
            if args.login_log:
                with open(args.login_log, "a") as log:
                    log.write("login %s\n" % username)

        def on_file_received(self, file):
            if args.store_log:
                with open(args.store_log, "a") as log:
                    log.write("%s %s\n" % (os.path.relpath(file, args.root), self._current_type))

    Handler.authorizer = authorizer
    Handler.abstracted_fs = FaultyFS
    Handler.banner = "romlift test server ready"
    Handler.auth_failed_timeout = 0  # answer a wrong password at once
    server_class = ThreadedFTPServer if args.pause_retr else FTPServer
    server = server_class(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
