/* Starts a GUI program and measures it from outside, as a user's desktop sees it:
 *   - the time from launch until its top-level window is mapped on the X server for good (the
 *     framework may map a window and replace it; the first map is reported too);
 *   - its peak resident memory (VmHWM) once the window has been up for a settling time;
 *   - optionally, the CPU time it uses and how often its threads wake while it sits idle;
 *   - optionally, a command run once the window is up (for example a click and a wait for the work
 *     it starts), with the program's CPU time over the command's run.
 * Prints one line of key=value pairs, then ends the program (SIGTERM, then SIGKILL).
 *
 * Usage: zn-launch-watch [--settle-ms N] [--idle-s N] [--then 'shell command']
 *                        -- program [args...]
 * ZN_WATCH_VERBOSE=1 logs every top-level map, unmap and destroy to stderr; ZN_WATCH_QUIET_MS sets how
 * long the shown window must stay untouched to count (default 2500 ms).
 * Single-threaded; needs DISPLAY. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double nowMs (void)
{
    struct timespec ts;
    clock_gettime (CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec * 1000.0 + (double) ts.tv_nsec / 1.0e6;
}

static int ignoreXErrors (Display* display, XErrorEvent* error)
{
    (void) display;
    (void) error;
    return 0;
}

static long windowPid (Display* display, Window window)
{
    Atom pidAtom = XInternAtom (display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return -1;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = NULL;
    long pid = -1;
    if (XGetWindowProperty (
            display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != NULL && format == 32 && count == 1)
        pid = (long) *(unsigned long*) data;
    if (data != NULL)
        XFree (data);
    return pid;
}

static long statusValueKb (pid_t pid, const char* key)
{
    char path[64];
    snprintf (path, sizeof path, "/proc/%d/status", (int) pid);
    FILE* file = fopen (path, "r");
    if (file == NULL)
        return -1;
    char line[256];
    long value = -1;
    const size_t keyLength = strlen (key);
    while (fgets (line, sizeof line, file) != NULL)
        if (strncmp (line, key, keyLength) == 0 && line[keyLength] == ':')
            value = strtol (line + keyLength + 1, NULL, 10);
    fclose (file);
    return value;
}

/* CPU time of every thread in nanoseconds (schedstat), and the voluntary context switches of every
 * thread, which count how often the process went to sleep and was woken again. */
static void processCpu (pid_t pid, double* cpuNs, long* wakeups)
{
    *cpuNs = 0.0;
    *wakeups = 0;
    char path[64];
    snprintf (path, sizeof path, "/proc/%d/task", (int) pid);
    DIR* tasks = opendir (path);
    if (tasks == NULL)
        return;
    struct dirent* entry;
    while ((entry = readdir (tasks)) != NULL)
    {
        if (entry->d_name[0] == '.')
            continue;
        char file[300];
        snprintf (file, sizeof file, "/proc/%d/task/%s/schedstat", (int) pid, entry->d_name);
        FILE* stream = fopen (file, "r");
        if (stream != NULL)
        {
            unsigned long long ns = 0;
            if (fscanf (stream, "%llu", &ns) == 1)
                *cpuNs += (double) ns;
            fclose (stream);
        }
        snprintf (file, sizeof file, "/proc/%d/task/%s/status", (int) pid, entry->d_name);
        stream = fopen (file, "r");
        if (stream != NULL)
        {
            char line[256];
            while (fgets (line, sizeof line, stream) != NULL)
                if (strncmp (line, "voluntary_ctxt_switches:", 24) == 0)
                    *wakeups += strtol (line + 24, NULL, 10);
            fclose (stream);
        }
    }
    closedir (tasks);
}

