#!/usr/bin/env python3
"""Soak test of velmorand: many simultaneous connections that log in, join and
leave channels, send messages, voice and garbage datagrams, upload and
download files and disconnect abruptly, for a bounded time; then checks that
the server still serves a well-behaved client quickly, that every stored file
is intact, that nothing is left behind (users, channels, temporary files,
open descriptors) and that its memory is back near its level after a warm-up.

    tests/tools/soak.py --connections 900 --seconds 180
    tests/tools/soak.py --daemon build/daemon/velmorand --connections 100 --seconds 30

Only 127.0.0.1 is used; every loop is bounded in count and time and the whole
run has a hard deadline. Exit status 0 when every check passed.
"""

import argparse
import collections
import json
import multiprocessing
import os
import random
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velmoran_client as vc  # noqa: E402
import velmoran_daemon as vd  # noqa: E402

STATIC_CHANNELS = ("static1", "static2")
UPLOAD_CHANNELS = ("/", "/static1/", "/static2/")
DYNAMIC_CHANNELS = 30
# New connections per second while the load builds up.
ARRIVALS_PER_SECOND = 20.0
# Well below the server's user timeout of 60 s, with room for a slow answer.
KEEPALIVE_SECONDS = 20
# The daemon's descriptors beyond its connections (sockets, pipes, the log).
DAEMON_OWN_FDS = 20
DAEMON_FD_LIMIT = 1003
KIB = 1024
# A stored file's records in the channel and in the settings document.
HEAP_PER_FILE = 4 * 1024
MIB = 1024 * 1024


def pick_size(rng):
    return rng.choice((1, 100, 4095, 0xFFFF, 0x10000, 0x10001, 0x20000 + rng.randrange(5000),
                       rng.randrange(1, 200000), rng.randrange(1, 20000)))


# ---------------------------------------------------------------- the load

