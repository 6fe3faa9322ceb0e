/** Control interface of the simulated Zentrova Needlecast (libzn-hidsim.so).

    The library stands in for hidapi: it defines every hidapi function and answers them from a model
    of one Needlecast (main firmware 0x04D8:0xF0A0, bootloader 0x04D8:0xF0A1), or of a bench of
    several on USB ports (options bench and meters). These extra functions let tests reset the model,
    pick timing and faults, and read what the devices saw. simulator/README.md describes the options,
    the faults, the bench and the summary's fields.

    The library owns the device models for the whole process. Every function here may be called from
    any thread; each device is guarded by a lock of its own. Handles that were open before a reset are
    dead after it (reads and writes return -1) but must still be closed with hid_close.

    On Linux a process configured with meter=DIR (ZN_SIM_METER) models no device: it uses the one that
    the meter process zn-sim-meter serves in DIR, and the functions below say what they do then.
*/
#ifndef ZN_HID_SIMULATOR_CONTROL_H
#define ZN_HID_SIMULATOR_CONTROL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

    /** Replaces the device (or the bench) with a fresh one: new flash, counters, summary and clock origin.
        options: "key=value;key=value" with the keys of the ZN_SIM_* environment variables, without the
        prefix and in lower case (timing, fault, summary, restart_ms, erase_ms, ...); keys not given take
        their defaults (the environment is NOT consulted). NULL: read the configuration from the
        environment, as at first use. Unknown keys or bad values are reported on stderr and ignored.
        With meter=DIR in the options the process uses that meter process from now on; a reset never
        resets a meter process's device, only what the calling process uses.
    */
    void zn_sim_reset (const char* options);

    /** Writes the JSON summary to path (the whole file is replaced); with a meter process, that process's
        summary. Returns 0 on success, -1 on failure (or when no meter process answers). */
    int zn_sim_write_summary (const char* path);

    /** Writes the device's state file (option `state`) now, as when the process ends: the device first
        takes whatever was written to it and answers it, and every answer that no handle has received
        stays in the device, as it does when the last handle closes. The next device configured with
        the same file (zn_sim_reset, or a later process) starts from there. Returns 0, or -1 when no
        state file is configured, it cannot be written, or the device is absent or vanished, and always
        in a process that uses a meter process (which writes its state file when it ends).
    */
    int zn_sim_save_state (void);

    /** Writes the JSON summary, NUL-terminated and truncated to fit, into buffer (which may be NULL when
        size is 0). Returns the full length of the summary without the NUL, as snprintf does. With a
        meter process it is that process's summary (empty when none answers).
    */
    size_t zn_sim_summary (char* buffer, size_t size);

    /** Computes the flash digest of an Intel HEX text of length bytes: FNV-1a 64-bit over every data byte
        the text programs, in ascending address order, each as 4 address bytes little-endian then the
        value. The result is 16 lower-case hexadecimal characters and a NUL in out. It equals the
        summary's "flashDigest" after that image has been programmed into an erased device.
    */
    void zn_sim_image_digest (const char* hexText, size_t length, char out[17]);

#ifdef __cplusplus
}
#endif

#endif
