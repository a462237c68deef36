#!/usr/bin/env python3
"""Checks of what `make install` installs and of the systemd unit.

    install_test.py tree --build build --libdir lib
        installs the built tree into a temporary folder (DESTDIR and a prefix
        of its own, nothing rebuilt), checks that the server, the flat library
        with its headers and kivvoipce.pc and the unit are there, then starts
        the installed velmorand with the unit's ExecStart options (its folder
        swapped for a temporary one, on free loopback ports, under the unit's
        UMask) and stops it with SIGTERM.

    install_test.py unit --daemon build/daemon/velmorand
        systemd-analyze verify and security --offline on scripts/velmorand.service
        (ExecStart pointed at the built velmorand); exit status 77 (skipped)
        where systemd-analyze is missing.

Only 127.0.0.1 is used; every wait is bounded. Exit status 0 when every check passed.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import velmoran_daemon as vd  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT_SOURCE = os.path.join(SOURCE_DIR, "scripts", "velmorand.service")
UNIT_NAME = "velmorand.service"
PREFIX = "/opt/velmoran"
SKIPPED = 77
# The exposure systemd-analyze may give the unit, in tenths (3.0: "OK").
MAX_EXPOSURE_TENTHS = 30
STEP_SECONDS = 60
# Starts on newly chosen ports when another process took the chosen ones first.
PORT_ATTEMPTS = 3
# velmorand's options that take the next word as their value.
VALUE_OPTIONS = ("-wd", "-tcpport", "-udpport", "-maxusers", "-ip")


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


def read_unit(path):
    """The unit's keys of [Service] (the last value of each), and ExecStart as words."""
    keys = {}
    section = ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]" and "=" in line:
                key, value = line.split("=", 1)
                keys[key] = value
    check("ExecStart" in keys, "%s has no ExecStart" % path)
    return keys, shlex.split(keys["ExecStart"])


def option_value(words, option):
    """The value velmorand takes for `option`: the word after its first occurrence."""
    index = words.index(option)
    check(index + 1 < len(words), "%s without its value in ExecStart" % option)
    return index + 1


def run_step(command, env=None):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, timeout=STEP_SECONDS)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def check_installed_files(root, libdir):
    expected = [
        "bin/velmorand",
        libdir + "/libKivVoIPCE.so",
        libdir + "/libKivVoIPCE.so.3",
        libdir + "/libvelmoran_platform.so.3",
        "include/kivvoipce/KivVoIPCE.h",
        "include/kivvoipce/KivVoIPMessages.h",
        "include/kivvoipce/WinPlatform.h",
        libdir + "/pkgconfig/kivvoipce.pc",
        "share/velmoran/" + UNIT_NAME,
    ]
    missing = [name for name in expected if not os.path.exists(os.path.join(root, name))]
    check(not missing, "not installed: %s" % ", ".join(missing))
    check(os.access(os.path.join(root, "bin", "velmorand"), os.X_OK), "bin/velmorand is not executable")


def check_options_known(program, words):
    """velmorand ignores a word it does not know: each of ExecStart's must be
    an option its --help lists."""
    status, usage = run_step([program, "--help"])
    check(status == 0, "%s --help failed:\n%s" % (program, usage))
    known = set(re.findall(r"^  (-{1,2}[a-z]+) ", usage, re.MULTILINE))
    check(set(VALUE_OPTIONS) <= known, "--help does not list %s:\n%s" % (", ".join(VALUE_OPTIONS), usage))
    index = 1
    while index < len(words):
        check(words[index] in known, "ExecStart's %r is no option of velmorand" % words[index])
        index += 2 if words[index] in VALUE_OPTIONS else 1


def start_with_unit_options(program, words, workdir, umask):
    """The installed velmorand with the unit's options, its folder swapped for `workdir`;
    returns the process, its ports and its standard error file."""
    args = list(words[1:])
    args[option_value(args, "-wd")] = workdir
    tcp, udp = vd.free_ports()
    # Appended options do not override ExecStart's own: the first of a kind counts.
    for option in ("-ip", "-tcpport", "-udpport"):
        check(option not in args, "ExecStart sets %s: the test cannot move it to loopback" % option)
    args += ["-ip", "127.0.0.1", "-tcpport", str(tcp), "-udpport", str(udp)]
    err_path = os.path.join(os.path.dirname(workdir), "stderr.txt")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([program] + args, stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                cwd="/", preexec_fn=lambda: os.umask(umask))
    return proc, tcp, udp, err_path


def start_on_free_ports(program, words, workdir, umask):
    """start_with_unit_options again on other ports while the server finds its own taken:
    a port free when chosen can be bound by a test running beside before the server binds it."""
    for attempt in range(PORT_ATTEMPTS):
        proc, tcp, udp, err_path = start_with_unit_options(program, words, workdir, umask)
        end = time.monotonic() + STEP_SECONDS
        while proc.poll() is None and vd.STARTED_LINE not in read_text(err_path) and time.monotonic() < end:
            time.sleep(0.05)
        if proc.poll() is None or "Unable to launch server" not in read_text(err_path) \
                or attempt + 1 == PORT_ATTEMPTS:
            return proc, tcp, udp, err_path


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def wait_started(proc, tcp, err_path):
    end = time.monotonic() + STEP_SECONDS
    while time.monotonic() < end:
        check(proc.poll() is None, "the server ended at its start (status %s):\n%s" % (proc.returncode,
                                                                                       read_text(err_path)))
        if vd.STARTED_LINE in read_text(err_path):
            with socket.create_connection(("127.0.0.1", tcp), timeout=10) as sock:
                sock.settimeout(10)
                check(sock.recv(4096).startswith(b"welcome"), "no welcome on the TCP port")
            return
        time.sleep(0.05)
    raise CheckFailed("the server did not start within %d s:\n%s" % (STEP_SECONDS, read_text(err_path)))


