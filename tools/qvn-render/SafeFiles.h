// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The renderer's dealings with the file system: inputs are opened only if they are regular files
// (a FIFO or a device is refused, never waited on), and outputs are written under a temporary name
// beside their target and take its place only when complete and on disk. A temporary file is
// removed when its render fails or the program dies of a catchable signal, and no other file ever
// is: one left by a run that could not clean up (SIGKILL, a power cut) stays, as a later run cannot
// tell it from a user's file of the same name.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

namespace qvn::render
{
// At most this many replacements are open at once (one per parallel render).
constexpr int kMaxOpenReplacements = 256;

// Once, from main() before any other thread starts: removes temporary files on fatal signals, turns
// an exceeded file-size limit into a write error instead of a silent death, and notes the umask.
void initialiseFileSafety();

juce::File fileFromArgument (const juce::String& path);

// The same file: by identity when both exist (symbolic and hard links), by resolved path otherwise.
bool isSameFile (const juce::File& a, const juce::File& b);

// Opens an existing regular file for reading and returns its descriptor (close-on-exec). Folders,
// FIFOs, devices and sockets are refused without blocking on them. `what` names the file in
// messages, e.g. "INPUT 'song.wav'".
int openRegularFile (const juce::File& file, const juce::String& what);

// The whole content of an existing regular file, read with the same refusals as openRegularFile.
juce::MemoryBlock readRegularFile (const juce::File& file, const juce::String& what);

// Fails unless a new regular file may take the place of `target`: its folder exists and is writable,
// and `target` is absent or a regular file (never a symbolic link, folder, FIFO, device or socket)
// that the user may write to, unless `replaceProtected`. The superuser, who may write to any file,
// is held to its permission bits: a file without any write permission is one someone protected.
void checkReplaceable (const juce::File& target, const juce::String& what, bool replaceProtected);

// New content for a file: written to a temporary file beside the target, then committed (synced to
// disk, renamed over the target and the rename synced) or, if destroyed uncommitted, removed.
// Several committed together wait for the disk together rather than one after another.
class Replacement
{
public:
    Replacement (const juce::File& target, const juce::String& what);
    ~Replacement();

    Replacement (const Replacement&) = delete;
    Replacement& operator= (const Replacement&) = delete;

    int descriptor() const noexcept { return fd; }

    // Writes all of it or fails (a full disk, a file-size limit).
    void write (const void* data, std::size_t size);

    void commit();

    // Commits every one of them; returns, for each, why it failed (empty if it did not). The
    // content of all of them goes to disk before any takes its name, and each folder's entries
    // after all the renames in it.
    static std::vector<juce::String> commitTogether (const std::vector<Replacement*>&);

private:
    // Removes the temporary file unless committed, and lets go of everything held.
    void discard() noexcept;

    juce::File target;
    juce::String what;
    juce::String temporaryPath;
    int fd = -1;
    int slot = -1;
    bool committed = false;
};

// Replaces `target` with `data` through a Replacement.
void writeFileAtomically (const juce::File& target, const juce::MemoryBlock& data, const juce::String& what);
} // namespace qvn::render
