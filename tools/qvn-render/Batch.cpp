// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Batch.h"

#include "Failure.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace qvn::render
{
namespace
{
// The progress bar is shown only when the declared audio of all jobs adds up to more than 5 s.
constexpr double kProgressMinimumSeconds = 5.0;

// Converts linear gain to dB with two decimals, so 0.5 gives -6.02. Zero or negative gain reads
// "-inf" instead of taking a log.
juce::String decibelsText (float gain)
{
    return gain <= 0.0f ? juce::String ("-inf") : juce::String (20.0 * std::log10 ((double) gain), 2);
}

// Everything printed while renders run, from any thread: results on stdout, warnings and errors on
// stderr, and on a terminal one progress bar for all files on stderr's last line, redrawn below
// whatever else is printed. Progress counts frames, the unit of work.
class Console
{
public:
    // total is at least 1, so drawBar never divides by zero when no file declares a length.
    Console (juce::int64 totalFrames, bool longEnough, int files)
        : total (std::max<juce::int64> (1, totalFrames)), numFiles (files),
          enabled (::isatty (STDERR_FILENO) == 1 && longEnough)
    {
    }

    void advance (juce::int64 frames)
    {
        // A relaxed atomic add, so workers count progress without taking the lock.
        framesDone.fetch_add (frames, std::memory_order_relaxed);

        // A bar being drawn by another thread will show this progress next time.
        if (const std::unique_lock<std::mutex> lock (mutex, std::try_to_lock); lock.owns_lock())
            drawBar (false);
    }

    // `unread`: frames the file was expected to have but did not (it ended early, or failed).
    void fileDone (juce::int64 unread)
    {
        // Unread frames count as done, so the bar still reaches 100% when files end early or fail.
        // For example, 1000 declared and 900 counted adds 100.
        framesDone.fetch_add (unread, std::memory_order_relaxed);
        const std::lock_guard<std::mutex> lock (mutex);
        ++filesDone;
        drawBar (true);
    }

    void print (std::FILE* stream, const juce::String& line)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // The bar is erased before the line and redrawn after it, forced because the erase removed
        // it even if the percentage did not change.
        clearBar();
        std::fprintf (stream, "%s\n", line.toRawUTF8());
        std::fflush (stream);
        drawBar (true);
    }

    void finish()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        clearBar();
        // Clears first and then disables, so nothing redraws the bar afterwards.
        enabled = false;
    }

private:
    void drawBar (bool always)
    {
        if (! enabled)
            return;

        // Capped at 1000 in case more frames arrive than declared. For example, 250 of 1000 frames
        // gives 250.
        const auto permille = (int) std::min<juce::int64> (1000, framesDone.load (std::memory_order_relaxed) * 1000 / total);

        // Unforced draws happen only when progress moves by a tenth of a percent, which keeps
        // terminal output small.
        if (permille == shownPermille && ! always)
            return;

        shownPermille = permille;
        constexpr int width = 40;
        // For example, 250 per mille gives 10 '#' and 30 '.', shown as 25.0%.
        const auto filled = permille * width / 1000;
        std::string bar ((std::size_t) filled, '#');
        bar.append ((std::size_t) (width - filled), '.');
        std::fprintf (stderr, "\r[%s] %5.1f%%", bar.c_str(), permille / 10.0);

        if (numFiles > 1)
            std::fprintf (stderr, "  %d of %d files", filesDone, numFiles);

        std::fflush (stderr);
        barShown = true;
    }

    void clearBar()
    {
        if (! barShown)
            return;

        // Returns to the start of the line and erases it, leaving the line free for the text that
        // follows.
        std::fprintf (stderr, "\r\033[K");
        std::fflush (stderr);
        barShown = false;
    }

    const juce::int64 total;
    const int numFiles;
    bool enabled;
    // Only framesDone is read outside the mutex. filesDone, shownPermille, barShown and enabled
    // change only under it.
    std::atomic<juce::int64> framesDone { 0 };
    std::mutex mutex;
    int filesDone = 0;
    int shownPermille = -1;
    bool barShown = false;
};

juce::String resultLine (const Job& job, const RenderResult& r)
{
    // The speed is audio seconds per wall second, so 60 s rendered in 12 s gives 5.0x. A wall time
    // of 0 prints 0.0.
    return juce::String (kProgram) + ": " + job.output.getFileName() + ": " + juce::String (r.seconds, 2) + " s, "
           + juce::String (r.channels) + " ch, " + juce::String (job.sampleRate) + " Hz, " + describeFormat (job.encoding.format)
           + "; " + juce::String (r.wallSeconds > 0.0 ? r.seconds / r.wallSeconds : 0.0, 1) + "x real time; peak in "
           + decibelsText (r.peakIn) + " dBFS, out " + decibelsText (r.peakOut) + " dBFS";
}

