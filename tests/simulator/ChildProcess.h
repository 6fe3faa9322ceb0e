/** A program that a test starts and talks to line by line: its standard input and output are pipes
    to the test, its standard error goes to the test's or to a file, and its environment is the
    test's with the given variables added or replaced.

    Owned by one test thread. The destructor closes the program's input, gives it a second to end,
    then kills it with SIGKILL if it still runs, and waits for it.
*/
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace simtest
{
    class ChildProcess
    {
    public:
        /** arguments[0] is the program's path; environment holds "NAME=value" texts; errorFile, when
            not empty, receives its standard error. */
        ChildProcess (const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment,
                      const std::string& errorFile = "");
        ~ChildProcess();

        ChildProcess (const ChildProcess&) = delete;
        ChildProcess& operator= (const ChildProcess&) = delete;

        bool started() const { return pid > 0; }
        pid_t id() const { return pid; }

        /** Writes one line to its standard input. */
        void tell (const std::string& line);

        /** The next line of its standard output without the newline; empty when none came within
            timeoutMs or the output ended. */
        std::string readLine (int timeoutMs = 5000);

        /** tell, then readLine. */
        std::string ask (const std::string& line, int timeoutMs = 5000);

        void signal (int number);

        /** Closes its standard input and waits up to timeoutMs for its end: its exit status, 128 plus
            the signal that ended it, or -1 when it still runs. */
        int wait (int timeoutMs = 5000);

    private:
        pid_t pid = -1;
        int input = -1;
        int output = -1;
        std::string pending; // read from its output, not yet a whole line
        int status = -1;
    };
} // namespace simtest
