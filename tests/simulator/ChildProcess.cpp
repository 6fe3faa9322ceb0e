/*
 * Spawns a program with pipes on its standard input and output and exchanges lines with it. When a
 * pipe or the spawn fails, pid stays -1. tell writes to input; readLine gathers chunks in pending
 * until a newline completes a line. wait closes input first, so a later tell writes nothing, and
 * keeps the result in status, after which signal and wait leave the reaped pid alone.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace simtest
{
    ChildProcess::ChildProcess (const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                const std::string& errorFile)
    {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry)
        {
            const std::string text (*entry);
            // Keyed by name, so a given variable replaces the inherited one: "A=1" from environ
            // and "A=2" from environment leave "A=2".
            variables[text.substr (0, text.find ('='))] = text;
        }
        for (const auto& text : environment)
            variables[text.substr (0, text.find ('='))] = text;

        std::vector<char*> argv;
        for (const auto& argument : arguments)
            argv.push_back (const_cast<char*> (argument.c_str()));
        argv.push_back (nullptr);
        std::vector<char*> envp;
        for (auto& [name, text] : variables)
            envp.push_back (text.data());
        envp.push_back (nullptr);

        // O_CLOEXEC keeps the pipe ends out of spawned programs except for the duplicates at 0 and
        // 1. A child holding the write end of its own input would never see that input end.
        int toChild[2];
        int fromChild[2];
        if (pipe2 (toChild, O_CLOEXEC) != 0)
            return;
        if (pipe2 (fromChild, O_CLOEXEC) != 0)
        {
            ::close (toChild[0]);
            ::close (toChild[1]);
            return;
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2 (&actions, fromChild[1], 1);
        if (!errorFile.empty())
            posix_spawn_file_actions_addopen (&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy (&actions);

        ::close (toChild[0]);
        ::close (fromChild[1]);
        input = toChild[1];
        output = fromChild[0];
    }

    ChildProcess::~ChildProcess()
    {
        if (wait (1000) == -1 && pid > 0)
        {
            ::kill (pid, SIGKILL);
            // SIGKILL cannot be caught, so this second wait normally just reaps the child.
            wait (5000);
        }
        if (output >= 0)
            ::close (output);
    }

    void ChildProcess::tell (const std::string& line)
    {
        const auto text = line + "\n";
        size_t written = 0;
        while (input >= 0 && written < text.size())
        {
            const auto count = ::write (input, text.data() + written, text.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            written += static_cast<size_t> (count);
        }
    }

    std::string ChildProcess::readLine (int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        for (;;)
        {
            // Searched before reading, so "a\nb" returns "a" now and leaves "b" for a later chunk
            // to complete.
            const auto end = pending.find ('\n');
            if (end != std::string::npos)
            {
                const auto line = pending.substr (0, end);
                pending.erase (0, end + 1);
                return line;
            }
            // What remains of the one deadline for the whole call. It must be positive, because
            // poll takes a negative timeout as no limit.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd watch{ output, POLLIN, 0 };
            if (output < 0 || left <= 0 || ::poll (&watch, 1, static_cast<int> (left)) <= 0)
                return "";
            char chunk[4096];
            const auto count = ::read (output, chunk, sizeof chunk);
            if (count <= 0)
                return "";
            pending.append (chunk, static_cast<size_t> (count));
        }
    }

    std::string ChildProcess::ask (const std::string& line, int timeoutMs)
    {
        tell (line);
        return readLine (timeoutMs);
    }

    void ChildProcess::signal (int number)
    {
        if (pid > 0 && status == -1)
            ::kill (pid, number);
    }

    int ChildProcess::wait (int timeoutMs)
    {
        // A program that reads to the end of its input ends by itself once this is closed.
        if (input >= 0)
        {
            ::close (input);
            input = -1;
        }
        if (pid <= 0 || status != -1)
            return status;

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
        for (;;)
        {
            int raw = 0;
            const auto ended = ::waitpid (pid, &raw, WNOHANG);
            if (ended == pid)
            {
                // Exit code 3 gives 3; an end by SIGKILL (9) gives 137.
                status = WIFEXITED (raw) ? WEXITSTATUS (raw) : 128 + WTERMSIG (raw);
                return status;
            }
            if (ended < 0 || std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }
} // namespace simtest
