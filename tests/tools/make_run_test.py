#!/usr/bin/env python3
"""`make run` stopped by SIGTERM, sent to make and sent to the server.

    make_run_test.py --make make --build build

Runs the checkout's `make run` on this build folder (the server is already
built: make only finds it up to date) with a temporary working directory, on
free loopback ports, in a session of its own (no terminal). A SIGTERM sent to
make must reach the server, which stops in order ("Stopped KivVoIP server.")
and leaves nothing running; one sent to the server must end make with status 0.
Every wait is bounded; a server left running is killed by its pid.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velmoran_daemon as vd  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STOPPED_LINE = "Stopped KivVoIP server."
# make first runs install-deps and looks at the build: generous on a loaded machine.
START_SECONDS = 180
STOP_SECONDS = 30
PORT_ATTEMPTS = 10


class CheckFailed(Exception):
    pass


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def children(pid):
    """The pids whose parent is `pid`, with their command names."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            found.append((int(entry), name))
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            state = f.read().decode("utf-8", "replace")
        return state[state.rindex(")") + 2] != "Z"
    except OSError:
        return False


def start_make_run(make, build, workdir, out_path):
    tcp, udp = vd.free_ports()
    command = [make, "--no-print-directory", "-C", SOURCE_DIR, "run", "BUILD=" + build, "RUN_DIR=" + workdir,
               "TCP_PORT=%d" % tcp, "UDP_PORT=%d" % udp, "RUN_FLAGS=-ip 127.0.0.1", "JOBS=2"]
    env = dict(os.environ)
    env.pop("MAKEFLAGS", None)
    env.pop("MFLAGS", None)
    with open(out_path, "wb") as out:
        # A session of its own: the server must not take the terminal of whoever runs the tests.
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                env=env, start_new_session=True)


def find_server(pid):
    """The velmorand among the descendants of `pid`, 0 when there is none."""
    for child, name in children(pid):
        if name == "velmorand":
            return child
        found = find_server(child)
        if found:
            return found
    return 0


def wait_server(proc, out_path):
    """The server's pid once it has started."""
    end = time.monotonic() + START_SECONDS
    while time.monotonic() < end:
        if proc.poll() is not None:
            if "Unable to launch server" in read_text(out_path):
                raise PortsTaken()
            raise CheckFailed("make run ended (status %s):\n%s" % (proc.returncode, read_text(out_path)))
        if vd.STARTED_LINE in read_text(out_path):
            server = find_server(proc.pid)
            if server:
                return server
        time.sleep(0.05)
    raise CheckFailed("make run did not start the server within %d s:\n%s" % (START_SECONDS, read_text(out_path)))


def wait_gone(pid):
    end = time.monotonic() + STOP_SECONDS
    while time.monotonic() < end:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


class PortsTaken(Exception):
    pass


def run_case(make, build, temp, name, signal_make):
    # Free ports found here may be taken by another test before the server binds them.
    for attempt in range(PORT_ATTEMPTS):
        try:
            return run_once(make, build, temp, "%s-%d" % (name, attempt), signal_make)
        except PortsTaken:
            time.sleep(0.2)
    raise CheckFailed("%s: the server found its ports taken %d times" % (name, PORT_ATTEMPTS))


def run_once(make, build, temp, name, signal_make):
    workdir = os.path.join(temp, name)
    out_path = os.path.join(temp, name + ".out")
    proc = start_make_run(make, build, workdir, out_path)
    server = 0
    try:
        server = wait_server(proc, out_path)
        os.kill(proc.pid if signal_make else server, signal.SIGTERM)
        try:
            status = proc.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            raise CheckFailed("%s: make run did not end within %d s" % (name, STOP_SECONDS))
        if not wait_gone(server):
            raise CheckFailed("%s: the server (pid %d) still runs after make ended" % (name, server))
        output = read_text(out_path)
        if STOPPED_LINE not in output:
            raise CheckFailed("%s: the server did not stop in order:\n%s" % (name, output))
        expected = -signal.SIGTERM if signal_make else 0
        if status != expected:
            raise CheckFailed("%s: make ended with %s, not %s:\n%s" % (name, status, expected, output))
        print("%s: the server stopped in order, make ended with %s" % (name, status))
    finally:
        if server and alive(server):
            os.kill(server, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
            proc.wait(STOP_SECONDS)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--make", default="make")
    parser.add_argument("--build", required=True, help="the build folder holding the built daemon")
    args = parser.parse_args()
    temp = tempfile.mkdtemp(prefix="velmoran-make-run-")
    try:
        run_case(args.make, os.path.abspath(args.build), temp, "term-to-make", True)
        run_case(args.make, os.path.abspath(args.build), temp, "term-to-server", False)
        return 0
    except CheckFailed as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
