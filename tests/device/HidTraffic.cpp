/*
 * Stands between the code under test and hidapi: each extern "C" function below counts the call,
 * applies the delay or hold set for it, if there is one, and forwards to the next definition of
 * the same name. The HidTraffic functions set and read the state in the anonymous namespace, all
 * of it guarded by one mutex. That mutex is never held during a sleep or a forwarded call, so a
 * test can change settings or read counts while a worker is stuck in the library. Settings last
 * until clear().
 */
#include "HidTraffic.h"

#include <hidapi.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <thread>

namespace
{
    std::mutex mutex;
    std::vector<HidTraffic::Write> recordedWrites;
    HidTraffic::Counts recordedCounts;
    bool holding = false;
    bool holdingEveryAnswer = false;
    // Oldest at the front. Unless every answer is being held, a new one replaces whatever is here.
    std::deque<std::vector<unsigned char>> heldAnswers;
    std::vector<unsigned char> injectedAnswer;
    int openDelayMs = 0;
    int delayedOpensLeft = -1; // negative: every open
    int writeDelayMs = 0;
    int readDelayMs = 0;
    // Compared with >=, so 0 delays reads from the very first one.
    std::size_t readDelayAfterWrites = 0;
    std::size_t holdAfterWrites = 0; // 0: none

    template <typename Function>
    Function next (const char* name)
    {
        // RTLD_NEXT starts the search after this object. A default lookup would find the functions
        // defined here, and they would call themselves without end.
        auto* symbol = dlsym (RTLD_NEXT, name);

        if (symbol == nullptr)
            abort();

        return reinterpret_cast<Function> (symbol);
    }

    // Locks the mutex itself, and std::mutex is not recursive, so a caller must not already hold
    // it. A call on the message thread raises two counters: its own and callsOnMessageThread.
    void count (int HidTraffic::Counts::*member)
    {
        const bool onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
        const std::lock_guard<std::mutex> lock (mutex);
        ++(recordedCounts.*member);

        if (onMessageThread)
            ++recordedCounts.callsOnMessageThread;
    }
} // namespace

double HidTraffic::nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
}

// Held answers are dropped here, not delivered. The values repeat the initialisers above: a new
// setting needs its line here too, or it carries over into the next test.
void HidTraffic::clear()
{
    const std::lock_guard<std::mutex> lock (mutex);
    recordedWrites.clear();
    recordedCounts = {};
    holding = false;
    holdingEveryAnswer = false;
    heldAnswers.clear();
    injectedAnswer.clear();
    openDelayMs = 0;
    delayedOpensLeft = -1;
    writeDelayMs = 0;
    readDelayMs = 0;
    readDelayAfterWrites = 0;
    holdAfterWrites = 0;
}

std::vector<HidTraffic::Write> HidTraffic::writes()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return recordedWrites;
}

HidTraffic::Counts HidTraffic::counts()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return recordedCounts;
}

void HidTraffic::injectAnswer (const std::vector<std::uint8_t>& report)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Replaces an injected answer that has not been read yet. Empty means that none is waiting, so
    // injecting an empty report injects nothing.
    injectedAnswer = report;
}

void HidTraffic::delayWrites (int milliseconds)
{
    const std::lock_guard<std::mutex> lock (mutex);
    writeDelayMs = milliseconds;
}

void HidTraffic::delayOpens (int milliseconds, int opens)
{
    const std::lock_guard<std::mutex> lock (mutex);
    openDelayMs = milliseconds;
    delayedOpensLeft = opens;
}

void HidTraffic::delayReads (int milliseconds, std::size_t afterWrites)
{
    const std::lock_guard<std::mutex> lock (mutex);
    readDelayMs = milliseconds;
    readDelayAfterWrites = afterWrites;
}

bool HidTraffic::injectedAnswerTaken()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return injectedAnswer.empty();
}

void HidTraffic::holdAnswers (bool shouldHold, bool keepEvery)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Releasing leaves the queue as it is; the following reads empty it, one answer each.
    holding = shouldHold;
    holdingEveryAnswer = keepEvery;
}

void HidTraffic::holdAnswersAfter (std::size_t afterWrites)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Counted from the last clear(), not from this call, so set it before the write that it names.
    holdAfterWrites = afterWrites;
}

