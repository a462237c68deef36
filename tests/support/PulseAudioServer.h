#ifndef VELMORAN_TESTS_SUPPORT_PULSEAUDIOSERVER_H
#define VELMORAN_TESTS_SUPPORT_PULSEAUDIOSERVER_H

// A real ALSA mixer with no sound card: a PulseAudio server of this test's
// own (its own runtime folder, a null sink and a null source, no other
// module), seen through ALSA's pulse control plugin, whose elements are
// real simple-mixer elements ("Master", "Capture"). The server is started
// here and stopped by its pid; it dies with the test program.
//
// UseAsDefaultMixer writes an ALSA configuration of the test's own that
// makes the server's mixer ALSA's default control device, its elements
// renamed as the test asks (ALSA's remap control plugin), and adds it to
// the configuration the process reads; the destructor puts the old one back.
//
//     PulseAudioServer& pulse = PulseAudioServer::Get();
//     if (!pulse.Ready()) GTEST_SKIP() << pulse.Error();
//     PulseAudioServer::DefaultMixer mixer(pulse, {{"Master Playback Volume", "Speaker Playback Volume"}});
//     ... pulse.SinkVolume() ...

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class PulseAudioServer
{
public:
    static constexpr const char* SINK = "velmoran_sink";
    static constexpr const char* SOURCE = "velmoran_source";

    static PulseAudioServer& Get()
    {
        static PulseAudioServer server;
        return server;
    }

    bool Ready() const { return m_ready; }
    const std::string& Error() const { return m_error; }
    std::string Socket() const { return m_dir + "/native"; }

    // The server's own view (pactl), to show a change reached it: the
    // first channel's volume (65536 is full), or -1.
    long SinkVolume() const { return Volume("get-sink-volume " + std::string(SINK)); }
    long SourceVolume() const { return Volume("get-source-volume " + std::string(SOURCE)); }
    // 1 muted, 0 not, -1 unknown.
    int SinkMute() const { return Mute("get-sink-mute " + std::string(SINK)); }
    int SourceMute() const { return Mute("get-source-mute " + std::string(SOURCE)); }
    bool SetSinkVolume(long volume) const
    {
        return Pactl("set-sink-volume " + std::string(SINK) + " " + std::to_string(volume)).second;
    }
    bool SetSourceMute(bool mute) const
    {
        return Pactl("set-source-mute " + std::string(SOURCE) + (mute ? " 1" : " 0")).second;
    }

    // The server's mixer as ALSA's default control device while this lives.
    class DefaultMixer
    {
    public:
        // renames: ALSA control names of the pulse plugin and what to call them.
        DefaultMixer(PulseAudioServer& server, const std::vector<std::pair<std::string, std::string>>& renames)
        {
            static std::atomic<int> counter{0};
            // A new file each time: ALSA notices a changed configuration by
            // its files, not by their contents.
            m_path = server.m_dir + "/asound-" + std::to_string(counter++) + ".conf";
            std::ofstream conf(m_path, std::ios::trunc);
            const std::string pulse = "{ type pulse\n    server \"unix:" + server.Socket() + "\"\n    sink \"" +
                                      SINK + "\"\n    source \"" + SOURCE + "\" }\n";
            if (renames.empty()) {
                conf << "ctl.!default " << pulse;
            } else {
                conf << "ctl.!default {\n    type remap\n    child " << pulse << "    remap {\n";
                for (const auto& r : renames)
                    conf << "        \"name='" << r.first << "'\" \"name='" << r.second << "'\"\n";
                conf << "    }\n}\n";
            }
            conf.close();
            const char* old = getenv("ALSA_CONFIG_PATH");
            m_hadOld = old != nullptr;
            m_old = old != nullptr ? old : "";
            // Ours last, so its default control device wins over an earlier one.
            setenv("ALSA_CONFIG_PATH", (m_old.empty() ? m_path : m_old + ":" + m_path).c_str(), 1);
        }
        ~DefaultMixer()
        {
            if (m_hadOld)
                setenv("ALSA_CONFIG_PATH", m_old.c_str(), 1);
            else
                unsetenv("ALSA_CONFIG_PATH");
        }
        DefaultMixer(const DefaultMixer&) = delete;
        DefaultMixer& operator=(const DefaultMixer&) = delete;

    private:
        std::string m_path;
        std::string m_old;
        bool m_hadOld = false;
    };

    ~PulseAudioServer() { Stop(); }

private:
    PulseAudioServer() { m_ready = Start(); }

    bool Fail(const std::string& what)
    {
        m_error = what;
        return false;
    }

    static bool Installed(const char* program)
    {
        std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    bool Start()
    {
        if (!Installed("pulseaudio"))
            return Fail(Installed("pipewire-pulse")
                            ? "no PulseAudio server to start: pipewire-pulse is installed, pulseaudio is not "
                              "(this test starts Debian's pulseaudio)"
                            : "no PulseAudio server to start: install pulseaudio (scripts/install-deps)");
        char dir[] = "/tmp/velmoran-pulse-XXXXXX";
        if (!mkdtemp(dir))
            return Fail("cannot make a runtime folder for the PulseAudio server");
        m_dir = dir;
        std::vector<std::string> env = {"HOME=" + m_dir, "XDG_RUNTIME_DIR=" + m_dir,
                                        "PULSE_RUNTIME_PATH=" + m_dir, "PULSE_STATE_PATH=" + m_dir,
                                        "XDG_CONFIG_HOME=" + m_dir, "PATH=/usr/bin:/bin"};
        std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--disable-shm=yes",
                                         "-L", "module-native-protocol-unix socket=" + Socket() + " auth-anonymous=1",
                                         "-L", std::string("module-null-sink sink_name=") + SINK,
                                         "-L", std::string("module-null-source source_name=") + SOURCE};
        std::vector<char*> argv, envp;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string logPath = m_dir + "/pulseaudio.log";
        int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (logFd < 0)
            return Fail("cannot create " + logPath);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            close(logFd);
            return Fail("fork failed");
        }
        if (pid == 0) {
            // The server must not outlive a test program that crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            dup2(logFd, STDOUT_FILENO);
            dup2(logFd, STDERR_FILENO);
            execve("/usr/bin/pulseaudio", argv.data(), envp.data());
            execvpe("pulseaudio", argv.data(), envp.data());
            _exit(127);
        }
        close(logFd);
        m_pid = pid;
        // Ready once its socket takes a connection (bounded).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return Fail("the PulseAudio server ended at start-up; see " + logPath);
            }
            if (Connects())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Fail("the PulseAudio server did not open its socket within 15 s; see " + logPath);
    }

    bool Connects() const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = Socket();
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return ok;
    }

    void Stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (waitpid(m_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= end) {
                    kill(m_pid, SIGKILL);
                    waitpid(m_pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            std::string command = "rm -rf '" + m_dir + "'";
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", m_dir.c_str());
        }
    }

    // pactl's output and whether it succeeded.
    std::pair<std::string, bool> Pactl(const std::string& arguments) const
    {
        std::string command = "pactl --server unix:" + Socket() + " " + arguments + " 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return {"", false};
        std::string out;
        char buffer[256];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
            out += buffer;
        return {out, pclose(pipe) == 0};
    }

    long Volume(const std::string& arguments) const
    {
        // "Volume: front-left: 19661 /  30% / -31.37 dB,   front-right: ..."
        std::pair<std::string, bool> out = Pactl(arguments);
        size_t colon = out.first.find(':', out.first.find("Volume:") + 7);
        if (!out.second || colon == std::string::npos)
            return -1;
        return std::strtol(out.first.c_str() + colon + 1, nullptr, 10);
    }

    int Mute(const std::string& arguments) const
    {
        std::pair<std::string, bool> out = Pactl(arguments);
        if (!out.second)
            return -1;
        return out.first.find("yes") != std::string::npos ? 1 : out.first.find("no") != std::string::npos ? 0 : -1;
    }

    bool m_ready = false;
    std::string m_error;
    std::string m_dir;
    pid_t m_pid = -1;
};

#endif
