// scripts/virtual-sound as a person uses it: started, it runs a JACK server
// that a cevrola started with the variables it prints can initialize sound
// on ("vduplex" at 16 kHz); `stop` from elsewhere, or Ctrl+C, ends it and
// its server, by pid, with status 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "handheld/CevrolaProcess.h"

#if defined(CEVROLA_PATH) && defined(VIRTUAL_SOUND_SCRIPT)

namespace {

const int SCRIPT_SECONDS = 20;
// Listing the sound devices opens a JACK client for each; a loaded machine takes its time.
const int SOUND_LIST_SECONDS = 60;

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsJackd(pid_t pid)
{
    std::string comm = ReadWhole("/proc/" + std::to_string(pid) + "/comm");
    return comm == "jackd\n";
}

class VirtualSoundScriptTest : public testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/velmoran-state-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_state = dir;
        m_server = "velmoran-script-" + std::to_string(getpid());
    }

    void TearDown() override
    {
        if (m_script > 0) {
            kill(m_script, SIGTERM);
            int status = 0;
            waitpid(m_script, &status, 0);
        }
        std::system(("rm -rf '" + m_state + "'").c_str());
    }

    std::string Variables() const
    {
        return "VELMORAN_STATE='" + m_state + "' VIRTUAL_SOUND_SERVER='" + m_server + "' ";
    }

    // Starts the script and waits for the lines that say what to choose.
    void StartScript()
    {
        m_output = m_state + "/script.out";
        m_script = fork();
        ASSERT_GE(m_script, 0);
        if (m_script == 0) {
            FILE* out = freopen(m_output.c_str(), "w", stdout);
            if (out == nullptr || dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
                _exit(127);
            setenv("VELMORAN_STATE", m_state.c_str(), 1);
            setenv("VIRTUAL_SOUND_SERVER", m_server.c_str(), 1);
            execl(VIRTUAL_SOUND_SCRIPT, VIRTUAL_SOUND_SCRIPT, static_cast<char*>(nullptr));
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SCRIPT_SECONDS);
        while (ReadWhole(m_output).find("Stop it with") == std::string::npos) {
            int status = 0;
            ASSERT_NE(waitpid(m_script, &status, WNOHANG), m_script) << ReadWhole(m_output);
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadWhole(m_output);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string out = ReadWhole(m_output);
        EXPECT_NE(out.find("input device \"vduplex\", output device \"vduplex\", sample rate 16 KHz"),
                  std::string::npos) << out;
        m_jackd = std::atoi(ReadWhole(m_state + "/virtual-sound/jackd.pid").c_str());
        ASSERT_TRUE(m_jackd > 0 && IsJackd(m_jackd)) << out;
    }

    // What a command prints, run with this test's state folder and server name.
    std::string Run(const std::string& arguments) const
    {
        std::string command = Variables() + VIRTUAL_SOUND_SCRIPT + " " + arguments + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return "<popen failed>";
        std::string out;
        char chunk[512];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            out.append(chunk, n);
        pclose(pipe);
        return out;
    }

    struct Outcome {
        int status;
        std::string out;
        std::string err;
    };

    // `env` with this test's state folder and server name.
    Outcome RunEnv() const
    {
        const std::string errFile = m_state + "/env.err";
        std::string command = Variables() + VIRTUAL_SOUND_SCRIPT + " env 2>'" + errFile + "'";
        Outcome outcome{-1, std::string(), std::string()};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return outcome;
        char chunk[512];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
            outcome.out.append(chunk, n);
        int status = pclose(pipe);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.err = ReadWhole(errFile);
        return outcome;
    }

    // The script's status once it ends (bounded); -1 when it does not end.
    int ScriptStatus()
    {
        for (int i = 0; i < SCRIPT_SECONDS * 20; ++i) {
            int status = 0;
            if (waitpid(m_script, &status, WNOHANG) == m_script) {
                m_script = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    std::string m_state;
    std::string m_server;
    std::string m_output;
    pid_t m_script = -1;
    pid_t m_jackd = -1;
};

TEST_F(VirtualSoundScriptTest, CevrolaInitializesSoundOnItAndStopEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(StartScript());
    std::string variables = Run("env");
    ASSERT_NE(variables.find("ALSA_CONFIG_PATH=" + m_state + "/virtual-sound/asoundrc"), std::string::npos)
        << variables;

    // The client as `make client` starts it: the variables the script printed.
    std::vector<std::pair<std::string, std::string>> environment = {{"HOME", m_state},
                                                                    {"XDG_CONFIG_HOME", m_state}};
    std::istringstream words(variables);
    for (std::string word; words >> word;) {
        size_t equals = word.find('=');
        ASSERT_NE(equals, std::string::npos) << variables;
        environment.emplace_back(word.substr(0, equals), word.substr(equals + 1));
    }
    {
        CevrolaProcess client;
        ASSERT_TRUE(client.StartWith(environment, m_state + "/cevrola.err"));
        client.Send("show");
        ASSERT_TRUE(client.ReadUntil("end", SOUND_LIST_SECONDS)) << client.Transcript();
        int in = client.ItemIndex(1002, "vduplex");
        int out = client.ItemIndex(1003, "vduplex");
        ASSERT_GE(in, 0) << client.LastControl(1002);
        ASSERT_GE(out, 0) << client.LastControl(1003);
        client.Send("select 1002 " + std::to_string(in));
        client.Send("select 1003 " + std::to_string(out));
        client.Send("check 1009");
        client.Send("click 1011");
        EXPECT_TRUE(client.ReadUntil("text=\"Shutdown Sound\"")) << client.Transcript();
    }

    std::string stopped = Run("stop");
    EXPECT_NE(stopped.find("stopped the virtual sound device (jackd pid " + std::to_string(m_jackd) + ")"),
              std::string::npos) << stopped;
    EXPECT_EQ(0, ScriptStatus()) << ReadWhole(m_output);
    EXPECT_FALSE(IsJackd(m_jackd));
    EXPECT_EQ(1, RunEnv().status);
    EXPECT_NE(Run("stop").find("no virtual sound device is running"), std::string::npos);
}

TEST_F(VirtualSoundScriptTest, CtrlCStopsTheServer)
{
    ASSERT_NO_FATAL_FAILURE(StartScript());
    // Started again while it runs, it refuses, says how to run one of your
    // own, and leaves the first alone.
    const std::string refused = Run("start");
    EXPECT_NE(refused.find("already runs with the state folder " + m_state + " (jackd pid " +
                           std::to_string(m_jackd) + ")"),
              std::string::npos) << refused;
    EXPECT_NE(refused.find("VELMORAN_STATE=/another/folder VIRTUAL_SOUND_SERVER=another-name"), std::string::npos)
        << refused;
    EXPECT_EQ(refused.find(" stop"), std::string::npos) << refused;
    EXPECT_TRUE(IsJackd(m_jackd));
    ASSERT_EQ(0, kill(m_script, SIGINT));
    EXPECT_EQ(0, ScriptStatus()) << ReadWhole(m_output);
    EXPECT_FALSE(IsJackd(m_jackd));
    EXPECT_EQ(1, RunEnv().status);
}

// Without its device, `env` fails with one line on standard error and prints
// no variables, so `make client` says why its device lists are those of the
// machine; `--help` names the variables that choose the device.
TEST_F(VirtualSoundScriptTest, EnvWithoutADeviceFailsWithOneLineWhy)
{
    const Outcome env = RunEnv();
    EXPECT_EQ(1, env.status);
    EXPECT_EQ("", env.out);
    EXPECT_EQ("virtual-sound: no virtual sound device runs with the state folder " + m_state +
                  " (start one with: " + VIRTUAL_SOUND_SCRIPT + ")\n",
              env.err);
    const std::string help = Run("--help");
    for (const char* variable : {"VELMORAN_STATE", "XDG_STATE_HOME", "VIRTUAL_SOUND_SERVER"})
        EXPECT_NE(help.find(variable), std::string::npos) << help;
}

// A second copy with a state folder of its own but the same server name
// fails before it writes anything, naming the running copy and its stop.
TEST_F(VirtualSoundScriptTest, ASecondCopyWithAnotherStateFolderNamesTheRunningOne)
{
    ASSERT_NO_FATAL_FAILURE(StartScript());
    const std::string other = m_state + "/other";
    std::string command = "VELMORAN_STATE='" + other + "' VIRTUAL_SOUND_SERVER='" + m_server + "' " +
                          VIRTUAL_SOUND_SCRIPT + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out;
    EXPECT_NE(out.find("\"" + m_server + "\" already runs (jackd pid " + std::to_string(m_jackd) + ")"),
              std::string::npos) << out;
    EXPECT_NE(out.find("VELMORAN_STATE=" + m_state + " "), std::string::npos) << out;
    EXPECT_NE(out.find(" stop"), std::string::npos) << out;
    EXPECT_EQ(out.find("Virtual sound device running"), std::string::npos) << out;
    EXPECT_NE(access(other.c_str(), F_OK), 0) << "the second copy made its state folder";
    // The first runs on, untouched.
    EXPECT_TRUE(IsJackd(m_jackd));
    EXPECT_NE(Run("env").find("ALSA_CONFIG_PATH=" + m_state), std::string::npos);
}

}  // namespace

#endif