// Commits finished renders off the workers' path, on a thread of its own: whatever finished while
// it waited for the disk is committed together (Replacement::commitTogether), so that the waits
// are shared instead of each stalling a worker. A file counts as done only once committed.
class Committer
{
public:
    using Done = std::function<void (std::size_t job, const juce::String& error)>;

    // `limit`: how many outputs may wait uncommitted once their workers have moved on (each holds
    // a temporary file open). `done` runs on the committer's thread.
    Committer (std::size_t limit, Done whenDone) : maxWaiting (limit), done (std::move (whenDone)) {}
    // finish joins the thread even if renderAll leaves by an exception. A second call skips the
    // join because the thread is no longer joinable.
    ~Committer() { finish(); }

    // Hands over the complete output of a job; waits only while too many others wait.
    void add (std::size_t job, std::unique_ptr<Replacement> output)
    {
        std::unique_lock<std::mutex> lock (mutex);
        waiting.emplace_back (job, std::move (output));
        ++uncommitted;
        // The caller then blocks while uncommitted exceeds maxWaiting. For example, with a limit
        // of 2 and a third output waiting, it waits until a group is committed.
        arrived.notify_one();
        committed.wait (lock, [this] { return uncommitted <= maxWaiting; });
    }

    // Commits whatever is left, then stops.
    void finish()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // Set under the lock, so the predicate in run sees it.
            finishing = true;
        }

        arrived.notify_one();

        if (thread.joinable())
            thread.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock (mutex);

        for (;;)
        {
            // Outputs still waiting when finishing is set are committed before the loop ends.
            arrived.wait (lock, [this] { return ! waiting.empty() || finishing; });

            if (waiting.empty())
                return;

            // The whole queue is taken at once and the lock released, so workers can keep adding
            // during the slow commit and join the next group.
            const auto group = std::exchange (waiting, {});
            lock.unlock();

            std::vector<Replacement*> outputs;

            for (const auto& [job, output] : group)
                outputs.push_back (output.get());

            // errors[i] belongs to outputs[i]. An empty string means that output was committed.
            const auto errors = Replacement::commitTogether (outputs);

            // done runs on this thread without the lock held.
            for (std::size_t i = 0; i < group.size(); ++i)
                done (group[i].first, errors[i]);

            lock.lock();
            // uncommitted falls only after commit and done have finished. Blocked add callers are
            // then woken to check the limit again.
            uncommitted -= group.size();
            committed.notify_all();
        }
    }

    const std::size_t maxWaiting;
    const Done done;
    std::mutex mutex;
    std::condition_variable arrived, committed;
    std::vector<std::pair<std::size_t, std::unique_ptr<Replacement>>> waiting;
    std::size_t uncommitted = 0;
    bool finishing = false;
    // Last: starts once everything it uses is there.
    std::thread thread { [this] { run(); } };
};

enum class Outcome
{
    // A job left notStarted was never taken because stop was set first.
    notStarted,
    rendered,
    failed,
    cancelled
};
} // namespace

