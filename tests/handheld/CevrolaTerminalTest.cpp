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

// Reads the terminal until `done()` holds or `seconds` pass; true when it held.
template <typename Done>
bool ReadTerminal(int master, std::string& screen, int seconds, Done done)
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
        if (done())
            return true;
    }
    return false;
}

// Reads the terminal until the child ends or `seconds` pass; true when it ended.
bool ReadTerminalUntilEnd(int master, pid_t child, std::string& screen, int seconds)
{
    return ReadTerminal(master, screen, seconds, [child] {
        int status = 0;
        return waitpid(child, &status, WNOHANG) == child;
    });
}

// Reads the terminal until `text` has been drawn or `seconds` pass.
bool ReadTerminalUntil(int master, std::string& screen, const std::string& text, int seconds)
{
    return ReadTerminal(master, screen, seconds, [&] { return screen.find(text) != std::string::npos; });
}

// Starts cevrola's curses front end on a new pseudo-terminal with `home` as
// its user folder; the child's pid, or -1.
pid_t StartOnTerminal(const std::string& home, int& master)
{
    winsize size = {40, 120, 0, 0};
    pid_t child = forkpty(&master, nullptr, nullptr, &size);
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
    return child;
}

// Escape quits; true when the child ended in time (else it is killed).
bool QuitOnTerminal(int master, pid_t child, std::string& screen)
{
    bool ended = write(master, "\x1b", 1) == 1 && ReadTerminalUntilEnd(master, child, screen, RUN_SECONDS);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(master);
    return ended;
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
    pid_t child = StartOnTerminal(home, master);
    ASSERT_GE(child, 0);
    std::string screen;
    // The device lists are made at start; then Escape quits.
    ReadTerminalUntilEnd(master, child, screen, 3);
    bool ended = QuitOnTerminal(master, child, screen);
    EXPECT_TRUE(ended) << screen;

    const std::string logged = TerminalReadFile(log);
    EXPECT_NE(logged.find("Cannot connect to server"), std::string::npos) << logged;
    EXPECT_EQ(screen.find("Cannot connect to server"), std::string::npos) << screen;
    EXPECT_NE(screen.find("The sound libraries' messages of this run are in " + log), std::string::npos) << screen;
    std::system(("rm -rf '" + home + "'").c_str());
}

