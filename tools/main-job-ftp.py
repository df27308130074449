#!/usr/bin/python3
"""The package server of the main job: one FTP user on 127.0.0.1, on a free
port, serving one folder.  The password is read from standard input, so it
is on no command line; the port is written to PORT_FILE once the server
listens.

    main-job-ftp.py ROOT USER PORT_FILE < password
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: main-job-ftp.py ROOT USER PORT_FILE < password")
    root, user, port_file = sys.argv[1:]
    password = sys.stdin.readline().rstrip("\r\n")
    if not password:
        sys.exit("main-job-ftp.py: no password on standard input")
    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmw")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    Handler.permit_foreign_addresses = False
    Handler.banner = "ROMLIFT main job package server"
    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
