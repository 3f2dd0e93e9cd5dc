// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "SafeFiles.h"

#include "Failure.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvnrender
{
namespace
{
// Temporary files are named ".<target name>.qvn-render-XXXXXX", six random letters or digits.
constexpr const char* kTemporaryMarker = ".qvn-render-";
constexpr std::size_t kRandomLength = 6;

mode_t newFileMode = 0644;

juce::String errorText (int error)
{
    return juce::String (std::strerror (error));
}

// "a folder", "a named pipe (FIFO)", …: what a path is when it is not a regular file.
juce::String kindOf (mode_t mode)
{
    if (S_ISDIR (mode))
        return "a folder";
    if (S_ISLNK (mode))
        return "a symbolic link";
    if (S_ISFIFO (mode))
        return "a named pipe (FIFO)";
    if (S_ISCHR (mode) || S_ISBLK (mode))
        return "a device";
    if (S_ISSOCK (mode))
        return "a socket";
    return "not a regular file";
}

//==============================================================================
// Paths of the temporary files being written, for the signal handler. A slot's path is complete
// before it is armed; the handler reads only armed slots and makes only async-signal-safe calls.
struct TemporarySlot
{
    std::atomic<bool> taken { false };
    std::atomic<bool> armed { false };
    char path[PATH_MAX] {};
};

std::array<TemporarySlot, kMaxOpenReplacements> temporarySlots;
static_assert (std::atomic<bool>::is_always_lock_free, "the signal handler reads these flags");

int armSlot (const juce::String& path)
{
    const auto bytes = (std::size_t) path.getNumBytesAsUTF8();

    if (bytes >= sizeof (TemporarySlot::path))
        fail ("the path '" + path + "' is too long");

    for (std::size_t i = 0; i < temporarySlots.size(); ++i)
    {
        auto& slot = temporarySlots[i];

        if (slot.taken.exchange (true))
            continue;

        std::memcpy (slot.path, path.toRawUTF8(), bytes + 1);
        slot.armed.store (true, std::memory_order_release);
        return (int) i;
    }

    fail ("internal error: more than " + juce::String (kMaxOpenReplacements) + " files open for writing");
}

void releaseSlot (int index)
{
    auto& slot = temporarySlots[(std::size_t) index];
    slot.armed.store (false, std::memory_order_release);
    slot.taken.store (false, std::memory_order_release);
}

extern "C" void removeTemporariesAndDie (int signalNumber)
{
    const auto savedErrno = errno;

    for (auto& slot : temporarySlots)
        if (slot.armed.load (std::memory_order_acquire))
            ::unlink (slot.path);

    errno = savedErrno;
    ::raise (signalNumber);   // SA_RESETHAND has put the default action back: the process ends by it
}

juce::String randomSuffix()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device entropy;
    std::uniform_int_distribution<std::size_t> pick (0, sizeof (alphabet) - 2);
    juce::String suffix;

    for (std::size_t i = 0; i < kRandomLength; ++i)
        suffix += juce::String::charToString ((juce::juce_wchar) alphabet[pick (entropy)]);

    return suffix;
}

bool isOurTemporaryName (const char* name)
{
    const auto length = std::strlen (name);
    const auto markerLength = std::strlen (kTemporaryMarker);

    if (name[0] != '.' || length < 1 + markerLength + kRandomLength)
        return false;

    const auto* marker = name + length - kRandomLength - markerLength;

    if (std::strncmp (marker, kTemporaryMarker, markerLength) != 0)
        return false;

    for (const auto* c = marker + markerLength; *c != '\0'; ++c)
        if (! std::isalnum ((unsigned char) *c))
            return false;

    return true;
}

void syncFolder (const juce::File& folder, const juce::String& what)
{
    const auto dirFd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (dirFd < 0)
        fail ("cannot open the folder of " + what + " to sync it: " + errorText (errno));

    // Some file systems cannot sync a folder (EINVAL); there is nothing more to do on those.
    const auto result = ::fsync (dirFd);
    const auto error = errno;
    ::close (dirFd);

    if (result != 0 && error != EINVAL)
        fail ("cannot sync the folder of " + what + ": " + errorText (error));
}
} // namespace

