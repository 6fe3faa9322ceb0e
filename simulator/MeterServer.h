/** Serves the simulated devices of the meter process (zn-sim-meter: one meter, or a bench) to the
    processes that use them (MeterClient) over a Unix stream socket: each of their hidapi calls
    arrives as a request and is carried out on the devices on their behalf, so that every process
    sees the same meters as if they were attached to the machine. The meter process keeps a handle
    of its own for each handle a process opens, so each gets its own copy of every input report, as
    hidraw gives it.

    A process may open several connections (one per thread that calls at the same time); it is known
    by its pid and the token it sends first. When its last connection closes (it ended, or died) its
    handles are closed, so that what the device answers from then on stays in the device for the
    next open.

    Owned by the meter program's main function. start and stop are called from that thread; the
    server runs one thread that accepts connections and one per connection. Linux only.
*/
#pragma once

#include "SimulatedBench.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace znsim
{
    class MeterMessage;

    class MeterServer
    {
    public:
        MeterServer (SimulatedBench& device, std::string socketPath);
        ~MeterServer();

        /** Listens on the socket path; the socket appears there only once it takes connections. False
            (and problem set) when it cannot, or when another meter process already serves the path. */
        bool start (std::string& problem);

        /** Takes no more connections, ends every connection (the handles of every process are closed),
            waits for the threads and removes the socket. */
        void stop();

    private:
        /** A handle of the device held for a process; closed on the device when the last user lets go. */
        struct ServedHandle
        {
            ServedHandle (SimulatedBench& device, hid_device* handle);
            ~ServedHandle();
            SimulatedBench& device;
            hid_device* const handle;
            std::atomic<bool> closed{ false };
        };

        struct Client
        {
            int index = -1;      // among the device's clients
            int connections = 0; // open connections of the process
            std::map<uint64_t, std::shared_ptr<ServedHandle>> handles;
        };

        struct Connection
        {
            int socket = -1;
            std::thread thread;
            std::atomic<bool> finished{ false };
        };

        using ClientKey = std::pair<int64_t, uint64_t>; // pid, token

        void acceptConnections();
        void serve (Connection& connection);
        void answer (MeterMessage& request, MeterMessage& reply, Client& client, int socket);
        void answerOpen (MeterMessage& request, MeterMessage& reply, Client& client);
        int readFor (ServedHandle& served, MeterMessage& reply, size_t length, int timeoutMs, int socket);
        std::shared_ptr<ServedHandle> handleOf (Client& client, uint64_t id);
        void reapFinished();

        SimulatedBench& device;
        const std::string socketPath;
        const uint64_t meterId;
        int listener = -1;
        int wakePipe[2] = { -1, -1 };
        std::thread acceptor;
        std::atomic<bool> stopping{ false };

        std::mutex mutex; // guards what follows
        std::vector<std::unique_ptr<Connection>> connections;
        std::map<ClientKey, std::shared_ptr<Client>> clients;
        uint64_t nextHandleId = 1;

        std::mutex openMutex; // an open and the error it leaves are read together
    };
} // namespace znsim
