/* A program linked against the system's hidapi, for checking that the simulator can be preloaded
   into such a program: prints what it enumerates and what a child process sees of LD_PRELOAD.
   With the argument "no-exit" it leaves without calling hid_exit. */
#include <hidapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main (int argc, char** argv)
{
    struct hid_device_info* list = hid_enumerate (0x04D8, 0);
    printf ("product %04x\n", list != NULL ? list->product_id : 0);
    hid_free_enumeration (list);
    fflush (stdout);
    int status = system ("echo \"child LD_PRELOAD=[$LD_PRELOAD]\"");
    if (argc < 2 || strcmp (argv[1], "no-exit") != 0)
        hid_exit();
    return status == 0 ? 0 : 1;
}
