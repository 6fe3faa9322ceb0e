/*
 * Carries hidapi calls to a meter process as request and reply messages. The public methods build
 * a request and hand it to call, which takes an idle connection or makes one, exchanges the
 * messages without holding the mutex, and puts the connection back if it is still good. Each
 * handle remembers which meter process opened it, and isCurrent compares that with the process in
 * use before a request names the handle. The mutex is not recursive: the methods ending in Locked
 * expect it held, while call, keep and isCurrent take it themselves. Reply fields must be read in
 * the order used here.
 */
#include "MeterClient.h"

#include "SimulatedBench.h"
#include "SimulatorOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace znsim
{
    namespace
    {
        // Literals live as long as the library, so these can be handed out as error texts without
        // going through keep.
        const wchar_t* const noDevice = L"zn-hidsim: no such device";
        const wchar_t* const leftTheBus = L"zn-hidsim: the device has left the bus";

        // Joins two 32-bit draws and sets the lowest bit, so the result is never 0, which stands
        // for "no token yet": draws of 0 and 0 give 1.
        uint64_t newToken()
        {
            std::random_device source;
            return ((uint64_t{ source() } << 32) ^ source()) | 1;
        }

        /** A connection to the meter process serving directory, introduced as this process (token);
            meter is set to the meter process's own number. -1 and problem set when there is none. */
        int connectTo (const std::string& directory, uint64_t token, uint64_t& meter, std::string& problem)
        {
            const auto path = directory + "/meter.sock";
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Equality is refused too, because the ending NUL needs a byte: of the 108 that Linux
            // provides, a path may use 107.
            if (path.size() >= sizeof address.sun_path)
            {
                problem = "the path " + path + " is too long for a Unix socket";
                return -1;
            }
            // copy adds no NUL; the zero-filled address already holds it.
            path.copy (address.sun_path, path.size());

            // Close-on-exec keeps a program started by this process from inheriting the connection
            // and holding it open after this process has ended.
            const int socket = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (socket < 0 || ::connect (socket, reinterpret_cast<const sockaddr*> (&address), sizeof address) != 0)
            {
                // The error text is taken before close, which may change errno.
                problem = path + ": " + std::strerror (errno);
                if (socket >= 0)
                    ::close (socket);
                return -1;
            }

            MeterMessage hello (MeterMessage::Kind::hello);
            hello.addNumber (token);
            MeterMessage welcome;
            // The number is stored in meter as part of the test. A 0 is refused because
            // currentMeter uses 0 for "none".
            if (!hello.send (socket) || !MeterMessage::receive (socket, welcome) ||
                welcome.kind() != MeterMessage::Kind::hello || (meter = welcome.number()) == 0)
            {
                problem = path + ": the meter process did not answer";
                ::close (socket);
                return -1;
            }
            return socket;
        }
    } // namespace

    MeterClient& MeterClient::instance()
    {
        // Never destroyed: other libraries' exit handlers and late threads may still call hidapi.
        static MeterClient* client = new MeterClient();
        return *client;
    }

    //==============================================================================
    void MeterClient::decideLocked()
    {
        // The environment is read at most once, and not at all after useMeter, which sets decided
        // itself.
        if (decided)
            return;
        decided = true;
        if (const char* value = std::getenv ("ZN_SIM_METER"))
        {
            SimulatorOptions options;
            options.apply ("meter", value);
            directory = options.meterDir;
        }
    }

    bool MeterClient::isActive()
    {
        std::lock_guard<std::mutex> lock (mutex);
        decideLocked();
        return !directory.empty();
    }

    void MeterClient::useMeter (const std::string& newDirectory)
    {
        std::lock_guard<std::mutex> lock (mutex);
        decided = true;
        directory = newDirectory;
        // A fresh start: the meter process sees this process's connections close (its handles
        // close with them) and, if it is used again, a new process.
        dropConnectionsLocked();
        // Connections in use by a running call are not in idle, so the drop above misses them; the
        // new generation makes call close them when it finishes.
        ++generation;
        currentMeter = 0;
        token = 0;
        toldAbsent = false;
    }

    void MeterClient::dropConnectionsLocked()
    {
        for (const int socket : idle)
            ::close (socket);
        idle.clear();
    }

    // Works in three steps: choose a connection and copy the shared values under the lock,
    // exchange messages without it, then lock again to settle the connection's fate. A failed
    // exchange is not retried.
    bool MeterClient::call (const MeterMessage& request, MeterMessage& reply, uint64_t* meterUsed)
    {
        int socket = -1;
        uint64_t callGeneration = 0;
        uint64_t callToken = 0;
        uint64_t meter = 0;
        std::string meterDirectory;
        {
            std::lock_guard<std::mutex> lock (mutex);
            decideLocked();
            if (directory.empty())
                return false;
            // A child made by fork has copies of the parent's connections; they stay the parent's.
            const int64_t pid = getpid();
            // The owner starts at 0, so a process's first call comes through here too, with
            // nothing to drop.
            if (owner != pid)
            {
                // In a forked child this closes only the child's descriptors; the parent's copies
                // keep the connections open.
                dropConnectionsLocked();
                owner = pid;
                token = 0;
                currentMeter = 0;
                ++generation;
            }
            if (token == 0)
                token = newToken();
            callGeneration = generation;
            callToken = token;
            meterDirectory = directory;
            meter = currentMeter;
            if (!idle.empty())
            {
                // Off the list, the connection belongs to this call alone, so two threads' replies
                // cannot mix on it.
                socket = idle.back();
                idle.pop_back();
            }
        }

        if (socket < 0)
        {
            std::string problem;
            socket = connectTo (meterDirectory, callToken, meter, problem);
            std::lock_guard<std::mutex> lock (mutex);
            if (socket < 0)
            {
                if (!toldAbsent && callGeneration == generation)
                {
                    std::fprintf (stderr, "zn-hidsim: no meter process (%s): no device\n", problem.c_str());
                    toldAbsent = true;
                }
                return false;
            }
            // useMeter or a fork check ran while this call was connecting, so the connection was
            // introduced with an outdated token and must not enter the pool.
            if (callGeneration != generation)
            {
                ::close (socket);
                return false;
            }
            // Another meter process than before: the connections kept lead nowhere, and the
            // handles opened on the old one are dead.
            if (meter != currentMeter)
            {
                dropConnectionsLocked();
                // Also reached on the first connection, when currentMeter is 0. From here on
                // isCurrent rejects handles that carry the earlier number.
                currentMeter = meter;
            }
        }

        const bool answered =
            request.send (socket) && MeterMessage::receive (socket, reply) && reply.kind() == request.kind();
        std::lock_guard<std::mutex> lock (mutex);
        // After a failed exchange a late reply could still arrive and be taken for the answer to
        // the next request, so such a connection is closed, not kept.
        if (answered && callGeneration == generation)
            idle.push_back (socket);
        else
        {
            ::close (socket);
            // The meter process has gone: so have its device and every handle on it.
            if (!answered && callGeneration == generation && currentMeter == meter)
            {
                // The comparison with currentMeter keeps a late failure on an old meter process
                // from emptying the pool of a newer one.
                dropConnectionsLocked();
                currentMeter = 0;
            }
        }
        if (meterUsed != nullptr)
            *meterUsed = meter;
        return answered;
    }

    bool MeterClient::isCurrent (const hid_device& device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        // The tests for 0 matter: without a meter process currentMeter is 0, and a handle with no
        // meter number would otherwise match it.
        return device.remoteId != 0 && device.meterId != 0 && device.meterId == currentMeter;
    }

    const wchar_t* MeterClient::keep (const std::wstring& text)
    {
        if (text.empty())
            return nullptr;
        std::lock_guard<std::mutex> lock (mutex);
        // A set's elements stay in place when others are inserted, and none is erased here, so the
        // pointer remains valid. Equal texts share one entry.
        return errorTexts.insert (text).first->c_str();
    }

    //==============================================================================
    hid_device_info* MeterClient::enumerate (unsigned short vendor, unsigned short product)
    {
        MeterMessage request (MeterMessage::Kind::enumerate);
        request.addNumber (vendor);
        request.addNumber (product);
        MeterMessage reply;
        if (!call (request, reply))
            return nullptr;

        hid_device_info* first = nullptr;
        // Points at the link to fill next, so the first entry and later ones are attached in the
        // same way.
        hid_device_info** last = &first;
        const auto count = reply.number();
        for (uint64_t i = 0; i < count; ++i)
        {
            hid_device identity;
            reply.device (identity);
            // Checked before the entry is linked: a reply that ends early stops the loop, and the
            // entries already linked are still returned.
            if (!reply.intact())
                break;
            *last = SimulatedBench::newEnumerationEntry (identity);
            if (*last == nullptr)
                break;
            last = &(*last)->next;
        }
        return first;
    }

    hid_device* MeterClient::openPath (const char* path)
    {
        if (path == nullptr)
        {
            lastOpenError = noDevice;
            return nullptr;
        }
        MeterMessage request (MeterMessage::Kind::openPath);
        request.addText (path);
        return finishOpen (request);
    }

    hid_device* MeterClient::open (unsigned short vendor, unsigned short product, const wchar_t* serial)
    {
        MeterMessage request (MeterMessage::Kind::open);
        request.addNumber (vendor);
        request.addNumber (product);
        // Tells a null serial, which in hidapi matches any unit, from an empty one.
        request.addByte (serial != nullptr ? 1 : 0);
        request.addWide (serial);
        return finishOpen (request);
    }

    hid_device* MeterClient::finishOpen (const MeterMessage& request)
    {
        MeterMessage reply;
        uint64_t meter = 0;
        if (!call (request, reply, &meter))
        {
            lastOpenError = noDevice;
            return nullptr;
        }

        // A first byte of 0 means refused, followed by an errno value and a text; otherwise the
        // handle's number and the device's identity follow.
        if (reply.byte() == 0)
        {
            const auto openErrno = static_cast<int> (reply.signedNumber());
            lastOpenError = keep (reply.wide());
            // Last, after every call that may have touched errno: a refusal's reason stays in it.
            if (openErrno != 0)
                errno = openErrno;
            return nullptr;
        }

        auto* handle = new hid_device();
        handle->remoteId = reply.number();
        handle->meterId = meter;
        reply.device (*handle);
        lastOpenError = nullptr;
        return handle;
    }

    void MeterClient::close (hid_device* device)
    {
        if (device == nullptr)
            return;
        // A dead handle's number is not sent, since a newer meter process might use the same
        // number for another handle. The local handle is freed either way.
        if (isCurrent (*device))
        {
            MeterMessage request (MeterMessage::Kind::close);
            request.addNumber (device->remoteId);
            MeterMessage reply;
            call (request, reply);
        }
        delete device;
    }

    int MeterClient::write (hid_device* device, const unsigned char* data, size_t length)
    {
        if (device == nullptr)
            return -1;
        MeterMessage request (MeterMessage::Kind::write);
        request.addNumber (device->remoteId);
        // Null data goes out as zero bytes, whatever length says.
        request.addBytes (data, data != nullptr ? length : 0);
        MeterMessage reply;
        if (!isCurrent (*device) || !call (request, reply))
        {
            device->lastError = leftTheBus;
            return -1;
        }
        const auto result = static_cast<int> (reply.signedNumber());
        device->lastError = result < 0 ? keep (reply.wide()) : nullptr;
        return result;
    }

    int MeterClient::read (hid_device* device, unsigned char* data, size_t length, int timeoutMs)
    {
        if (device == nullptr || data == nullptr)
            return -1;
        MeterMessage request (MeterMessage::Kind::read);
        request.addNumber (device->remoteId);
        request.addNumber (length);
        request.addSigned (timeoutMs);
        MeterMessage reply;
        if (!isCurrent (*device) || !call (request, reply))
        {
            device->lastError = leftTheBus;
            return -1;
        }
        const auto result = static_cast<int> (reply.signedNumber());
        // Taken even when the result is negative, because the error text comes after it in the
        // reply.
        const auto report = reply.bytes();
        // Copies no more than the caller's buffer holds: a 64-byte report read with length 8 fills
        // 8 bytes.
        if (!report.empty())
            std::memcpy (data, report.data(), std::min (length, report.size()));
        device->lastError = result < 0 ? keep (reply.wide()) : nullptr;
        return result;
    }

    int MeterClient::setNonBlocking (hid_device* device, int nonBlocking)
    {
        // A property of this process's handle, as O_NONBLOCK is of a hidraw descriptor: it only
        // chooses how long hid_read asks the meter process to wait.
        if (device == nullptr)
            return -1;
        std::lock_guard<std::mutex> lock (mutex);
        device->nonBlocking = nonBlocking != 0;
        return 0;
    }

    bool MeterClient::isNonBlocking (hid_device* device)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return device != nullptr && device->nonBlocking;
    }

    bool MeterClient::isAlive (hid_device* device)
    {
        if (device == nullptr || !isCurrent (*device))
            return false;
        MeterMessage request (MeterMessage::Kind::alive);
        request.addNumber (device->remoteId);
        MeterMessage reply;
        // A failed exchange counts as not alive, just like a reply other than 1.
        return call (request, reply) && reply.byte() == 1;
    }

    bool MeterClient::summary (std::string& text)
    {
        MeterMessage reply;
        if (!call (MeterMessage (MeterMessage::Kind::summary), reply))
            return false;
        // Assigned before the reply is checked, so the text is meaningful only when true is
        // returned.
        text = reply.text();
        return reply.intact();
    }

    void MeterClient::exitCalled()
    {
        MeterMessage reply;
        // The result is ignored, but call still waits for the reply or a failure, so the meter
        // process has answered or is out of reach when this returns.
        call (MeterMessage (MeterMessage::Kind::exit), reply);
    }
} // namespace znsim
