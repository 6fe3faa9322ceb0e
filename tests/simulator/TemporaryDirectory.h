/** A fresh directory under /tmp for one test, removed with everything in it at the end of the scope.
    Owned by one test thread.
*/
#pragma once

#include <filesystem>
#include <stdlib.h>
#include <string>

namespace simtest
{
    struct TemporaryDirectory
    {
        TemporaryDirectory()
        {
            char name[] = "/tmp/zn-sim-dir-XXXXXX";
            path = mkdtemp (name) != nullptr ? name : "";
        }
        ~TemporaryDirectory()
        {
            if (!path.empty())
                std::filesystem::remove_all (path);
        }
        TemporaryDirectory (const TemporaryDirectory&) = delete;
        TemporaryDirectory& operator= (const TemporaryDirectory&) = delete;

        std::string path;
    };
} // namespace simtest
