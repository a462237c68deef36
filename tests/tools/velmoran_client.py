#!/usr/bin/env python3
"""A small client for the velmorand command, UDP and file-transfer protocols.

Used as a library by the soak and crash tests, and as a command-line tool:

    velmoran_client.py --port 10300 login
    velmoran_client.py --port 10300 join /lobby/ --message hello --voice 20
    velmoran_client.py --port 10300 upload / ./notes.txt
    velmoran_client.py --port 10300 download / notes.txt ./copy.txt
    velmoran_client.py --port 10300 --admin root:secret saveconfig
    velmoran_client.py --port 10300 --admin root:secret files

Every wait is bounded: each call takes a timeout and raises Timeout when the
server does not answer in time. Python 3 standard library only.
"""

import argparse
import os
import select
import socket
import struct
import sys
import time

PROTOCOL = "3.9"
CLIENT_VERSION = "3.0.0.1"

PACKET_PROTOCOL = 7
PACKET_KIND_HELLO = 1
PACKET_KIND_ACK = 2
PACKET_KIND_KEEPALIVE = 3
PACKET_KIND_AUDIO = 4
PACKET_KIND_AUDIO_FORWARD = 5
PACKET_KIND_KEEPALIVE_REPLY = 6
SHORT_PACKET_SIZE = 6
AUDIO_HEADER_SIZE = 14
MAX_DATAGRAM = 512

# Narrowband Speex at 20 ms frames: what a real client would announce.
DEFAULT_CODEC = {"bandmode": 0, "framesize": 160, "encodedframesize": 20, "fpp": 1}

DEFAULT_TIMEOUT = 10.0
FILE_BLOCK = 0x10000
RECV_CHUNK = 0x10000


class ProtocolError(Exception):
    """The server said or did something other than what the call expects."""


class Timeout(ProtocolError):
    pass


class Closed(ProtocolError):
    pass


class ServerError(ProtocolError):
    """An "error" line (or "filerejected") in answer to a command."""

    def __init__(self, command, number, message=""):
        super().__init__("%s: error %d %s" % (command, number, message))
        self.command = command
        self.number = number
        self.message = message


# ---------------------------------------------------------------- line syntax

def escape(text):
    return (text.replace("\\", "\\\\").replace('"', '\\"')
            .replace("\r", "\\r").replace("\n", "\\n"))


def unescape(text):
    if "\\" not in text:
        return text
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\\" and i + 1 < n:
            nxt = text[i + 1]
            out.append({"n": "\n", "r": "\r", '"': '"', "\\": "\\"}.get(nxt, "\\" + nxt))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def format_value(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (set, frozenset)):
        return "[" + ",".join(str(v) for v in sorted(value)) + "]"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(str(v) for v in value) + "]"
    return '"' + escape(str(value)) + '"'


def build_line(command, props=None):
    """`props` is a sequence of (name, value) pairs, written in that order."""
    parts = [command]
    for name, value in (props or ()):
        parts.append("%s=%s" % (name, format_value(value)))
    return (" ".join(parts) + "\r\n").encode("utf-8")


def parse_line(line):
    """(command, {name: value text}) of one line without its line end.
    Bracketed values keep their inner text ("1,2"); quoted ones are unescaped."""
    line = line.rstrip("\r\n")
    space = line.find(" ")
    if space < 0:
        return line, {}
    command = line[:space]
    props = {}
    i = space
    n = len(line)
    while i < n:
        while i < n and line[i] in " \r\n":
            i += 1
        if i >= n:
            break
        eq = line.find("=", i)
        if eq < 0:
            break
        name = line[i:eq].strip()
        i = eq + 1
        while i < n and line[i] in " \r\n":
            i += 1
        if i >= n:
            break
        if line[i] == '"':
            j = i + 1
            while j < n and line[j] != '"':
                j += 2 if line[j] == "\\" else 1
            props[name] = unescape(line[i + 1:j])
            i = j + 2
        elif line[i] == "[":
            j = line.find("]", i)
            if j < 0:
                j = n
            props[name] = line[i + 1:j]
            i = j + 2
        else:
            j = i
            while j < n and line[j] not in " \r\n":
                j += 1
            props[name] = line[i:j]
            i = j
    return command, props


