#!/usr/bin/env python3
"""Crash test of velmorand: kills the daemon with SIGKILL at random moments
while an administrator saves the settings ("saveconfig", channel and server
changes) and while users upload files, for a bounded number of rounds. After
every kill the daemon must start again from its settings file, and no stored
file may be lost or damaged: every upload answered "filecompleted" before the
kill is listed with its size, and its bytes are the same on disk and over the
wire; nothing else is listed; every channel and message of the day confirmed
by a "saveconfig" is there.

    tests/tools/crashtest.py --rounds 12
    tests/tools/crashtest.py --daemon build/daemon/velmorand --rounds 4 --seed 7

Only 127.0.0.1 is used; every loop is bounded and the run has a hard
deadline. Exit status 0 when every check passed.
"""

import argparse
import collections
import json
import os
import random
import shutil
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velmoran_client as vc  # noqa: E402
import velmoran_daemon as vd  # noqa: E402

STATIC_CHANNELS = ("keep1", "keep2")
UPLOAD_CHANNELS = ("/", "/keep1/", "/keep2/")
KILL_MODES = ("saveconfig", "upload", "random")


class Ledger:
    """What the clients were told, shared by the load threads of a round."""

    def __init__(self):
        self.lock = threading.Lock()
        self.completed = {}          # (channel, name) -> size: "filecompleted" seen
        self.maybe = {}              # in flight at the kill
        self.channels = set()        # confirmed by a "saveconfig" answered "ok"
        self.pending_channels = set()
        self.motd = "crash test start"
        self.motd_candidates = {"crash test start"}
        self.stats = collections.Counter()
        self.errors = []

    def error(self, text):
        with self.lock:
            if len(self.errors) < 20:
                self.errors.append(text)


class Round:
    """The load of one round, until the daemon is killed."""

    def __init__(self, number, ports, ledger, rng, uploaders, stop):
        self.number = number
        self.tcp, self.udp = ports
        self.ledger = ledger
        self.rng = rng
        self.uploaders = uploaders
        self.stop = stop
        self.save_sent = threading.Event()     # the admin has just sent "saveconfig"
        self.upload_running = threading.Event()  # some upload is sending its bytes
        self.save_seconds = 0.005                # the last save's answer time

    def admin_loop(self):
        ledger, rng = self.ledger, random.Random(self.rng.random())
        c = vc.Client("127.0.0.1", self.tcp, self.udp, timeout=10.0)
        try:
            c.connect()
            c.admin(vd.ADMIN_USER, vd.ADMIN_PASSWORD)
            n = 0
            while not self.stop.is_set() and n < 10000:
                n += 1
                channel = "/round%d-%d/" % (self.number, n)
                motd = "crash round %d save %d" % (self.number, n)
                # Channel and server changes save on their own (auto-save),
                # so either may be kept from the moment it is sent;
                # "saveconfig" then confirms them.
                with ledger.lock:
                    ledger.pending_channels.add(channel)
                    ledger.motd_candidates.add(motd)
                c.conn.send("makechannel", [("channel", channel), ("topic", "made before a save")])
                c.conn.wait_for("addchannel", 10.0, request="makechannel")
                c.conn.send("updateserver", [("motd", motd)])
                c.conn.wait_for("serverupdate", 10.0, request="updateserver")
                self.save_sent.set()
                sent = time.monotonic()
                c.saveconfig(timeout=10.0)
                self.save_seconds = time.monotonic() - sent
                self.save_sent.clear()
                with ledger.lock:
                    ledger.channels |= ledger.pending_channels
                    ledger.pending_channels = set()
                    ledger.motd = motd
                    ledger.motd_candidates = {motd}
                    ledger.stats["saves_confirmed"] += 1
        except (vc.Closed, vc.Timeout, OSError):
            pass  # the kill
        except vc.ProtocolError as err:
            ledger.error("admin: %s" % err)
        finally:
            c.close()

    def upload_loop(self, index):
        ledger, rng = self.ledger, random.Random(self.rng.random())
        c = vc.Client("127.0.0.1", self.tcp, self.udp, timeout=10.0)
        try:
            c.start("uploader%d-%d" % (self.number, index))
            n = 0
            while not self.stop.is_set() and n < 10000:
                n += 1
                name = "r%d-u%d-%d.bin" % (self.number, index, n)
                channel = rng.choice(UPLOAD_CHANNELS)
                size = rng.choice((1, 777, 0x10000, rng.randrange(1, 300000), rng.randrange(1, 3000000)))
                data = vd.file_content(name, size)
                key = (channel, name)
                with ledger.lock:
                    ledger.maybe[key] = size
                self.upload_running.set()
                try:
                    c.upload(channel, name, data, timeout=20.0)
                finally:
                    self.upload_running.clear()
                with ledger.lock:
                    del ledger.maybe[key]
                    ledger.completed[key] = size
                    ledger.stats["uploads_completed"] += 1
        except (vc.Closed, vc.Timeout, OSError):
            pass  # the kill
        except vc.ProtocolError as err:
            ledger.error("uploader %d: %s" % (index, err))
        finally:
            c.close()

    def run(self, daemon, wait):
        """Starts the load, kills the daemon at a moment chosen by the round's
        mode, and waits for the load to notice. The mode used."""
        threads = [threading.Thread(target=self.admin_loop, daemon=True)]
        threads += [threading.Thread(target=self.upload_loop, args=(i,), daemon=True)
                    for i in range(self.uploaders)]
        for t in threads:
            t.start()
        mode = KILL_MODES[self.number % len(KILL_MODES)]
        time.sleep(wait)
        event = {"saveconfig": self.save_sent, "upload": self.upload_running}.get(mode)
        if event is not None and event.wait(5.0):
            # Somewhere inside the save or the transfer.
            limit = self.save_seconds * 1.5 if mode == "saveconfig" else 0.05
            time.sleep(self.rng.uniform(0.0, limit))
        daemon.kill()
        self.stop.set()
        for t in threads:
            t.join(30.0)
        return mode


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


