"""One run of the program on the current X display, as a user sees it: its windows, clicks and keys,
screenshots and the page they show, its end.

A launcher knows how to start one build of the program and holds what stays the same between runs;
each launcher.start(...) is one run, with environment variables of its own, so that one scenario can
start the program several times (one after the other, or side by side):

  LinuxLauncher  the Linux executable, with the simulated Needlecast preloaded in place of hidapi
                 when a simulator library is given;
  WineLauncher   the Windows executable under wine, in a private X server and wine prefix.

Everything here runs on the caller's thread; a Program is used by one scenario at a time.
"""

import os
import signal
import subprocess
import time

from zndriver import DriverError, screen, x11


def changed_environment(changes):
    """This process's environment with changes applied; a value of None removes the variable."""
    environment = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


class LinuxLauncher:
    """Starts the Linux executable.

    program: the executable; simulator: libzn-hidsim.so, preloaded in place of hidapi (None: the
    real hidapi); close_tool: zn-send-wm-delete, which presses the close box on a bare X server;
    hold_atoms: keep the window-manager atoms alive while a run lasts (with close_tool --hold), so
    that on a bare server the framework finds them when it creates its window, as on a desktop."""

    window_timeout = 60

    def __init__(self, program, simulator=None, close_tool=None, hold_atoms=False):
        if hold_atoms and not close_tool:
            raise DriverError("holding the window-manager atoms needs the close-box tool")
        self.program = program
        self.simulator = simulator
        self.close_tool = close_tool
        self.hold_atoms = hold_atoms

    def start(self, environment=None, arguments=(), log_path=None):
        """Starts one run. environment: variables set (None: removed) on top of this process's own,
        such as ZN_SIM_*; arguments: the program's command-line arguments; log_path: where its
        standard output and error go (None: nowhere)."""
        companions = []
        if self.hold_atoms:
            holder = subprocess.Popen([self.close_tool, "--hold"])
            companions.append(holder)
            try:
                x11.wait_for_atom("WM_DELETE_WINDOW")
            except DriverError:
                holder.kill()
                holder.wait()
                raise
        return Program(self, environment or {}, arguments, log_path, companions)

    def host_path(self, path):
        """A path as the program names it."""
        return path

    def spawn(self, arguments, environment, log):
        changes = dict(environment)
        if self.simulator:
            changes["LD_PRELOAD"] = self.simulator
        return subprocess.Popen([self.program] + list(arguments), env=changed_environment(changes),
                                stdout=log, stderr=subprocess.STDOUT)

    def owns(self, window, process):
        """Several programs may show windows on this display: ours name our process."""
        return x11.window_pid(window) == process.pid

    def end(self, process):
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class WineLauncher:
    """Starts the Windows executable under wine, from the folder it lies in (where it finds its
    DLLs). The X server and the wine prefix are the caller's (DISPLAY, WINEPREFIX): a private X
    server that holds only this program's windows."""

    # The first start of a wine prefix may take a while.
    window_timeout = 90
    close_tool = None

    def __init__(self, program):
        # wine runs it from its own folder, where a relative path would lead nowhere.
        self.program = os.path.abspath(program)

    def start(self, environment=None, arguments=(), log_path=None):
        """Starts one run; see LinuxLauncher.start. WINEDEBUG is -all unless given."""
        return Program(self, environment or {}, arguments, log_path, [])

    def host_path(self, path):
        """A path as the program names it: wine maps the root of the file system to drive Z:."""
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def spawn(self, arguments, environment, log):
        merged = changed_environment(environment)
        merged.setdefault("WINEDEBUG", "-all")
        # Its own process group, so that ending it also ends whatever wine started for it.
        return subprocess.Popen(["wine", self.program] + list(arguments), env=merged, stdout=log,
                                stderr=subprocess.STDOUT, cwd=os.path.dirname(self.program),
                                start_new_session=True)

    def owns(self, window, process):
        # wine's windows name the process of wine's loader, not the one started here; the private
        # X server holds only this program's windows.
        return True

    def end(self, process):
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


