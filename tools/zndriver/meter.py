"""One simulated Needlecast that several programs see at once, as a meter plugged into the machine:
the simulator's meter process (zn-sim-meter) serving a directory, which every program run with
options() uses instead of a device of its own. The meter's device nodes are files in that directory,
so the programs' locks on them meet as they would on the kernel's hidraw nodes.

Used as a context manager: entering starts the meter process and waits until it serves; leaving
stops it if it is still running. Everything runs on the caller's thread.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from zndriver import DriverError, firmware


class SharedMeter:
    """A meter process (program: the path of zn-sim-meter) configured with the simulator's options
    (ZN_SIM_* values, timing instant unless given); its summary goes to summary."""

    def __init__(self, program, summary, options=None):
        self.program = program
        self.summary_path = summary
        self.options = dict(options or {})
        self.directory = tempfile.mkdtemp(prefix="zn-meter-")
        self.process = None

    def __enter__(self):
        if os.path.exists(self.summary_path):
            os.remove(self.summary_path)
        environment = {key: value for key, value in os.environ.items() if not key.startswith("ZN_SIM_")}
        environment.pop("LD_PRELOAD", None)
        environment.update({"ZN_SIM_TIMING": "instant", "ZN_SIM_SUMMARY": self.summary_path})
        environment.update(self.options)
        self.process = subprocess.Popen([self.program, self.directory], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The socket appears only once the meter takes connections.
        socket = os.path.join(self.directory, "meter.sock")
        deadline = time.monotonic() + 20
        while not os.path.exists(socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise DriverError("the meter process did not start serving %s" % self.directory)
            time.sleep(0.02)
        return self

    def __exit__(self, *exception):
        self.stop()
        shutil.rmtree(self.directory, ignore_errors=True)
        return False

    def client_options(self):
        """The simulator's options for a program that uses this meter."""
        return {"ZN_SIM_METER": self.directory}

    def stop(self):
        """Stops the meter process, which then writes its summary, and returns that summary (None
        when it has none)."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise DriverError("the meter process did not end after SIGTERM")
        if not os.path.exists(self.summary_path):
            return None
        return firmware.read_summary(self.summary_path)

    @staticmethod
    def client(summary, pid):
        """The summary's entry for the process with this id (clients), or None."""
        for entry in summary.get("clients", []):
            if entry.get("pid") == pid:
                return entry
        return None
