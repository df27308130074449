#!/usr/bin/python3
"""The terminal agent's part of an install, on a simulated terminal: read the
package descriptor from the package server by FTP, fetch every file it lists
into its place on the terminal (the client and response file into \\Windows,
the flash library into \\Temp, where the client takes it over), and print
the install command the agent would run.

    main-job-agent.py HOST PORT USER DESCRIPTOR_PATH TERMINAL_FOLDER < password

DESCRIPTOR_PATH is the descriptor's path on the server ("/pkgs/Sample.apd").
Server paths in the descriptor are relative to the server's root; one that
climbs out of it is refused.
"""
import ftplib
import io
import os
import posixpath
import subprocess
import sys

DECODER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "builder", "core", "tests",
                       "package_decode.py")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            out.append({"\\": "\\", "r": "\r", "n": "\n"}.get(nxt, nxt))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def host_path(fs_root, device_path):
    """The host file for a device path; folders match without regard to
    case, as on the device.  A path that climbs out is refused."""
    parts = [p for p in device_path.replace("/", "\\").split("\\") if p]
    if not parts or any(p in (".", "..") for p in parts):
        raise ValueError("bad device path %r" % device_path)
    here = fs_root
    for i, part in enumerate(parts):
        match = None
        if os.path.isdir(here):
            for name in os.listdir(here):
                if name.lower() == part.lower():
                    match = name
                    break
        if match is None:
            match = part
            if i < len(parts) - 1:
                os.makedirs(os.path.join(here, match), exist_ok=True)
        here = os.path.join(here, match)
    return here


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: main-job-agent.py HOST PORT USER DESCRIPTOR_PATH TERMINAL_FOLDER < password")
    host, port, user, descriptor_path, terminal = sys.argv[1:]
    password = sys.stdin.readline().rstrip("\r\n")
    ftp = ftplib.FTP()
    ftp.connect(host, int(port), timeout=20)
    ftp.login(user, password)
    raw = io.BytesIO()
    ftp.retrbinary("RETR " + descriptor_path, raw.write)
    decoded = subprocess.run(["/usr/bin/python3", DECODER, "apd", "/dev/stdin"], input=raw.getvalue(),
                             capture_output=True, check=False)
    if decoded.returncode != 0:
        sys.exit("main-job-agent: the descriptor does not decode: %s" % decoded.stdout.decode(errors="replace"))
    fields = {}
    for line in decoded.stdout.decode("latin-1").splitlines():
        key, _, value = line.partition("=")
        fields[key] = unescape(value)
    fs_root = os.path.join(terminal, "fs")
    for i in range(int(fields["count"])):
        relative = fields["e%d.serverPath" % i]
        if not relative or ".." in relative.split("/"):
            sys.exit("main-job-agent: bad server path %r" % relative)
        server_path = posixpath.normpath("/" + relative)
        target = host_path(fs_root, fields["e%d.devicePath" % i])
        with open(target, "wb") as out:
            ftp.retrbinary("RETR " + server_path, out.write)
        if target.lower().endswith(".exe"):
            os.chmod(target, 0o755)
        print("agent: %s -> %s (%d bytes)" % (server_path, fields["e%d.devicePath" % i], os.path.getsize(target)),
              file=sys.stderr)
    ftp.quit()
    print(fields["installCommand"])


if __name__ == "__main__":
    main()
