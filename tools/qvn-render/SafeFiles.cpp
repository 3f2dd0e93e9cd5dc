// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "SafeFiles.h"

#include "Failure.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvn::render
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
// The temporary files being written, for the signal handler: each by its path and its identity, so
// that the handler removes the file this process made and never one that took its name. A slot is
// filled in before it is armed, and armed only once its file exists; the handler reads only armed
// slots and makes only async-signal-safe calls.
struct TemporarySlot
{
    std::atomic<bool> taken { false };
    std::atomic<bool> armed { false };
    char path[PATH_MAX] {};
    dev_t device {};
    ino_t inode {};
};

std::array<TemporarySlot, kMaxOpenReplacements> temporarySlots;
static_assert (std::atomic<bool>::is_always_lock_free, "the signal handler reads these flags");

bool matches (const struct stat& info, dev_t device, ino_t inode)
{
    return info.st_dev == device && info.st_ino == inode;
}

int armSlot (const juce::String& path, const struct stat& file)
{
    for (std::size_t i = 0; i < temporarySlots.size(); ++i)
    {
        auto& slot = temporarySlots[i];

        if (slot.taken.exchange (true))
            continue;

        std::memcpy (slot.path, path.toRawUTF8(), (std::size_t) path.getNumBytesAsUTF8() + 1);
        slot.device = file.st_dev;
        slot.inode = file.st_ino;
        slot.armed.store (true, std::memory_order_release);
        return (int) i;
    }

    return -1;
}

void releaseSlot (int index)
{
    if (index < 0)
        return;

    auto& slot = temporarySlots[(std::size_t) index];
    slot.armed.store (false, std::memory_order_release);
    slot.taken.store (false, std::memory_order_release);
}

extern "C" void removeTemporariesAndDie (int signalNumber)
{
    const auto savedErrno = errno;

    for (auto& slot : temporarySlots)
    {
        struct stat info {};

        if (slot.armed.load (std::memory_order_acquire) && ::lstat (slot.path, &info) == 0
            && matches (info, slot.device, slot.inode))
            ::unlink (slot.path);
    }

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

// Syncs a folder's entries to disk; returns 0 or the error.
int syncFolder (const juce::File& folder)
{
    const auto dirFd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (dirFd < 0)
        return errno;

    // Some file systems cannot sync a folder (EINVAL); there is nothing more to do on those.
    const auto result = ::fsync (dirFd);
    const auto error = errno;
    ::close (dirFd);
    return result != 0 && error != EINVAL ? error : 0;
}
} // namespace

