#ifndef VELMORAN_TESTS_SUPPORT_VIRTUALSOUNDDEVICE_H
#define VELMORAN_TESTS_SUPPORT_VIRTUALSOUNDDEVICE_H

// A real, paced sound device with no sound card, for the tests of one
// process: a JACK server on its dummy backend (16 kHz, periods of 512 unless
// the first Get() asks for another period), under
// a name unique to this process, behind ALSA's jack plugin wrapped in `plug`
// so 8, 16 and 32 kHz all open. ALSA reads its configuration from
// $HOME/.asoundrc, so the process gets a HOME of its own with these devices:
//
//   CAPTURE_DEVICE   "vcapture":  capture reads the raw file SetCaptureInput wrote
//   PLAYBACK_DEVICE  "vplayback": playback is recorded, ReadPlayback reads it back
//   DUPLEX_DEVICE    "vduplex":   plain capture and playback on the server
//   FIXED_DEVICE     "vfixed":    playback at the server's rate only (the jack
//                                 plugin without `plug`), recorded; listed last
//   and "default", the same as vduplex. These are the only ALSA devices
//   listed, vduplex first, so a client that takes the first listed device
//   gets a working one.
//
// Use: call VirtualSoundDevice::Get() before anything touches the sound
// system (PortAudio lists the devices once, when it starts), check Ready(),
// then open streams on CaptureDevice() / PlaybackDevice() / DuplexDevice().
// The server is stopped by its pid when the process ends (after the sound
// system's own shutdown), and dies with the process if the test crashes.
// Call Get() first from the test program's main thread: the server is
// bound to die with the thread that started it.
// Where the test programs run with a /dev/shm of their own (see
// PrivateSharedMemory.h) each has its JACK to itself; elsewhere the servers
// share the machine's, and the retries in Start() stand in.
//
//     VirtualSoundDevice& device = VirtualSoundDevice::Get();
//     ASSERT_TRUE(device.Ready()) << device.Error();
//     device.SetCaptureInput(testsignal::Tone(440.0, 16000, 32000));
//     sound->OpenInputStream(&acceptor, device.CaptureDevice(), 16000, 320);

#include "client/sound/SoundSystem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

class VirtualSoundDevice
{
public:
    static constexpr const char* CAPTURE_NAME = "vcapture";
    static constexpr const char* PLAYBACK_NAME = "vplayback";
    static constexpr const char* DUPLEX_NAME = "vduplex";
    static constexpr const char* FIXED_NAME = "vfixed";
    // The server's own rate; other rates are converted by ALSA's plug.
    static const int SERVER_RATE = 16000;
    static const int DEFAULT_PERIOD = 512;
    static constexpr int LIBRARY_START_SECONDS = 60;

    // The period (and raw rate) of the first call holds for the process.
    // A raw rate runs the server at that rate and makes the playback device
    // the plain jack PCM, which opens at that rate only (as a device with one
    // fixed rate: a USB headset, an hw: device). PortAudio's ALSA
    // host API (19.6) lists these devices only at periods of 256 and more:
    // its device probe asks for a period near 128 with an uninitialised
    // direction, which ALSA refuses where JACK's period is 128 or less.
    static VirtualSoundDevice& Get(int period = DEFAULT_PERIOD, int rawRate = 0)
    {
        static VirtualSoundDevice device(period, rawRate);
        return device;
    }

    bool Ready() const { return m_ready; }
    const std::string& Error() const { return m_error; }
    const std::string& Home() const { return m_home; }
    const std::string& ServerName() const { return m_serverName; }
    pid_t ServerPid() const { return m_pid; }
    int Period() const { return m_period; }
    // The server's rate.
    int Rate() const { return m_rawRate > 0 ? m_rawRate : SERVER_RATE; }
    // What the JACK server wrote so far.
    std::string ServerLog() const { return ReadLog(); }

    // Device ids in the ALSA sound system's lists; -1 when not listed.
    int32_t CaptureDevice() { return FindDevice(CAPTURE_NAME); }
    int32_t PlaybackDevice() { return FindDevice(PLAYBACK_NAME); }
    int32_t DuplexDevice() { return FindDevice(DUPLEX_NAME); }
    int32_t FixedRateDevice() { return FindDevice(FIXED_NAME); }