def verify(report, label, ports, workdir, files_root, ledger, welcome):
    """Checks the restarted daemon against what the clients were told."""
    tcp, udp = ports
    settings_path = os.path.join(workdir, vd.SETTINGS_FILE)
    admin = vc.Client("127.0.0.1", tcp, udp, timeout=30.0)
    try:
        admin.connect()
        lines = admin.admin(vd.ADMIN_USER, vd.ADMIN_PASSWORD)
    except (vc.ProtocolError, OSError) as err:
        report.fail("%s: administrator login after the restart failed: %s" % (label, err))
        admin.close()
        return 0
    finally:
        admin.quit()
    listed = {(ch, name): size for ch, name, size in vc.list_files(lines)}
    channels = {p.get("channel", "") for cmd, p in lines if cmd == "addchannel"}

    with ledger.lock:
        completed = dict(ledger.completed)
        maybe = dict(ledger.maybe)
        confirmed = set(ledger.channels)
        motds = set(ledger.motd_candidates)

    lost = sorted(k for k in completed if k not in listed)
    resized = sorted(k for k in completed if k in listed and listed[k] != completed[k])
    unknown = sorted(k for k in listed if k not in completed and k not in maybe)
    if lost:
        report.fail("%s: %d completed uploads lost: %s" % (label, len(lost), lost[:5]))
    if resized:
        report.fail("%s: %d files listed with another size: %s" % (label, len(resized), resized[:5]))
    if unknown:
        report.fail("%s: %d files listed that no upload brought: %s" % (label, len(unknown), unknown[:5]))
    missing_channels = sorted(confirmed - channels)
    if missing_channels:
        report.fail("%s: %d channels confirmed by a save are gone: %s"
                    % (label, len(missing_channels), missing_channels[:5]))
    if welcome.get("motd") not in motds:
        report.fail("%s: message of the day %r, expected one of %s" % (label, welcome.get("motd"), sorted(motds)))

    # What was in flight at the kill is settled now: kept or not.
    with ledger.lock:
        ledger.channels |= ledger.pending_channels & channels
        ledger.pending_channels = set()
    # Files the server kept from the uploads in flight become completed ones.
    with ledger.lock:
        for key in list(ledger.maybe):
            if key in listed and listed[key] == ledger.maybe[key]:
                ledger.completed[key] = ledger.maybe.pop(key)
        ledger.maybe.clear()
        completed = dict(ledger.completed)

    # Bytes on disk, found through the settings file the daemon loaded.
    stored = vd.stored_files(settings_path)
    damaged = []
    for key, size in listed.items():
        entry = stored.get(key)
        if entry is None:
            damaged.append((key, "not in the settings file"))
            continue
        try:
            with open(os.path.join(files_root, entry[0]), "rb") as f:
                data = f.read()
        except OSError as err:
            damaged.append((key, str(err)))
            continue
        if data != vd.file_content(key[1], size):
            damaged.append((key, "%d bytes on disk differ" % len(data)))
    # And over the wire.
    c = vc.Client("127.0.0.1", tcp, udp, timeout=30.0)
    try:
        c.start("verifier")
        for key in sorted(listed):
            data = c.download(key[0], key[1])
            if data != vd.file_content(key[1], listed[key]):
                damaged.append((key, "%d bytes downloaded differ" % len(data)))
    except (vc.ProtocolError, OSError) as err:
        damaged.append(("download", str(err)))
    finally:
        c.quit()
    if damaged:
        report.fail("%s: %d stored files damaged: %s" % (label, len(damaged), damaged[:5]))
    return len(listed)


