#!/usr/bin/python3
"""Runs one part of the README's walk-through ("Rehearse an update by hand")
exactly as the README writes it, so the walk-through cannot drift from the
programs.

    readme_walkthrough.py [--port-taken | --fails-after-server] README BUILD_DIR "SUBSECTION TITLE"

The subsection's ```sh blocks run in order as one bash script (set -euo
pipefail) from the README's folder, with B the build folder, W a fresh
scratch folder and PORT a free port.  Every "# prints: TEXT" line of a block
must be matched, in order, by the output.  Whatever the blocks leave running
(the FTP server) is stopped with their process group.

With --port-taken, PORT is a port another program listens on, as a newcomer
on a shared machine may find the README's: the blocks must stop at once
with one line that says so, and nothing else.

With --fails-after-server, a command after the server's start fails (B names
a folder without the programs), as under `bash -e` any failure would: the
blocks must stop their FTP server themselves as they end, so that nothing
of theirs is left running or holding the port.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

SECTION = "## Rehearse an update by hand"


def subsection(readme, title):
    text = open(readme, encoding="utf-8").read()
    start = text.find("\n" + SECTION + "\n")
    if start < 0:
        sys.exit("README has no section %r" % SECTION)
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)]
    heading = "\n### " + title + "\n"
    at = section.find(heading)
    if at < 0:
        sys.exit("README section %r has no subsection %r" % (SECTION, title))
    after = section.find("\n### ", at + 1)
    return section[at:after if after >= 0 else len(section)]


def shell_blocks(text):
    """The ```sh blocks, in order, with the fence's indentation taken off."""
    blocks = []
    for match in re.finditer(r"^([ \t]*)```sh\n(.*?)^\1```[ \t]*$", text, re.M | re.S):
        indent = match.group(1)
        lines = []
        for line in match.group(2).splitlines():
            if line.startswith(indent):
                line = line[len(indent):]
            elif line.strip():
                sys.exit("a line of a ```sh block is not indented like its fence: %r" % line)
            lines.append(line)
        blocks.append("\n".join(lines))
    return blocks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(script, readme, build, port, left_running=None):
    """The script's exit code and output (both streams).  `left_running`, a
    list, gets whether any process of the script was still there when the
    script had ended."""
    with tempfile.TemporaryDirectory(prefix="walk-", dir=os.environ.get("TEST_TMPDIR")) as scratch:
        env = dict(os.environ, B=os.path.abspath(build), W=os.path.join(scratch, "walk"), PORT=str(port))
        process = subprocess.Popen(["/bin/bash", "-c", script], cwd=os.path.dirname(os.path.abspath(readme)),
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            output, _ = process.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            output = b"(timed out after 240 s)\n"
        finally:
            if left_running is not None:
                left_running.append(group_alive(process.pid))
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    return process.returncode, output.decode("utf-8", errors="replace")


def group_alive(group):
    """True while a process of the group lives on (a killed one may take a
    moment to go)."""
    for _ in range(50):
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return False
        time.sleep(0.1)
    return True


def report(failures, text, passed, before_output=""):
    """The exit code for a run of the blocks that printed `text`.  With
    failures 1, after `before_output` (the script, where that helps), the
    output and a FAILED line for each, so that a failed test shows what it
    saw; else 0, after the output and the line `passed`."""
    if failures:
        print(before_output + "----- output\n" + text + "-----")
        for failure in failures:
            print("FAILED: " + failure)
        return 1
    print(text)
    print(passed)
    return 0


def fails_after_server(script, readme, build):
    """Runs the blocks with B naming a folder without the programs, so the
    first program after the server's start fails: they must end non-zero and
    leave nothing running, the port free again."""
    port = free_port()
    left = []
    with tempfile.TemporaryDirectory(prefix="no-build-", dir=os.environ.get("TEST_TMPDIR")) as empty:
        code, text = run(script, readme, empty, port, left)
    failures = []
    if code == 0:
        failures.append("the walk-through went on without its programs")
    if left and left[0]:
        failures.append("a process of the walk-through (its FTP server) was still running after it ended")
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", port)) == 0:
            failures.append("something still listens on port %d" % port)
    return report(failures, text,
                  "walk-through failing after its server started (port %d): nothing left running" % port)


def port_taken(script, readme, build):
    """Runs the blocks with their port held by a listener that never
    answers; they must end non-zero with one line naming the cause."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(8)
        port = holder.getsockname()[1]
        code, text = run(script, readme, build, port)
    lines = [line for line in text.splitlines() if line.strip()]
    failures = []
    if code == 0:
        failures.append("the walk-through went on with its port taken")
    if len(lines) != 1:
        failures.append("it printed %d lines, not one" % len(lines))
    if "Address already in use" not in text or str(port) not in text:
        failures.append("no line names the port and that it is in use")
    return report(failures, text, "walk-through with port %d taken: stopped with one line" % port)


def main():
    arguments = sys.argv[1:]
    taken = arguments[:1] == ["--port-taken"]
    failing = arguments[:1] == ["--fails-after-server"]
    if taken or failing:
        arguments = arguments[1:]
    if len(arguments) != 3:
        sys.exit(__doc__)
    readme, build, title = arguments
    blocks = shell_blocks(subsection(readme, title))
    if not blocks:
        sys.exit("no ```sh blocks under %r" % title)
    expected = [line.split("# prints:", 1)[1].strip()
                for block in blocks for line in block.splitlines() if line.strip().startswith("# prints:")]
    script = "set -euo pipefail\n" + "\n".join(blocks) + "\n"
    if taken:
        return port_taken(script, readme, build)
    if failing:
        return fails_after_server(script, readme, build)
    code, text = run(script, readme, build, free_port())
    failures = []
    if code != 0:
        failures.append("the walk-through ended with %d" % code)
    position = 0
    for line in expected:
        found = text.find(line, position)
        if found < 0:
            failures.append("the output lacks (in this order): %s" % line)
        else:
            position = found + len(line)
    return report(failures, text,
                  "walk-through %r: passed (%d blocks, %d printed lines checked)" % (title, len(blocks), len(expected)),
                  "----- script\n" + script)


if __name__ == "__main__":
    sys.exit(main())