class Shared:
    """What the threads of one worker process share."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stats = collections.Counter()
        self.samples = {}          # kind of unexpected event -> a few texts
        self.completed = []        # (channel, name, size) answered "filecompleted"
        self.maybe = []            # all bytes sent, answer not seen
        self.login_ms = []

    def count(self, key, n=1):
        with self.lock:
            self.stats[key] += n

    def sample(self, text):
        # "s12-3: timeout: no line within 15.0 s" and its like are one kind.
        kind = re.sub(r"\d+", "N", text.split(": ", 1)[-1])[:80]
        with self.lock:
            self.stats["unexpected"] += 1
            texts = self.samples.setdefault(kind, [0, []])
            texts[0] += 1
            if len(texts[1]) < 2:
                texts[1].append(text)


GARBAGE_LINES = (
    (b"bogus\r\n", 101),
    (b"bogus command\r\n", 100),
    (b"\r\n", 101),
    (b'join channel="/unterminated\r\n', 100),
    (b"login nickname=\"again\" serverpassword=\"\" bandmode=0 framesize=160 encodedframesize=20 "
     b"fpp=1 version=\"3.0.0.1\" protocol=\"3.9\"\r\n", 300),
    (b'message type=9 content="x"\r\n', 2012),
    (b"\xff\xfe\xfd binary=\x00\x01\r\n", 100),  # a NUL anywhere is refused first
    (b"message type=2 channel=\"/\"\r\n", 2025),
    (b"kick userid=\r\n", 100),
    (b"saveconfig\r\n", 205),
    (b"sendfile transferid=1\r\n", 300),
    (b"x" * 20000 + b"\r\n", 101),
)


def garbage_datagram(rng, userid):
    choice = rng.randrange(8)
    if choice == 0:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 6)))
    if choice == 1:  # an audio packet whose size field exceeds its length
        return vc.audio_packet(userid, 0, 1, 1, b"\x01" * 10)[:-5]
    if choice == 2:  # size field below the header
        data = bytearray(vc.audio_packet(userid, 0, 1, 1, b"\x01" * 10))
        data[2:4] = (3).to_bytes(2, "little")
        return bytes(data)
    if choice == 3:  # data size beyond the packet
        data = bytearray(vc.audio_packet(userid, 0, 1, 1, b"\x01" * 10))
        data[12:14] = (400).to_bytes(2, "little")
        return bytes(data)
    if choice == 4:  # the relayed kinds, short and long
        kind = rng.choice((8, 9, 10, 4, 5))
        return bytes([kind, 7]) + rng.randbytes(rng.choice((4, 10, 18, 22, 500)))
    if choice == 5:  # kinds nobody accepts
        return bytes([rng.choice((0, 2, 6, 7, 11, 200, 255)), 7, 6, 0]) + userid.to_bytes(2, "little")
    if choice == 6:  # larger than the server reads
        return rng.randbytes(rng.randrange(513, 1400))
    return rng.randbytes(rng.randrange(6, 512))


class Session:
    """One connection's life: connect, log in, act, end."""

    def __init__(self, ctx, shared, rng, name):
        self.ctx = ctx
        self.shared = shared
        self.rng = rng
        self.name = name
        self.client = vc.Client("127.0.0.1", ctx["tcp"], ctx["udp"], timeout=ctx["timeout"])
        self.uploads = 0

    def run(self):
        c, rng, shared = self.client, self.rng, self.shared
        start = time.monotonic()
        c.connect()
        shared.count("connections")
        r = rng.random()
        if r < 0.03:
            c.conn.send_bytes(rng.choice(GARBAGE_LINES)[0])
            c.abort()
            shared.count("abort_before_login")
            return
        c.hello()
        if r < 0.06:
            try:
                c.login(self.name, serverpassword="wrong")
                self.shared.sample("login with a wrong server password accepted")
            except vc.ServerError as err:
                shared.count("refused_login_%d" % err.number)
        c.login(self.name)
        with shared.lock:
            shared.login_ms.append((time.monotonic() - start) * 1000.0)
        shared.count("logins")

        mean = self.ctx["session"]
        end = min(self.ctx["deadline"], time.time() + rng.uniform(mean * 0.25, mean * 1.75))
        self.last_ping = time.monotonic()
        actions = (
            (0.18, self.join), (0.07, self.leave), (0.16, self.message), (0.16, self.voice),
            (0.06, self.garbage_udp), (0.05, self.garbage_tcp), (0.05, self.ping), (0.04, self.status),
            (self.ctx["upload_weight"], self.upload), (self.ctx["upload_weight"] * 0.6, self.download),
        )
        total = sum(w for w, _ in actions)
        for _ in range(100000):
            self.idle(min(rng.expovariate(1.0 / self.ctx["think"]), max(end - time.time(), 0)))
            if time.time() >= end:
                break
            pick = rng.random() * total
            for weight, action in actions:
                pick -= weight
                if pick <= 0:
                    action()
                    break
        self.finish()

    def idle(self, seconds):
        """Reads what comes for `seconds`, keeping the connection alive as a
        real client does."""
        end = time.monotonic() + seconds
        for _ in range(100000):
            left = end - time.monotonic()
            if left <= 0:
                break
            self.client.drain(min(left, 5.0))
            got = self.client.recv_datagrams(0, limit=10000)
            if got:
                self.shared.count("datagrams_received", len(got))
            if time.monotonic() - self.last_ping > KEEPALIVE_SECONDS:
                self.ping()

    def finish(self):
        c, mode = self.client, self.rng.random()
        if mode < 0.4:
            c.quit()
            self.shared.count("end_quit")
        elif mode < 0.65:
            c.close()
            self.shared.count("end_close")
        elif mode < 0.9:
            c.abort()
            self.shared.count("end_reset")
        else:
            # Gone in the middle of a command.
            c.conn.send("join", [("channel", "/dyn%d/" % self.rng.randrange(DYNAMIC_CHANNELS))])
            c.abort()
            self.shared.count("end_reset_in_command")

    # -- actions

    def join(self):
        rng = self.rng
        r = rng.random()
        if r < 0.35:
            channel = "/%s/" % rng.choice(STATIC_CHANNELS)
        elif r < 0.85:
            channel = "/dyn%d/" % rng.randrange(DYNAMIC_CHANNELS)
        else:
            channel = "/dyn%d/sub%d/" % (rng.randrange(DYNAMIC_CHANNELS), rng.randrange(3))
        if channel.lower() == self.client.channel.lower():
            return
        try:
            self.client.join(channel)
            self.shared.count("joins")
        except vc.ServerError as err:
            # A channel may vanish or fill between two looks; a sub-channel's
            # parent may be gone: those are answers, not faults.
            self.shared.count("join_refused_%d" % err.number)
            if err.number not in (212, 303, 312):
                self.shared.sample("join %s: %s" % (channel, err))

    def leave(self):
        if not self.client.channel:
            return
        self.client.leave()
        self.shared.count("leaves")

    def message(self):
        c, rng = self.client, self.rng
        if c.channel and rng.random() < 0.7:
            c.message("soak %s says %d" % (self.name, rng.randrange(10 ** 6)))
            self.shared.count("channel_messages")
            return
        target = rng.choice((c.userid, rng.randrange(1, 3000)))
        try:
            c.message("private \"quoted\" \\ text\nwith a line end", msgtype=1, to=target)
            self.shared.count("private_messages")
        except vc.ServerError as err:
            self.shared.count("message_refused_%d" % err.number)
            if err.number != 311 or target == c.userid:
                self.shared.sample("private message to %d: %s" % (target, err))

    def voice(self):
        c = self.client
        n = self.rng.randint(5, 30)
        dest = 0 if self.rng.random() < 0.85 else self.rng.randrange(1, 2000)
        c.send_voice(n, dest=dest, payload=self.rng.randbytes(self.rng.choice((20, 38, 100, 400))))
        self.shared.count("voice_sent", n)

    def garbage_udp(self):
        for _ in range(self.rng.randint(3, 10)):
            self.client.send_datagram(garbage_datagram(self.rng, self.client.userid))
            self.shared.count("garbage_datagrams")

    def garbage_tcp(self):
        line, number = self.rng.choice(GARBAGE_LINES)
        self.client.conn.send_bytes(line)
        _, props = self.client.conn.wait_for("error", self.ctx["timeout"], request="garbage")
        got = vc.prop_int(props, "number", -1)
        self.shared.count("garbage_lines")
        if got != number:
            self.shared.sample("garbage line %r: error %d, expected %d" % (line[:40], got, number))

    def ping(self):
        self.client.ping()
        self.last_ping = time.monotonic()
        self.shared.count("pings")

    def status(self):
        self.client.change_status(self.rng.randrange(4), "away %d" % self.rng.randrange(100))
        self.shared.count("status_changes")

    def upload(self):
        if not self.ctx["transfers"].acquire(timeout=0.01):
            self.shared.count("upload_skipped_busy")
            return
        try:
            self.uploads += 1
            name = "%s-u%d.bin" % (self.name, self.uploads)
            channel = self.rng.choice(UPLOAD_CHANNELS)
            size = pick_size(self.rng)
            data = vd.file_content(name, size)
            r = self.rng.random()
            if r < 0.08:
                self.client.upload(channel, name, data, abort_after=self.rng.randrange(0, size))
                self.shared.count("uploads_aborted")
                return
            try:
                self.client.upload(channel, name, data)
            except (vc.Timeout, vc.Closed):
                with self.shared.lock:
                    self.shared.maybe.append((channel, name, size))
                raise
            with self.shared.lock:
                self.shared.completed.append((channel, name, size))
            self.shared.count("uploads")
            self.shared.count("upload_bytes", size)
        finally:
            self.ctx["transfers"].release()

    def download(self):
        with self.shared.lock:
            if not self.shared.completed:
                return
            channel, name, size = self.rng.choice(self.shared.completed)
        if not self.ctx["transfers"].acquire(timeout=0.01):
            self.shared.count("download_skipped_busy")
            return
        try:
            data = self.client.download(channel, name, check_extra=0.02 if self.rng.random() < 0.2 else 0)
            self.shared.count("downloads")
            self.shared.count("download_bytes", len(data))
            if data != vd.file_content(name, size):
                self.shared.count("download_mismatch")
                self.shared.sample("download of %s%s: %d bytes differ from the upload" % (channel, name, len(data)))
        finally:
            self.ctx["transfers"].release()


