// The example host in C (examples/voice-host.c) as its developer meets it:
// the library installed under a prefix of its own, the program compiled by
// the C compiler with what pkg-config gives, then run against the daemon on
// the virtual sound device while a member talks, and ended by Ctrl+C.

#include "client/WaveTalkers.h"
#include "support/DaemonProcess.h"
#include "support/LineProcess.h"
#include "support/VirtualSoundDevice.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <string>

namespace {

using std::chrono::milliseconds;

// Listing the devices opens a JACK client for each; a loaded machine takes its time.
const milliseconds LINE_WAIT(60000);
const int TALK_SECONDS = 2;

// A shell command's exit status; what it printed (both streams) into `output`.
int RunShell(const std::string& command, std::string& output)
{
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the host's lines until `expected` comes; false, with what came, when it does not.
::testing::AssertionResult Prints(testsupport::LineProcess& host, const std::string& expected)
{
    std::string seen;
    for (;;) {
        const std::string line = host.ReadLine(LINE_WAIT);
        if (line == expected)
            return ::testing::AssertionSuccess();
        seen += line + "\n";
        if (line == testsupport::TIMED_OUT || line == testsupport::CLOSED)
            return ::testing::AssertionFailure() << "no \"" << expected << "\" after:\n"
                                                 << seen << "standard error:\n"
                                                 << host.Errors();
    }
}

} // namespace

TEST(VoiceHostTest, BuiltAgainstTheInstalledLibraryItHearsATalker)
{
    TempDir dir;
    ASSERT_TRUE(dir.Valid());
    const std::string prefix = dir.Path("prefix");
    const std::string libdir = prefix + "/" INSTALL_LIBDIR;
    std::string output;
    ASSERT_EQ(0, RunShell("'" CMAKE_PROGRAM "' --install '" BUILD_DIR "' --component kivvoipce --prefix " + prefix, output))
        << output;

    // Versioned, and nothing points back into the build.
    ASSERT_EQ(0, RunShell("readelf -d " + libdir + "/libKivVoIPCE.so " + libdir + "/libvelmoran_platform.so", output))
        << output;
    EXPECT_NE(std::string::npos, output.find("Library soname: [libKivVoIPCE.so.3]")) << output;
    EXPECT_EQ(std::string::npos, output.find(BUILD_DIR)) << output;

    const std::string program = dir.Path("voice-host");
    ASSERT_EQ(0, RunShell("PKG_CONFIG_PATH=" + libdir + "/pkgconfig; export PKG_CONFIG_PATH; '" C_COMPILER
                     "' -std=c11 -Wall -Wextra -Wpedantic -Werror " HOST_BUILD_FLAGS " '" VOICE_HOST_SOURCE
                     "' $('" PKG_CONFIG_PROGRAM "' --cflags --libs kivvoipce) -Wl,-rpath," +
                         libdir + " -o " + program,
                     output))
        << output;

    // The host's ALSA finds the virtual device through what this process sets.
    VirtualSoundDevice& device = VirtualSoundDevice::Get();
    ASSERT_TRUE(device.Ready()) << device.Error();
    testsupport::LoopbackDaemon run;
    ASSERT_TRUE(run.Start()) << run.Stderr();
    testsupport::LineProcess host;
    ASSERT_TRUE(host.Start({program, "127.0.0.1", std::to_string(run.tcpPort), std::to_string(run.udpPort), "listener"}));
    ASSERT_TRUE(Prints(host, "joined /"));

    talkers::WaveTalkers member(TALK_SECONDS);
    ASSERT_TRUE(member.Enter(1, run.tcpPort, run.udpPort));
    EXPECT_TRUE(Prints(host, "came talker1"));
    ASSERT_TRUE(member.Talk());
    EXPECT_TRUE(Prints(host, "talking talker1"));
    EXPECT_TRUE(Prints(host, "stopped talking talker1"));

    ASSERT_TRUE(host.Signal(SIGINT));
    EXPECT_TRUE(Prints(host, "closed"));
    EXPECT_EQ(0, host.Stop()) << host.Errors();
}