//==============================================================================
void initialiseFileSafety()
{
    const auto mask = ::umask (0);
    ::umask (mask);
    newFileMode = (mode_t) (0666 & ~mask);

    // Every signal whose default action ends the process, except SIGKILL and SIGSTOP, which cannot
    // be caught (their leftovers are what removeStaleTemporaries finds).
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndDie;
    action.sa_flags = SA_RESETHAND;
    sigfillset (&action.sa_mask);

    for (const auto s : { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF,
                          SIGXCPU, SIGIO })
        ::sigaction (s, &action, nullptr);

    // A file-size limit then makes write() fail with EFBIG, which is reported like a full disk.
    std::signal (SIGXFSZ, SIG_IGN);
}

juce::File fileFromArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

bool isSameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {};
    struct stat sb {};

    if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;

    const auto resolved = [] (const juce::File& file)
    {
        // The folder resolved (symbolic links, "..") and the name kept: the file itself may not exist.
        if (char* real = ::realpath (file.getParentDirectory().getFullPathName().toRawUTF8(), nullptr))
        {
            const auto path = juce::File (juce::String::fromUTF8 (real)).getChildFile (file.getFileName());
            std::free (real);
            return path.getFullPathName();
        }

        return file.getFullPathName();
    };

    return resolved (a) == resolved (b);
}

