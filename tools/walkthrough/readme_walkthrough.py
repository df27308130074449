#!/usr/bin/python3
"""Runs one part of the README's walk-through ("Rehearse an update by hand")
exactly as the README writes it, so the walk-through cannot drift from the
programs.

    readme_walkthrough.py README BUILD_DIR "SUBSECTION TITLE"

The subsection's ```sh blocks run in order as one bash script (set -euo
pipefail) from the README's folder, with B the build folder, W a fresh
scratch folder and PORT a free port.  Every "# prints: TEXT" line of a block
must be matched, in order, by the output.  Whatever the blocks leave running
(the FTP server) is stopped with their process group.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile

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


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    readme, build, title = sys.argv[1:]
    blocks = shell_blocks(subsection(readme, title))
    if not blocks:
        sys.exit("no ```sh blocks under %r" % title)
    expected = [line.split("# prints:", 1)[1].strip()
                for block in blocks for line in block.splitlines() if line.strip().startswith("# prints:")]
    script = "set -euo pipefail\n" + "\n".join(blocks) + "\n"
    with tempfile.TemporaryDirectory(prefix="walk-", dir=os.environ.get("TEST_TMPDIR")) as scratch:
        env = dict(os.environ, B=os.path.abspath(build), W=os.path.join(scratch, "walk"), PORT=str(free_port()))
        process = subprocess.Popen(["/bin/bash", "-c", script], cwd=os.path.dirname(os.path.abspath(readme)),
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            output, _ = process.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            output = b"(timed out after 240 s)\n"
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    text = output.decode("utf-8", errors="replace")
    failures = []
    if process.returncode != 0:
        failures.append("the walk-through ended with %d" % process.returncode)
    position = 0
    for line in expected:
        found = text.find(line, position)
        if found < 0:
            failures.append("the output lacks (in this order): %s" % line)
        else:
            position = found + len(line)
    if failures:
        print("----- script\n" + script + "----- output\n" + text + "-----")
        for failure in failures:
            print("FAILED: " + failure)
        return 1
    print(text)
    print("walk-through %r: passed (%d blocks, %d printed lines checked)" % (title, len(blocks), len(expected)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
