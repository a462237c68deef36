// A member's talk, however it ends, is told ended once: a host that lights a
// talk indicator on "talking" and puts it out on "stopped talking" must never
// keep it lit for someone who left, nor count a talker twice. A scripted
// server on 127.0.0.1 announces the members; a member talks from its
// announced address and the node plays it on a fake device whose periods
// the test runs at the wall clock's pace.

#include "ClientTestSupport.h"

#include "client/ClientNode.h"
#include "client/sound/StreamOpener.h"
#include "client/VoiceTestSupport.h"
#include "core/PacketLayout.h"
#include "support/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace clienttest;
using velmoran::client::ClientNode;

namespace {

const int TALK_CHANNEL_ID = 2;
const int TALK_MEMBER = 7;
const std::string TALK_MEMBER_TEXT = " " + std::to_string(TALK_MEMBER);
// Generous: a loaded machine may be slow to run the periods.
const milliseconds TALK_EVENT_WAIT(10000);

std::string TalkMemberLine(int id, uint16_t port)
{
    return "adduser userid=" + std::to_string(id) + " nickname=\"m" + std::to_string(id) +
           "\" address=\"127.0.0.1\" soundport=" + std::to_string(port) + " channel=\"/a/\" channelid=" +
           std::to_string(TALK_CHANNEL_ID) +
           " bandmode=1 framesize=320 encodedframesize=42 fpp=2 statusmode=0 statusmessage=\"\" packetprotocol=7";
}

// A member that talks from its own address, a packet every 40 ms, until told
// to stop.
class TalkSender
{
public:
    TalkSender(UdpSocket& from, uint16_t to) : m_from(from), m_to(to) {}
    ~TalkSender() { Stop(); }

    void Start()
    {
        m_stop = false;
        m_thread = std::thread([this] {
            const std::vector<std::string> tone = voicetest::TonePackets(440.0, 25);
            Clock::time_point next = Clock::now();
            for (size_t i = 0; !m_stop; ++i)
            {
                std::this_thread::sleep_until(next);
                const std::string& payload = tone[i % tone.size()];
                velmoran::AudioPacket packet(TALK_MEMBER, OWN_ID, TALK_CHANNEL_ID, static_cast<int>(m_number++ & 0xffff),
                                             payload.data(), static_cast<int>(payload.size()));
                m_from.SendTo(std::string(packet.GetPacket(), packet.GetPacketSize()), m_to);
                next += milliseconds(40);
            }
        });
    }

    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    UdpSocket& m_from;
    uint16_t m_to;
    std::atomic<bool> m_stop{true};
    int m_number = 1;
    std::thread m_thread;
};

// One session: a scripted server, the node on two fake devices, logged in
// and in /a/ with the talker.
class TalkSession
{
public:
    TalkSession() : node(new ClientNode(L"3.0.0.1", reactor.Reactor(), &events, &sound)) {}
    ~TalkSession()
    {
        talker.reset();
        if (node)
            node->Disconnect();
        node.reset();
        reactor.Stop();
        velmoran::client::StreamOpener::Instance()->WaitIdle(milliseconds(5000));
    }
    TalkSession(const TalkSession&) = delete;
    TalkSession& operator=(const TalkSession&) = delete;

    void Join() { Join(first, first); }

    void Join(int32_t capture, int32_t output)
    {
        ASSERT_TRUE(node->InitSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, capture, output, 1, 1, 5, 2));
        ASSERT_TRUE(node->Connect(L"127.0.0.1", server.TcpPort(), server.UdpPort(), 0, 0, 0));
        ASSERT_TRUE(AnswerConnect(server, events, nodePort));
        ASSERT_TRUE(Script({"accepted userid=5 nickname=\"me\" address=\"127.0.0.1\" soundport=" +
                                std::to_string(nodePort) + " bandmode=1 framesize=320 encodedframesize=42 fpp=2",
                            "addchannel channel=\"/\" channelid=1", "addchannel channel=\"/a/\" channelid=2",
                            "loggedin userid=7 nickname=\"m7\" address=\"127.0.0.1\" soundport=" +
                                std::to_string(peer.Port()) + " bandmode=1 framesize=320 encodedframesize=42 fpp=2",
                            TalkMemberLine(TALK_MEMBER, peer.Port()), "joined channel=\"/a/\" channelid=2",
                            TalkMemberLine(OWN_ID, nodePort)}));
        talker.reset(new TalkSender(peer, nodePort));
    }

    bool Script(const std::vector<std::string>& lines) { return RunScript(server, events, lines); }