def prop_int(props, name, default=0):
    try:
        return int(props.get(name, default))
    except ValueError:
        return default


# ---------------------------------------------------------------- UDP packets

def hello_packet(userid, protocol=PACKET_PROTOCOL):
    return struct.pack("<BBHH", PACKET_KIND_HELLO, protocol, SHORT_PACKET_SIZE, userid & 0xFFFF)


def keepalive_packet(userid):
    return struct.pack("<BBHH", PACKET_KIND_KEEPALIVE, PACKET_PROTOCOL, SHORT_PACKET_SIZE, userid & 0xFFFF)


def audio_packet(src, dest, channelid, packetno, payload, kind=PACKET_KIND_AUDIO_FORWARD):
    header = struct.pack("<BBHHHHHH", kind, PACKET_PROTOCOL, AUDIO_HEADER_SIZE + len(payload),
                         src & 0xFFFF, dest & 0xFFFF, channelid & 0xFFFF, packetno & 0xFFFF,
                         len(payload))
    return header + payload


def parse_packet(data):
    """{"kind", "protocol", "size", ...} of a received datagram; None when short."""
    if len(data) < SHORT_PACKET_SIZE:
        return None
    kind, protocol, size = struct.unpack_from("<BBH", data)
    info = {"kind": kind, "protocol": protocol, "size": size, "length": len(data)}
    if kind in (PACKET_KIND_AUDIO, PACKET_KIND_AUDIO_FORWARD) and len(data) >= AUDIO_HEADER_SIZE:
        src, dest, channelid, packetno, n = struct.unpack_from("<HHHHH", data, 4)
        info.update(src=src, dest=dest, channelid=channelid, packetno=packetno,
                    payload=bytes(data[AUDIO_HEADER_SIZE:AUDIO_HEADER_SIZE + n]))
    else:
        info["userid"] = struct.unpack_from("<H", data, 4)[0]
    return info


# ---------------------------------------------------------------- connections

def _deadline(timeout):
    return time.monotonic() + timeout


def _wait_ready(sock, wait, write=False):
    """True when `sock` is readable (or, with `write`, writable) within
    `wait` seconds. poll, not select: a process with many sockets has
    descriptors past select's limit."""
    poller = select.poll()
    poller.register(sock, select.POLLIN | (select.POLLOUT if write else 0))
    try:
        events = poller.poll(max(wait, 0) * 1000.0)
    except OSError as err:
        raise Closed("poll: %s" % err)
    return bool(events)


