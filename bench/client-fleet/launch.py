"""Starts a fleet of clients at once and waits for every one of them.

    launch.py CLIENT_PATTERN TERMINAL_PATTERN COUNT ARGUMENT

CLIENT_PATTERN and TERMINAL_PATTERN hold "{}" for the terminal's number; each
client runs with ROMLIFT_TERMINAL set to its terminal and its output in
TERMINAL.out.  Prints the fleet's wall seconds (from the first start to the
last exit); exits 1, naming them, when any client ended with another status
than 0.  Started with vfork (as subprocess does), not with the shell's fork:
the starts then cost the fleet milliseconds, not seconds, on a virtual machine
where copying a process is slow.
"""
import os
import subprocess
import sys
import time


def main():
    client, terminal, count, argument = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    started = time.monotonic()
    running = []
    for i in range(count):
        folder = terminal.format(i)
        env = dict(os.environ, ROMLIFT_TERMINAL=folder)
        with open(folder + ".out", "wb") as out:
            running.append(subprocess.Popen([client.format(i), argument], env=env, stdout=out,
                                            stderr=subprocess.STDOUT))
    failed = [(i, p.wait()) for i, p in enumerate(running)]
    elapsed = time.monotonic() - started
    failed = [(i, status) for i, status in failed if status != 0]
    for i, status in failed:
        print(f"terminal {i} ended with {status}", file=sys.stderr)
    print(f"{elapsed:.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
