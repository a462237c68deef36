// Work handed to the engine reactor's thread: it runs there, under the
// reactor's lock, and the caller goes on only once it ran.

#include "ClientTestSupport.h"

#include "client/ReactorCall.h"
#include "client/ServerMirror.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <ace/Reactor.h>

#include <thread>

using namespace clienttest;
using velmoran::client::ReactorCall;
using velmoran::client::ServerMirror;

TEST(ReactorCallTest, WorkRunsOnTheReactorThreadAndTheCallerWaitsForIt)
{
    ReactorThread reactor;
    std::thread::id reactorThread;
    ASSERT_TRUE(ReactorCall::Run(reactor.Reactor(), [&] { reactorThread = std::this_thread::get_id(); }));
    ASSERT_NE(reactorThread, std::thread::id());
    EXPECT_NE(reactorThread, std::this_thread::get_id());
    EXPECT_FALSE(ReactorCall::IsReactorThread(reactor.Reactor()));

    // From the reactor thread itself, at once: no wait for a pass it holds.
    std::thread::id inner;
    bool innerOwner = false;
    ASSERT_TRUE(ReactorCall::Run(reactor.Reactor(), [&] {
        innerOwner = ReactorCall::IsReactorThread(reactor.Reactor());
        ReactorCall::Run(reactor.Reactor(), [&] { inner = std::this_thread::get_id(); });
    }));
    EXPECT_TRUE(innerOwner);
    EXPECT_EQ(inner, reactorThread);

    // Once the loop has ended nobody else dispatches: the caller does it.
    reactor.Stop();
    std::thread::id after;
    ASSERT_TRUE(ReactorCall::Run(reactor.Reactor(), [&] { after = std::this_thread::get_id(); }));
    EXPECT_EQ(after, std::this_thread::get_id());
}

TEST(ReactorCallTest, TheMirrorReportsAChangeMadeOffItsReactorThread)
{
    ReactorThread reactor;
    ServerMirror mirror(reactor.Reactor());
    const auto root = std::make_shared<velmoran::client::ClientChannel>(1);
    {
        LogCapture log;
        mirror.SetRootChannel(root);
        mirror.IndexChannel(root);
        EXPECT_NE(log.Text().find("IsOwnerThread"), std::string::npos) << log.Text();
    }
    std::string reported = "not run";
    ASSERT_TRUE(ReactorCall::Run(reactor.Reactor(), [&] {
        LogCapture log;
        mirror.UnindexChannel(root);
        mirror.Clear();
        reported = log.Text();
    }));
    EXPECT_EQ(reported, "");
    // Reading is any thread's, under the lock.
    EXPECT_FALSE(mirror.GetRootChannel());
    EXPECT_FALSE(mirror.GetChannel(1));
}