    // The talker's starts and stops in order, as "T" and "S".
    std::string TalkEvents() const
    {
        std::string told;
        for (const std::string& event : events.Events())
        {
            if (event == "OnUserTalking" + TALK_MEMBER_TEXT)
                told += "T";
            else if (event == "OnUserStoppedTalking" + TALK_MEMBER_TEXT)
                told += "S";
        }
        return told;
    }

    // Where the first event starting with `prefix` is in the record; -1 when none.
    long IndexOf(const std::string& prefix) const
    {
        const std::vector<std::string> all = events.Events();
        for (size_t i = 0; i < all.size(); ++i)
        {
            if (all[i].compare(0, prefix.size(), prefix) == 0)
                return static_cast<long>(i);
        }
        return -1;
    }

    FakeAudioBackend backend;
    const int32_t first = backend.AddDevice(FakeAudioBackend::Device());
    const int32_t second = backend.AddDevice(FakeAudioBackend::Device());
    velmoran::sound::SoundSystem sound{backend};
    // Runs on while the node goes, as a device's periods do.
    FakeAudioClock clock{backend};
    ReactorThread reactor;
    RecordingListener events;
    FakeServer server;
    UdpSocket peer;
    std::unique_ptr<ClientNode> node;
    std::unique_ptr<TalkSender> talker;
    uint16_t nodePort = 0;
};

// Each way a talk ends: one start and one stop, the stop told before the
// event of what ended it.
TEST(ClientNodeTalkEndsTest, EveryWayATalkEndsTellsOneStop)
{
    struct Case
    {
        const char* what;
        // Ends the talk; the talker goes on sending for a while after it.
        std::function<void(TalkSession&)> end;
        // The event that tells what ended it; empty when there is none.
        std::string after;
    };
    const Case cases[] = {
        {"silence", [](TalkSession& s) { s.talker->Stop(); }, ""},
        {"the member goes to another channel",
         [](TalkSession& s) { s.server.Send("removeuser userid=7 channel=\"/a/\" channelid=2"); }, "OnRemoveUser 7"},
        {"the member logs out", [](TalkSession& s) { s.server.Send("loggedout userid=7"); }, "OnUserLoggedOut 7"},
        {"the own user leaves", [](TalkSession& s) { s.server.Send("left channel=\"/a/\" channelid=2"); },
         "OnLeftChannel 2"},
        {"the own user is kicked", [](TalkSession& s) { s.server.Send("kicked"); }, "OnKicked"},
        {"the own user disconnects", [](TalkSession& s) { s.node->Disconnect(); }, ""},
        // As the control's close: the node goes without a disconnect first.
        {"the node is closed", [](TalkSession& s) { s.node.reset(); }, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TalkSession session;
        ASSERT_NO_FATAL_FAILURE(session.Join());
        session.talker->Start();
        ASSERT_TRUE(session.events.WaitFor("OnUserTalking" + TALK_MEMBER_TEXT, TALK_EVENT_WAIT));
        // Mid-talk.
        std::this_thread::sleep_for(milliseconds(300));
        c.end(session);
        // What comes later is not told: the member is gone (or the node).
        EXPECT_TRUE(session.events.WaitFor("OnUserStoppedTalking" + TALK_MEMBER_TEXT, TALK_EVENT_WAIT));
        std::this_thread::sleep_for(milliseconds(800));
        session.talker->Stop();
        std::this_thread::sleep_for(milliseconds(800));
        EXPECT_EQ("TS", session.TalkEvents());
        if (!c.after.empty())
        {
            ASSERT_TRUE(session.events.WaitFor(c.after, TALK_EVENT_WAIT));
            EXPECT_LT(session.IndexOf("OnUserStoppedTalking" + TALK_MEMBER_TEXT), session.IndexOf(c.after));
        }
    }
}

// A device change mid-talk ends the talk on the old device; the voice that
// goes on is a new talk on the new one: starts and stops alternate.
TEST(ClientNodeTalkEndsTest, DeviceChangeMidTalkEndsTheTalkBeforeTheNextStarts)
{
    TalkSession session;
    ASSERT_NO_FATAL_FAILURE(session.Join());
    session.talker->Start();
    ASSERT_TRUE(session.events.WaitFor("OnUserTalking" + TALK_MEMBER_TEXT, TALK_EVENT_WAIT));
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(session.node->RestartSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, session.first, session.second));
    EXPECT_EQ(session.second, session.node->GetOutputDevice());
    // The voice goes on, heard on the new device.
    EXPECT_TRUE(WaitUntil([&] { return session.TalkEvents().size() >= 3; }, TALK_EVENT_WAIT)) << session.TalkEvents();
    session.talker->Stop();
    EXPECT_TRUE(WaitUntil([&] { return session.TalkEvents().size() >= 4; }, TALK_EVENT_WAIT)) << session.TalkEvents();
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ("TSTS", session.TalkEvents());
}

