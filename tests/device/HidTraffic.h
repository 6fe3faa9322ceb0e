#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/** Watches the HID library calls that the code under test makes, between it and the simulated
    meter: this file's definitions of hid_write, hid_read, hid_enumerate, hid_open_path, hid_close
    and hid_exit take precedence in the test executable and forward to the simulator's.

    Records every write (time and bytes) and counts the other calls, including any made on the
    message thread (where the workers must never touch the device). Can inject answers that the
    meter would never send, and hold the meter's answers back: while held, reads return 0 and the
    latest answer (or every one) is kept, to be delivered by the reads after release: answers that
    arrive late.

    All members may be called from any thread.
*/
namespace HidTraffic
{
    struct Write
    {
        double timeMs; ///< steady clock, ms, same origin as nowMs()
        std::vector<std::uint8_t> bytes;
    };

    struct Counts
    {
        int enumerations = 0;
        int opens = 0;
        int closes = 0;
        int exits = 0;
        int reads = 0;
        int writes = 0;
        int callsOnMessageThread = 0;
    };

    /** Forgets everything recorded and releases held answers. */
    void clear();

    std::vector<Write> writes();
    Counts counts();

    /** While held, the meter's input reports are kept back: only the latest one, or every one in
        order when keepEvery is set. */
    void holdAnswers (bool shouldHold, bool keepEvery = false);

    /** Once `afterWrites` writes have been recorded, holds every answer (as holdAnswers (true, true)):
        the answer to that write and all later ones come only once holdAnswers (false) releases them. */
    void holdAnswersAfter (std::size_t afterWrites);

    /** Makes every write take this long, after it has been recorded (0: no delay). */
    void delayWrites (int milliseconds);

    /** Makes opens take this long before they reach the meter (0: no delay): every open, or only
        the next `opens` of them when that is given. */
    void delayOpens (int milliseconds, int opens = -1);

    /** Once `afterWrites` writes have been recorded, makes every read take this long before it
        reaches the meter: the calling thread is held there, as on a loaded machine. */
    void delayReads (int milliseconds, std::size_t afterWrites);

    /** Makes the next read return these bytes, as if the meter had sent them. */
    void injectAnswer (const std::vector<std::uint8_t>& report);

    /** True once a read has returned the injected answer. */
    bool injectedAnswerTaken();

    double nowMs();
} // namespace HidTraffic
