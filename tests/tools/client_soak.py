#!/usr/bin/env python3
"""The client soak: several processes of client engines (tests/tools/ClientSoak.cpp)
against the real velmorand on 127.0.0.1. They log in, join and leave,
message and drop connections abruptly; a few engines of the first process
talk on the virtual sound device and hear each other, and a few of each
process move files through the daemon (compared byte for byte); then the
daemon is killed under them (every engine must report the lost connection,
and no partial download may stay), restarted on the same ports, and every
engine reconnects when told to. Each process checks that it ends with the
descriptors and threads it began with. Every wait is bounded and
every process started is stopped by its pid. Python 3 standard library only."""

import argparse
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velmoran_daemon  # noqa: E402


class Worker:
    """One client_soak process; its output lines read on a thread."""

    def __init__(self, program, tcp, udp, clients, rounds, index, talkers, files, folder):
        self.index = index
        os.makedirs(folder)
        self.proc = subprocess.Popen(
            [program, "--port", str(tcp), "--udp", str(udp), "--clients", str(clients),
             "--rounds", str(rounds), "--seed", str(index + 1), "--name", "w%d" % index,
             "--talkers", str(talkers), "--files", str(files), "--dir", folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            universal_newlines=True, bufsize=1)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, word, deadline):
        """The number after `word` in the next line; None when it does not come."""
        try:
            line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.1))
        except queue.Empty:
            return None
        if line is None or not line.startswith(word + " "):
            return None
        return [int(x) for x in line.split()[1:]]

    def tell(self, word):
        try:
            self.proc.stdin.write(word + "\n")
            self.proc.stdin.flush()
        except OSError:
            pass

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--client", required=True, help="the client_soak program")
    parser.add_argument("--processes", type=int, default=3)
    parser.add_argument("--clients", type=int, default=10, help="engines per process")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--talkers", type=int, default=0,
                        help="engines of the first process that talk on the virtual sound device")
    parser.add_argument("--files", type=int, default=0, help="engines per process that move files")
    parser.add_argument("--seconds", type=float, default=120.0, help="limit on the whole run")
    args = parser.parse_args()

    started = time.monotonic()
    deadline = started + args.seconds
    failures = []
    workers = []
    with tempfile.TemporaryDirectory(prefix="velmoran-client-soak-") as tmp:
        workdir = os.path.join(tmp, "server")
        files = os.path.join(tmp, "files")
        os.makedirs(workdir)
        os.makedirs(files)
        tcp, udp = velmoran_daemon.free_ports()
        with open(os.path.join(workdir, velmoran_daemon.SETTINGS_FILE), "w") as f:
            f.write(velmoran_daemon.settings_xml(tcp, udp, files, static_channels=("soak0", "soak1", "soak2", "files"),
                                                 max_users=args.processes * args.clients + 10))
        daemon = velmoran_daemon.Daemon(args.daemon, workdir)
        try:
            if not daemon.start(tcp):
                print("client soak: the daemon did not start")
                return 1
            workers = [Worker(args.client, tcp, udp, args.clients, args.rounds, i, args.talkers if i == 0 else 0,
                              args.files, os.path.join(tmp, "local%d" % i)) for i in range(args.processes)]
            total = args.processes * args.clients

            ready = [w.expect("READY", deadline) for w in workers]
            if any(r is None or r[0] != args.clients for r in ready):
                failures.append("not every engine logged in: %s" % ready)
            if any(r is None or r[2] != 0 or r[4] != 0 for r in ready):
                failures.append("a talk was not heard or a file did not come whole"
                                " (connected, heard, missed, whole, failed): %s" % ready)

            daemon.kill()
            for w in workers:
                w.tell("KILLED")
            lost = [w.expect("LOST", deadline) for w in workers]
            if any(r is None or r[0] != args.clients for r in lost):
                failures.append("not every engine reported the lost server: %s" % lost)
            if any(r is None or r[1] != 0 for r in lost):
                failures.append("a partial download stayed (reported, partial): %s" % lost)

            if not daemon.start(tcp):
                failures.append("the daemon did not start again")
            for w in workers:
                w.tell("RESTARTED")
            back = [w.expect("BACK", deadline) for w in workers]
            if any(r is None or r[0] != args.clients for r in back):
                failures.append("not every engine reconnected: %s" % back)

            results = [w.expect("RESULT", deadline) for w in workers]
            for w, r in zip(workers, results):
                if r is None or r[0] != r[1] or r[2] != r[3]:
                    failures.append("process %d leaked (fds before/after, threads before/after): %s" % (w.index, r))
            for w in workers:
                try:
                    status = w.proc.wait(max(deadline - time.monotonic(), 1.0))
                except subprocess.TimeoutExpired:
                    status = None
                if status != 0:
                    failures.append("process %d ended with %s" % (w.index, status))
            print("client soak: %d processes x %d engines, %d rounds, %.1f s: connected %d, talks heard %d"
                  " (missed %d), files whole %d (failed %d), lost reported %d, partial downloads %d,"
                  " reconnected %d, leaks %s" % (
                      args.processes, args.clients, args.rounds, time.monotonic() - started,
                      sum(r[0] for r in ready if r), sum(r[1] for r in ready if r), sum(r[2] for r in ready if r),
                      sum(r[3] for r in ready if r), sum(r[4] for r in ready if r),
                      sum(r[0] for r in lost if r), sum(r[1] for r in lost if r),
                      sum(r[0] for r in back if r),
                      "none" if all(r and r[0] == r[1] and r[2] == r[3] for r in results) else results))
            del total
        finally:
            for w in workers:
                w.stop()
            daemon.stop()
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
