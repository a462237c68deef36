"""The built velmorand run as a child process in a temporary working directory
of its own, with a settings file written for the test, for the soak and crash
tests. Every wait is bounded. Python 3 standard library only."""

import os
import random
import re
import shutil
import signal
import socket
import subprocess
import time
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape as xml_escape

SETTINGS_FILE = "KivVoIP.xml"
DEFAULT_DAEMON = os.path.join("build", "daemon", "velmorand")
ADMIN_USER = "soakadmin"
ADMIN_PASSWORD = "soak-secret"
STARTED_LINE = "Started KivVoIP server."


def file_content(name, size):
    """The bytes the tests upload under `name`: the same in every process."""
    return random.Random("velmoran:" + name).randbytes(size)


def free_ports():
    """A TCP port and a UDP port on 127.0.0.1 that are free right now."""
    for _ in range(50):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            try:
                udp.bind(("127.0.0.1", port + 1))
            except OSError:
                continue
            return port, port + 1
        finally:
            tcp.close()
            udp.close()
    raise RuntimeError("no free pair of ports found")


def settings_xml(tcp_port, udp_port, files_root, static_channels=(), quota=1 << 40,
                 user_timeout=60, max_users=1000, admin=(ADMIN_USER, ADMIN_PASSWORD)):
    """The settings document: the given ports, an administrator account,
    file sharing in `files_root` with generous quotas, static channels."""
    def element(name, value):
        return "<%s>%s</%s>" % (name, xml_escape(str(value)), name)

    hosting = [
        element("server-name", "velmoran test server"),
        element("server-password", ""),
        element("motd", "Users %users%"),
        element("login-attempts", 0),
        element("hostport", tcp_port),
        element("soundport", udp_port),
        element("bind-ip", "127.0.0.1"),
        element("max-users", max_users),
        # Every client of these tools comes from 127.0.0.1.
        element("max-users-per-address", 0),
        element("show-all-users", "true"),
        element("allow-channel-creation", "true"),
        element("allow-operators", "true"),
        element("allow-channel-commands", "true"),
        element("allow-client-broadcast", "false"),
        element("allow-subscriptions", "true"),
        element("user-timeout", user_timeout),
        element("admin-enabled", "true"),
        element("admin-username", admin[0]),
        element("admin-password", admin[1]),
        "<admin-access></admin-access>",
        element("op-me-password", ""),
        element("server-logging", "false"),
        element("channel-diskquota", quota),
        element("files-root", files_root),
        element("max-diskusage", quota),
        element("root-topic", "root"),
        element("root-oppassword", ""),
        element("root-diskquota", quota),
        element("root-max-users", max_users),
        element("auto-save", "true"),
    ]
    channels = "".join(
        "<channel>%s%s%s%s%s%s</channel>" % (element("name", name), element("password", ""),
                                             element("topic", "static " + name), element("diskquota", quota),
                                             element("op-password", ""), element("max-users", max_users))
        for name in static_channels)
    hosting.append("<static-channels>%s</static-channels>" % channels)
    hosting.append("<serverbans></serverbans>")
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<kivvoip version="3.5"><hosting>%s</hosting></kivvoip>\n'
            % "".join(hosting))


def stored_files(settings_path):
    """{(channel path, file name): (internal name, size)} of a settings file;
    raises ElementTree.ParseError when it does not parse."""
    root = ElementTree.parse(settings_path).getroot()
    hosting = root.find("hosting")
    files = {}
    if hosting is None:
        return files
    static = hosting.find("static-channels")
    if static is None:
        return files

    def walk(element, path):
        for f in element.findall("file"):
            size_text = (f.findtext("filesize") or "0").strip()
            files[(path, f.get("name", ""))] = ((f.findtext("internalname") or ""), int(size_text or 0))
        for child in element.findall("channel"):
            name = child.findtext("name")
            if name is not None:
                walk(child, path + name + "/")

    walk(static, "/")
    return files


def read_status(pid, key):
    """A field of /proc/<pid>/status in kB (VmRSS, VmHWM, ...); None when gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def cpu_seconds(pid):
    """User plus system CPU time of the process so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks
    except (OSError, IndexError, ValueError):
        return -1.0


def heap_in_use(pid, stderr_path, timeout=60.0):
    """Bytes the process's allocator holds for it right now, asked through
    the debugger (malloc_stats writes them to the process's standard error);
    None when there is no debugger or no answer. Stops the process briefly."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return None
    try:
        with open(stderr_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            offset = f.tell()
        subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "call (void)malloc_stats()"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=timeout)
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            with open(stderr_path, "rb") as f:
                f.seek(offset)
                text = f.read().decode("utf-8", "replace")
            found = re.findall(r"Total \(incl. mmap\):\s*system bytes\s*=\s*\d+\s*in use bytes\s*=\s*(\d+)", text)
            if found:
                return int(found[-1])
            time.sleep(0.1)
    except (OSError, subprocess.SubprocessError):
        return None
    return None


def links_sanitizer(pid):
    """True when the process runs with AddressSanitizer or ThreadSanitizer,
    whose allocators keep freed memory on purpose."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            maps = f.read()
    except OSError:
        return False
    return "libasan" in maps or "libtsan" in maps or "__asan" in maps


class Daemon:
    """One velmorand process in `workdir` (which holds its settings file)."""

    def __init__(self, program, workdir):
        self.program = os.path.abspath(program)
        self.workdir = workdir
        self.proc = None
        self.stderr_path = os.path.join(workdir, "..", "daemon-stderr.txt")
        self.stdout_path = os.path.join(workdir, "..", "daemon-stdout.txt")
        self.runs = 0

    @property
    def pid(self):
        return self.proc.pid if self.proc else 0

    def start(self, tcp_port, timeout=15.0, extra_args=()):
        """Starts the daemon and waits until it accepts connections; False
        when it ended or did not answer in time."""
        self.runs += 1
        out = open(self.stdout_path, "ab")
        err = open(self.stderr_path, "ab")
        err.write(("---- run %d\n" % self.runs).encode())
        err.flush()
        self.stderr_offset = err.tell()
        try:
            # -verbose keeps the log on standard error: failed checks show.
            self.proc = subprocess.Popen([self.program, "-nd", "-verbose", "-wd", self.workdir] + list(extra_args),
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         cwd=self.workdir)
        finally:
            out.close()
            err.close()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return False
            if STARTED_LINE in self.stderr_text():
                try:
                    socket.create_connection(("127.0.0.1", tcp_port), timeout=1.0).close()
                    return True
                except OSError:
                    pass
            time.sleep(0.05)
        return False

    def stderr_text(self, whole=False):
        try:
            with open(self.stderr_path, "rb") as f:
                if not whole:
                    f.seek(self.stderr_offset)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kib(self):
        return read_status(self.pid, "VmRSS") if self.alive() else None

    def stop(self, timeout=20.0):
        """SIGTERM and wait; the exit status, or None when it did not end
        in time (it is then killed)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        self.proc = None
        return status

    def kill(self):
        """SIGKILL and reap; the status (minus the signal)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        try:
            status = self.proc.wait(10.0)
        except subprocess.TimeoutExpired:
            status = None
        self.proc = None
        return status
