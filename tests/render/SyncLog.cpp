// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Preloaded into qvn-render by the tests: before each fsync, fdatasync or syncfs it appends the call's
// name and the synced file's path to the file named by QVN_SYNC_LOG, so a test can see what reached
// the disk and in which order.
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
void logSync (const char* call, int fd)
{
    const auto* logPath = ::getenv ("QVN_SYNC_LOG");

    if (logPath == nullptr)
        return;

    char target[4096];
    const auto length = ::readlink (("/proc/self/fd/" + std::to_string (fd)).c_str(), target, sizeof (target));
    const auto line = std::string (call) + " " + (length > 0 ? std::string (target, (size_t) length) : "?") + "\n";
    const auto log = ::open (logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    if (log >= 0)
    {
        [[maybe_unused]] const auto written = ::write (log, line.data(), line.size());
        ::close (log);
    }
}

template <typename Function>
Function next (const char* name)
{
    return reinterpret_cast<Function> (::dlsym (RTLD_NEXT, name));
}
} // namespace

extern "C" int fsync (int fd)
{
    logSync ("fsync", fd);
    return next<int (*) (int)> ("fsync") (fd);
}

extern "C" int fdatasync (int fd)
{
    logSync ("fdatasync", fd);
    return next<int (*) (int)> ("fdatasync") (fd);
}

extern "C" int syncfs (int fd)
{
    logSync ("syncfs", fd);
    return next<int (*) (int)> ("syncfs") (fd);
}
