#!/usr/bin/python3
"""An FTP server for the client's network tests, on 127.0.0.1 only.

It serves one folder to one user and can misbehave on cue, each fault for
the first N transfers only, so that a retry of the client goes through:

  --drop-after N      end the data connection cleanly after N bytes of a RETR
  --reset-after N     abort the data connection after N bytes (server error)
  --stall-after N     send N bytes of a RETR, then nothing more
  --refuse-rest       answer REST with 502
  --refuse-size       answer SIZE with 502 (a server that does not know it)
  --rest-226          answer REST with a stray 226 first, then 350
  --refuse-port N     answer the first N PORT commands with 501
  --retr-425 N        answer the first N RETR commands with 425
  --long-greeting N   a multi-line greeting of N bytes, sent at once
  --multiline         multi-line greeting and TYPE reply, with a line of
                      digits inside that is not the final line
  --fault-times K     how many transfers each RETR fault hits (default 1)
  --fault-file NAME   the RETR faults hit only files of this name
  --writable          the user may upload and make folders (a deployment)
  --refuse-pasv       answer PASV and EPSV with 502 (active mode only), and a
                      transfer command sent with no data connection set up
                      with 425 at once, as most servers do (pyftpdlib holds
                      it for a data connection that never comes)
  --no-connect-back   take PORT but never connect to it; answer NLST and RETR
                      with 150 and then nothing
  --silent VERB       never answer VERB (e.g. PASV): the server stops
                      answering, the control connection stays open
  --reset-on VERB     reset the control connection when VERB comes
  --control-faults K  how many times --silent and --reset-on hit (default:
                      every time)
  --control-skip N    --silent and --reset-on let the first N commands of
                      their verb pass before they hit (default 0)
  --fault-skip N      the RETR faults let the first N transfers they would
                      hit pass (default 0), so a test can cut the Nth one
  --answer VERB N TEXT  the Nth command VERB (counted per verb; "N+" for
                      that one and every later one) is answered with the
                      reply TEXT (e.g. "450 Busy") and not carried out;
                      VERB:NAME counts only commands whose argument ends in
                      the file name NAME.  May be given several times; the
                      first that matches applies.
  --log FILE          append each command's verb to FILE, one a line

The chosen port is written to --port-file once the server listens.
"""
import argparse
import logging
import os
import socket
import struct
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

args = None
lock = threading.Lock()
counters = {"retr_faults": 0, "retr_skipped": 0, "port": 0, "retr425": 0, "control_faults": 0,
            "control_seen": 0}
answers_seen = {}


class FaultyFile:
    """A file whose reads end, fail or hang after a number of bytes."""

    def __init__(self, inner, limit, kind):
        self.inner = inner
        self.limit = limit
        self.kind = kind
        self.sent = 0
        self.name = inner.name

    @property
    def closed(self):
        return self.inner.closed

    def seek(self, *a):
        return self.inner.seek(*a)

    def tell(self):
        return self.inner.tell()

    def close(self):
        return self.inner.close()

    def read(self, size=-1):
        if self.sent >= self.limit:
            if self.kind == "drop":
                return b""
            if self.kind == "reset":
                raise OSError("transfer aborted by the test server")
            time.sleep(3600)
            return b""
        want = self.limit - self.sent
        if size is not None and 0 <= size < want:
            want = size
        data = self.inner.read(want)
        self.sent += len(data)
        return data


def retr_fault(filename):
    if args.fault_file and os.path.basename(filename) != args.fault_file:
        return None
    for kind, limit in (("drop", args.drop_after), ("reset", args.reset_after), ("stall", args.stall_after)):
        if limit is not None:
            with lock:
                if counters["retr_skipped"] < args.fault_skip:
                    counters["retr_skipped"] += 1
                    return None
                if counters["retr_faults"] < args.fault_times:
                    counters["retr_faults"] += 1
                    return kind, limit
    return None


def control_fault():
    with lock:
        counters["control_seen"] += 1
        if counters["control_seen"] <= args.control_skip:
            return False
        if args.control_faults is not None and counters["control_faults"] >= args.control_faults:
            return False
        counters["control_faults"] += 1
        return True


def scripted_answer(cmd, arg):
    """The reply --answer gives this command, or None."""
    with lock:
        counted = set()
        found = None
        for verb, when, text in args.answer:
            name = None
            if ":" in verb:
                verb, name = verb.split(":", 1)
            if verb.upper() != cmd or (name is not None and os.path.basename(arg or "") != name):
                continue
            key = (cmd, name)
            if key not in counted:
                counted.add(key)
                answers_seen[key] = answers_seen.get(key, 0) + 1
            count = answers_seen[key]
            first = int(when.rstrip("+"))
            if found is None and (count >= first if when.endswith("+") else count == first):
                found = text
        return found


