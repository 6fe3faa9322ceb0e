/* A program that uses hidapi as the updater does, driven line by line on its standard input, for
   tests with several processes on one meter: every command line gets one line of answer. Linked
   against the simulator; with ZN_SIM_METER set it uses that meter process.

     list          the paths listed for vendor 0x04D8, separated by spaces, or "none"
     open PATH     "opened", or "refused ERRNO TEXT" with hid_error (NULL)'s text
     write HEX     hid_write's result for the report in hexadecimal pairs
     read MS       the report read within MS ms (-1: no limit) in hexadecimal pairs, "none" or "error"
     lock PATH     flock (LOCK_EX | LOCK_NB) on a descriptor of its own, kept open: "locked", "busy"
                   or "missing"
     close         closes the handle: "closed"
     exit          hid_exit, then the program ends with 0 (so it does at the end of its input) */
#include <hidapi.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static hid_device* device = NULL;

static void answer (const char* text)
{
    printf ("%s\n", text);
    fflush (stdout);
}

static void list (void)
{
    struct hid_device_info* all = hid_enumerate (0x04D8, 0);
    if (all == NULL)
        printf ("none");
    for (struct hid_device_info* entry = all; entry != NULL; entry = entry->next)
        printf (entry == all ? "%s" : " %s", entry->path);
    hid_free_enumeration (all);
    answer ("");
}

static void openPath (const char* path)
{
    errno = 0;
    device = hid_open_path (path);
    if (device != NULL)
    {
        answer ("opened");
        return;
    }
    const int refusal = errno;
    printf ("refused %d %ls\n", refusal, hid_error (NULL));
    fflush (stdout);
}

static void writeReport (const char* hex)
{
    unsigned char report[4200];
    size_t length = 0;
    while (hex[0] != '\0' && hex[1] != '\0' && length < sizeof report)
    {
        const char pair[3] = { hex[0], hex[1], '\0' };
        report[length++] = (unsigned char) strtoul (pair, NULL, 16);
        hex += 2;
    }
    printf ("%d\n", hid_write (device, report, length));
    fflush (stdout);
}

static void readReport (int milliseconds)
{
    unsigned char report[256];
    const int count = hid_read_timeout (device, report, sizeof report, milliseconds);
    if (count <= 0)
    {
        answer (count == 0 ? "none" : "error");
        return;
    }
    for (int i = 0; i < count; ++i)
        printf ("%02x", report[i]);
    answer ("");
}

static void lockPath (const char* path)
{
    /* Left open on purpose: the lock lasts as long as the program. */
    const int descriptor = open (path, O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        answer ("missing");
    else
        answer (flock (descriptor, LOCK_EX | LOCK_NB) == 0 ? "locked" : "busy");
}

int main (void)
{
    static char line[16384];
    while (fgets (line, sizeof line, stdin) != NULL)
    {
        line[strcspn (line, "\r\n")] = '\0';
        const char* argument = strchr (line, ' ') != NULL ? strchr (line, ' ') + 1 : "";

        if (strcmp (line, "list") == 0)
            list();
        else if (strncmp (line, "open ", 5) == 0)
            openPath (argument);
        else if (strncmp (line, "write ", 6) == 0)
            writeReport (argument);
        else if (strncmp (line, "read ", 5) == 0)
            readReport (atoi (argument));
        else if (strncmp (line, "lock ", 5) == 0)
            lockPath (argument);
        else if (strcmp (line, "close") == 0)
        {
            hid_close (device);
            device = NULL;
            answer ("closed");
        }
        else if (strcmp (line, "exit") == 0)
            break;
        else
            answer ("unknown command");
    }
    hid_exit();
    return 0;
}