class LineConnection:
    """One TCP connection: command lines out, lines or raw bytes in."""

    def __init__(self, host, port, timeout=DEFAULT_TIMEOUT, trace=None):
        self.trace = trace
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setblocking(False)
        self.buf = bytearray()
        self.closed = False

    def fileno(self):
        return self.sock.fileno()

    def send_bytes(self, data, timeout=DEFAULT_TIMEOUT):
        end = _deadline(timeout)
        view = memoryview(data)
        while view:
            try:
                sent = self.sock.send(view)
                view = view[sent:]
                continue
            except BlockingIOError:
                pass
            except OSError as err:
                raise Closed("send: %s" % err)
            # While the server's answers pile up it may stop reading us.
            self._read_some(min(end - time.monotonic(), 0.05), block_for_write=True)
            if time.monotonic() > end:
                raise Timeout("send timed out")

    def send(self, command, props=None, timeout=DEFAULT_TIMEOUT):
        line = build_line(command, props)
        if self.trace:
            self.trace("> " + line.decode("utf-8", "replace").rstrip())
        self.send_bytes(line, timeout)

    def _read_some(self, wait, block_for_write=False):
        """Reads what has arrived, waiting up to `wait` seconds; False at none."""
        if not _wait_ready(self.sock, wait, write=block_for_write):
            return False
        try:
            data = self.sock.recv(RECV_CHUNK)
        except BlockingIOError:
            return False
        except OSError as err:
            self.closed = True
            raise Closed("recv: %s" % err)
        if not data:
            self.closed = True
            raise Closed("connection closed by the server")
        self.buf += data
        return True

    def read_line(self, timeout=DEFAULT_TIMEOUT):
        """The next line as text, without its line end."""
        end = _deadline(timeout)
        while True:
            nl = self.buf.find(b"\n")
            if nl >= 0:
                raw = bytes(self.buf[:nl + 1])
                del self.buf[:nl + 1]
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                if self.trace:
                    self.trace("< " + line)
                return line
            left = end - time.monotonic()
            if left <= 0:
                raise Timeout("no line within %.1f s" % timeout)
            self._read_some(left)

    def wait_for(self, names, timeout=DEFAULT_TIMEOUT, collect=None, errors=True, request=""):
        """Reads lines until one whose command is in `names`; returns
        (command, props). Other lines are passed over (and appended to the
        list `collect` as (command, props) when given). An "error" line raises
        ServerError unless "error" is among `names` or `errors` is False."""
        if isinstance(names, str):
            names = (names,)
        wanted = set(names)
        end = _deadline(timeout)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Timeout("%s: none of %s within %.1f s" % (request or "wait", sorted(wanted), timeout))
            line = self._next_line_raw(left)
            command = line.split(b" ", 1)[0].rstrip(b"\r\n").decode("utf-8", "replace")
            if command in wanted:
                cmd, props = parse_line(line.decode("utf-8", "replace"))
                if self.trace:
                    self.trace("< " + line.decode("utf-8", "replace").rstrip())
                return cmd, props
            if command == "error" and errors:
                cmd, props = parse_line(line.decode("utf-8", "replace"))
                if self.trace:
                    self.trace("< " + line.decode("utf-8", "replace").rstrip())
                raise ServerError(request or "command", prop_int(props, "number", -1), props.get("message", ""))
            if collect is not None or self.trace:
                cmd, props = parse_line(line.decode("utf-8", "replace"))
                if collect is not None:
                    collect.append((cmd, props))
                if self.trace:
                    self.trace("< " + line.decode("utf-8", "replace").rstrip())

    def _next_line_raw(self, timeout):
        end = _deadline(timeout)
        while True:
            nl = self.buf.find(b"\n")
            if nl >= 0:
                raw = bytes(self.buf[:nl + 1])
                del self.buf[:nl + 1]
                return raw
            left = end - time.monotonic()
            if left <= 0:
                raise Timeout("no line within %.1f s" % timeout)
            self._read_some(left)

    def drain(self, seconds, on_line=None):
        """Reads and passes over lines for `seconds` (a connection that is not
        read would fill the server's queue for it and be dropped)."""
        end = _deadline(seconds)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            self._read_some(left)
            if on_line is None:
                cut = self.buf.rfind(b"\n")
                if cut >= 0:
                    del self.buf[:cut + 1]
            else:
                while True:
                    nl = self.buf.find(b"\n")
                    if nl < 0:
                        break
                    raw = bytes(self.buf[:nl + 1])
                    del self.buf[:nl + 1]
                    on_line(*parse_line(raw.decode("utf-8", "replace")))

    def read_raw(self, count, timeout=DEFAULT_TIMEOUT):
        end = _deadline(timeout)
        while len(self.buf) < count:
            left = end - time.monotonic()
            if left <= 0:
                raise Timeout("%d of %d bytes within %.1f s" % (len(self.buf), count, timeout))
            self._read_some(left)
        data = bytes(self.buf[:count])
        del self.buf[:count]
        return data

    def pending_after(self, wait):
        """Bytes that arrive within `wait` seconds (beyond what was read)."""
        try:
            self._read_some(wait)
        except Closed:
            pass
        extra = bytes(self.buf)
        self.buf.clear()
        return extra

    def abort(self):
        """Ends the connection with a reset, as a crashed client would."""
        if self.closed:
            return
        self.closed = True
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()

    def close(self):
        if not self.closed:
            self.closed = True
            self.sock.close()