//==============================================================================
void initialiseFileSafety()
{
    const auto mask = ::umask (0);
    ::umask (mask);
    newFileMode = (mode_t) (0666 & ~mask);

    // Every signal whose default action ends the process, except SIGKILL and SIGSTOP, which cannot
    // be caught.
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

void checkReplaceable (const juce::File& target, const juce::String& what, bool replaceProtected)
{
    const auto* path = target.getFullPathName().toRawUTF8();
    struct stat info {};

    if (::lstat (path, &info) == 0)
    {
        if (! S_ISREG (info.st_mode))
            fail (what + " is " + kindOf (info.st_mode) + "; only a regular file is ever replaced");

        // Renaming over a file needs only the folder's permission; its own say whether it may change.
        if (! replaceProtected && ((info.st_mode & 0222) == 0 || ::faccessat (AT_FDCWD, path, W_OK, AT_EACCESS) != 0))
        {
            char mode[8];
            std::snprintf (mode, sizeof (mode), "%04o", (unsigned) (info.st_mode & 07777));
            fail (what + " is write-protected (mode " + juce::String (mode) + "); --force replaces it anyway");
        }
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

//==============================================================================
Replacement::Replacement (const juce::File& targetFile, const juce::String& description)
    : target (targetFile), what (description)
{
    struct stat existing {};
    const auto mode = ::stat (target.getFullPathName().toRawUTF8(), &existing) == 0 ? (mode_t) (existing.st_mode & 07777)
                                                                                      : newFileMode;

    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        const auto name = "." + target.getFileName() + kTemporaryMarker + randomSuffix();
        const auto path = target.getParentDirectory().getChildFile (name).getFullPathName();

        if ((std::size_t) path.getNumBytesAsUTF8() >= sizeof (TemporarySlot::path))
            fail ("the path '" + path + "' is too long");

        // O_EXCL: a file of that name, whoever made it, is left alone and another name is drawn. The
        // file is registered for the signal handler only once it is ours: a signal in the moment
        // between leaves it behind rather than risk removing someone else's.
        const auto created = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);

        if (created < 0 && errno == EEXIST)
            continue;

        if (created < 0)
            fail ("cannot create a file in the folder of " + what + ": " + errorText (errno));

        fd = created;
        temporaryPath = path;
    }

    if (fd < 0)
        fail ("cannot create a file in the folder of " + what + ": every name tried was taken");

    struct stat opened {};
    auto error = ::fstat (fd, &opened) == 0 ? 0 : errno;

    if (error == 0 && (slot = armSlot (temporaryPath, opened)) < 0)
        error = EMFILE;

    if (error == 0 && ::fchmod (fd, mode) != 0)
        error = errno;

    if (error != 0)
    {
        discard();   // a constructor that throws gets no destructor
        fail ("cannot prepare a new " + what + ": " + errorText (error));
    }
}

Replacement::~Replacement()
{
    discard();
}

void Replacement::discard() noexcept
{
    struct stat opened {};
    struct stat named {};

    // Only the file this object made, should its name have been given to another meanwhile.
    if (! committed && fd >= 0 && ::fstat (fd, &opened) == 0 && ::lstat (temporaryPath.toRawUTF8(), &named) == 0
        && matches (named, opened.st_dev, opened.st_ino))
        ::unlink (temporaryPath.toRawUTF8());

    releaseSlot (std::exchange (slot, -1));

    if (fd >= 0)
        ::close (std::exchange (fd, -1));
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
    if (const auto error = commitTogether ({ this }).front(); error.isNotEmpty())
        fail (error);
}

std::vector<juce::String> Replacement::commitTogether (const std::vector<Replacement*>& group)
{
    std::vector<juce::String> errors (group.size());

    // The content reaches the disk before it takes the name, and the new name reaches it after:
    // a crash leaves the earlier file or the complete new one, never a part of it. For several
    // files one syncfs per file system writes them all in one go; each file's own fsync then has
    // nothing left to wait for, and still reports that file's write errors.
    if (group.size() > 1)
    {
        std::vector<dev_t> synced;

        for (const auto* r : group)
        {
            struct stat file {};

            if (::fstat (r->fd, &file) == 0 && std::find (synced.begin(), synced.end(), file.st_dev) == synced.end())
            {
                ::syncfs (r->fd);
                synced.push_back (file.st_dev);
            }
        }
    }

    std::vector<juce::File> folders;
    const auto isNew = [&] (const juce::File& folder) { return std::find (folders.begin(), folders.end(), folder) == folders.end(); };

    for (std::size_t i = 0; i < group.size(); ++i)
    {
        auto& r = *group[i];

        if (::fsync (r.fd) != 0)
        {
            errors[i] = "cannot write " + r.what + " to disk: " + errorText (errno);
            continue;
        }

        // No longer ours to remove once renamed: a signal from here on leaves the name alone.
        releaseSlot (std::exchange (r.slot, -1));

        if (::rename (r.temporaryPath.toRawUTF8(), r.target.getFullPathName().toRawUTF8()) != 0)
        {
            errors[i] = "cannot put the new " + r.what + " in place: " + errorText (errno);
            continue;
        }

        r.committed = true;

        if (isNew (r.target.getParentDirectory()))
            folders.push_back (r.target.getParentDirectory());
    }

    for (const auto& folder : folders)
        if (const auto error = syncFolder (folder); error != 0)
            for (std::size_t i = 0; i < group.size(); ++i)
                if (group[i]->committed && group[i]->target.getParentDirectory() == folder)
                    errors[i] = "cannot sync the folder of " + group[i]->what + ": " + errorText (error);

    return errors;
}

void writeFileAtomically (const juce::File& target, const juce::MemoryBlock& data, const juce::String& what)
{
    Replacement replacement (target, what);
    replacement.write (data.getData(), data.getSize());
    replacement.commit();
}
} // namespace qvn::render
