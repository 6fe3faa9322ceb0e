#pragma once

#include "DeviceWorkerOwner.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <mutex>
#include <vector>

/** A worker's owner that records every call it receives, with the time (ms since the recorder was
    made) and whether it came on the message thread. Safe to call from any thread; the tests read
    it on the message thread through snapshot(). Each report is kept with the event's name (nameOf),
    so that the tests can compare lists of names.
*/
class RecordingOwner final : public DeviceWorkerOwner
{
public:
    enum class Kind
    {
        report,
        failed,
        finished,
        progress
    };

    /** The event's name as the tests write it: its enumerator, and a verify result with its bytes. */
    static juce::String nameOf (const UpdateReport& report)
    {
        switch (report.event)
        {
            case UpdateEvent::searchingMainFirmware:
                return "searchingMainFirmware";
            case UpdateEvent::mainFirmwareConnected:
                return "mainFirmwareConnected";
            case UpdateEvent::restarting:
                return "restarting";
            case UpdateEvent::searchingBootLoader:
                return "searchingBootLoader";
            case UpdateEvent::bootLoaderConnected:
                return "bootLoaderConnected";
            case UpdateEvent::checking:
                return "checking";
            case UpdateEvent::erasing:
                return "erasing";
            case UpdateEvent::programming:
                return "programming";
            case UpdateEvent::upToDate:
                return "upToDate";
            case UpdateEvent::noResponse:
                return "noResponse";
            case UpdateEvent::answersOverdue:
                return "answersOverdue";
            case UpdateEvent::imageNotLoaded:
                return "imageNotLoaded";
            case UpdateEvent::imageInvalid:
                return "imageInvalid";
            case UpdateEvent::verifyResult:
                return "verify(" + juce::String (report.verifyFirst) + "," + juce::String (report.verifySecond) + ")";
        }

        return "?";
    }

    struct Call
    {
        Kind kind;
        juce::String text; ///< reports: the event's name
        double value = 0.0;
        const DeviceWorker* worker = nullptr; ///< the worker that reported; none for progress
        double timeMs = 0.0;                  ///< since the recorder was made
        double steadyMs = 0.0;                ///< on the steady clock, as HidTraffic::nowMs
        bool onMessageThread = false;
    };

    /** Run inside workerFinished (for example: delete the worker, as the wizard does). */
    std::function<void()> onFinished;

    void workerReported (const DeviceWorker& worker, const UpdateReport& report) override
    {
        add ({ Kind::report, nameOf (report), 0.0, &worker });
    }

    void workerFailed (const DeviceWorker& worker) override { add ({ Kind::failed, {}, 0.0, &worker }); }

    void workerFinished (const DeviceWorker& worker) override
    {
        add ({ Kind::finished, {}, 0.0, &worker });

        if (onFinished)
            onFinished();
    }

    void setProgress (double newProgress) override { add ({ Kind::progress, {}, newProgress }); }

    std::vector<Call> snapshot() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return calls;
    }

    /** Every call except the progress values, which come by the thousand. */
    std::vector<Call> reports() const
    {
        std::vector<Call> result;

        for (const auto& call : snapshot())
            if (call.kind != Kind::progress)
                result.push_back (call);

        return result;
    }

    std::vector<double> progressValues() const
    {
        std::vector<double> result;

        for (const auto& call : snapshot())
            if (call.kind == Kind::progress)
                result.push_back (call.value);

        return result;
    }

    /** The names of the events reported, in order. */
    juce::StringArray events() const
    {
        juce::StringArray result;

        for (const auto& call : snapshot())
            if (call.kind == Kind::report)
                result.add (call.text);

        return result;
    }

    int count (Kind kind) const
    {
        int n = 0;

        for (const auto& call : snapshot())
            n += call.kind == kind ? 1 : 0;

        return n;
    }

    double elapsedMs() const
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - origin).count();
    }

private:
    void add (Call call)
    {
        const auto now = std::chrono::steady_clock::now();
        call.timeMs = std::chrono::duration<double, std::milli> (now - origin).count();
        call.steadyMs = std::chrono::duration<double, std::milli> (now.time_since_epoch()).count();
        call.onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
        const std::lock_guard<std::mutex> lock (mutex);
        calls.push_back (std::move (call));
    }

    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    mutable std::mutex mutex;
    std::vector<Call> calls;
};