class Client:
    """A user's command connection and its UDP socket."""

    def __init__(self, host="127.0.0.1", port=10300, udp_port=None, timeout=DEFAULT_TIMEOUT, trace=None):
        self.host = host
        self.port = port
        self.udp_port = udp_port if udp_port else port + 1
        self.timeout = timeout
        self.trace = trace
        self.conn = None
        self.udp = None
        self.userid = 0
        self.welcome = {}
        self.accepted = {}
        self.channel = ""
        self.channelid = 0
        self.packetno = 0

    # -- connection and login

    def connect(self):
        self.conn = LineConnection(self.host, self.port, self.timeout, self.trace)
        _, self.welcome = self.conn.wait_for("welcome", self.timeout, request="connect")
        self.userid = prop_int(self.welcome, "userid")
        return self.welcome

    def open_udp(self):
        if self.udp is None:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind((self.host, 0))
            self.udp.setblocking(False)
        return self.udp

    def send_datagram(self, data):
        try:
            self.open_udp().sendto(data, (self.host, self.udp_port))
        except OSError:
            pass  # a full send buffer loses a datagram, as UDP may

    def recv_datagrams(self, wait=0.0, limit=1000):
        """Datagrams that arrive within `wait` seconds, parsed."""
        out = []
        sock = self.open_udp()
        end = _deadline(wait)
        while len(out) < limit:
            if not _wait_ready(sock, end - time.monotonic()):
                break
            try:
                data = sock.recv(MAX_DATAGRAM + 16)
            except BlockingIOError:
                continue
            info = parse_packet(data)
            if info is not None:
                out.append(info)
        return out

    def hello(self, attempts=10, wait=1.0):
        """Sends the UDP hello until the server acknowledges it."""
        for _ in range(attempts):
            self.send_datagram(hello_packet(self.userid))
            end = _deadline(wait)
            while time.monotonic() < end:
                for info in self.recv_datagrams(end - time.monotonic(), limit=1):
                    if info["kind"] == PACKET_KIND_ACK and info.get("userid") == 0:
                        return True
        raise Timeout("no acknowledge of the UDP hello")

    def login(self, nickname, serverpassword="", codec=None, version=CLIENT_VERSION, protocol=PROTOCOL):
        codec = dict(DEFAULT_CODEC, **(codec or {}))
        props = [("nickname", nickname), ("serverpassword", serverpassword),
                 ("bandmode", codec["bandmode"]), ("framesize", codec["framesize"]),
                 ("encodedframesize", codec["encodedframesize"]), ("fpp", codec["fpp"]),
                 ("version", version), ("protocol", protocol)]
        self.conn.send("login", props)
        seen = []
        self.conn.wait_for("done", self.timeout, collect=seen, request="login")
        for cmd, p in seen:
            if cmd == "accepted":
                self.accepted = p
        return seen

    def admin(self, username, password, nickname=""):
        """Administrator login; returns every line the server sent before "done"."""
        self.conn.send("admin", [("username", username), ("password", password), ("nickname", nickname),
                                 ("protocol", PROTOCOL), ("version", CLIENT_VERSION)])
        seen = []
        self.conn.wait_for("done", self.timeout, collect=seen, request="admin")
        return seen

    def start(self, nickname, serverpassword=""):
        """connect, hello, login."""
        self.connect()
        self.hello()
        return self.login(nickname, serverpassword)

    # -- commands

    def command(self, command, props=None, reply="ok", timeout=None, collect=None):
        self.conn.send(command, props)
        return self.conn.wait_for(reply, timeout or self.timeout, collect=collect, request=command)

    def ping(self):
        return self.command("ping", reply="pong")

    def join(self, channel, password=""):
        seen = []
        self.command("join", [("channel", channel), ("password", password)], reply="done", collect=seen)
        for cmd, p in seen:
            if cmd == "joined":
                self.channel = p.get("channel", channel)
                self.channelid = prop_int(p, "channelid")
        return seen

    def leave(self):
        self.command("leave", reply="left")
        self.channel, self.channelid = "", 0

    def message(self, content, msgtype=2, channel=None, to=None):
        props = [("type", msgtype)]
        if msgtype == 1:
            props.append(("to", to))
        if channel is not None or msgtype == 2:
            props.append(("channel", channel if channel is not None else self.channel))
        props.append(("content", content))
        return self.command("message", props, reply="ok")

    def change_status(self, mode, text):
        self.conn.send("changestatus", [("statusmode", mode), ("statusmessage", text)])

    def saveconfig(self, timeout=None):
        return self.command("saveconfig", reply="ok", timeout=timeout)

    def send_voice(self, count=1, dest=0, payload=b"\x00" * 20):
        for _ in range(count):
            self.packetno = (self.packetno + 1) & 0xFFFF
            self.send_datagram(audio_packet(self.userid, dest, self.channelid, self.packetno, payload))

    def keepalive(self):
        self.send_datagram(keepalive_packet(self.userid))

    def drain(self, seconds, on_line=None):
        self.conn.drain(seconds, on_line)

    # -- files

    def register_upload(self, channel, filename, size):
        _, p = self.command("regsendfile", [("channel", channel), ("filename", filename), ("filesize", size)],
                            reply=("fileaccepted", "filerejected"))
        return self._transfer_id("regsendfile", p)

    def register_download(self, channel, filename):
        _, p = self.command("regrecvfile", [("channel", channel), ("filename", filename)],
                            reply=("fileaccepted", "filerejected"))
        return self._transfer_id("regrecvfile", p)

    @staticmethod
    def _transfer_id(request, props):
        if "transferid" not in props:
            raise ServerError(request, prop_int(props, "number", -1), "filerejected")
        return prop_int(props, "transferid")

    def open_transfer(self):
        conn = LineConnection(self.host, self.port, self.timeout, self.trace)
        conn.wait_for("welcome", self.timeout, request="transfer connect")
        return conn

    def upload(self, channel, filename, data, abort_after=None, timeout=None):
        """Uploads `data`; True when the server answered "filecompleted".
        With `abort_after`, only that many bytes go before the transfer
        connection is reset (returns False)."""
        timeout = timeout or self.timeout
        transferid = self.register_upload(channel, filename, len(data))
        conn = self.open_transfer()
        try:
            conn.send("sendfile", [("transferid", transferid)])
            _, p = conn.wait_for("filedeliver", timeout, request="sendfile")
            if prop_int(p, "filesize", -1) != len(data):
                raise ProtocolError("filedeliver announces %s bytes, not %d" % (p.get("filesize"), len(data)))
            if abort_after is not None:
                conn.send_bytes(data[:abort_after], timeout)
                conn.abort()
                return False
            for offset in range(0, len(data), FILE_BLOCK):
                conn.send_bytes(data[offset:offset + FILE_BLOCK], timeout)
            conn.wait_for("filecompleted", timeout, request="upload")
            return True
        finally:
            conn.close()

    def download(self, channel, filename, timeout=None, check_extra=0.0):
        """The file's bytes. With `check_extra`, waits that long for any byte
        beyond the announced size and raises ProtocolError when one comes."""
        timeout = timeout or self.timeout
        transferid = self.register_download(channel, filename)
        conn = self.open_transfer()
        try:
            conn.send("recvfile", [("transferid", transferid)])
            _, p = conn.wait_for("fileready", timeout, request="recvfile")
            size = prop_int(p, "filesize", -1)
            conn.send("filedeliver")
            data = conn.read_raw(size, timeout)
            if check_extra > 0:
                extra = conn.pending_after(check_extra)
                if extra:
                    raise ProtocolError("%d bytes beyond the file's size %d" % (len(extra), size))
            return data
        finally:
            conn.close()

    # -- the end

    def quit(self):
        if self.conn and not self.conn.closed:
            try:
                self.conn.send("quit", timeout=1.0)
            except ProtocolError:
                pass
        self.close()

    def abort(self):
        if self.conn:
            self.conn.abort()
        self._close_udp()

    def close(self):
        if self.conn:
            self.conn.close()
        self._close_udp()

    def _close_udp(self):
        if self.udp is not None:
            self.udp.close()
            self.udp = None


