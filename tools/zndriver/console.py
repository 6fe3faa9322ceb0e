"""The command-line updater (zn-needlecast-cli) run as scripts, services and people run it: through
pipes, on a pseudo-terminal, with standard streams closed, signalled while it works, its terminal
hung up. No X server is involved.

A ConsoleLauncher holds what stays the same between runs (the program, the simulated Needlecast
preloaded in place of hidapi, where logs and summaries go, and the program's state directory, so that
its update history stays out of the user's own); each run gets a simulator summary and a log of its
own, numbered in order, so that one scenario can run the program many times, one after the other or
side by side. The simulator's options (ZN_SIM_*) are given per run; timing is instant unless a run
says otherwise. Runs start as a shell with job control starts a foreground program: Ctrl-C and
SIGTERM at their default action, whatever the test itself was started with. A run may also be a
shell script that uses the program as a command (script).

Everything here runs on the caller's thread.
"""

import json
import os
import shlex
import shutil
import signal
import stat
import subprocess
import time

from zndriver import DriverError


def default_stop_signals():
    """In a child about to run the program: Ctrl-C and SIGTERM back at their default action. A
    program started by a script in the background inherits them ignored, and leaves them so."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


class Finished:
    """A run that has ended: its exit status (negative: the number of the signal that ended it), what
    it wrote, its summary's path and how long it took (seconds)."""

    def __init__(self, status, out, error, summary, seconds):
        self.status = status
        self.out = out
        self.error = error
        self.summary = summary
        self.seconds = seconds

    def events(self):
        """Standard output read as JSON lines (--json)."""
        return [json.loads(line) for line in self.out.splitlines() if line.strip()]

    @property
    def shell_status(self):
        """The status as a shell reports it ($?): 128 plus the signal's number for a run that a
        signal ended."""
        return 128 - self.status if self.status < 0 else self.status


