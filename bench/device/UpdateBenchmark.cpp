// Times a complete firmware update of the simulated meter: the BootLoader worker programs the
// embedded image under each timing model given on the command line ("usb", "instant"; both by
// default) and the figures are printed, one block per run.
//
// Each run happens in a child process of its own, with the framework's blocking message loop, as in
// the application: the loop of the framework can be entered only once per process, and pumping it in
// short slices instead would add a wake-up every millisecond to the CPU figures.

#include "BootLoader.h"
#include "DeviceIdentity.h"
#include "DeviceWorkerOwner.h"
#include "HidSimulatorControl.h"

#include <juce_events/juce_events.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
    double nowMs()
    {
        using namespace std::chrono;
        return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
    }

    double processCpuMs()
    {
        rusage usage{};
        getrusage (RUSAGE_SELF, &usage);
        const auto toMs = [] (const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
        return toMs (usage.ru_utime) + toMs (usage.ru_stime);
    }

    /** Notes the wall and CPU time of the first and the last progress report (programming) and of
        the end of the update.
    */
    class TimingOwner final : public DeviceWorkerOwner
    {
    public:
        void workerReported (const DeviceWorker&, const UpdateReport& report) override
        {
            lastEvent = static_cast<int> (report.event);
        }
        void workerFailed (const DeviceWorker&) override
        {
            failed = true;
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }

        void workerFinished (const DeviceWorker&) override
        {
            finished = true;
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }

        void setProgress (double newProgress) override
        {
            const auto wall = nowMs();
            const auto cpu = processCpuMs();

            if (responses++ == 0)
            {
                firstWallMs = wall;
                firstCpuMs = cpu;
            }

            lastWallMs = wall;
            lastCpuMs = cpu;
            progress = newProgress;
        }

        int lastEvent = -1; // the UpdateEvent reported last
        bool failed = false;
        bool finished = false;
        std::atomic<int> responses{ 0 };
        std::atomic<double> progress{ 0.0 };
        double firstWallMs = 0, firstCpuMs = 0, lastWallMs = 0, lastCpuMs = 0;
    };

    /** Ends the message loop if the update hangs. */
    class Watchdog final : public juce::Timer
    {
    public:
        Watchdog() { startTimer (600000); }
        void timerCallback() override { juce::MessageManager::getInstance()->stopDispatchLoop(); }
    };

    bool runUpdate (const char* timing)
    {
        juce::ScopedJuceInitialiser_GUI framework;
        zn_sim_reset ((juce::String ("fault=bootloader;timing=") + timing).toRawUTF8());

        TimingOwner owner;
        const auto startWall = nowMs();
        const auto startCpu = processCpuMs();
        auto worker =
            std::make_unique<BootLoader> (owner, DeviceIdentity::vendorId, DeviceIdentity::bootLoaderProductId);

        {
            Watchdog watchdog;
            juce::MessageManager::getInstance()->runDispatchLoop();
        }

        const auto endWall = nowMs();
        const auto endCpu = processCpuMs();
        worker.reset();

        const auto summary = []
        {
            const auto length = zn_sim_summary (nullptr, 0);
            juce::HeapBlock<char> text (length + 1, true);
            zn_sim_summary (text.get(), length + 1);
            return juce::JSON::parse (juce::String::fromUTF8 (text.get(), static_cast<int> (length)));
        }();

        const int frames = summary["frames"]["program"];
        const auto programmingMs = owner.lastWallMs - owner.firstWallMs;
        const auto perFrameMs = programmingMs / std::max (1, owner.responses.load() - 1);
        const auto programmingCpuMs = owner.lastCpuMs - owner.firstCpuMs;

        std::printf ("timing=%s\n", timing);
        std::printf ("  result                 %s (progress %.6f, last event %d)\n",
                     owner.finished ? "finished" : "NOT finished",
                     owner.progress.load(),
                     owner.lastEvent);
        std::printf ("  program frames         %d (device), %d answers handled\n", frames, owner.responses.load());
        std::printf ("  total time             %.0f ms (of which 2000 ms start delay)\n", endWall - startWall);
        std::printf ("  programming time       %.0f ms (first to last program answer)\n", programmingMs);
        std::printf ("  time per program frame %.3f ms\n", perFrameMs);
        std::printf ("  process CPU, whole run %.0f ms\n", endCpu - startCpu);
        std::printf ("  process CPU, programming %.0f ms = %.1f %% of one core\n",
                     programmingCpuMs,
                     programmingMs > 0 ? 100.0 * programmingCpuMs / programmingMs : 0.0);
        std::printf ("  flash digest           %s\n", summary["flashDigest"].toString().toRawUTF8());
        std::fflush (stdout);
        return owner.finished;
    }
} // namespace

int main (int argc, char** argv)
{
    std::vector<std::string> timings;

    for (int i = 1; i < argc; ++i)
        timings.emplace_back (argv[i]);

    if (timings.empty())
        timings = { "usb", "instant" };

    bool allFinished = true;

    for (const auto& timing : timings)
    {
        const auto child = fork();

        if (child == 0)
            _exit (runUpdate (timing.c_str()) ? 0 : 1);

        int status = 0;
        allFinished = child > 0 && waitpid (child, &status, 0) == child && WIFEXITED (status) &&
                      WEXITSTATUS (status) == 0 && allFinished;
    }

    return allFinished ? 0 : 1;
}