int openRegularFile (const juce::File& file, const juce::String& what)
{
    const auto* path = file.getFullPathName().toRawUTF8();
    struct stat info {};

    // Checked before opening, because opening a device can have effects of its own, and again on the
    // open descriptor, in case the path changed in between. O_NONBLOCK: a FIFO never holds us up.
    if (::stat (path, &info) != 0)
        fail (errno == ENOENT ? what + " does not exist" : "cannot read " + what + ": " + errorText (errno));

    if (! S_ISREG (info.st_mode))
        fail (what + " is " + kindOf (info.st_mode) + ", not a regular file");

    const auto fd = ::open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (fd < 0)
        fail ("cannot read " + what + ": " + errorText (errno));

    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        fail (what + " is not a regular file");
    }

    ::fcntl (fd, F_SETFL, ::fcntl (fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

juce::MemoryBlock readRegularFile (const juce::File& file, const juce::String& what)
{
    const auto fd = openRegularFile (file, what);
    juce::MemoryBlock content;
    char chunk[65536];

    for (;;)
    {
        const auto n = ::read (fd, chunk, sizeof (chunk));

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
        {
            const auto error = errno;
            ::close (fd);
            fail ("cannot read " + what + ": " + errorText (error));
        }

        if (n == 0)
            break;

        content.append (chunk, (std::size_t) n);
    }

    ::close (fd);
    return content;
}

void checkReplaceable (const juce::File& target, const juce::String& what)
{
    struct stat info {};

    if (::lstat (target.getFullPathName().toRawUTF8(), &info) == 0)
    {
        if (! S_ISREG (info.st_mode))
            fail (what + " is " + kindOf (info.st_mode) + "; only a regular file is ever replaced");
    }
    else if (errno != ENOENT)
    {
        fail ("cannot check " + what + ": " + errorText (errno));
    }

    const auto folder = target.getParentDirectory();

    if (! folder.isDirectory())
        fail ("the folder of " + what + " does not exist");

    if (::access (folder.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        fail ("cannot write in the folder of " + what + ": " + errorText (errno));
}

int removeStaleTemporaries (const juce::File& folder)
{
    const auto folderPath = folder.getFullPathName();
    auto* dir = ::opendir (folderPath.toRawUTF8());

    if (dir == nullptr)
        return 0;

    int removed = 0;

    while (const auto* entry = ::readdir (dir))
    {
        if (! isOurTemporaryName (entry->d_name))
            continue;

        const auto path = folder.getChildFile (juce::String::fromUTF8 (entry->d_name)).getFullPathName();
        const auto fd = ::open (path.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);

        if (fd < 0)
            continue;

        // A running writer holds the lock from creation to rename; a free lock means its writer is gone.
        struct stat opened {};
        struct stat named {};

        if (::fstat (fd, &opened) == 0 && S_ISREG (opened.st_mode) && ::flock (fd, LOCK_EX | LOCK_NB) == 0
            && ::lstat (path.toRawUTF8(), &named) == 0 && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev
            && ::unlink (path.toRawUTF8()) == 0)
            ++removed;

        ::close (fd);
    }

    ::closedir (dir);
    return removed;
}

//==============================================================================
Replacement::Replacement (const juce::File& targetFile, const juce::String& description, Sync sync)
    : target (targetFile), what (description)
{
    struct stat existing {};
    const auto replacing = ::stat (target.getFullPathName().toRawUTF8(), &existing) == 0;
    const auto mode = replacing ? (mode_t) (existing.st_mode & 07777) : newFileMode;
    syncs = sync == Sync::always || replacing;

    // The name is registered for the signal handler before the file exists, so that no moment
    // passes in which a signal could leave the file behind. Another run may be removing stale
    // temporaries in this folder: if it took our file between its creation and our lock, the name
    // no longer leads to it, and we start over.
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt)
    {
        const auto name = "." + target.getFileName() + kTemporaryMarker + randomSuffix();
        const auto path = target.getParentDirectory().getChildFile (name).getFullPathName();
        slot = armSlot (path);
        const auto created = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);

        if (created < 0)
        {
            const auto error = errno;
            releaseSlot (slot);
            slot = -1;

            if (error == EEXIST)
                continue;

            fail ("cannot create a file in the folder of " + what + ": " + errorText (error));
        }

        struct stat opened {};
        struct stat named {};
        ::flock (created, LOCK_EX);

        if (::fstat (created, &opened) == 0 && ::lstat (path.toRawUTF8(), &named) == 0 && named.st_ino == opened.st_ino
            && named.st_dev == opened.st_dev)
        {
            fd = created;
            temporaryPath = path;
        }
        else
        {
            ::close (created);
            releaseSlot (slot);
            slot = -1;
        }
    }

    if (fd < 0)
        fail ("cannot create a file in the folder of " + what + ": it kept disappearing");

    if (::fchmod (fd, mode) != 0)
    {
        // A constructor that throws gets no destructor: clean up here.
        const auto error = errno;
        ::unlink (temporaryPath.toRawUTF8());
        ::close (fd);
        releaseSlot (slot);
        fail ("cannot set the permissions of " + what + ": " + errorText (error));
    }
}

Replacement::~Replacement()
{
    if (! committed)
        ::unlink (temporaryPath.toRawUTF8());

    if (fd >= 0)
        ::close (fd);

    if (slot >= 0)
        releaseSlot (slot);
}

void Replacement::write (const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto written = ::write (fd, bytes, size);

        if (written < 0 && errno == EINTR)
            continue;

        if (written <= 0)
            fail ("cannot write " + what + ": " + errorText (written < 0 ? errno : EIO));

        bytes += written;
        size -= (std::size_t) written;
    }
}

void Replacement::commit()
{
    if (syncs && ::fsync (fd) != 0)
        fail ("cannot write " + what + " to disk: " + errorText (errno));

    if (::rename (temporaryPath.toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        fail ("cannot put the new " + what + " in place: " + errorText (errno));

    committed = true;
    releaseSlot (slot);
    slot = -1;

    if (syncs)
        syncFolder (target.getParentDirectory(), what);
}

void writeFileAtomically (const juce::File& target, const juce::MemoryBlock& data, const juce::String& what)
{
    Replacement replacement (target, what, Sync::always);
    replacement.write (data.getData(), data.getSize());
    replacement.commit();
}
} // namespace qvnrender