// "Initialize Sound" that cannot start shows its error in a box on the
// curses front end (line mode prints it as an error line); Enter closes it.
TEST(CevrolaTerminalTest, CursesShowsTheInitializeSoundErrorBox)
{
    const std::string home = NoisySoundHome();
    ASSERT_FALSE(home.empty());
    int master = -1;
    pid_t child = StartOnTerminal(home, master);
    ASSERT_GE(child, 0);
    std::string screen;
    EXPECT_TRUE(ReadTerminalUntil(master, screen, "Initialize Sound ]", RUN_SECONDS)) << screen;
    // F1 (xterm's sequence) puts the focus on the Sound page's first field;
    // the button is seven fields on (two device lists, three rates, two
    // sliders); Enter presses it.
    ASSERT_EQ(write(master, "\x1bOP", 3), 3);
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(write(master, "\t", 1), 1);
    ASSERT_EQ(write(master, "\r", 1), 1);
    const size_t pressed = screen.size();
    bool shown = ReadTerminalUntil(master, screen, "Enter: OK", RUN_SECONDS);
    EXPECT_TRUE(shown) << screen.substr(pressed);
    const std::string box = screen.substr(pressed);
    EXPECT_NE(box.find("Error"), std::string::npos) << box;
    EXPECT_NE(box.find("Initialize Sound: "), std::string::npos) << box;
    // Enter closes the box; Escape then quits.
    ASSERT_EQ(write(master, "\r", 1), 1);
    ReadTerminalUntilEnd(master, child, screen, 1);
    bool ended = QuitOnTerminal(master, child, screen);
    EXPECT_TRUE(ended) << screen;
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

namespace {

std::vector<std::pair<std::string, std::string>> QuietEnvironment(const std::string& home)
{
    return {{"HOME", home},
            {"XDG_CONFIG_HOME", home},
            {"XDG_STATE_HOME", home + "/state"},
            {"ALSA_CONFIG_PATH", home + "/asoundrc"},
            {"JACK_DEFAULT_SERVER", "velmoran-absent-" + std::to_string(getpid())},
            {"JACK_NO_START_SERVER", "1"}};
}

bool IsProtocolLine(const std::string& line)
{
    for (const char* start : {"page ", "control ", "status ", "end", "event ", "messagebox ", "error ", "help "}) {
        if (line.compare(0, std::strlen(start), start) == 0)
            return true;
    }
    return false;
}

}  // namespace

// Keys right after Register are taken in order: the captured key is in
// before the second Register reads it, with no wait between the commands.
TEST(CevrolaTerminalTest, KeysRightAfterRegisterAreTakenInOrder)
{
    const std::string home = NoisySoundHome();
    ASSERT_FALSE(home.empty());
    CevrolaProcess client;
    ASSERT_TRUE(client.StartWith(QuietEnvironment(home), home + "/stderr"));
    ASSERT_TRUE(client.ReadUntil("end", RUN_SECONDS)) << client.Transcript();
    for (const char* command : {"click Register", "key down F5", "key up F5", "show", "click Register", "key down F5"})
        client.Send(command);
    EXPECT_TRUE(client.ReadUntil("event hotkeytoggle 1 1")) << client.Transcript();
    EXPECT_NE(client.Transcript().find("control 1021 edit text=\"116\""), std::string::npos) << client.Transcript();
    client.Send("key up F5");
    EXPECT_TRUE(client.ReadUntil("event hotkeytoggle 1 0")) << client.Transcript();
    client.Stop();
    std::system(("rm -rf '" + home + "'").c_str());
}

// A script learns from line mode's exit status whether any of its commands
// failed: 1 after an error line (a refused command, a timed-out wait, sound
// that cannot start), 0 after a clean session.
TEST(CevrolaTerminalTest, LineModeExitStatusTellsWhetherACommandFailed)
{
    struct Case {
        const char* name;
        std::vector<std::string> commands;
        const char* shown;  // a line (start) the session prints
        int status;
    };
    const Case cases[] = {
        {"clean", {"show", "tab Server", "help"}, "userstoppedtalking", 0},
        {"refused click", {"click 4242"}, "error \"no control 4242 on this page\"", 1},
        {"timed-out wait", {"wait event connectsuccess|connectfailed 0"},
         "error \"timed out waiting for event \\\"connectsuccess|connectfailed\\\"\"", 1},
        {"sound that cannot start", {"click 1011"}, "error \"Initialize Sound: ", 1},
        {"error box", {"tab Files", "click 1026"},
         "messagebox caption=\"Download\" text=\"No file selected\" icon=error", 1},
    };
    const std::string home = NoisySoundHome();
    ASSERT_FALSE(home.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CevrolaProcess client;
        ASSERT_TRUE(client.StartWith(QuietEnvironment(home), home + "/stderr"));
        ASSERT_TRUE(client.ReadUntil("end", RUN_SECONDS)) << client.Transcript();
        for (const std::string& command : c.commands)
            client.Send(command);
        EXPECT_TRUE(client.ReadUntil(c.shown, RUN_SECONDS)) << client.Transcript();
        client.Send("quit");
        EXPECT_EQ(c.status, client.WaitExit(RUN_SECONDS)) << client.Transcript();
    }
    std::system(("rm -rf '" + home + "'").c_str());
}

// With --stop-on-error a script ends at its first failed command, by itself
// and with status 1: what follows is not run.
TEST(CevrolaTerminalTest, StopOnErrorEndsTheSessionAtItsFirstFailure)
{
    struct Case {
        const char* name;
        const char* failing;
        const char* shown;
    };
    const Case cases[] = {
        {"refused click", "click 4242", "error \"no control 4242 on this page\""},
        {"error box", "click 1026", "messagebox caption=\"Download\" text=\"No file selected\" icon=error"},
    };
    const std::string home = NoisySoundHome();
    ASSERT_FALSE(home.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CevrolaProcess client;
        ASSERT_TRUE(client.StartWith(QuietEnvironment(home), home + "/stderr", {"--stop-on-error"}));
        ASSERT_TRUE(client.ReadUntil("end", RUN_SECONDS)) << client.Transcript();
        client.Send("tab Files");
        ASSERT_TRUE(client.ReadUntil("page Files", RUN_SECONDS)) << client.Transcript();
        client.Send(std::string(c.failing) + "\ntab Server\nquit");
        EXPECT_TRUE(client.ReadUntil(c.shown, RUN_SECONDS)) << client.Transcript();
        EXPECT_EQ(1, client.WaitExit(RUN_SECONDS)) << client.Transcript();
        // The rest of its output, up to its end.
        EXPECT_FALSE(client.ReadUntil("page Server", RUN_SECONDS)) << client.Transcript();
    }
    std::system(("rm -rf '" + home + "'").c_str());
}

// Ctrl+C (SIGINT) and SIGTERM end cevrola as quitting does: status 0.
TEST(CevrolaTerminalTest, InterruptIsANormalEnd)
{
    const std::string home = NoisySoundHome();
    ASSERT_FALSE(home.empty());
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        CevrolaProcess client;
        ASSERT_TRUE(client.StartWith(QuietEnvironment(home), home + "/stderr"));
        ASSERT_TRUE(client.ReadUntil("end", RUN_SECONDS)) << client.Transcript();
        ASSERT_EQ(0, kill(client.Pid(), signal));
        EXPECT_EQ(0, client.WaitExit(RUN_SECONDS)) << TerminalReadFile(home + "/stderr");
    }
    std::system(("rm -rf '" + home + "'").c_str());
}

#if defined(VIRTUAL_SOUND_SCRIPT)

// `make client` with commands piped in: standard output holds only cevrola's
// lines (make's own go to standard error), and it ends with status 0. Run
// against this build folder, which has cevrola built already.
TEST(CevrolaTerminalTest, MakeClientWritesOnlyTheLineProtocolOnStandardOutput)
{
    const std::string script = VIRTUAL_SOUND_SCRIPT;
    const std::string source = script.substr(0, script.rfind("/scripts/"));
    const std::string cevrola = CEVROLA_PATH;
    const std::string build = cevrola.substr(0, cevrola.rfind("/handheld/"));
    const std::string home = NoisySoundHome();
    ASSERT_FALSE(home.empty());
    // As a user runs it, in the checkout; not as a sub-make of whatever runs the tests.
    std::string command = "cd '" + source + "' && printf 'show\\nquit\\n' | env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS";
    for (const auto& variable : QuietEnvironment(home))
        command += " " + variable.first + "='" + variable.second + "'";
    // deps is left out: it would install packages; the build is a check that all is built.
    command += " make -o deps client BUILD='" + build + "' JOBS=2 2>'" + home + "/make.err'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    int status = pclose(pipe);
    const std::string errors = TerminalReadFile(home + "/make.err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << errors;
    EXPECT_EQ(0u, out.find("page Sound\n")) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(IsProtocolLine(line)) << line;
    EXPECT_NE(errors.find("Building cevrola"), std::string::npos) << errors;
    std::system(("rm -rf '" + home + "'").c_str());
}

#endif

#endif