def slot_thread(ctx, shared, slot):
    rng = random.Random("%d:%d" % (ctx["seed"], slot))
    # Connections leave over the last seconds as they came over the first,
    # not all at one moment.
    ctx = dict(ctx, deadline=ctx["deadline"] - rng.uniform(0, ctx["ramp"]))
    n = 0
    while time.time() < ctx["deadline"] and n < 10000:
        n += 1
        session = Session(ctx, shared, rng, "%s%d-%d" % (ctx["prefix"], slot, n))
        try:
            session.run()
        except vc.ServerError as err:
            shared.count("error_%s_%d" % (err.command, err.number))
            shared.sample("%s: %s" % (session.name, err))
        except vc.Timeout as err:
            shared.count("timeouts")
            shared.sample("%s: timeout: %s" % (session.name, err))
        except vc.Closed as err:
            shared.count("closed_by_server")
            shared.sample("%s: closed: %s" % (session.name, err))
        except (vc.ProtocolError, OSError) as err:
            shared.count("other_errors")
            shared.sample("%s: %s: %s" % (session.name, type(err).__name__, err))
        finally:
            session.client.close()
        # A refused connect (the server at its limit) is not retried at once.
        time.sleep(rng.uniform(0.0, 0.3))


def worker_main(ctx, slots, results):
    shared = Shared()
    threads = [threading.Thread(target=slot_thread, args=(ctx, shared, s), daemon=True) for s in slots]
    for i, t in enumerate(threads):
        t.start()
        # Arrivals spread over the first seconds, not one burst.
        time.sleep(ctx["ramp"] / max(len(threads), 1))
    for t in threads:
        t.join(max(ctx["deadline"] + ctx["timeout"] * 4 - time.time(), 0.1))
    stuck = sum(1 for t in threads if t.is_alive())
    with shared.lock:
        if stuck:
            shared.stats["stuck_threads"] += stuck
        results.put({"stats": dict(shared.stats), "samples": shared.samples, "completed": shared.completed,
                     "maybe": shared.maybe, "login_ms": shared.login_ms})