// The device stalls mid-talk (its sound server stopped): no silence will
// ever end the talk, so the loss of the device does.
TEST(ClientNodeTalkEndsTest, ALostDeviceEndsTheTalk)
{
    TalkSession session;
    ASSERT_NO_FATAL_FAILURE(session.Join());
    session.talker->Start();
    ASSERT_TRUE(session.events.WaitFor("OnUserTalking" + TALK_MEMBER_TEXT, TALK_EVENT_WAIT));
    std::this_thread::sleep_for(milliseconds(300));
    session.backend.SetStalled(session.first, true);
    EXPECT_TRUE(session.events.WaitFor("OnSoundDeviceError", TALK_EVENT_WAIT));
    EXPECT_TRUE(session.events.WaitFor("OnUserStoppedTalking" + TALK_MEMBER_TEXT, TALK_EVENT_WAIT));
    EXPECT_EQ("TS", session.TalkEvents());
}

// The speaker's device goes away alone (the stream the members play on
// stops calling) while the microphone goes on: no silence will end the talk,
// so the loss does, and the host hears of the speaker once.
TEST(ClientNodeTalkEndsTest, ALostSpeakerAloneEndsTheTalk)
{
    TalkSession session;
    ASSERT_NO_FATAL_FAILURE(session.Join(session.first, session.second));
    session.talker->Start();
    ASSERT_TRUE(session.events.WaitFor("OnUserTalking" + TALK_MEMBER_TEXT, TALK_EVENT_WAIT));
    std::this_thread::sleep_for(milliseconds(300));
    session.backend.Vanish(session.second);
    const std::string speakerLost = "OnSoundDeviceError " + std::to_string(session.second);
    EXPECT_TRUE(session.events.WaitFor(speakerLost, TALK_EVENT_WAIT));
    EXPECT_TRUE(session.events.WaitFor("OnUserStoppedTalking" + TALK_MEMBER_TEXT, TALK_EVENT_WAIT));
    std::this_thread::sleep_for(milliseconds(1500));
    session.talker->Stop();
    EXPECT_EQ("TS", session.TalkEvents());
    EXPECT_EQ(1u, session.events.Count(speakerLost));
    EXPECT_EQ(0u, session.events.Count("OnSoundDeviceError " + std::to_string(session.first)));
}

// Shutdown Sound and the engine's close (with its disconnect, or the node
// going without one) return within the host's bound while a member's device
// open or start waits on a speaker that does not answer (its server
// stopped); once the speaker answers, what it opened late is closed.
TEST(ClientNodeTalkEndsTest, ClosingWhileTheSpeakerDoesNotAnswerReturnsInTime)
{
    struct Hang
    {
        const char* what;
        std::function<void(FakeAudioBackend&, int32_t, bool)> set;
    };
    const Hang hangs[] = {
        {"the open", [](FakeAudioBackend& backend, int32_t device, bool hang) { backend.SetHang(device, hang); }},
        {"the start",
         [](FakeAudioBackend& backend, int32_t device, bool hang) { backend.SetHangStart(device, hang); }},
    };
    struct Close
    {
        const char* what;
        std::function<void(TalkSession&)> close;
    };
    const Close closes[] = {
        {"Shutdown Sound",
         [](TalkSession& s) {
             s.node->Disconnect();
             s.node->CloseSoundSystem();
         }},
        {"the engine's close",
         [](TalkSession& s) {
             s.node->Disconnect();
             s.node->CloseSoundSystem();
             s.node.reset();
         }},
        {"the node goes", [](TalkSession& s) { s.node.reset(); }},
        {"a device change",
         [](TalkSession& s) {
             EXPECT_TRUE(s.node->RestartSoundSystem(velmoran::sound::SOUNDSYSTEM_ALSA, s.first, s.first));
             s.node->Disconnect();
             s.node->CloseSoundSystem();
         }},
    };
    for (const Hang& hang : hangs)
    {
        for (const Close& close : closes)
        {
            SCOPED_TRACE(std::string(hang.what) + ", " + close.what);
            TalkSession session;
            hang.set(session.backend, session.second, true);
            ASSERT_NO_FATAL_FAILURE(session.Join(session.first, session.second));
            // The member talks: its device is wanted while the shared one is not yet there.
            session.talker->Start();
            std::this_thread::sleep_for(milliseconds(300));
            const auto start = Clock::now();
            close.close(session);
            EXPECT_LT(Clock::now() - start, milliseconds(3000));
            session.talker->Stop();

            hang.set(session.backend, session.second, false);
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return session.backend.OpensInside() == 0 && session.backend.StartsInside() == 0 &&
                           session.backend.OpenStreamCount() == 0;
                },
                TALK_EVENT_WAIT));
        }
    }
}

} // namespace