static void sleepMs (double ms)
{
    struct timespec ts = { (time_t) (ms / 1000.0), (long) (((long long) ms % 1000) * 1000000LL) };
    while (nanosleep (&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

static void endProgram (pid_t pid)
{
    kill (pid, SIGTERM);
    for (int i = 0; i < 200; ++i)
    {
        if (waitpid (pid, NULL, WNOHANG) == pid)
            return;
        sleepMs (10);
    }
    kill (pid, SIGKILL);
    waitpid (pid, NULL, 0);
}

int main (int argc, char** argv)
{
    double settleMs = 1000.0, idleSeconds = 0.0;
    const char* thenCommand = NULL;
    int first = 1;
    for (; first < argc; ++first)
    {
        if (strcmp (argv[first], "--") == 0)
        {
            ++first;
            break;
        }
        if (first + 1 >= argc)
            break;
        if (strcmp (argv[first], "--settle-ms") == 0)
            settleMs = atof (argv[++first]);
        else if (strcmp (argv[first], "--idle-s") == 0)
            idleSeconds = atof (argv[++first]);
        else if (strcmp (argv[first], "--then") == 0)
            thenCommand = argv[++first];
        else
            break;
    }
    if (first >= argc)
    {
        fprintf (stderr, "usage: %s [--settle-ms N] [--idle-s N] [--then CMD] -- program [args...]\n", argv[0]);
        return 2;
    }

    Display* display = XOpenDisplay (NULL);
    if (display == NULL)
    {
        fprintf (stderr, "launch-watch: cannot open the X display\n");
        return 2;
    }
    /* A window can be destroyed between its event and our look at it; such errors are expected. */
    XSetErrorHandler (ignoreXErrors);
    Window root = DefaultRootWindow (display);
    XSelectInput (display, root, SubstructureNotifyMask);
    XSync (display, False);

    const double launchedMs = nowMs();
    const pid_t pid = fork();
    if (pid == 0)
    {
        execvp (argv[first], argv + first);
        _exit (127);
    }

    /* The framework may map a window and then replace it (a native title bar change re-creates
     * the X window), so the window counts as shown once one of the program's windows has been mapped
     * and nothing of the program's has been mapped, unmapped or destroyed for settleQuietMs. The
     * time reported is that of the last map. */
    const double settleQuietMs = getenv ("ZN_WATCH_QUIET_MS") != NULL ? atof (getenv ("ZN_WATCH_QUIET_MS")) : 2500.0;
    const int verbose = getenv ("ZN_WATCH_VERBOSE") != NULL;
    double mappedMs = -1.0, lastChangeMs = -1.0, firstMappedMs = -1.0;
    Window window = None;
    while (nowMs() - launchedMs < 30000.0)
    {
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
            if (event.type == MapNotify && event.xmap.event == root)
            {
                /* Without a window manager a top-level window is a child of the root window. The
                 * pid check keeps windows of other programs on the same server out. */
                const long owner = windowPid (display, event.xmap.window);
                if (verbose)
                    fprintf (stderr,
                             "%8.1f ms map 0x%lx (pid %ld)\n",
                             nowMs() - launchedMs,
                             (unsigned long) event.xmap.window,
                             owner);
                if (owner == (long) pid || owner < 0)
                {
                    mappedMs = lastChangeMs = nowMs();
                    if (firstMappedMs < 0.0)
                        firstMappedMs = mappedMs;
                    window = event.xmap.window;
                }
            }
            else if (verbose && (event.type == UnmapNotify || event.type == DestroyNotify))
                fprintf (
                    stderr,
                    "%8.1f ms %s 0x%lx\n",
                    nowMs() - launchedMs,
                    event.type == UnmapNotify ? "unmap" : "destroy",
                    (unsigned long) (event.type == UnmapNotify ? event.xunmap.window : event.xdestroywindow.window));
            if ((event.type == UnmapNotify && event.xunmap.window == window) ||
                (event.type == DestroyNotify && event.xdestroywindow.window == window))
            {
                mappedMs = -1.0;
                lastChangeMs = nowMs();
                window = None;
            }
        }
        if (mappedMs >= 0.0 && nowMs() - lastChangeMs >= settleQuietMs)
            break;
        if (waitpid (pid, NULL, WNOHANG) == pid)
        {
            fprintf (stderr, "launch-watch: the program ended before showing a window\n");
            return 1;
        }
        struct pollfd connection = { ConnectionNumber (display), POLLIN, 0 };
        poll (&connection, 1, 5);
    }
    if (mappedMs < 0.0)
    {
        fprintf (stderr, "launch-watch: no window within 30 s\n");
        endProgram (pid);
        return 1;
    }

    printf ("window=0x%lx map_ms=%.1f first_map_ms=%.1f",
            (unsigned long) window,
            mappedMs - launchedMs,
            firstMappedMs - launchedMs);
    fflush (stdout);
    sleepMs (settleMs);

    if (idleSeconds > 0.0)
    {
        double cpuBefore, cpuAfter;
        long wakeupsBefore, wakeupsAfter;
        processCpu (pid, &cpuBefore, &wakeupsBefore);
        const double startMs = nowMs();
        sleepMs (idleSeconds * 1000.0);
        processCpu (pid, &cpuAfter, &wakeupsAfter);
        const double elapsedMs = nowMs() - startMs;
        printf (" idle_s=%.1f idle_cpu_pct=%.3f idle_wakeups_per_s=%.1f",
                elapsedMs / 1000.0,
                100.0 * (cpuAfter - cpuBefore) / (elapsedMs * 1.0e6),
                (double) (wakeupsAfter - wakeupsBefore) * 1000.0 / elapsedMs);
    }

    printf (" hwm_kb=%ld", statusValueKb (pid, "VmHWM"));

    if (thenCommand != NULL)
    {
        /* The command runs to its end (it clicks, then waits for whatever marks the end of the
         * work); the program's CPU time is taken over exactly that span. */
        char windowId[32];
        snprintf (windowId, sizeof windowId, "0x%lx", (unsigned long) window);
        setenv ("ZN_WATCH_WINDOW", windowId, 1);
        double cpuBefore, cpuAfter;
        long wakeups;
        processCpu (pid, &cpuBefore, &wakeups);
        const double startMs = nowMs();
        const int status = system (thenCommand);
        processCpu (pid, &cpuAfter, &wakeups);
        printf (" then_s=%.3f then_cpu_s=%.3f then_status=%d hwm_after_kb=%ld",
                (nowMs() - startMs) / 1000.0,
                (cpuAfter - cpuBefore) / 1.0e9,
                WIFEXITED (status) ? WEXITSTATUS (status) : -1,
                statusValueKb (pid, "VmHWM"));
    }

    printf ("\n");
    endProgram (pid);
    XCloseDisplay (display);
    return 0;
}