int renderAll (const std::vector<Job>& jobs, const juce::StringArray& refusals, const juce::MemoryBlock& state,
               const BatchOptions& options)
{
    // Files that do not say how long they are count for nothing on the progress bar.
    juce::int64 totalFrames = 0;
    double totalSeconds = 0.0;

    for (const auto& job : jobs)
    {
        // An unknown length (-1) adds nothing to either total.
        totalFrames += std::max<juce::int64> (0, job.declaredFrames);
        totalSeconds += (double) std::max<juce::int64> (0, job.declaredFrames) / job.sampleRate;
    }

    // Refusals are files rejected before rendering. They count in the file total and, below, as
    // failures.
    const auto numFiles = (int) jobs.size() + refusals.size();
    Console console (totalFrames, totalSeconds > kProgressMinimumSeconds, numFiles);
    std::vector<Outcome> outcomes (jobs.size(), Outcome::notStarted);
    std::vector<juce::String> messages (jobs.size());
    std::vector<RenderResult> results (jobs.size());
    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> stop { false };
    const auto started = std::chrono::steady_clock::now();

    // Never more threads than jobs, so with no jobs no thread starts.
    const auto numThreads = std::min<int> (options.threads, (int) jobs.size());
    std::vector<juce::int64> unread (jobs.size(), 0);

    // Called from workers and from the committer's thread. Without keepGoing it sets stop, so no
    // new job is taken.
    const auto markFailed = [&] (std::size_t i, const juce::String& message)
    {
        outcomes[i] = Outcome::failed;
        messages[i] = message;
        console.print (stderr, juce::String (kProgram) + ": " + message);

        if (! options.keepGoing)
            stop = true;
    };

    // The limit is kMaxOpenReplacements minus one for each worker, floored at 0. Outputs being
    // rendered and those waiting to commit then stay within the limit.
    Committer committer ((std::size_t) std::max (0, kMaxOpenReplacements - numThreads), [&] (std::size_t i, const juce::String& error)
    {
        const auto& job = jobs[i];

        if (error.isNotEmpty())
        {
            markFailed (i, error);
        }
        else
        {
            outcomes[i] = Outcome::rendered;

            // Warnings and the result line appear only once the file is committed, in commit order
            // rather than job order.
            for (const auto& warning : results[i].warnings)
                console.print (stderr, juce::String (kProgram) + ": warning: " + job.inputName + ": " + warning);

            if (results[i].clipped > 0)
                console.print (stderr, juce::String (kProgram) + ": warning: " + job.outputName + ": "
                                           + juce::String (results[i].clipped)
                                           + " samples were clipped at full scale; lower --output-gain or --input-trim");

            console.print (stdout, resultLine (job, results[i]));
        }

        // Committed jobs report completion here, on the committer's thread. Workers report only
        // jobs that never reached the committer.
        console.fileDone (unread[i]);
    });

    const auto work = [&]
    {
        // next++ hands each index to exactly one thread. stop is checked before each new job, and
        // renderFile receives it to cancel the job in progress.
        for (auto i = next++; i < jobs.size() && ! stop.load(); i = next++)
        {
            const auto& job = jobs[i];
            juce::int64 counted = 0;

            try
            {
                results[i] = renderFile (job, state, options.blockSize, stop, [&] (juce::int64 frames)
                {
                    // Counts at most the declared length. For example, with 1000 declared and 900
                    // counted, a block of 256 counts 100. A -1 length counts nothing.
                    const auto toCount = std::clamp<juce::int64> (job.declaredFrames - counted, 0, frames);
                    counted += toCount;
                    console.advance (toCount);
                });
                // What the declared length promised but reading did not deliver. The committer
                // adds it when the file is done.
                unread[i] = std::max<juce::int64> (0, job.declaredFrames - counted);
                // add may block this worker while too many outputs wait. continue skips the
                // fileDone below, which the committer calls instead.
                committer.add (i, std::move (results[i].output));
                continue;
            }
            catch (const Cancelled&)
            {
                // A cancelled job counts as neither rendered nor failed.
                outcomes[i] = Outcome::cancelled;
            }
            catch (const Failure& failure)
            {
                markFailed (i, failure.message);
            }
            catch (const std::exception& e)
            {
                markFailed (i, e.what());
            }

            // Failed and cancelled jobs settle their share of the progress here.
            console.fileDone (std::max<juce::int64> (0, job.declaredFrames - counted));
        }
    };

    std::vector<std::thread> threads;

    for (int t = 0; t < numThreads; ++t)
        threads.emplace_back (work);

    for (auto& t : threads)
        t.join();

    // The workers are joined first, so every output is already queued. After this, all outcomes
    // are final.
    committer.finish();
    console.finish();

    // A single file gets no summary. Anything but a rendered outcome, or a lone refusal with no
    // job, fails.
    if (numFiles == 1)
        return outcomes.empty() || outcomes.front() != Outcome::rendered ? kExitFailure : 0;

    // The batch as a whole.
    const auto count = [&] (Outcome o) { return (int) std::count (outcomes.begin(), outcomes.end(), o); };
    const auto rendered = count (Outcome::rendered);
    // Cancelled and never-started jobs count in neither figure.
    const auto failed = count (Outcome::failed) + refusals.size();
    const auto wall = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    double audioSeconds = 0.0;

    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (outcomes[i] == Outcome::rendered)
            audioSeconds += results[i].seconds;

    std::printf ("%s: rendered %d of %d files, %.1f s of audio in %.1f s (%.1fx real time, %d threads)\n", kProgram,
                 rendered, numFiles, audioSeconds, wall, wall > 0.0 ? audioSeconds / wall : 0.0,
                 numThreads);
    std::fflush (stdout);

    // With keepGoing, every failure is listed: refusals first, then jobs in job order.
    if (failed > 0 && options.keepGoing)
    {
        std::fprintf (stderr, "%s: %d of %d files failed:\n", kProgram, failed, numFiles);

        for (const auto& message : refusals)
            std::fprintf (stderr, "  %s\n", message.toRawUTF8());

        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (outcomes[i] == Outcome::failed)
                std::fprintf (stderr, "  %s\n", messages[i].toRawUTF8());
    }
    else if (failed > 0)
    {
        // numFiles - rendered includes failed, cancelled and never-started files.
        std::fprintf (stderr, "%s: stopped at the first failure; %d files not rendered (--keep-going renders the others)\n",
                      kProgram, numFiles - rendered);
    }

    return failed > 0 ? kExitFailure : 0;
}
} // namespace qvn::render