def list_files(admin_lines):
    """(channel, filename, size) of every "addfile" an administrator login brought."""
    return [(p.get("channel", ""), p.get("filename", ""), prop_int(p, "filesize", -1))
            for cmd, p in admin_lines if cmd == "addfile"]


# ---------------------------------------------------------------- command line

def _print_line(text):
    print(text, flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Talk to a velmorand server.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=10300, help="TCP port (default 10300)")
    parser.add_argument("--udp-port", type=int, default=0, help="UDP port (default: TCP port + 1)")
    parser.add_argument("--nickname", default="velmoran-client")
    parser.add_argument("--serverpassword", default="")
    parser.add_argument("--admin", metavar="USER:PASSWORD", help="log in as administrator instead")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT)
    parser.add_argument("--quiet", action="store_true", help="do not print the conversation")
    sub = parser.add_subparsers(dest="action", required=True)
    sub.add_parser("welcome", help="connect and show the welcome")
    sub.add_parser("login", help="connect, UDP hello, log in")
    p_join = sub.add_parser("join", help="log in and join a channel")
    p_join.add_argument("channel")
    p_join.add_argument("--password", default="")
    p_join.add_argument("--message", action="append", default=[], help="channel message to send")
    p_join.add_argument("--voice", type=int, default=0, help="voice packets to send")
    p_join.add_argument("--listen", type=float, default=0.0, help="seconds to keep reading afterwards")
    p_up = sub.add_parser("upload", help="upload a local file into a channel")
    p_up.add_argument("channel")
    p_up.add_argument("path")
    p_up.add_argument("--name", help="file name users see (default: the base name)")
    p_down = sub.add_parser("download", help="download a channel's file")
    p_down.add_argument("channel")
    p_down.add_argument("filename")
    p_down.add_argument("output")
    sub.add_parser("saveconfig", help="administrator: save the settings")
    sub.add_parser("files", help="administrator: list every stored file")
    args = parser.parse_args(argv)

    trace = None if args.quiet else _print_line
    client = Client(args.host, args.port, args.udp_port or None, args.timeout, trace)
    try:
        client.connect()
        if args.action == "welcome":
            return 0
        if args.admin:
            user, _, password = args.admin.partition(":")
            lines = client.admin(user, password, args.nickname)
        else:
            client.hello()
            if trace:
                trace("udp: hello acknowledged")
            lines = client.login(args.nickname, args.serverpassword)
        if args.action == "join":
            client.join(args.channel, args.password)
            for text in args.message:
                client.message(text)
            if args.voice:
                client.send_voice(args.voice)
                if trace:
                    trace("udp: %d voice packets sent to channel %d" % (args.voice, client.channelid))
            if args.listen:
                client.drain(args.listen, on_line=None if trace is None else
                             (lambda c, p: trace("< %s %s" % (c, p))))
        elif args.action == "upload":
            with open(args.path, "rb") as f:
                data = f.read()
            client.upload(args.channel, args.name or os.path.basename(args.path), data)
            _print_line("uploaded %d bytes" % len(data))
        elif args.action == "download":
            data = client.download(args.channel, args.filename)
            with open(args.output, "wb") as f:
                f.write(data)
            _print_line("downloaded %d bytes" % len(data))
        elif args.action == "saveconfig":
            client.saveconfig()
        elif args.action == "files":
            for channel, name, size in list_files(lines):
                _print_line("%s\t%s\t%d" % (channel, name, size))
        client.quit()
        return 0
    except (ProtocolError, OSError) as err:
        print("error: %s" % err, file=sys.stderr)
        client.close()
        return 1


if __name__ == "__main__":
    sys.exit(main())
