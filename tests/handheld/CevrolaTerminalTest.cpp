// The cevrola program drawn on a pseudo-terminal: what the sound libraries
// print goes to the log file in the user's state folder, not over the
// dialogs, and standard error is the terminal again once the dialogs end.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "handheld/CevrolaProcess.h"

#if defined(CEVROLA_PATH)

namespace {

const int RUN_SECONDS = 30;

std::string TerminalReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the terminal until the child ends or `seconds` pass; true when it ended.
bool ReadTerminalUntilEnd(int master, pid_t child, std::string& screen, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                screen.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return true;
    }
    return false;
}

}  // namespace

// A folder with an ALSA device behind a JACK server that does not run:
// listing it makes the JACK library complain.
std::string NoisySoundHome()
{
    char dir[] = "/tmp/cevrola-terminal-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return std::string();
    std::ofstream config(std::string(dir) + "/asoundrc");
    config << "pcm.vjack { type plug slave.pcm { type jack playback_ports { 0 system:playback_1 } "
              "capture_ports { 0 system:capture_1 } } }\n";
    return dir;
}

TEST(CevrolaTerminalTest, SoundLibraryMessagesGoToTheStateFolderLogAndStandardErrorComesBack)
{
    const std::string home = NoisySoundHome();
    ASSERT_FALSE(home.empty());
    const std::string log = home + "/state/velmoran/cevrola.log";
    int master = -1;
    winsize size = {40, 120, 0, 0};
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        setenv("TERM", "xterm", 1);
        setenv("LANG", "C.UTF-8", 1);
        setenv("ALSA_CONFIG_PATH", (home + "/asoundrc").c_str(), 1);
        setenv("JACK_DEFAULT_SERVER", ("velmoran-absent-" + std::to_string(getpid())).c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        execl(CEVROLA_PATH, CEVROLA_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    // The device lists are made at start; then Escape quits.
    ReadTerminalUntilEnd(master, child, screen, 3);
    ASSERT_EQ(write(master, "\x1b", 1), 1);
    bool ended = ReadTerminalUntilEnd(master, child, screen, RUN_SECONDS);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(master);
    EXPECT_TRUE(ended) << screen;

    const std::string logged = TerminalReadFile(log);
    EXPECT_NE(logged.find("Cannot connect to server"), std::string::npos) << logged;
    EXPECT_EQ(screen.find("Cannot connect to server"), std::string::npos) << screen;
    EXPECT_NE(screen.find("The sound libraries' messages of this run are in " + log), std::string::npos) << screen;
    std::system(("rm -rf '" + home + "'").c_str());
}

// Line mode's standard output holds only what the program shows; the
// libraries' complaints are on standard error.
TEST(CevrolaTerminalTest, LineModeStandardOutputHoldsOnlyItsOwnLines)
{
    const std::string home = NoisySoundHome();
    ASSERT_FALSE(home.empty());
    CevrolaProcess client;
    ASSERT_TRUE(client.StartWith({{"HOME", home},
                                  {"XDG_CONFIG_HOME", home},
                                  {"XDG_STATE_HOME", home + "/state"},
                                  {"ALSA_CONFIG_PATH", home + "/asoundrc"},
                                  {"JACK_DEFAULT_SERVER", "velmoran-absent-" + std::to_string(getpid())},
                                  {"JACK_NO_START_SERVER", "1"}},
                                 home + "/stderr"));
    ASSERT_TRUE(client.ReadUntil("end", RUN_SECONDS)) << client.Transcript();
    client.Send("show");
    ASSERT_TRUE(client.ReadUntil("end")) << client.Transcript();
    client.Stop();
    std::istringstream lines(client.Transcript());
    for (std::string line; std::getline(lines, line);) {
        bool own = false;
        for (const char* start : {"page ", "control ", "status ", "end", "event ", "messagebox ", "error "})
            own = own || line.compare(0, std::strlen(start), start) == 0;
        EXPECT_TRUE(own) << line;
    }
    EXPECT_NE(TerminalReadFile(home + "/stderr").find("Cannot connect to server"), std::string::npos);
    std::system(("rm -rf '" + home + "'").c_str());
}

#endif
