#!/usr/bin/python3
"""The terminal agent's part of an install, on a simulated terminal: read the
package descriptor from the package server by FTP, fetch every file it lists
into its place on the terminal (the client and response file into \\Windows,
the flash library into \\Temp, where the client takes it over), keep the
descriptor as read among the installed packages
(\\application\\veltrak\\pkg\\NAME.apd, which the client compares with the
server's while it fetches), and print the install command the agent would
run.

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


def reason(error):
    """The words of a failed FTP step: the server's reply, or the system's."""
    if isinstance(error, ftplib.Error):
        return str(error).strip()
    if isinstance(error, EOFError):
        return "the server closed the connection"
    return getattr(error, "strerror", None) or str(error) or type(error).__name__


def fail(text):
    sys.exit("main-job-agent: " + text)


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: main-job-agent.py HOST PORT USER DESCRIPTOR_PATH TERMINAL_FOLDER < password")
    host, port, user, descriptor_path, terminal = sys.argv[1:]
    if not port.isdigit() or not 0 < int(port) < 65536:
        fail("PORT must be a number from 1 to 65535, not %r" % port)
    if not os.path.isfile(os.path.join(terminal, "profile.txt")):
        fail("%s holds no terminal (romlift-terminal create makes one)" % terminal)
    password = sys.stdin.readline().rstrip("\r\n")
    server = "%s:%s" % (host, port)
    # Every failure of the server ends in one line that names the step.
    ftp = ftplib.FTP()
    try:
        ftp.connect(host, int(port), timeout=20)
    except (OSError, EOFError, ftplib.Error) as error:
        fail("no FTP server answers at %s: %s" % (server, reason(error)))
    try:
        ftp.login(user, password)
    except (OSError, EOFError, ftplib.Error) as error:
        fail("the FTP server at %s did not log %s in: %s" % (server, user, reason(error)))

    def fetch(path, write):
        try:
            ftp.retrbinary("RETR " + path, write)
        except (OSError, EOFError, ftplib.Error) as error:
            fail("cannot fetch %s from %s: %s" % (path, server, reason(error)))

    def stamp():
        """The descriptor's MDTM stamp, or None where the server gives none."""
        try:
            return ftp.sendcmd("MDTM " + descriptor_path)
        except ftplib.error_perm:
            return None
        except (OSError, EOFError, ftplib.Error) as error:
            fail("cannot ask %s for the time of %s: %s" % (server, descriptor_path, reason(error)))

    first_stamp = stamp()
    raw = io.BytesIO()
    fetch(descriptor_path, raw.write)
    decoded = subprocess.run(["/usr/bin/python3", DECODER, "apd", "/dev/stdin"], input=raw.getvalue(),
                             capture_output=True, check=False)
    if decoded.returncode != 0:
        fail("the descriptor does not decode: %s" % decoded.stdout.decode(errors="replace").strip())
    fields = {}
    for line in decoded.stdout.decode("latin-1").splitlines():
        key, _, value = line.partition("=")
        fields[key] = unescape(value)
    fs_root = os.path.join(terminal, "fs")
    name = posixpath.basename(descriptor_path).split(".")[0]
    if not name:
        fail("bad descriptor path %r" % descriptor_path)
    for i in range(int(fields["count"])):
        relative = fields["e%d.serverPath" % i]
        if not relative or ".." in relative.split("/"):
            fail("bad server path %r" % relative)
        server_path = posixpath.normpath("/" + relative)
        try:
            target = host_path(fs_root, fields["e%d.devicePath" % i])
        except ValueError as error:
            fail(str(error))
        with open(target, "wb") as out:
            fetch(server_path, out.write)
        if target.lower().endswith(".exe"):
            os.chmod(target, 0o755)
        print("agent: %s -> %s (%d bytes)" % (server_path, fields["e%d.devicePath" % i], os.path.getsize(target)),
              file=sys.stderr)
    # A deploy takes the descriptor off before it changes a file and puts the
    # new one up last: files fetched between two reads of the same
    # descriptor (bytes and stamp) are all of its version.
    again = io.BytesIO()
    fetch(descriptor_path, again.write)
    if again.getvalue() != raw.getvalue() or stamp() != first_stamp:
        fail("the package changed on the server while it was staged; stage it again")
    with open(host_path(fs_root, "\\application\\veltrak\\pkg\\%s.apd" % name), "wb") as out:
        out.write(raw.getvalue())
    try:
        ftp.quit()
    except (OSError, EOFError, ftplib.Error):
        ftp.close()
    print(fields["installCommand"])


if __name__ == "__main__":
    main()