def run_load(args, tcp, udp, seconds, prefix, seed):
    """Runs the load for `seconds`; the merged results of every worker."""
    mp = multiprocessing.get_context("fork")
    transfers = mp.BoundedSemaphore(args.transfers)
    deadline = time.time() + seconds
    # Every event reaches every user, so the server's work grows with the
    # square of the connections: the actions per second stay the same in
    # total, and sessions get longer, as the connections grow.
    think = args.think or args.connections / args.rate
    session = args.session or max(20.0, args.connections / 5.0)
    ctx = {"tcp": tcp, "udp": udp, "deadline": deadline, "timeout": args.timeout, "think": think,
           "session": session, "upload_weight": args.upload_weight, "transfers": transfers, "seed": seed,
           "prefix": prefix, "ramp": min(args.connections / ARRIVALS_PER_SECOND, seconds / 2.0)}
    results = mp.Queue()
    procs = []
    count = max(1, min(args.processes, args.connections))
    for w in range(count):
        slots = list(range(w, args.connections, count))
        p = mp.Process(target=worker_main, args=(ctx, slots, results), daemon=True)
        p.start()
        procs.append(p)
    merged = {"stats": collections.Counter(), "samples": {}, "completed": [], "maybe": [], "login_ms": []}
    end = deadline + args.timeout * 6 + 30
    got = 0
    while got < len(procs) and time.time() < end:
        try:
            r = results.get(timeout=1.0)
        except Exception:  # queue.Empty
            continue
        got += 1
        merged["stats"].update(r["stats"])
        for kind, (n, texts) in r["samples"].items():
            entry = merged["samples"].setdefault(kind, [0, []])
            entry[0] += n
            entry[1].extend(texts[:2 - len(entry[1])])
        for key in ("completed", "maybe", "login_ms"):
            merged[key].extend(r[key])
    for p in procs:
        p.join(max(end - time.time(), 0.1))
        if p.is_alive():
            p.kill()
            merged["stats"]["workers_killed"] += 1
    if got < len(procs):
        merged["stats"]["workers_without_results"] += len(procs) - got
    return merged


# ---------------------------------------------------------------- the checks

class Report:
    def __init__(self):
        self.figures = collections.OrderedDict()
        self.failures = []
        self.notes = []

    def fail(self, text):
        self.failures.append(text)
        print("FAIL: " + text, flush=True)

    def note(self, text):
        self.notes.append(text)
        print("note: " + text, flush=True)

    def figure(self, key, value):
        self.figures[key] = value
        print("%s: %s" % (key, value), flush=True)