def stray_files(workdir, files_root, settings_path):
    names = os.listdir(files_root)
    temps = [n for n in names if n.startswith("tmp_")]
    try:
        referenced = {entry[0] for entry in vd.stored_files(settings_path).values()}
    except ElementTree.ParseError:
        referenced = set()
    orphans = [n for n in names if n.startswith("data_") and n not in referenced]
    settings_temps = [n for n in os.listdir(workdir) if n.startswith(vd.SETTINGS_FILE + ".")]
    return temps, orphans, settings_temps


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", default=vd.DEFAULT_DAEMON, help="the built velmorand")
    parser.add_argument("--rounds", type=int, default=12, help="kills (at most 100)")
    parser.add_argument("--uploaders", type=int, default=4)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args(argv)
    if not os.access(args.daemon, os.X_OK):
        parser.error("no daemon at %s (build it first)" % args.daemon)
    rounds = max(1, min(args.rounds, 100))
    seed = args.seed or random.randrange(1, 10 ** 9)
    rng = random.Random(seed)

    report = Report()
    report.figure("rounds", rounds)
    report.figure("seed", seed)
    tmp = tempfile.mkdtemp(prefix="velmoran-crash-")
    workdir = os.path.join(tmp, "wd")
    files_root = os.path.join(workdir, "files")
    os.makedirs(files_root)
    settings_path = os.path.join(workdir, vd.SETTINGS_FILE)
    daemon = vd.Daemon(args.daemon, workdir)
    hard_deadline = 120 + rounds * 60

    def watchdog():
        print("FAIL: hard deadline of %d s passed; stopping" % hard_deadline, flush=True)
        daemon.kill()
        os._exit(3)

    timer = threading.Timer(hard_deadline, watchdog)
    timer.daemon = True
    timer.start()

    ledger = Ledger()
    ports = vd.free_ports()
    with open(settings_path, "w") as f:
        f.write(vd.settings_xml(ports[0], ports[1], files_root, STATIC_CHANNELS).replace(
            "<motd>Users %users%</motd>", "<motd>crash test start</motd>"))
    modes = collections.Counter()
    checked = 0
    stray_seen = collections.Counter()
    kills_inside = collections.Counter()
    try:
        for number in range(rounds + 1):
            label = "restart %d" % number if number else "first start"
            # The ports of the first start, unless another process took them.
            started = False
            for attempt in range(3):
                if daemon.start(ports[0], extra_args=["-tcpport", str(ports[0]), "-udpport", str(ports[1])]):
                    started = True
                    break
                text = daemon.stderr_text()
                daemon.kill()
                if "Unable to launch server" not in text:
                    break
                ports = vd.free_ports()
            if not started:
                report.fail("%s: the daemon did not start from its settings file: %s"
                            % (label, daemon.stderr_text()[-1500:]))
                break
            welcome = vc.Client("127.0.0.1", ports[0], ports[1], timeout=10.0)
            try:
                info = welcome.connect()
            finally:
                welcome.quit()
            checked = max(checked, verify(report, label, ports, workdir, files_root, ledger, info))
            if number == rounds:
                break

            stop = threading.Event()
            load = Round(number, ports, ledger, rng, args.uploaders, stop)
            modes[load.run(daemon, rng.uniform(0.3, 2.5))] += 1
            # The file as the kill left it, for a look when a check fails.
            try:
                shutil.copyfile(settings_path, os.path.join(tmp, "%s.after-kill-%d" % (vd.SETTINGS_FILE, number + 1)))
            except OSError:
                pass
            # What a kill inside a transfer or a save leaves behind.
            temps, orphans, settings_temps = stray_files(workdir, files_root, settings_path)
            kills_inside["upload (tmp_ file left)"] += 1 if len(temps) > stray_seen["tmp_files"] else 0
            kills_inside["save (settings temp file left)"] += \
                1 if len(settings_temps) > stray_seen["settings_temp_files"] else 0
            stray_seen["tmp_files"] = len(temps)
            stray_seen["unreferenced_data_files"] = len(orphans)
            stray_seen["settings_temp_files"] = len(settings_temps)
            try:
                ElementTree.parse(settings_path)
            except (ElementTree.ParseError, OSError) as err:
                report.fail("after kill %d the settings file does not parse: %s" % (number + 1, err))
            if ledger.errors:
                for text in ledger.errors:
                    report.fail("round %d: %s" % (number + 1, text))
                ledger.errors = []
            print("round %d: killed (%s); %d uploads completed, %d saves confirmed so far"
                  % (number + 1, "during " + KILL_MODES[number % len(KILL_MODES)],
                     ledger.stats["uploads_completed"], ledger.stats["saves_confirmed"]), flush=True)

        status = daemon.stop() if daemon.alive() else None
        report.figure("kills", dict(modes))
        report.figure("uploads_completed", ledger.stats["uploads_completed"])
        report.figure("saves_confirmed", ledger.stats["saves_confirmed"])
        report.figure("channels_confirmed", len(ledger.channels))
        report.figure("files_checked_last_restart", checked)
        report.figure("kills_that_left_evidence", dict(kills_inside))
        report.figure("stray_files_at_the_end", dict(stray_seen))
        report.figure("exit_status", status)
        if status != 0:
            report.fail("the daemon ended with status %s after SIGTERM" % status)
        if stray_seen["tmp_files"]:
            report.note("%d temporary upload files of killed uploads stay in the files root "
                        "across restarts (not listed as stored files)" % stray_seen["tmp_files"])
        if stray_seen["unreferenced_data_files"]:
            report.note("%d data files that no channel lists stay in the files root"
                        % stray_seen["unreferenced_data_files"])
        if stray_seen["settings_temp_files"]:
            report.note("%d temporary settings files of killed saves stay beside %s"
                        % (stray_seen["settings_temp_files"], vd.SETTINGS_FILE))
    finally:
        timer.cancel()
        if daemon.alive():
            daemon.kill()

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"figures": report.figures, "failures": report.failures, "notes": report.notes}, f,
                      indent=2, default=str)
    if report.failures:
        print("crashtest: %d failed checks; directory kept at %s" % (len(report.failures), tmp), flush=True)
        return 1
    if args.keep:
        print("crashtest: directory kept at %s" % tmp, flush=True)
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    print("crashtest: every check passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
