// Members who talk without a sound device: each a client engine on sound
// system 0 in the test's own process, streaming a wave file (a tone) into the
// root channel through the daemon, so their voices go on whatever happens to
// the sound server of the client under test.
#pragma once

#include "client/ClientTestSupport.h"
#include "client/WaveTestSupport.h"

#include "client/ClientNode.h"
#include "client/codec/Codec.h"
#include "client/SoundProperties.h"
#include "support/Signal.h"

#include <memory>
#include <string>
#include <vector>

namespace talkers {

using clienttest::milliseconds;

// One talker: its reactor thread, its node and what it was told.
struct WaveTalker
{
    explicit WaveTalker(const std::wstring& name)
        : nickname(name), node(new velmoran::client::ClientNode(L"3.0.0.1", reactor.Reactor(), &events))
    {
    }
    ~WaveTalker()
    {
        node->Disconnect();
        node->CloseSoundSystem();
        node.reset();
        reactor.Stop();
    }

    // Connected, logged in and in the root channel.
    bool Enter(uint16_t tcpPort, uint16_t udpPort)
    {
        return node->InitSoundSystem(velmoran::client::SOUNDSYSTEM_NOSOUND, -1, -1, velmoran::client::BANDMODE_WIDE,
                                     1, 5, 2) &&
               node->Connect(L"127.0.0.1", tcpPort, udpPort, 0, 0, 0) &&
               events.WaitFor("OnConnectSuccess", milliseconds(10000)) && node->DoLogin(nickname, L"") &&
               events.WaitFor("OnAccepted", milliseconds(10000)) && node->DoJoinChannel(L"/", L"", L"", L"") &&
               events.WaitFor("OnJoinedChannel", milliseconds(10000));
    }

    std::wstring nickname;
    clienttest::ReactorThread reactor;
    clienttest::RecordingListener events;
    std::unique_ptr<velmoran::client::ClientNode> node;
};

// Several talkers on one tone file, each talking for as long as it lasts.
class WaveTalkers
{
public:
    static constexpr int RATE = 16000;

    // `seconds` of a tone at 16 kHz, mono.
    explicit WaveTalkers(int seconds)
        : m_file(WaveBytes(WaveSpec(), testsignal::Tone(440.0, RATE, size_t(RATE) * size_t(seconds), 8000)))
    {
    }

    // `count` talkers in the root channel; false when one did not get there.
    bool Enter(size_t count, uint16_t tcpPort, uint16_t udpPort)
    {
        for (size_t i = 0; i < count; ++i)
        {
            m_talkers.emplace_back(new WaveTalker(L"talker" + std::to_wstring(i + 1)));
            if (!m_talkers.back()->Enter(tcpPort, udpPort))
                return false;
        }
        return true;
    }

    bool Talk()
    {
        const std::wstring path(m_file.Path().begin(), m_file.Path().end());
        for (const auto& talker : m_talkers)
        {
            if (!talker->node->StartTransmittingWaveFile(path, false))
                return false;
        }
        return true;
    }

    std::vector<int> Ids() const
    {
        std::vector<int> ids;
        for (const auto& talker : m_talkers)
            ids.push_back(talker->node->GetUserID());
        return ids;
    }

private:
    TempFile m_file;
    std::vector<std::unique_ptr<WaveTalker>> m_talkers;
};

} // namespace talkers