def check_udp_port_taken(udp):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("127.0.0.1", udp))
    except OSError:
        return
    finally:
        probe.close()
    raise CheckFailed("nothing holds the UDP port %d" % udp)


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(STEP_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(STEP_SECONDS)
        return None


def test_tree(build, libdir):
    cmake = os.environ.get("CMAKE", "cmake")
    temp = tempfile.mkdtemp(prefix="velmoran-install-")
    try:
        stage = os.path.join(temp, "stage")
        env = dict(os.environ, DESTDIR=stage)
        status, output = run_step([cmake, "--install", build, "--prefix", PREFIX], env)
        check(status == 0, "cmake --install failed:\n" + output)
        root = stage + PREFIX
        check_installed_files(root, libdir)

        keys, words = read_unit(os.path.join(root, "share", "velmoran", UNIT_NAME))
        check(words[0] == PREFIX + "/bin/velmorand",
              "the installed unit starts %s, not the installed %s/bin/velmorand" % (words[0], PREFIX))
        state = "/var/lib/" + keys.get("StateDirectory", "")
        check("-nd" in words and "-d" not in words, "ExecStart must keep velmorand in the foreground (-nd)")
        wd = words[option_value(words, "-wd")]
        check(wd == state and keys.get("WorkingDirectory") == state,
              "-wd %s, WorkingDirectory=%s and StateDirectory= (%s) must name one folder"
              % (wd, keys.get("WorkingDirectory"), state))
        umask = int(keys.get("UMask", "0022"), 8)
        check_options_known(root + "/bin/velmorand", words)

        workdir = os.path.join(temp, "state")
        os.mkdir(workdir, 0o700)
        proc, tcp, udp, err_path = start_on_free_ports(root + "/bin/velmorand", words, workdir, umask)
        try:
            wait_started(proc, tcp, err_path)
            check_udp_port_taken(udp)
        finally:
            status = stop(proc)
        errors = read_text(err_path)
        check(status == 0, "SIGTERM ended the server with status %s:\n%s" % (status, errors))
        check("failed to change to directory" not in errors, "-wd was not entered:\n" + errors)
        settings = os.path.join(workdir, vd.SETTINGS_FILE)
        check(os.path.isfile(settings), "no %s in the -wd folder" % vd.SETTINGS_FILE)
        mode = stat.S_IMODE(os.stat(settings).st_mode)
        check(mode & 0o077 == 0, "%s is mode %o under the unit's UMask" % (vd.SETTINGS_FILE, mode))
        print("installed under %s%s; the installed server ran with the unit's options and stopped on SIGTERM"
              % (stage, PREFIX))
    finally:
        shutil.rmtree(temp, ignore_errors=True)


def test_unit(daemon):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("systemd-analyze not found: the unit is not checked (install Debian's systemd package to check it)")
        return SKIPPED
    _, usage = run_step([analyze, "--help"])
    if "--offline" not in usage or "--threshold" not in usage:
        print("this systemd-analyze has no security --offline or --threshold (systemd 250 or newer has): "
              "the unit is not checked")
        return SKIPPED
    temp = tempfile.mkdtemp(prefix="velmoran-unit-")
    try:
        # The unit as installed: its ExecStart names a velmorand that exists.
        with open(UNIT_SOURCE, encoding="utf-8") as f:
            text = f.read()
        _, words = read_unit(UNIT_SOURCE)
        text = text.replace("ExecStart=" + words[0] + " ", "ExecStart=" + os.path.abspath(daemon) + " ")
        unit = os.path.join(temp, UNIT_NAME)
        with open(unit, "w", encoding="utf-8") as f:
            f.write(text)

        # verify reports unknown keys and bad values as warnings with status 0: any output fails.
        status, output = run_step([analyze, "verify", "--man=no", unit])
        check(status == 0 and not output.strip(), "systemd-analyze verify (status %d):\n%s" % (status, output))
        status, output = run_step([analyze, "security", "--offline=true", "--no-pager",
                                   "--threshold=%d" % MAX_EXPOSURE_TENTHS, unit])
        overall = [line for line in output.splitlines() if "Overall exposure" in line]
        check(status == 0 and overall, "systemd-analyze security rates the unit over %.1f (status %d):\n%s"
              % (MAX_EXPOSURE_TENTHS / 10.0, status, output))
        print(overall[0])
        return 0
    finally:
        shutil.rmtree(temp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="check", required=True)
    tree = sub.add_parser("tree")
    tree.add_argument("--build", required=True, help="the build folder to install from")
    tree.add_argument("--libdir", default="lib", help="the library folder under the prefix")
    unit = sub.add_parser("unit")
    unit.add_argument("--daemon", required=True, help="the built velmorand")
    args = parser.parse_args()
    try:
        if args.check == "tree":
            test_tree(args.build, args.libdir)
            return 0
        return test_unit(args.daemon)
    except (CheckFailed, subprocess.TimeoutExpired) as failure:
        print("FAILED: %s" % failure)
        return 1


if __name__ == "__main__":
    sys.exit(main())