    // What the capture device delivers when it is next opened: raw 16-bit
    // samples at the rate and channel count of the stream that opens it.
    bool SetCaptureInput(const std::vector<int16_t>& samples)
    {
        std::ofstream out(CaptureInputPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
        return bool(out);
    }

    // What the playback device has played since it was last opened (the
    // recording starts again at each open).
    std::vector<int16_t> ReadPlayback() const { return ReadRaw(m_home + "/playback-out.raw"); }
    // The same for the fixed-rate device, which records the jack plugin's
    // own format (32-bit float).
    std::vector<int16_t> ReadFixedPlayback() const { return ReadFloatRaw(m_home + "/fixed-out.raw"); }
    // A recording of the jack plugin's own format, as 16-bit samples.
    static std::vector<int16_t> ReadFloatRaw(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> floats(bytes.size() / sizeof(float));
        if (!floats.empty())
            std::memcpy(floats.data(), bytes.data(), floats.size() * sizeof(float));
        std::vector<int16_t> samples;
        samples.reserve(floats.size());
        for (float f : floats)
            samples.push_back(int16_t(std::max(-1.0f, std::min(1.0f, f)) * 32767.0f));
        return samples;
    }

    std::string CaptureInputPath() const { return m_home + "/capture-in.raw"; }

    // Bytes the capture device has delivered since it was last opened (the
    // file plugin writes them in blocks of 4 KiB).
    long CapturedBytes() const
    {
        struct stat st;
        return stat((m_home + "/capture-copy.raw").c_str(), &st) == 0 ? long(st.st_size) : -1;
    }

    ~VirtualSoundDevice() { Stop(); }

private:
    typedef void* (*JackClientOpen)(const char*, int, int*, ...);
    typedef int (*JackClientClose)(void*);

    VirtualSoundDevice(int period, int rawRate) : m_ready(false), m_pid(-1), m_period(period), m_rawRate(rawRate)
    {
        m_ready = Start();
    }

    static std::vector<int16_t> ReadRaw(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> samples(bytes.size() / 2);
        if (!samples.empty())
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    int32_t FindDevice(const char* name)
    {
        // The library's start probes every device, which a loaded machine
        // (sanitizers, two cores) may take longer for than a host's call
        // waits: it goes on meanwhile, and is waited for here.
        const auto startBy = std::chrono::steady_clock::now() + std::chrono::seconds(LIBRARY_START_SECONDS);
        bool unanswered = true;
        while (!velmoran::sound::SoundSystem::Instance()->Start(&unanswered) && unanswered &&
               std::chrono::steady_clock::now() < startBy) {
        }
        std::vector<velmoran::sound::SoundDevice> devices;
        velmoran::sound::SoundSystem::Instance()->GetOutputDevices(velmoran::sound::SOUNDSYSTEM_ALSA, devices);
        std::vector<velmoran::sound::SoundDevice> inputs;
        velmoran::sound::SoundSystem::Instance()->GetInputDevices(velmoran::sound::SOUNDSYSTEM_ALSA, inputs);
        devices.insert(devices.end(), inputs.begin(), inputs.end());
        std::wstring wide(name, name + std::strlen(name));
        for (const velmoran::sound::SoundDevice& d : devices) {
            if (d.deviceName == wide)
                return d.deviceID;
        }
        return -1;
    }

    bool Fail(const std::string& what)
    {
        m_error = what;
        return false;
    }

    bool WriteConfig()
    {
        std::ofstream rc(m_home + "/.asoundrc", std::ios::trunc);
        // The raw jack device stays inline so it is never listed (it opens only
        // at the server's rate), but under the playback device when a raw rate
        // is asked for; the listed devices come first in the order
        // written, so a client that takes the first device gets vduplex.
        const char* jack = "{\n"
                           "        type jack\n"
                           "        playback_ports { 0 system:playback_1 }\n"
                           "        capture_ports { 0 system:capture_1 }\n"
                           "    }\n";
        rc << "pcm." << DUPLEX_NAME << " {\n"
              "    type plug\n"
              "    slave.pcm " << jack <<
              "}\n"
              "pcm." << CAPTURE_NAME << " {\n"
              "    type file\n"
              "    slave.pcm \"" << DUPLEX_NAME << "\"\n"
              "    file \"" << m_home << "/capture-copy.raw\"\n"
              "    infile \"" << CaptureInputPath() << "\"\n"
              "    format \"raw\"\n"
              "}\n"
              "pcm." << PLAYBACK_NAME << " {\n"
              "    type file\n";
        if (m_rawRate > 0)
            rc << "    slave.pcm " << jack;
        else
            rc << "    slave.pcm \"" << DUPLEX_NAME << "\"\n";
        rc << "    file \"" << m_home << "/playback-out.raw\"\n"
              "    format \"raw\"\n"
              "}\n"
              "pcm." << FIXED_NAME << " {\n"
              "    type file\n"
              "    slave.pcm " << jack <<
              "    file \"" << m_home << "/fixed-out.raw\"\n"
              "    format \"raw\"\n"
              "}\n"
              "pcm.!default {\n"
              "    type plug\n"
              "    slave.pcm " << jack <<
              "}\n";
        rc.close();
        // The capture device must find its input file when it is listed.
        return bool(rc) && SetCaptureInput(std::vector<int16_t>(size_t(Rate())));
    }

    bool Start()
    {
        char dir[] = "/tmp/velmoran-sound-XXXXXX";
        if (!mkdtemp(dir))
            return Fail("cannot make a temporary HOME");
        m_home = dir;
        if (!WriteConfig())
            return Fail("cannot write " + m_home + "/.asoundrc");
        // ALSA and the JACK client library of this process look here. ALSA
        // reads this file alone: the system's own devices (and the plugins
        // they would load) stay out of the lists.
        setenv("HOME", m_home.c_str(), 1);
        setenv("ALSA_CONFIG_PATH", (m_home + "/.asoundrc").c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        setenv("JACK_NO_START_SERVER", "1", 1);

        // JACK allows only a few servers on a machine at once (other test
        // programs run theirs beside ours): while that limit refuses ours,
        // wait for a slot and try again. On a loaded machine a server can
        // also miss its first client's handshake (its socket reads time out)
        // and then refuse every later client: such a server is stopped and a
        // fresh one started under a new name, a few times.
        const int STUCK_ATTEMPTS = 3;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int attempt = 0, stuck = 0;; ++attempt) {
            static std::atomic<int> counter{0};
            m_serverName = "velmoran-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
            setenv("JACK_DEFAULT_SERVER", m_serverName.c_str(), 1);
            if (StartServer())
                return true;
            StopServer();
            if (!m_serverLimit && ++stuck >= STUCK_ATTEMPTS)
                return false;
            if (!m_serverLimit)
                std::fprintf(stderr, "virtual sound device: %s\nstarting another server\n", m_error.c_str());
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + (getpid() * 37 + attempt * 53) % 300));
        }
    }