class Program:
    """One run of the program, started by a launcher. window, origin and size describe the main
    window once wait_for_window has found it."""

    def __init__(self, launcher, environment, arguments, log_path, companions):
        self.launcher = launcher
        self.log_path = log_path
        self.companions = companions
        self.log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        try:
            self.process = launcher.spawn(arguments, environment, self.log)
        except OSError as error:
            self.stop_companions()
            if self.log is not subprocess.DEVNULL:
                self.log.close()
            raise DriverError("the program could not be started: %s" % error)
        self.window = None
        self.origin = (0, 0)
        self.size = None
        self.exit_status = None

    @property
    def pid(self):
        return self.process.pid

    # -- windows --

    def windows_named(self, title):
        """Visible windows of this run with exactly this title."""
        return [window for window in x11.windows_titled(title)
                if self.launcher.owns(window, self.process)]

    def wait_for_windows(self, title, count, timeout):
        """Waits until exactly count windows of ours carry this title and the same ones stay there
        for three looks 0.25 s apart (the framework may replace a native window while it sets the
        window up). Returns the last list seen, which has another length when the deadline passed."""
        deadline = time.monotonic() + timeout
        before = previous = None
        while True:
            self.check_running()
            windows = self.windows_named(title)
            if len(windows) == count and windows == previous == before:
                return windows
            if time.monotonic() >= deadline:
                return windows
            before, previous = previous, windows
            time.sleep(0.25)

    def wait_for_window(self, timeout=None):
        """Waits for the settled main window and notes where it is on the screen and its size."""
        timeout = self.launcher.window_timeout if timeout is None else timeout
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            windows = self.wait_for_windows(screen.WINDOW_TITLE, 1, max(0.5, deadline - time.monotonic()))
            if len(windows) == 1:
                self.window = windows[0]
                try:
                    # A user clicks once the window stays where it is.
                    self.origin, self.size = x11.settled_geometry(
                        self.window, max(1.0, deadline - time.monotonic()))
                    return self.window
                except DriverError:
                    self.window = None
        raise DriverError("the main window did not appear within %d s" % timeout)

    def current_window(self, title=screen.WINDOW_TITLE):
        """The window of ours that now carries the title. The framework re-creates a window's native
        window when its style changes, and import stalls on a window that is gone, so every
        screenshot looks the window up again."""
        windows = self.windows_named(title)
        if not windows:
            raise DriverError("no visible window titled %s" % title)
        if title == screen.WINDOW_TITLE and windows[0] != self.window:
            self.window = windows[0]
            self.origin, self.size = x11.window_geometry(self.window)
        return windows[0]

    # -- input --

    def click(self, x, y, window=None):
        """Clicks a point of a window's content (the main window's unless given)."""
        # Looked up for every click: a window manager may still be placing the window.
        window = self.current_window() if window is None else window
        origin, _ = x11.window_geometry(window)
        x11.click_at(origin[0] + x, origin[1] + y)

    def click_centre(self, rect, window=None):
        x, y, width, height = rect
        self.click(x + width // 2, y + height // 2, window)

    def press_key(self, key, window=None, wait_for_focus=False):
        """A key on the real keyboard with a window of ours focused (the main window unless given)."""
        x11.press_key_in(self.current_window() if window is None else window, key, wait_for_focus)

    def press_close_box(self, window=None):
        """The close box of a window of ours (the main window unless given)."""
        x11.close_box(window or self.current_window(), self.launcher.close_tool)

    # -- screenshots and pages --

    def capture(self, title=screen.WINDOW_TITLE):
        """A screenshot of our window with this title; a grab that fails (the window replaced
        meanwhile) is tried again on the window found then."""
        for attempt in range(3):
            try:
                return screen.grab_window(self.current_window(title))
            except DriverError as error:
                if attempt == 2:
                    raise
                self.check_running()
                print("note: screenshot attempt %d failed (%s); trying again" % (attempt + 1, error),
                      flush=True)
                time.sleep(0.5)

    def capture_screen(self):
        """What the user sees where the main window is, other windows on top included."""
        self.current_window()
        width, height = screen.WINDOW_SIZE
        geometry = "%dx%d+%d+%d" % (width, height, self.origin[0], self.origin[1])
        return screen.grab(["-window", "root", "-crop", geometry, "+repage"])

    def page(self):
        frame = self.capture()
        page, details = screen.classify(frame)
        return page, details, frame

    def wait_for(self, pages, timeout, poll=0.15):
        """Polls screenshots until the page is one of pages; returns (page, details, frame, seconds
        since the call). Raises DriverError with the last page seen when the deadline passes."""
        if isinstance(pages, str):
            pages = (pages,)
        start = time.monotonic()
        deadline = start + timeout
        while True:
            self.check_running()
            page, details, frame = self.page()
            if page in pages:
                return page, details, frame, time.monotonic() - start
            if time.monotonic() >= deadline:
                raise DriverError("waited %.0f s for %s; the window shows %s %s"
                                  % (timeout, "/".join(pages), page, details))
            time.sleep(poll)

    # -- the process --

    def running(self):
        return self.process.poll() is None

    def check_running(self):
        status = self.process.poll()
        if status is not None:
            self.exit_status = status
            raise DriverError("the program ended unexpectedly with status %d" % status)

    def wait_exit(self, timeout=30):
        """The exit status once the program has ended, or None if it still runs after timeout s."""
        try:
            self.exit_status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.exit_status

    def output(self):
        """What the program has written to its standard output and error so far (needs a log)."""
        if not self.log_path:
            raise DriverError("the program was started without a log")
        with open(self.log_path, "rb") as source:
            return source.read().decode(errors="replace")

    def stop(self):
        """Ends whatever is still running of this run (the program and what it was started with)."""
        if self.process.poll() is None:
            self.launcher.end(self.process)
        self.stop_companions()
        if self.log is not subprocess.DEVNULL and not self.log.closed:
            self.log.close()

    def stop_companions(self):
        for companion in self.companions:
            if companion.poll() is None:
                companion.kill()
                companion.wait()
        self.companions = []
