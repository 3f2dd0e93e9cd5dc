// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// lv2-memory: the resident memory a number of instances of one LV2 plug-in add to a host process.
// Creates them through the project's lilv host, sets each one's parameters and runs audio through
// every one in blocks, with pauses as a real-time host leaves between blocks, until the process's
// resident set (VmRSS) has stopped growing (background work, such as a switch into linear phase
// that waits for its filter, has finished everywhere); then prints its growth over what it was
// with the world loaded and no instance, in MB, in all and per instance.
// One configuration per process: freed memory need not leave a process's resident set.
//
// usage: lv2-memory --bundle DIR ... --uri URI --rate HZ --instances N [--set NAME=VALUE ...]
#include "Lv2Host.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace qvn::lv2host;

namespace
{
double residentMegabytes()
{
    std::ifstream status ("/proc/self/status");

    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmRSS:", 0) == 0)
            return std::atof (line.c_str() + 6) / 1024.0;

    return 0.0;
}

[[noreturn]] void fail (const std::string& message)
{
    std::fprintf (stderr, "lv2-memory: %s\n", message.c_str());
    std::exit (2);
}
} // namespace

int main (int argc, char** argv)
{
    std::vector<std::string> bundles;
    std::vector<std::pair<std::string, float>> settings;
    std::string uri;
    double rate = 48000.0;
    int instances = 1;
    constexpr int block = 512, channels = 2;

    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        const auto value = [&] { return i + 1 < argc ? std::string (argv[++i]) : (fail ("missing value for " + a), std::string()); };

        if (a == "--bundle") bundles.push_back (value());
        else if (a == "--uri") uri = value();
        else if (a == "--rate") rate = std::atof (value().c_str());
        else if (a == "--instances") instances = std::atoi (value().c_str());
        else if (a == "--set")
        {
            const auto s = value();
            const auto eq = s.find ('=');
            if (eq == std::string::npos) fail ("--set needs NAME=VALUE");
            settings.emplace_back (s.substr (0, eq), (float) std::atof (s.c_str() + eq + 1));
        }
        else fail ("unknown option " + a);
    }

    if (uri.empty() || instances < 1 || rate < 1000.0)
        fail ("usage: lv2-memory --bundle DIR ... --uri URI --rate HZ --instances N [--set NAME=VALUE ...]");

    World world ({}, bundles);
    std::vector<std::vector<float>> inputs (channels, std::vector<float> (block)), outputs = inputs;
    std::vector<const float*> in;
    std::vector<float*> out;

    for (int c = 0; c < channels; ++c)
    {
        for (int k = 0; k < block; ++k)
            inputs[(size_t) c][(size_t) k] = 0.1f * std::sin (0.05f * (float) (k + c));

        in.push_back (inputs[(size_t) c].data());
        out.push_back (outputs[(size_t) c].data());
    }

    // The world and one instance made and gone: libraries loaded, their one-off allocations done.
    {
        std::string error;
        auto first = Instance::create (world, uri, rate, block, error);
        if (first == nullptr) fail (error);
        first->process (in.data(), out.data(), block);
    }

    const auto before = residentMegabytes();
    std::vector<std::unique_ptr<Instance>> running;

    for (int n = 0; n < instances; ++n)
    {
        std::string error;
        running.push_back (Instance::create (world, uri, rate, block, error));
        if (running.back() == nullptr) fail (error);

        for (const auto& [name, v] : settings)
            if (! running.back()->set (name, v)) fail ("cannot set " + name);
    }

    // At least five seconds of audio through each, then on until the resident set has grown by less
    // than 0.5 % over the last three seconds; at most a minute.
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::vector<std::pair<Clock::time_point, double>> samples;

    for (int r = 0;; ++r)
    {
        for (auto& instance : running)
            instance->process (in.data(), out.data(), block);

        if (r % 16 != 0)
            continue;

        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        const auto now = Clock::now();
        samples.emplace_back (now, residentMegabytes());

        while (now - samples.front().first > std::chrono::seconds (3))
            samples.erase (samples.begin());

        const auto grown = samples.back().second - samples.front().second;

        if (now - started > std::chrono::seconds (5) && grown < 0.005 * (samples.back().second - before))
            break;

        if (now - started > std::chrono::minutes (1))
            fail ("the resident set did not settle");
    }

    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    for (auto& instance : running)
        instance->process (in.data(), out.data(), block);

    const auto after = residentMegabytes();
    std::printf ("%.3f %.3f\n", after - before, (after - before) / instances);
    return 0;
}