    // Starts jackd once and waits for it; m_serverLimit tells whether it
    // failed because too many servers run.
    bool StartServer()
    {
        m_serverLimit = false;
        // Everything the child needs is built before the fork.
        std::string rate = std::to_string(Rate());
        std::vector<std::string> args = {"jackd", "--no-realtime", "-n", m_serverName, "-d", "dummy",
                                         "-r", rate, "-p", std::to_string(m_period), "-C", "2", "-P", "2"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::string logPath = m_home + "/jackd.log";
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
            execvp("jackd", argv.data());
            _exit(127);
        }
        close(logFd);
        m_pid = pid;
        if (WaitForServer())
            return true;
        m_serverLimit = ReadLog().find("Too many servers") != std::string::npos;
        return false;
    }

    // Waits until a client can connect (at most 10 s); false, with the
    // server's log, when it ended or never came up.
    bool WaitForServer()
    {
        // ALSA loads its jack plugin for each open and unloads it after;
        // holding it here keeps it mapped to the end, so a leak report at
        // exit can name it (and the suppression file match it).
        glob_t found;
        if (glob("/usr/lib/*/alsa-lib/libasound_module_pcm_jack.so", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
            dlopen(found.gl_pathv[0], RTLD_NOW | RTLD_LOCAL);
        globfree(&found);
        void* lib = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return Fail("libjack.so.0 is missing (install jackd2)");
        JackClientOpen openClient = reinterpret_cast<JackClientOpen>(dlsym(lib, "jack_client_open"));
        JackClientClose closeClient = reinterpret_cast<JackClientClose>(dlsym(lib, "jack_client_close"));
        if (!openClient || !closeClient)
            return Fail("libjack.so.0 has no client functions");
        const int NO_START_SERVER = 0x01, USE_EXACT_NAME = 0x02, SERVER_NAME = 0x04;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return Fail("jackd ended at start:\n" + ReadLog());
            }
            void* client = openClient("velmoran-probe", NO_START_SERVER | USE_EXACT_NAME | SERVER_NAME,
                                      &status, m_serverName.c_str());
            if (client) {
                closeClient(client);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Fail("jackd did not come up within 10 s:\n" + ReadLog());
    }

    std::string ReadLog() const
    {
        std::ifstream in(m_home + "/jackd.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    void Stop()
    {
        StopServer();
        if (!m_home.empty()) {
            nftw(m_home.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
                 8, FTW_DEPTH | FTW_PHYS);
            m_home.clear();
        }
    }

    // SIGTERM first, so the server removes its sockets and shared memory.
    void StopServer()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        kill(m_pid, SIGCONT); // a test may have stopped it
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) { // at most 5 s
            ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

    bool m_ready;
    bool m_serverLimit = false;
    std::string m_error;
    std::string m_home;
    std::string m_serverName;
    pid_t m_pid;
    int m_period;
    int m_rawRate;
};

#endif
