#!/usr/bin/env python3
"""`make run` and `make client` stopped by SIGTERM, sent to make and sent to
the program they start.

    make_run_test.py --make make --build build [--client]

Runs the checkout's `make run` on this build folder (the server is already
built: make only finds it up to date) with a temporary working directory, on
free loopback ports, in a session of its own (no terminal). A SIGTERM sent to
make must reach the server, which stops in order ("Stopped KivVoIP server.")
and leaves nothing running; one sent to the server must end make with status 0.
With --client, `make client` the same way: cevrola in line mode (its standard
input is a pipe left open), with no virtual sound device and its state and
configuration in the temporary folder; a SIGTERM to make must end cevrola.
Every wait is bounded; a program left running is killed by its pid.
"""

import argparse
import collections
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

# target: make's target; name: the program's process name; started: a text in
# the output once it runs; stopped: the text it ends with (None: none); ports:
# a server on free ports (else a client with its folders in the temporary one).
Program = collections.namedtuple("Program", "target name started stopped ports")
SERVER = Program("run", "velmorand", vd.STARTED_LINE, STOPPED_LINE, True)
# Line mode prints the page it shows at start.
CLIENT = Program("client", "cevrola", "\npage ", None, False)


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


def start_make(make, build, workdir, out_path, program):
    command = [make, "--no-print-directory", "-C", SOURCE_DIR, program.target, "BUILD=" + build, "JOBS=2"]
    env = dict(os.environ)
    env.pop("MAKEFLAGS", None)
    env.pop("MFLAGS", None)
    if program.ports:
        tcp, udp = vd.free_ports()
        command += ["RUN_DIR=" + workdir, "TCP_PORT=%d" % tcp, "UDP_PORT=%d" % udp, "RUN_FLAGS=-ip 127.0.0.1"]
        stdin = subprocess.DEVNULL
    else:
        # No virtual sound device of the user's, and nothing written to the user's folders.
        for variable, folder in (("VELMORAN_STATE", "state"), ("XDG_STATE_HOME", "xdg-state"),
                                 ("XDG_CONFIG_HOME", "config")):
            env[variable] = os.path.join(workdir, folder)
            os.makedirs(env[variable])
        # Left open: line mode ends when its input does.
        stdin = subprocess.PIPE
        # With no sound server the sound libraries keep state to the exit from
        # modules they have unloaded by then, which no suppression can name;
        # this test is about signals, the other cevrola tests check leaks.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (env.get("ASAN_OPTIONS"), "detect_leaks=0")))
    with open(out_path, "wb") as out:
        # A session of its own: the program must not take the terminal of whoever runs the tests.
        return subprocess.Popen(command, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                env=env, start_new_session=True)


def find_process(pid, wanted):
    """The process named `wanted` among the descendants of `pid`, 0 when there is none."""
    for child, name in children(pid):
        if name == wanted:
            return child
        found = find_process(child, wanted)
        if found:
            return found
    return 0


def wait_started(proc, out_path, program):
    """The program's pid once it has started."""
    end = time.monotonic() + START_SECONDS
    while time.monotonic() < end:
        if proc.poll() is not None:
            if program.ports and "Unable to launch server" in read_text(out_path):
                raise PortsTaken()
            raise CheckFailed("make %s ended (status %s):\n%s" % (program.target, proc.returncode,
                                                                  read_text(out_path)))
        if program.started in "\n" + read_text(out_path):
            pid = find_process(proc.pid, program.name)
            if pid:
                return pid
        time.sleep(0.05)
    raise CheckFailed("make %s did not start %s within %d s:\n%s" % (program.target, program.name, START_SECONDS,
                                                                     read_text(out_path)))


def wait_gone(pid):
    end = time.monotonic() + STOP_SECONDS
    while time.monotonic() < end:
        if not alive(pid):
            return True
        time.sleep(0.05)
    return False


class PortsTaken(Exception):
    pass


def run_case(make, build, temp, program, name, signal_make):
    # Free ports found here may be taken by another test before the server binds them.
    for attempt in range(PORT_ATTEMPTS):
        try:
            return run_once(make, build, temp, program, "%s-%d" % (name, attempt), signal_make)
        except PortsTaken:
            time.sleep(0.2)
    raise CheckFailed("%s: the server found its ports taken %d times" % (name, PORT_ATTEMPTS))


def run_once(make, build, temp, program, name, signal_make):
    workdir = os.path.join(temp, name)
    out_path = os.path.join(temp, name + ".out")
    proc = start_make(make, build, workdir, out_path, program)
    pid = 0
    try:
        pid = wait_started(proc, out_path, program)
        os.kill(proc.pid if signal_make else pid, signal.SIGTERM)
        try:
            status = proc.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            raise CheckFailed("%s: make %s did not end within %d s" % (name, program.target, STOP_SECONDS))
        if not wait_gone(pid):
            raise CheckFailed("%s: %s (pid %d) still runs after make ended" % (name, program.name, pid))
        output = read_text(out_path)
        if program.stopped and program.stopped not in output:
            raise CheckFailed("%s: %s did not stop in order:\n%s" % (name, program.name, output))
        expected = -signal.SIGTERM if signal_make else 0
        if status != expected:
            raise CheckFailed("%s: make ended with %s, not %s:\n%s" % (name, status, expected, output))
        print("%s: %s ended, make ended with %s" % (name, program.name, status))
    finally:
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
            proc.wait(STOP_SECONDS)
        if proc.stdin:
            proc.stdin.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--make", default="make")
    parser.add_argument("--build", required=True, help="the build folder holding the built daemon")
    parser.add_argument("--client", action="store_true", help="also make client (cevrola is built)")
    args = parser.parse_args()
    cases = [(SERVER, "term-to-make", True), (SERVER, "term-to-server", False)]
    if args.client:
        cases += [(CLIENT, "client-term-to-make", True), (CLIENT, "client-term-to-cevrola", False)]
    temp = tempfile.mkdtemp(prefix="velmoran-make-run-")
    try:
        for program, name, signal_make in cases:
            run_case(args.make, os.path.abspath(args.build), temp, program, name, signal_make)
        return 0
    except CheckFailed as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
