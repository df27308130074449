#!/usr/bin/python3
"""An FTP server over TLS for the client's tests, on 127.0.0.1 only.

It serves one folder to one user and insists on TLS for the log-in and for
every data connection (AUTH TLS, PROT P).

  --cert, --key            the server's certificate (PEM, chain allowed) and key
  --data-cert, --data-key  show this certificate on data connections instead,
                           from a TLS context of their own, so that a data
                           connection never takes up the control
                           connection's session

The chosen port is written to --port-file once the server listens.
"""
import argparse
import logging
import os

from OpenSSL import SSL
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

data_context = None


class DataHandler(TLS_DTPHandler):
    def secure_connection(self, ssl_context):
        super().secure_connection(data_context if data_context is not None else ssl_context)


class Handler(TLS_FTPHandler):
    dtp_handler = DataHandler
    tls_control_required = True
    tls_data_required = True


def main():
    global data_context
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", default="term")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--data-cert")
    parser.add_argument("--data-key")
    args = parser.parse_args()

    logging.basicConfig(level=logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    Handler.authorizer = authorizer
    Handler.certfile = args.cert
    Handler.keyfile = args.key
    Handler.passive_ports = None
    Handler.permit_foreign_addresses = False
    if args.data_cert:
        data_context = SSL.Context(Handler.ssl_protocol)
        data_context.use_certificate_chain_file(args.data_cert)
        data_context.use_privatekey_file(args.data_key or args.data_cert)
        data_context.set_options(Handler.ssl_options)
    server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, args.port_file)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
