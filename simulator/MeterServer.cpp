/*
 * Carries out hidapi requests from other processes on one shared SimulatedBench. acceptConnections
 * gives each connection a thread in serve(), which takes the hello, then alternates strictly
 * between one request and one reply through answer(). Connections with the same pid and token
 * share a Client and its table of handles. The mutex covers the tables but is not held while a
 * read or write runs, so a waiting read does not hold up other connections. Handles are shared
 * pointers: one removed from the table stays open on the device until the request using it has
 * finished.
 */
#include "MeterServer.h"

#include "MeterMessage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace znsim
{
    namespace
    {
        // A read that waits is carried out in slices of this length, so that a process that dies
        // while it waits is noticed soon and its handles closed.
        constexpr int readSliceMs = 20;

        // Reports are 64 bytes; a larger buffer than this gains nothing.
        constexpr size_t maxReadBytes = 65536;

        // Sent when a write or read names an id that is not in the client's table, and when a
        // waiting read is cut short by a close, by stop() or by the loss of its process.
        const wchar_t* const handleGone = L"zn-hidsim: the meter process no longer serves this handle";

        // Two 32-bit draws fill the 64 bits. The pid keeps two running processes apart even if
        // their random sources gave the same draws.
        uint64_t randomNumber()
        {
            std::random_device source;
            return (uint64_t{ source() } << 32) ^ source() ^ static_cast<uint64_t> (getpid());
        }

        // The address is zeroed first because copy() writes no terminator. The test with >= keeps
        // room for it: with the 108 bytes Linux gives sun_path, the longest path is 107
        // characters.
        bool fillAddress (const std::string& path, sockaddr_un& address)
        {
            address = {};
            address.sun_family = AF_UNIX;
            if (path.size() >= sizeof address.sun_path)
                return false;
            path.copy (address.sun_path, path.size());
            return true;
        }

        // While a request is being answered the process sends nothing more on that connection, so
        // anything readable there is its end: it has closed the connection or died.
        bool peerHasGone (int socket)
        {
            // A timeout of 0 only looks and does not wait. POLLRDHUP also reports a peer that has
            // shut down just its sending side.
            pollfd watch{ socket, POLLIN | POLLRDHUP, 0 };
            return ::poll (&watch, 1, 0) != 0;
        }
    } // namespace

    MeterServer::ServedHandle::ServedHandle (SimulatedBench& deviceToUse, hid_device* handleToServe)
        : device (deviceToUse)
        , handle (handleToServe)
    {
    }

    // Runs on whichever thread drops the last reference, so the device never closes a handle while
    // a request still uses it through handleOf().
    MeterServer::ServedHandle::~ServedHandle()
    {
        device.close (handle);
    }

    // Setting the lowest bit keeps the id from ever being 0; a draw of 6 becomes 7.
    MeterServer::MeterServer (SimulatedBench& deviceToServe, std::string path)
        : device (deviceToServe)
        , socketPath (std::move (path))
        , meterId (randomNumber() | 1)
    {
    }

    MeterServer::~MeterServer()
    {
        stop();
    }

    //==============================================================================
    bool MeterServer::start (std::string& problem)
    {
        // Bound under another name and renamed when it listens, so that a process that finds the
        // socket can connect.
        const auto temporary = socketPath + ".new";
        sockaddr_un address;
        sockaddr_un temporaryAddress;
        // The temporary name is four characters longer, so it is the one that decides, and the one
        // the message names.
        if (!fillAddress (socketPath, address) || !fillAddress (temporary, temporaryAddress))
        {
            problem = "the socket path " + temporary + " is too long for a Unix socket";
            return false;
        }

        // A connection succeeds only if a live process listens there. A socket file left by a dead
        // process refuses it, and the rename below then replaces that file.
        const int probe = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool taken =
            probe >= 0 && ::connect (probe, reinterpret_cast<const sockaddr*> (&address), sizeof address) == 0;
        if (probe >= 0)
            ::close (probe);
        if (taken)
        {
            problem = "another meter process serves " + socketPath;
            return false;
        }

        // A temporary file left by an earlier run has to go first, since bind fails on a name that
        // exists.
        listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink (temporary.c_str());
        // The order of the chain matters. The mode is widened so that processes of other users may
        // connect, and that and listen() must be done before the rename makes the socket visible
        // under its real name.
        if (listener < 0 ||
            ::bind (listener, reinterpret_cast<const sockaddr*> (&temporaryAddress), sizeof temporaryAddress) != 0 ||
            ::chmod (temporary.c_str(), 0666) != 0 || ::listen (listener, 64) != 0 ||
            ::rename (temporary.c_str(), socketPath.c_str()) != 0 || ::pipe2 (wakePipe, O_CLOEXEC) != 0)
        {
            // The text is built before the unlink, which may change errno.
            problem = "cannot listen on " + socketPath + ": " + std::strerror (errno);
            ::unlink (temporary.c_str());
            return false;
        }

        // Started last, because the thread reads listener and wakePipe without a lock.
        acceptor = std::thread ([this] { acceptConnections(); });
        return true;
    }

    // The acceptor ends first, so that no connection can appear while the existing ones are being
    // shut down. Calling it again, as the destructor does after an explicit stop, finds nothing
    // left to do.
    void MeterServer::stop()
    {
        if (acceptor.joinable())
        {
            stopping = true;
            const char wake = 's';
            while (::write (wakePipe[1], &wake, 1) < 0 && errno == EINTR)
            {
            }
            acceptor.join();
        }
        if (listener >= 0)
        {
            ::close (listener);
            ::unlink (socketPath.c_str());
            listener = -1;
        }

        // Ending each connection ends its thread, which closes the handles of its process.
        {
            // shutdown makes a blocked receive return while the descriptor stays with serve(),
            // which closes it. serve() closes it and sets socket to -1 under this same lock, so a
            // number the system has already reused is not shut down by mistake.
            std::lock_guard<std::mutex> lock (mutex);
            for (const auto& connection : connections)
                if (connection->socket >= 0)
                    ::shutdown (connection->socket, SHUT_RDWR);
        }
        // Joined without the mutex, because serve() needs it for its own cleanup and would
        // otherwise never finish. The vector cannot change meanwhile, as the acceptor has already
        // ended.
        for (const auto& connection : connections)
            if (connection->thread.joinable())
                connection->thread.join();
        connections.clear();

        for (auto& end : wakePipe)
        {
            if (end >= 0)
                ::close (end);
            end = -1;
        }
    }

    void MeterServer::acceptConnections()
    {
        for (;;)
        {
            pollfd watch[2] = { { listener, POLLIN, 0 }, { wakePipe[0], POLLIN, 0 } };
            if (::poll (watch, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Looked at before the listener, so a stop wins over a connection that arrives at the
            // same moment.
            if (watch[1].revents != 0)
                return;
            if ((watch[0].revents & POLLIN) == 0)
                continue;

            const int socket = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0)
                continue;
            // Threads that have ended are collected at the next connection. The call stands before
            // the lock below because it takes the same mutex, which is not recursive.
            reapFinished();

            auto connection = std::make_unique<Connection>();
            connection->socket = socket;
            // The pointer stays valid when the unique_ptr is moved and when the vector grows,
            // since the Connection itself does not move.
            auto* served = connection.get();
            std::lock_guard<std::mutex> lock (mutex);
            connections.push_back (std::move (connection));
            served->thread = std::thread ([this, served] { serve (*served); });
        }
    }

    void MeterServer::reapFinished()
    {
        std::vector<std::unique_ptr<Connection>> finished;
        {
            std::lock_guard<std::mutex> lock (mutex);
            // Running connections move to the front in their old order and ended ones behind
            // split: running, ended, running becomes running, running, ended.
            const auto split = std::stable_partition (
                connections.begin(), connections.end(), [] (const auto& connection) { return !connection->finished; });
            std::move (split, connections.end(), std::back_inserter (finished));
            connections.erase (split, connections.end());
        }
        // A thread has to be joined before its object is destroyed. The wait is short, as setting
        // finished is the last thing serve() does.
        for (const auto& connection : finished)
            connection->thread.join();
    }

    //==============================================================================
    void MeterServer::serve (Connection& connection)
    {
        const int socket = connection.socket;
        std::shared_ptr<Client> client;
        ClientKey key{ 0, 0 };

        MeterMessage hello;
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        if (MeterMessage::receive (socket, hello) && hello.kind() == MeterMessage::Kind::hello &&
            ::getsockopt (socket, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0)
        {
            // The pid comes from the kernel, not from the message. The token tells apart two
            // processes that get the same pid one after the other.
            key = { static_cast<int64_t> (peer.pid), hello.number() };
            std::lock_guard<std::mutex> lock (mutex);
            // A new key yields a null pointer here. Filling it under the same lock makes two
            // connections that arrive together share one Client and one index.
            auto& known = clients[key];
            if (known == nullptr)
            {
                known = std::make_shared<Client>();
                known->index = device.addClient (key.first);
            }
            ++known->connections;
            client = known;
        }

        // Without a proper hello nothing is sent; the code goes straight on to closing the socket.
        if (client != nullptr)
        {
            MeterMessage welcome (MeterMessage::Kind::hello);
            welcome.addNumber (meterId);
            bool open = welcome.send (socket);
            while (open)
            {
                MeterMessage request;
                if (!MeterMessage::receive (socket, request))
                    break;
                MeterMessage reply (request.kind());
                answer (request, reply, *client, socket);
                // intact() is asked only after answer(), because it is the reading of the fields
                // that finds a request too short. Such a request gets no reply and ends the
                // connection.
                open = request.intact() && reply.send (socket);
            }
        }

        // The process's last connection has closed: it has ended, so its handles close, and what
        // the device answers from now on waits in it.
        std::map<uint64_t, std::shared_ptr<ServedHandle>> orphaned;
        // The handles are swapped out under the lock but closed after it, so closing them on the
        // device does not block other connections.
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (client != nullptr && --client->connections == 0)
            {
                orphaned.swap (client->handles);
                clients.erase (key);
                gone = true;
            }
            ::close (connection.socket);
            connection.socket = -1;
        }
        for (auto& [id, served] : orphaned)
            served->closed = true;
        // No other thread of this client is still answering, as the count has reached 0, so this
        // drops the last references. The handles are therefore closed on the device before
        // clientGone is called.
        orphaned.clear();
        if (gone)
            device.clientGone (client->index);
        // Must stay last: once it is set, the acceptor may join this thread and free the
        // connection.
        connection.finished = true;
    }

    // Returns its own reference, so a close arriving on another connection can remove the entry
    // while the caller goes on using the handle. An unknown id gives nullptr.
    std::shared_ptr<MeterServer::ServedHandle> MeterServer::handleOf (Client& client, uint64_t id)
    {
        std::lock_guard<std::mutex> lock (mutex);
        const auto found = client.handles.find (id);
        return found != client.handles.end() ? found->second : nullptr;
    }

    // Each case reads the fields in the order in which the process added them. A case that adds
    // nothing still leads to a reply, which then consists of the kind alone.
    void MeterServer::answer (MeterMessage& request, MeterMessage& reply, Client& client, int socket)
    {
        using Kind = MeterMessage::Kind;
        switch (request.kind())
        {
            case Kind::enumerate:
            {
                // Read in separate statements because the order in which function arguments are
                // evaluated is not fixed.
                const auto vendor = static_cast<unsigned short> (request.number());
                const auto product = static_cast<unsigned short> (request.number());
                auto* list = device.enumerate (vendor, product);
                uint64_t count = 0;
                // The list is walked twice, since the count has to stand before the entries.
                for (auto* entry = list; entry != nullptr; entry = entry->next)
                    ++count;
                reply.addNumber (count);
                for (auto* entry = list; entry != nullptr; entry = entry->next)
                    reply.addDevice (*entry);
                SimulatedBench::freeEnumeration (list);
                break;
            }

            case Kind::openPath:
            case Kind::open:
                answerOpen (request, reply, client);
                break;

            case Kind::close:
            {
                std::shared_ptr<ServedHandle> closing;
                {
                    std::lock_guard<std::mutex> lock (mutex);
                    const auto found = client.handles.find (request.number());
                    if (found != client.handles.end())
                    {
                        closing = found->second;
                        client.handles.erase (found);
                    }
                }
                // A read that another thread of the process still waits in ends now; the device
                // closes the handle when that read lets go of it.
                if (closing != nullptr)
                    closing->closed = true;
                break;
            }

            case Kind::write:
            {
                const auto served = handleOf (client, request.number());
                const auto report = request.bytes();
                // The reply to a failed write has the same fields as that to a successful one, so
                // the process reads both alike.
                if (served == nullptr)
                {
                    reply.addSigned (-1);
                    reply.addWide (handleGone);
                    break;
                }
                const int result = device.write (served->handle, report.data(), report.size());
                reply.addSigned (result);
                reply.addWide (result < 0 ? served->handle->lastError.load() : nullptr);
                break;
            }

            case Kind::read:
            {
                const auto served = handleOf (client, request.number());
                // Limited while still 64 bits wide: a request for 1000000 bytes is carried out
                // with 65536, which also bounds the buffer in readFor().
                const auto length = static_cast<size_t> (std::min<uint64_t> (request.number(), maxReadBytes));
                const auto timeoutMs = static_cast<int> (request.signedNumber());
                if (served == nullptr)
                {
                    reply.addSigned (-1);
                    reply.addBytes (nullptr, 0);
                    reply.addWide (handleGone);
                    break;
                }
                readFor (*served, reply, length, timeoutMs, socket);
                break;
            }

            case Kind::alive:
            {
                const auto served = handleOf (client, request.number());
                reply.addByte (served != nullptr && device.isAlive (served->handle) ? 1 : 0);
                break;
            }

            case Kind::summary:
                reply.addText (device.summary());
                break;

            case Kind::exit:
                device.exitCalled();
                break;

            case Kind::hello:
                break;
        }
    }

    void MeterServer::answerOpen (MeterMessage& request, MeterMessage& reply, Client& client)
    {
        hid_device* handle = nullptr;
        const wchar_t* error = nullptr;
        int openErrno = 0;
        {
            // The device leaves the reason for a failed open where hid_error (NULL) finds it.
            std::lock_guard<std::mutex> lock (openMutex);
            // Cleared so that a failed open that sets no errno is reported with 0 rather than with
            // a leftover value.
            errno = 0;
            if (request.kind() == MeterMessage::Kind::openPath)
                handle = device.openPath (request.text().c_str(), client.index);
            else
            {
                const auto vendor = static_cast<unsigned short> (request.number());
                const auto product = static_cast<unsigned short> (request.number());
                const bool bySerial = request.byte() != 0;
                // Read even when bySerial is false, as the field is part of the request, and kept
                // in a local so that the pointer passed to open stays valid during the call.
                const auto serial = request.wide();
                handle = device.open (vendor, product, bySerial ? serial.c_str() : nullptr, client.index);
            }
            openErrno = errno;
            error = device.globalError();
        }

        // The first byte tells the process what follows: 0 then errno and the error text, 1 then
        // the handle id and the device description.
        if (handle == nullptr)
        {
            reply.addByte (0);
            reply.addSigned (openErrno);
            reply.addWide (error);
            return;
        }

        // Ids count up across all clients and are not reused, so an id that has been closed finds
        // nothing instead of someone else's handle.
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock (mutex);
            id = nextHandleId++;
            client.handles[id] = std::make_shared<ServedHandle> (device, handle);
        }
        reply.addByte (1);
        reply.addNumber (id);
        reply.addDevice (handle->info);
    }

    // Waits in short slices until a report, an error or the timeout. With 50 ms and no report,
    // exact timing gives slices of 20, 20 and 10, after which 40 + 10 reaches the limit and 0 is
    // sent. A timeout of 0 reads once; a negative one goes on without limit.
    int MeterServer::readFor (ServedHandle& served, MeterMessage& reply, size_t length, int timeoutMs, int socket)
    {
        // At least one byte, so that data() is a real pointer even for a length of 0; the device
        // is still given the true length.
        std::vector<uint8_t> buffer (std::max<size_t> (length, 1));
        const auto start = std::chrono::steady_clock::now();
        const wchar_t* error = nullptr;
        int result = 0;
        for (;;)
        {
            const auto elapsedMs = static_cast<int> (
                std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start)
                    .count());
            const int sliceMs = timeoutMs < 0 ? readSliceMs : std::clamp (timeoutMs - elapsedMs, 0, readSliceMs);
            result = device.read (served.handle, buffer.data(), length, sliceMs);
            if (result < 0)
                error = served.handle->lastError.load();
            // Tested before the reasons to stop, so a report already taken from the device is
            // passed on and not dropped.
            if (result != 0 || (timeoutMs >= 0 && elapsedMs + sliceMs >= timeoutMs))
                break;
            if (stopping || served.closed || peerHasGone (socket))
            {
                result = -1;
                error = handleGone;
                break;
            }
        }
        reply.addSigned (result);
        // Only the bytes actually read travel; a timeout or an error sends an empty block.
        reply.addBytes (buffer.data(), result > 0 ? static_cast<size_t> (result) : 0);
        reply.addWide (error);
        return result;
    }
} // namespace znsim
