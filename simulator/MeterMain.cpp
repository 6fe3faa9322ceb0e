// zn-sim-meter DIR: one simulated meter (or a bench of them) that several processes see at once, as
// a meter attached to the machine is seen by every program on it. The devices are configured from the
// ZN_SIM_* environment as in any process (nodes defaults to DIR) and served on DIR/meter.sock to every
// process whose library is told meter=DIR. Runs until SIGTERM or SIGINT, then writes the summary and state file
// as a process that modelled the device itself would at its end.

#include "MeterServer.h"
#include "SimulatedBench.h"
#include "SimulatorOptions.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <unistd.h>

int main (int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0')
    {
        std::fprintf (stderr,
                      "usage: zn-sim-meter DIR\n"
                      "Serves one simulated meter (or the bench of ZN_SIM_BENCH and ZN_SIM_METERS) on\n"
                      "DIR/meter.sock to the processes whose simulator is given meter=DIR (ZN_SIM_METER);\n"
                      "configured from the ZN_SIM_* environment, with the lone meter's device nodes in DIR\n"
                      "unless ZN_SIM_NODES says otherwise. Stops at SIGTERM or SIGINT.\n");
        return 2;
    }

    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories (argv[1], error);
    const auto directory = fs::absolute (argv[1], error).lexically_normal();
    if (!fs::is_directory (directory))
    {
        std::fprintf (stderr, "zn-sim-meter: %s is not a directory\n", argv[1]);
        return 1;
    }

    // The signals that end it are taken by this thread alone, in sigwait; every thread started
    // from here on inherits the mask. A process that goes away mid-reply must not end this one.
    sigset_t endSignals;
    sigemptyset (&endSignals);
    sigaddset (&endSignals, SIGTERM);
    sigaddset (&endSignals, SIGINT);
    pthread_sigmask (SIG_BLOCK, &endSignals, nullptr);
    std::signal (SIGPIPE, SIG_IGN);

    auto options = znsim::SimulatorOptions::fromEnvironment();
    options.meterDir.clear(); // this process is the meter
    if (options.nodesDir.empty())
        options.nodesDir = directory.string();

    auto& device = znsim::SimulatedBench::instance();
    device.serveClients();
    device.reset (options);

    const auto socketPath = (directory / "meter.sock").string();
    znsim::MeterServer server (device, socketPath);
    std::string problem;
    if (!server.start (problem))
    {
        std::fprintf (stderr, "zn-sim-meter: %s\n", problem.c_str());
        return 1;
    }
    std::printf ("zn-sim-meter: serving %s (pid %ld)\n", socketPath.c_str(), static_cast<long> (getpid()));
    std::fflush (stdout);

    int received = 0;
    while (sigwait (&endSignals, &received) != 0)
    {
    }

    // Every process's handles close first, so that what the device answers from now on stays in
    // it; then it is settled and kept, as at the end of a process that modelled it.
    server.stop();
    device.saveState();
    device.writeConfiguredSummary();
    return 0;
}