class FaultyFS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        if "r" in mode:
            fault = retr_fault(filename)
            if fault is not None:
                return FaultyFile(f, fault[1], fault[0])
        return f


class Handler(FTPHandler):
    abstracted_fs = FaultyFS

    def pre_process_command(self, line, cmd, arg):
        if args.log:
            with lock:
                with open(args.log, "a") as log:
                    log.write(cmd + "\n")
        if cmd in (args.silent, args.reset_on) and control_fault():
            if cmd == args.silent:
                return
            # A close with a zero linger time sends RST, as a server that
            # crashed or a middle box that dropped the connection does.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close()
            return
        answer = scripted_answer(cmd, arg)
        if answer is not None:
            self.respond(answer)
            return
        return super().pre_process_command(line, cmd, arg)

    def ftp_PASV(self, line):
        if args.refuse_pasv:
            self.respond("502 PASV refused by the test server.")
            return
        return super().ftp_PASV(line)

    def ftp_EPSV(self, line):
        if args.refuse_pasv:
            self.respond("502 EPSV refused by the test server.")
            return
        return super().ftp_EPSV(line)

    def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
        if (args.refuse_pasv and self.data_channel is None and self._dtp_acceptor is None
                and self._dtp_connector is None):
            if file:
                file.close()
            self.respond("425 Use PORT or PASV first.")
            return
        return super().push_dtp_data(data, isproducer, file, cmd)

    def _never_connecting(self):
        self.respond("150 File status okay. About to open data connection.")

    def handle(self):
        if args.long_greeting:
            self.on_connect()
            lines = []
            size = 0
            while size < args.long_greeting:
                line = "220-%s\r\n" % ("x" * 70)
                lines.append(line)
                size += len(line)
            self.push("".join(lines) + "220 Ready\r\n")
        elif args.multiline:
            self.on_connect()
            self.push("220-Package server for the tests\r\n"
                      "220-2048 terminals served today\r\n"
                      " indented text\r\n"
                      "220 Ready\r\n")
        else:
            super().handle()

    def ftp_TYPE(self, line):
        if args.multiline:
            self.push("200-Binary it is\r\n1234 not the end\r\n")
        return super().ftp_TYPE(line)

    def ftp_REST(self, line):
        if args.refuse_rest:
            self.respond("502 REST not implemented here.")
            return
        if args.rest_226:
            self.push("226 Late end of an earlier transfer.\r\n")
        return super().ftp_REST(line)

    def ftp_SIZE(self, path):
        if args.refuse_size:
            self.respond("502 SIZE not implemented here.")
            return
        return super().ftp_SIZE(path)

    def ftp_NLST(self, path):
        if args.no_connect_back:
            self._never_connecting()
            return
        return super().ftp_NLST(path)

    def ftp_PORT(self, line):
        if args.no_connect_back:
            self.respond("200 Active data connection established.")
            return
        with lock:
            refuse = counters["port"] < args.refuse_port
            counters["port"] += 1
        if refuse:
            self.respond("501 PORT refused by the test server.")
            return
        return super().ftp_PORT(line)

    def ftp_RETR(self, file):
        if args.no_connect_back:
            self._never_connecting()
            return
        with lock:
            refuse = counters["retr425"] < args.retr_425
            counters["retr425"] += 1
        if refuse:
            self.respond("425 Can't open data connection.")
            return
        return super().ftp_RETR(file)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="term")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--drop-after", type=int)
    parser.add_argument("--reset-after", type=int)
    parser.add_argument("--stall-after", type=int)
    parser.add_argument("--fault-times", type=int, default=1)
    parser.add_argument("--refuse-rest", action="store_true")
    parser.add_argument("--rest-226", action="store_true")
    parser.add_argument("--refuse-size", action="store_true")
    parser.add_argument("--refuse-port", type=int, default=0)
    parser.add_argument("--retr-425", type=int, default=0)
    parser.add_argument("--multiline", action="store_true")
    parser.add_argument("--long-greeting", type=int, default=0)
    parser.add_argument("--writable", action="store_true")
    parser.add_argument("--fault-file")
    parser.add_argument("--refuse-pasv", action="store_true")
    parser.add_argument("--no-connect-back", action="store_true")
    parser.add_argument("--silent")
    parser.add_argument("--reset-on")
    parser.add_argument("--control-faults", type=int)
    parser.add_argument("--control-skip", type=int, default=0)
    parser.add_argument("--fault-skip", type=int, default=0)
    parser.add_argument("--answer", nargs=3, metavar=("VERB", "N", "TEXT"), action="append",
                        default=[])
    parser.add_argument("--log")
    args = parser.parse_args()

    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmw" if args.writable else "elr")
    Handler.authorizer = authorizer
    Handler.passive_ports = None
    Handler.permit_foreign_addresses = False
    server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    sys.stdout.flush()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