extern "C"
{
    int HID_API_EXPORT HID_API_CALL hid_write (hid_device* device, const unsigned char* data, size_t length)
    {
        static const auto real = next<int (*) (hid_device*, const unsigned char*, size_t)> ("hid_write");
        // Taken before the delay, so the record shows when the caller made the write, not when the
        // device got it.
        const auto time = HidTraffic::nowMs();
        count (&HidTraffic::Counts::writes);
        int delayMs = 0;

        {
            const std::lock_guard<std::mutex> lock (mutex);
            recordedWrites.push_back ({ time, std::vector<std::uint8_t> (data, data + length) });
            delayMs = writeDelayMs;

            // The hold begins before this write is forwarded, so its own answer is already kept
            // back. Equality makes it fire once: with 3, the third write starts the hold, and
            // after a release the fourth does not start it again.
            if (holdAfterWrites > 0 && recordedWrites.size() == holdAfterWrites)
            {
                holding = true;
                holdingEveryAnswer = true;
            }
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));

        return real (device, data, length);
    }

    int HID_API_EXPORT HID_API_CALL hid_read (hid_device* device, unsigned char* data, size_t length)
    {
        static const auto real = next<int (*) (hid_device*, unsigned char*, size_t)> ("hid_read");
        count (&HidTraffic::Counts::reads);
        int delayMs = 0;

        {
            const std::lock_guard<std::mutex> lock (mutex);

            // Decided as the read begins: a read already under way is not slowed by a write
            // recorded later.
            if (recordedWrites.size() >= readDelayAfterWrites)
                delayMs = readDelayMs;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));

        {
            const std::lock_guard<std::mutex> lock (mutex);

            auto deliver = [&] (const std::vector<unsigned char>& report)
            {
                // A report longer than the caller's buffer is cut: 65 bytes read into 64 return
                // 64, and the last byte is lost.
                const auto n = std::min (length, report.size());
                std::copy (report.begin(), report.begin() + static_cast<long> (n), data);
                return static_cast<int> (n);
            };

            // Comes before the hold check, so an injected answer gets through even while the
            // meter's own are held.
            if (!injectedAnswer.empty())
            {
                const auto n = deliver (injectedAnswer);
                injectedAnswer.clear();
                return n;
            }

            // Returns without asking the device, so newer answers wait until the queue is empty
            // and the order is kept.
            if (!holding && !heldAnswers.empty())
            {
                const auto n = deliver (heldAnswers.front());
                heldAnswers.pop_front();
                return n;
            }
        }

        const auto result = real (device, data, length);

        const std::lock_guard<std::mutex> lock (mutex);

        // The flag is read after the real call, so a hold that began while the call was blocked
        // still catches its answer. Zero and negative results pass through unchanged.
        if (holding && result > 0)
        {
            if (!holdingEveryAnswer)
                heldAnswers.clear();

            heldAnswers.emplace_back (data, data + result);
            return 0;
        }

        return result;
    }

    struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate (unsigned short vendorId,
                                                                       unsigned short productId)
    {
        static const auto real = next<hid_device_info* (*) (unsigned short, unsigned short)> ("hid_enumerate");
        count (&HidTraffic::Counts::enumerations);
        return real (vendorId, productId);
    }

    hid_device* HID_API_EXPORT HID_API_CALL hid_open_path (const char* path)
    {
        static const auto real = next<hid_device* (*) (const char*)> ("hid_open_path");
        count (&HidTraffic::Counts::opens);

        int delayMs = 0;

        {
            const std::lock_guard<std::mutex> lock (mutex);

            // With delayOpens (1500, 1) the first open finds 1, sleeps and leaves 0, and the
            // second goes straight through. A count of -1 is never lowered, so it delays every
            // open.
            if (delayedOpensLeft != 0)
                delayMs = openDelayMs;

            if (delayedOpensLeft > 0)
                --delayedOpensLeft;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (delayMs));
        return real (path);
    }

    void HID_API_EXPORT HID_API_CALL hid_close (hid_device* device)
    {
        static const auto real = next<void (*) (hid_device*)> ("hid_close");
        // Counted before forwarding: a count of 1 means that the close has begun, not that it has
        // returned.
        count (&HidTraffic::Counts::closes);
        real (device);
    }

    int HID_API_EXPORT HID_API_CALL hid_exit()
    {
        static const auto real = next<int (*)()> ("hid_exit");
        count (&HidTraffic::Counts::exits);
        return real();
    }
}