class Running:
    """A run still going, its output read as it comes (start)."""

    def __init__(self, launcher, process, summary, log_base, arguments, options):
        self.launcher = launcher
        self.process = process
        self.summary = summary
        self.log_base = log_base
        self.arguments = arguments
        self.options = options
        self.started = time.monotonic()
        self.seen = []

    @property
    def pid(self):
        return self.process.pid

    def read_events(self, until, timeout=60):
        """Reads JSON lines (--json) until one satisfies until, which is returned; None when the
        output ended or the time ran out first. Every event read is kept in seen."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                return None
            event = json.loads(line)
            self.seen.append(event)
            if until(event):
                return event
        return None

    def signal(self, number):
        self.process.send_signal(number)

    def finish(self, timeout=120):
        """Waits for the end and returns it as Finished; a run that does not end in time is
        killed, and DriverError says so."""
        try:
            out, error = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, error = self.process.communicate()
            self.launcher.log(self.log_base, self.arguments, self.options, -1, out or b"", error or b"")
            raise DriverError("%s did not end within %d s" % (" ".join(self.arguments), timeout))
        out = out or b""
        error = error or b""
        earlier = "".join(json.dumps(event) + "\n" for event in self.seen).encode()
        self.launcher.log(self.log_base, self.arguments, self.options, self.process.returncode, earlier + out,
                          error)
        return Finished(self.process.returncode, out.decode(errors="replace"),
                        error.decode(errors="replace"), self.summary, time.monotonic() - self.started)


class ConsoleLauncher:
    """Runs the Linux command-line program with the simulated meter preloaded (simulator: the
    path of libzn-hidsim.so); logs and summaries go to out."""

    def __init__(self, program, simulator, out):
        self.program = program
        self.simulator = simulator
        self.out = out
        self.runs = 0
        self.state = os.path.join(out, "state")
        shutil.rmtree(self.state, ignore_errors=True)  # each launcher starts with no history
        os.makedirs(out, exist_ok=True)

    def history_file(self):
        """Where the program keeps its update history in these runs."""
        return os.path.join(self.state, "zn-needlecast-cli", "history.json")

    def prepare(self, options):
        """The environment of the next run, its summary path and the base name of its files."""
        self.runs += 1
        base = os.path.join(self.out, "run%d" % self.runs)
        summary = base + "-summary.json"
        if os.path.exists(summary):
            os.remove(summary)
        environment = {key: value for key, value in os.environ.items() if not key.startswith("ZN_SIM_")}
        environment.update({"LD_PRELOAD": self.simulator, "ZN_SIM_TIMING": "instant", "ZN_SIM_SUMMARY": summary,
                            "XDG_STATE_HOME": self.state})
        environment.update(options or {})
        return environment, summary, base

    def run(self, arguments, options=None, timeout=120, closed=()):
        """Runs to the end with its output read through pipes, the descriptors in closed (0, 1, 2)
        closed in the program as a shell's '>&-' closes them. Returns Finished."""
        return self.start(arguments, options, closed).finish(timeout)

    def start(self, arguments, options=None, closed=()):
        """Starts a run with its output read through pipes (the descriptors in closed closed
        instead) and returns it as Running; standard input is /dev/null unless closed."""
        environment, summary, base = self.prepare(options)
        streams = {
            "stdin": None if 0 in closed else subprocess.DEVNULL,
            "stdout": None if 1 in closed else subprocess.PIPE,
            "stderr": None if 2 in closed else subprocess.PIPE,
        }

        def prepare_child():
            default_stop_signals()
            for descriptor in closed:
                os.close(descriptor)

        process = subprocess.Popen([self.program] + list(arguments), env=environment, preexec_fn=prepare_child,
                                   **streams)
        return Running(self, process, summary, base, arguments, options)

    def script(self, text, options=None, terminal=False):
        """Starts a bash script in a session (and process group) of its own, as a terminal runs one:
        Ctrl-C is os.killpg(running.pid, signal.SIGINT). The script finds the program as the command
        zn-needlecast-cli on its PATH (a wrapper that preloads the simulator for the program alone and
        execs it, so the program is the shell's child), and a directory of its own in $WORK. Its
        standard output and error are read through pipes, or, with terminal, standard input and output
        are a pseudo-terminal (script(1)) and its standard error goes to the same pipe. Returns
        Running (its pid is the shell's; its arguments name the script file)."""
        environment, summary, base = self.prepare(options)
        work = base + "-work"
        os.makedirs(os.path.join(work, "bin"), exist_ok=True)
        wrapper = os.path.join(work, "bin", "zn-needlecast-cli")
        with open(wrapper, "w") as source:
            source.write('#!/bin/sh\nLD_PRELOAD="$ZN_CLI_PRELOAD" exec "$ZN_CLI" "$@"\n')
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
        path = base + "-script.sh"
        with open(path, "w") as source:
            source.write(text)
        environment.update({"ZN_CLI_PRELOAD": environment.pop("LD_PRELOAD"), "ZN_CLI": self.program, "WORK": work,
                            "PATH": os.path.join(work, "bin") + os.pathsep + environment.get("PATH", "")})
        command = ["bash", path] if not terminal else ["script", "-qec", "bash " + shlex.quote(path), "/dev/null"]
        process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT if terminal else subprocess.PIPE,
                                   preexec_fn=default_stop_signals, start_new_session=True, cwd=work)
        return Running(self, process, summary, base, [path], options)

    def on_terminal(self, arguments, options=None, columns=100):
        """Starts a run on a pseudo-terminal of the given width (script(1)), whose output is read
        as the terminal shows it: (script's process, the summary path). The program is the
        terminal's session leader, so that when script is killed the terminal hangs up on it as on
        a dropped SSH session."""
        environment, summary, base = self.prepare(options)
        # The simulator takes itself out of LD_PRELOAD as it loads, so it is named for the program
        # alone, inside the terminal, rather than for script and its shell.
        preload = environment.pop("LD_PRELOAD")
        command = "stty cols %d rows 40; exec env LD_PRELOAD=%s %s %s" % (
            columns, shlex.quote(preload), shlex.quote(self.program), " ".join(map(shlex.quote, arguments)))
        process = subprocess.Popen(["script", "-qec", command, "/dev/null"], env=environment,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   preexec_fn=default_stop_signals)
        return process, summary

    def log(self, base, arguments, options, status, out, error):
        with open(base + ".log", "wb") as log:
            log.write(("%s %s\noptions: %s\nstatus: %d\n--- stdout\n" % (
                self.program, " ".join(arguments), options, status)).encode())
            log.write(out)
            log.write(b"\n--- stderr\n")
            log.write(error)


def program_children(pid):
    """The process ids of a process's children (Linux /proc)."""
    children = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as listing:
                children += [int(child) for child in listing.read().split()]
    except OSError:
        pass
    return children


def wait_gone(pid, timeout):
    """True once the process with this id (which may be no child of ours) has ended, within timeout
    seconds; one that has ended but is not yet reaped counts as ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.1)
    return False


def stop_with(running, number, timeout=10):
    """Sends a signal and waits for the end: Finished. DriverError when it does not end in time."""
    running.signal(number)
    return running.finish(timeout)

