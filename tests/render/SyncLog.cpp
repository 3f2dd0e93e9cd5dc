// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Preloaded into qvn-render by the tests: before each fsync, fdatasync or syncfs it appends the call's
// name and the synced file's path to the file named by QVN_SYNC_LOG, after each rename "rename" and
// both paths, and before each flush of standard output (where results are printed) "flush stdout",
// so a test can see what reached the disk, when files took their names and when they were reported.
#include <dlfcn.h>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
void logLine (const std::string& line)
{
    const auto* logPath = ::getenv ("QVN_SYNC_LOG");

    if (logPath == nullptr)
        return;

    const auto log = ::open (logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    if (log >= 0)
    {
        [[maybe_unused]] const auto written = ::write (log, line.data(), line.size());
        ::close (log);
    }
}

void logSync (const char* call, int fd)
{
    char target[4096];
    const auto length = ::readlink (("/proc/self/fd/" + std::to_string (fd)).c_str(), target, sizeof (target));
    logLine (std::string (call) + " " + (length > 0 ? std::string (target, (size_t) length) : "?") + "\n");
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

extern "C" int rename (const char* from, const char* to)
{
    const auto result = next<int (*) (const char*, const char*)> ("rename") (from, to);

    if (result == 0)
        logLine (std::string ("rename ") + from + " " + to + "\n");

    return result;
}

extern "C" int fflush (FILE* stream)
{
    if (stream == stdout)
        logLine ("flush stdout\n");

    return next<int (*) (FILE*)> ("fflush") (stream);
}
