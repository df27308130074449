#!/usr/bin/python3
"""main-job-agent.py against servers that are not there or refuse it: each
case ends with exit code 1 and one line on standard error that names what
failed, never a Python traceback.

    main_job_agent_test.py PATH/TO/main-job-agent.py
"""
import logging
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

AGENT = None


class Server:
    """pyftpdlib on 127.0.0.1, a free port, one user, in a thread."""

    def __init__(self, root):
        authorizer = DummyAuthorizer()
        authorizer.add_user("term", "rehearsal", root, perm="elr")
        handler = type("Handler", (FTPHandler,), {"authorizer": authorizer})
        self.server = FTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"timeout": 0.05}, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.close_all()
        self.thread.join(5)


class Closer:
    """Accepts each connection and closes it before any greeting."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(4)
        self.port = self.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            while True:
                connection, _ = self.socket.accept()
                connection.close()
        except OSError:
            pass

    def stop(self):
        self.socket.close()


class AgentFailsWithOneLine(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="agent-")
        self.terminal = os.path.join(self.work, "terminal")
        os.makedirs(os.path.join(self.terminal, "fs"))
        open(os.path.join(self.terminal, "profile.txt"), "w").close()
        self.root = os.path.join(self.work, "server")
        os.makedirs(os.path.join(self.root, "pkgs"))

    def tearDown(self):
        shutil.rmtree(self.work)

    def agent(self, port, password="rehearsal", descriptor="/pkgs/Sample.apd", terminal=None):
        result = subprocess.run(["/usr/bin/python3", AGENT, "127.0.0.1", str(port), "term", descriptor,
                                 terminal or self.terminal],
                                input=(password + "\n").encode(), capture_output=True, timeout=60)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def assertOneLine(self, outcome, *words):
        code, out, err = outcome
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "", out)
        self.assertNotIn("Traceback", err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].startswith("main-job-agent: "), err)
        for word in words:
            self.assertIn(word, lines[0])

    def test_nothing_listens(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))  # bound, never listening: refused
            port = held.getsockname()[1]
            self.assertOneLine(self.agent(port), "no FTP server answers at 127.0.0.1:%d" % port,
                               "Connection refused")

    def test_server_closes_before_greeting(self):
        closer = Closer()
        try:
            self.assertOneLine(self.agent(closer.port), "no FTP server answers", "closed the connection")
        finally:
            closer.stop()

    def test_wrong_password_and_missing_descriptor(self):
        server = Server(self.root)
        try:
            self.assertOneLine(self.agent(server.port, password="wrong"), "did not log term in", "530")
            self.assertOneLine(self.agent(server.port, descriptor="/pkgs/None.apd"),
                               "cannot fetch /pkgs/None.apd", "550")
            with open(os.path.join(self.root, "pkgs", "Broken.apd"), "wb") as descriptor:
                descriptor.write(b"not a descriptor")
            self.assertOneLine(self.agent(server.port, descriptor="/pkgs/Broken.apd"), "does not decode")
        finally:
            server.stop()

    def test_bad_port_and_no_terminal(self):
        self.assertOneLine(self.agent("21x"), "PORT must be a number", "21x")
        self.assertOneLine(self.agent(21, terminal=os.path.join(self.work, "none")), "holds no terminal")


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
    unittest.main()
