// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// qvn-jack-play: a JACK client ("qvn-play") that plays a recording in a loop on its two outputs, at
// a level in dBFS RMS, until it is stopped (SIGINT or SIGTERM). The editor-cost benchmark plays the
// build's pink noise through the plug-ins whose editors it compares.
//
// usage: qvn-jack-play FILE LEVEL_DBFS

#include "../Recording.h"

#include <jack/jack.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace
{
std::atomic<bool> running { true };

struct Player
{
    juce::AudioBuffer<float> loop;
    int position = 0;
    jack_port_t* outputs[2] = {};
};

int process (jack_nframes_t frames, void* data)
{
    auto& player = *static_cast<Player*> (data);
    float* out[2] = { static_cast<float*> (jack_port_get_buffer (player.outputs[0], frames)),
                      static_cast<float*> (jack_port_get_buffer (player.outputs[1], frames)) };
    const auto length = player.loop.getNumSamples();
    for (jack_nframes_t i = 0; i < frames; ++i)
    {
        for (int c = 0; c < 2; ++c)
            out[c][i] = player.loop.getSample (c % player.loop.getNumChannels(), player.position);
        player.position = (player.position + 1) % length;
    }
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: qvn-jack-play FILE LEVEL_DBFS\n");
        return 2;
    }
    Player player;
    auto loop = qvn::bench::loadAtRms (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]), std::atof (argv[2]));
    if (! loop)
    {
        std::fprintf (stderr, "qvn-jack-play: cannot read %s\n", argv[1]);
        return 1;
    }
    player.loop = std::move (*loop);

    auto* client = jack_client_open ("qvn-play", JackNoStartServer, nullptr);
    if (client == nullptr)
    {
        std::fprintf (stderr, "qvn-jack-play: no JACK server\n");
        return 1;
    }
    player.outputs[0] = jack_port_register (client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    player.outputs[1] = jack_port_register (client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback (client, process, &player);
    if (player.outputs[0] == nullptr || player.outputs[1] == nullptr || jack_activate (client) != 0)
    {
        std::fprintf (stderr, "qvn-jack-play: cannot start the client\n");
        jack_client_close (client);
        return 1;
    }

    std::signal (SIGINT, [] (int) { running = false; });
    std::signal (SIGTERM, [] (int) { running = false; });
    while (running)
        pause();
    jack_client_close (client);
    return 0;
}