def wait_settled(daemon, baseline_fds, limit):
    """Waits until the daemon holds no more descriptors than at start-up
    (every connection's end processed); the descriptors it holds then."""
    end = time.monotonic() + limit
    fds = vd.open_fds(daemon.pid)
    while time.monotonic() < end and fds > baseline_fds:
        time.sleep(0.25)
        fds = vd.open_fds(daemon.pid)
    return fds


def steady_rss(daemon, samples=5):
    values = []
    for _ in range(samples):
        values.append(daemon.rss_kib() or 0)
        time.sleep(0.2)
    return max(values)


def check_login_latency(report, tcp, udp, tries=5):
    times = []
    for i in range(tries):
        c = vc.Client("127.0.0.1", tcp, udp, timeout=5.0)
        start = time.monotonic()
        try:
            c.start("latecomer%d" % i)
            times.append(time.monotonic() - start)
        except (vc.ProtocolError, OSError) as err:
            report.fail("a well-behaved client could not log in after the soak: %s" % err)
            return
        finally:
            c.quit()
    report.figure("login_after_s_max", round(max(times), 4))
    report.figure("login_after_s_median", round(sorted(times)[len(times) // 2], 4))
    if max(times) > 1.0:
        report.fail("a login after the soak took %.3f s (limit 1 s)" % max(times))


def check_voice(report, tcp, udp):
    a = vc.Client("127.0.0.1", tcp, udp, timeout=5.0)
    b = vc.Client("127.0.0.1", tcp, udp, timeout=5.0)
    try:
        a.start("voice-a")
        b.start("voice-b")
        a.join("/voicecheck/")
        b.join("/voicecheck/")
        a.drain(0.2)
        b.recv_datagrams(0.05)
        a.send_voice(20, payload=b"\x42" * 38)
        got = [p for p in b.recv_datagrams(2.0, limit=20)
               if p["kind"] == vc.PACKET_KIND_AUDIO and p.get("src") == a.userid]
        report.figure("voice_relayed_after", "%d of 20" % len(got))
        if len(got) < 18:
            report.fail("voice relay after the soak: %d of 20 packets arrived" % len(got))
    except (vc.ProtocolError, OSError) as err:
        report.fail("voice check after the soak: %s" % err)
    finally:
        a.quit()
        b.quit()


def check_leftovers(report, tcp, udp):
    """No user and no dynamic channel may outlive its connections."""
    admin = vc.Client("127.0.0.1", tcp, udp, timeout=30.0)
    try:
        admin.connect()
        lines = admin.admin(vd.ADMIN_USER, vd.ADMIN_PASSWORD)
        users = [p for cmd, p in lines if cmd == "loggedin" and vc.prop_int(p, "userid") != admin.userid]
        channels = [p.get("channel") for cmd, p in lines if cmd == "addchannel"]
        extra = [ch for ch in channels if ch not in ["/"] + ["/%s/" % s for s in STATIC_CHANNELS]]
        report.figure("users_left", len(users))
        report.figure("channels_left", len(channels))
        if users:
            report.fail("%d users still logged in after every connection closed: %s"
                        % (len(users), [p.get("nickname") for p in users[:5]]))
        if extra:
            report.fail("dynamic channels left without users: %s" % extra[:10])
        return lines
    finally:
        admin.quit()


def check_files(report, args, tcp, udp, workdir, files_root, expected, maybe):
    """Every upload answered "filecompleted" is stored with its bytes, on
    disk and over the wire; nothing else is stored; no temporary file stays."""
    admin = vc.Client("127.0.0.1", tcp, udp, timeout=60.0)
    try:
        admin.connect()
        lines = admin.admin(vd.ADMIN_USER, vd.ADMIN_PASSWORD)
        admin.saveconfig(timeout=60.0)
    finally:
        admin.quit()
    listed = {(ch, name): size for ch, name, size in vc.list_files(lines)}
    exp = {(ch, name): size for ch, name, size in expected}
    may = {(ch, name): size for ch, name, size in maybe}
    lost = [k for k in exp if k not in listed]
    wrong_size = [k for k in exp if k in listed and listed[k] != exp[k]]
    unknown = [k for k in listed if k not in exp and k not in may]
    report.figure("files_expected", len(exp))
    report.figure("files_listed", len(listed))
    if lost:
        report.fail("%d completed uploads are not listed: %s" % (len(lost), lost[:5]))
    if wrong_size:
        report.fail("%d files listed with another size: %s" % (len(wrong_size), wrong_size[:5]))
    if unknown:
        report.fail("%d files listed that no upload completed: %s" % (len(unknown), unknown[:5]))

    # On disk, through the saved settings.
    stored = vd.stored_files(os.path.join(workdir, vd.SETTINGS_FILE))
    bad_disk = []
    for key, size in listed.items():
        entry = stored.get(key)
        if entry is None:
            bad_disk.append((key, "not in the saved settings"))
            continue
        path = os.path.join(files_root, entry[0])
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as err:
            bad_disk.append((key, str(err)))
            continue
        if data != vd.file_content(key[1], size):
            bad_disk.append((key, "%d bytes on disk differ" % len(data)))
    if bad_disk:
        report.fail("%d stored files are damaged on disk: %s" % (len(bad_disk), bad_disk[:5]))

    names = os.listdir(files_root)
    temps = [n for n in names if n.startswith("tmp_")]
    referenced = {entry[0] for entry in stored.values()}
    orphans = [n for n in names if n.startswith("data_") and n not in referenced]
    report.figure("tmp_files_left", len(temps))
    report.figure("unreferenced_data_files", len(orphans))
    if temps:
        report.fail("%d temporary upload files left in the files root: %s" % (len(temps), temps[:5]))
    if orphans:
        report.fail("%d data files that no channel lists: %s" % (len(orphans), orphans[:5]))

    # Over the wire, a few connections at a time.
    keys = sorted(listed)
    failures = []
    lock = threading.Lock()
    stop_at = time.monotonic() + args.verify_seconds

    def verify(part):
        c = vc.Client("127.0.0.1", tcp, udp, timeout=30.0)
        try:
            c.start("verifier")
            for ch, name in part:
                if time.monotonic() > stop_at:
                    with lock:
                        failures.append(((ch, name), "verification time ran out"))
                    return
                data = c.download(ch, name, check_extra=0.01)
                if data != vd.file_content(name, listed[(ch, name)]):
                    with lock:
                        failures.append(((ch, name), "%d bytes downloaded differ" % len(data)))
        except (vc.ProtocolError, OSError) as err:
            with lock:
                failures.append(("verifier", str(err)))
        finally:
            c.quit()

    parts = [keys[i::6] for i in range(6)]
    threads = [threading.Thread(target=verify, args=(p,), daemon=True) for p in parts if p]
    for t in threads:
        t.start()
    for t in threads:
        t.join(args.verify_seconds + 60)
    report.figure("files_downloaded_and_compared", len(keys))
    if failures:
        report.fail("%d downloads after the soak failed or differed: %s" % (len(failures), failures[:5]))


def failed_checks(text):
    lines = [l for l in text.splitlines() if "Failed assertion" in l]
    kinds = collections.Counter(l.split("Failed assertion", 1)[1].strip() for l in lines)
    return kinds


def phase_summary(report, label, result):
    stats = result["stats"]
    logins = sorted(result["login_ms"])
    report.figure(label + "_stats", dict(sorted(stats.items())))
    if logins:
        report.figure(label + "_login_ms_p50_p99_max", [round(logins[len(logins) // 2], 1),
                                                        round(logins[int(len(logins) * 0.99)], 1),
                                                        round(logins[-1], 1)])
    kinds = sorted(result["samples"].items(), key=lambda item: -item[1][0])
    report.figure(label + "_unexpected_kinds", {kind: n for kind, (n, _) in kinds[:15]})
    for kind, (n, texts) in kinds[:15]:
        for text in texts:
            print("  %s sample (%dx): %s" % (label, n, text), flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", default=vd.DEFAULT_DAEMON, help="the built velmorand")
    parser.add_argument("--connections", type=int, default=900, help="simultaneous command connections")
    parser.add_argument("--seconds", type=float, default=180.0, help="length of the soak")
    parser.add_argument("--warmup", type=float, default=0.0,
                        help="length of the warm-up at full size (default: a sixth of the soak, 10 to 30 s)")
    parser.add_argument("--processes", type=int, default=min(8, os.cpu_count() or 2))
    parser.add_argument("--transfers", type=int, default=24, help="file transfers at once")
    parser.add_argument("--rate", type=float, default=30.0, help="actions per second of all connections together")
    parser.add_argument("--think", type=float, default=0.0,
                        help="mean seconds between a connection's actions (default: connections / rate)")
    parser.add_argument("--session", type=float, default=0.0,
                        help="mean seconds a connection lives (default: connections / 5, at least 20)")
    parser.add_argument("--upload-weight", type=float, default=0.05)
    parser.add_argument("--timeout", type=float, default=15.0, help="seconds to wait for any answer")
    parser.add_argument("--memory-margin", type=float, default=0.0,
                        help="allowed growth in MiB (default: 10%% of the warm-up level, at least 8 MiB)")
    parser.add_argument("--verify-seconds", type=float, default=120.0)
    parser.add_argument("--no-heap", action="store_true",
                        help="do not ask the daemon's allocator through gdb for the heap in use")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args(argv)

    if args.connections + 2 * args.transfers + DAEMON_OWN_FDS > DAEMON_FD_LIMIT:
        parser.error("%d connections and %d transfers do not fit the daemon's %d descriptors"
                     % (args.connections, args.transfers, DAEMON_FD_LIMIT))
    if not os.access(args.daemon, os.X_OK):
        parser.error("no daemon at %s (build it first)" % args.daemon)
    warmup = args.warmup or max(10.0, min(30.0, args.seconds / 6.0))
    seed = args.seed or random.randrange(1, 10 ** 9)
    hard_deadline = warmup + args.seconds + 2 * args.verify_seconds + 300

    report = Report()
    report.figure("connections", args.connections)
    report.figure("seconds", args.seconds)
    report.figure("warmup_seconds", warmup)
    report.figure("seed", seed)

    tmp = tempfile.mkdtemp(prefix="velmoran-soak-")
    workdir = os.path.join(tmp, "wd")
    files_root = os.path.join(workdir, "files")
    os.makedirs(files_root)
    daemon = vd.Daemon(args.daemon, workdir)

    def watchdog():
        print("FAIL: hard deadline of %.0f s passed; stopping" % hard_deadline, flush=True)
        daemon.kill()
        os._exit(3)

    timer = threading.Timer(hard_deadline, watchdog)
    timer.daemon = True
    timer.start()

    try:
        started = False
        for _ in range(3):
            tcp, udp = vd.free_ports()
            with open(os.path.join(workdir, vd.SETTINGS_FILE), "w") as f:
                f.write(vd.settings_xml(tcp, udp, files_root, STATIC_CHANNELS))
            if daemon.start(tcp):
                started = True
                break
            daemon.kill()
        if not started:
            report.fail("the daemon did not start: %s" % daemon.stderr_text()[-2000:])
            return finish(report, args, tmp, daemon)
        start_fds = vd.open_fds(daemon.pid)
        report.figure("daemon_pid", daemon.pid)
        report.figure("rss_start_kib", daemon.rss_kib())
        sanitized = vd.links_sanitizer(daemon.pid)
        if sanitized:
            report.note("the daemon runs under a sanitizer: its allocator keeps freed memory, "
                        "so the memory check is skipped")

        print("warm-up: %d connections for %.0f s" % (args.connections, warmup), flush=True)
        warm = run_load(args, tcp, udp, warmup, "w", seed)
        phase_summary(report, "warmup", warm)
        wait_settled(daemon, start_fds, 60)
        rss_warm = steady_rss(daemon)
        report.figure("rss_after_warmup_kib", rss_warm)
        heap_warm = None if sanitized or args.no_heap else vd.heap_in_use(daemon.pid, daemon.stderr_path)
        report.figure("heap_in_use_after_warmup_bytes", heap_warm)

        print("soak: %d connections for %.0f s" % (args.connections, args.seconds), flush=True)
        cpu_before = vd.cpu_seconds(daemon.pid)
        peak_fds = [0]
        sampling = threading.Event()

        def sample_fds():
            while not sampling.wait(1.0):
                peak_fds[0] = max(peak_fds[0], vd.open_fds(daemon.pid))
        sampler = threading.Thread(target=sample_fds, daemon=True)
        sampler.start()
        soak = run_load(args, tcp, udp, args.seconds, "s", seed + 1)
        sampling.set()
        phase_summary(report, "soak", soak)
        report.figure("daemon_cpu_seconds_during_soak", round(vd.cpu_seconds(daemon.pid) - cpu_before, 1))
        report.figure("daemon_peak_fds", peak_fds[0])
        report.figure("daemon_peak_rss_kib", vd.read_status(daemon.pid, "VmHWM"))
        if not daemon.alive():
            report.fail("the daemon died during the soak: %s" % daemon.stderr_text()[-2000:])
            return finish(report, args, tmp, daemon)
        for label, result in (("warm-up", warm), ("soak", soak)):
            stats = result["stats"]
            for key in ("unexpected", "download_mismatch", "stuck_threads", "workers_killed",
                        "workers_without_results"):
                if stats.get(key):
                    report.fail("%s: %d %s (samples above)" % (label, stats[key], key.replace("_", " ")))
            if not stats.get("logins"):
                report.fail("%s: no login succeeded" % label)

        fds = wait_settled(daemon, start_fds, 60)
        report.figure("fds_start_after", [start_fds, fds])
        if fds > start_fds:
            report.fail("the daemon holds %d descriptors after every connection closed, %d at start"
                        % (fds, start_fds))

        cpu_idle = vd.cpu_seconds(daemon.pid)
        time.sleep(2.0)
        idle_cpu = vd.cpu_seconds(daemon.pid) - cpu_idle
        report.figure("daemon_cpu_seconds_idle_2s", round(idle_cpu, 2))
        if idle_cpu > 0.5:
            report.fail("the idle daemon used %.2f s of CPU in 2 s" % idle_cpu)

        check_login_latency(report, tcp, udp)
        check_voice(report, tcp, udp)
        wait_settled(daemon, start_fds, 30)
        check_leftovers(report, tcp, udp)
        check_files(report, args, tcp, udp, workdir, files_root,
                    warm["completed"] + soak["completed"], warm["maybe"] + soak["maybe"])

        # Memory last: the checks above have come and gone as well.
        wait_settled(daemon, start_fds, 30)
        margin_kib = (args.memory_margin * KIB) if args.memory_margin else max(8 * KIB, rss_warm * 0.10)
        rss_after = steady_rss(daemon)
        end = time.monotonic() + 20
        while rss_after > rss_warm + margin_kib and time.monotonic() < end:
            time.sleep(1.0)
            rss_after = steady_rss(daemon)
        report.figure("rss_after_soak_kib", rss_after)
        if heap_warm is not None:
            # What the allocator hands out, beyond what it keeps for later:
            # only the files stored since may add to it.
            heap_after = vd.heap_in_use(daemon.pid, daemon.stderr_path)
            stored_since = len(soak["completed"]) + len(soak["maybe"])
            allowed = MIB + HEAP_PER_FILE * stored_since
            report.figure("heap_in_use_after_soak_bytes", heap_after)
            if heap_after is not None and heap_after > heap_warm + allowed:
                report.fail("the daemon's heap holds %d bytes after the soak, %d after the warm-up "
                            "(allowed growth %d for %d files stored since)"
                            % (heap_after, heap_warm, allowed, stored_since))
        report.figure("rss_margin_kib", int(margin_kib))
        if not sanitized and rss_after > rss_warm + margin_kib:
            report.fail("memory after the soak %d KiB, after the warm-up %d KiB (margin %d KiB)"
                        % (rss_after, rss_warm, margin_kib))

        status = daemon.stop()
        report.figure("exit_status", status)
        if status != 0:
            report.fail("the daemon ended with status %s after SIGTERM" % status)
        checks = failed_checks(daemon.stderr_text(whole=True))
        report.figure("failed_checks_logged", sum(checks.values()))
        for text, n in checks.most_common(10):
            report.note("%dx failed check %s" % (n, text))
        return finish(report, args, tmp, daemon)
    finally:
        timer.cancel()
        if daemon.alive():
            daemon.kill()


def finish(report, args, tmp, daemon):
    if daemon.alive():
        daemon.kill()
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"figures": report.figures, "failures": report.failures, "notes": report.notes}, f,
                      indent=2, default=str)
    if report.failures:
        print("soak: %d failed checks; daemon's directory kept at %s" % (len(report.failures), tmp), flush=True)
        return 1
    if args.keep:
        print("soak: directory kept at %s" % tmp, flush=True)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    print("soak: every check passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
