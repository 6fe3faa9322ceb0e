/* A program linked against the system's hidapi, for checking that the simulator can be preloaded
   into such a program: prints what it enumerates and what a child process sees of LD_PRELOAD. */
#include <hidapi.h>
#include <stdio.h>
#include <stdlib.h>

int main (void)
{
    struct hid_device_info* list = hid_enumerate (0x04D8, 0);
    printf ("product %04x\n", list != NULL ? list->product_id : 0);
    hid_free_enumeration (list);
    fflush (stdout);
    int status = system ("echo \"child LD_PRELOAD=[$LD_PRELOAD]\"");
    hid_exit();
    return status == 0 ? 0 : 1;
}
