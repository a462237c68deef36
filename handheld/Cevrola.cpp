// The example client: one modal dialog over the flat client interface, drawn
// in the terminal, or driven line by line (--lines, or when standard input is
// not a terminal).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "handheld/CevrolaDlg.h"
#include "handheld/CevrolaMessageNames.h"
#include "handheld/Engine.h"
#include "platform/AfxTerminal.h"

class CCevrolaApp : public CWinApp
{
public:
    CCevrolaApp() : CWinApp(L"Cevrola") {}

    BOOL InitInstance() override
    {
        CCevrolaDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        // The dialog has ended; so does the program.
        return FALSE;
    }
};

CCevrolaApp theApp;

namespace {

const char LOG_NAME[] = "cevrola.log";

// $XDG_STATE_HOME/velmoran (~/.local/state/velmoran), made when missing; empty when it cannot be.
std::string StateFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    std::string base = state != nullptr && state[0] == '/' ? state
                       : home != nullptr && home[0] != '\0' ? std::string(home) + "/.local/state"
                                                            : std::string();
    if (base.empty())
        return base;
    std::string folder = base + "/velmoran";
    for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        std::string part = folder.substr(0, end);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return std::string();
        if (end == std::string::npos)
            return folder;
    }
}

// What the sound libraries (PortAudio, ALSA, JACK) write to standard output
// and error goes to a log file while the dialogs are drawn: on the screen it
// would stay until the next full redraw. Restored when it goes.
class LibraryOutputLog
{
public:
    // The terminal's output for the dialogs; standard output when no log could be opened.
    FILE* Start()
    {
        std::string folder = StateFolder();
        if (folder.empty())
            return stdout;
        m_path = folder + "/" + LOG_NAME;
        int log = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0)
            return stdout;
        struct stat info;
        m_startSize = fstat(log, &info) == 0 ? info.st_size : 0;
        fflush(stdout);
        fflush(stderr);
        m_savedOut = dup(STDOUT_FILENO);
        m_savedErr = dup(STDERR_FILENO);
        int screen = dup(STDOUT_FILENO);
        m_screen = screen >= 0 ? fdopen(screen, "w") : nullptr;
        if (m_savedOut < 0 || m_savedErr < 0 || m_screen == nullptr) {
            close(log);
            Restore();
            return stdout;
        }
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        close(log);
        return m_screen;
    }

    ~LibraryOutputLog() { Restore(); }

private:
    void Restore()
    {
        fflush(stdout);
        fflush(stderr);
        if (m_savedOut >= 0) {
            dup2(m_savedOut, STDOUT_FILENO);
            close(m_savedOut);
            m_savedOut = -1;
        }
        if (m_savedErr >= 0) {
            dup2(m_savedErr, STDERR_FILENO);
            close(m_savedErr);
            m_savedErr = -1;
        }
        if (m_screen != nullptr) {
            fclose(m_screen);
            m_screen = nullptr;
            struct stat info;
            if (stat(m_path.c_str(), &info) == 0 && info.st_size > m_startSize)
                fprintf(stderr, "The sound libraries' messages of this run are in %s\n", m_path.c_str());
        }
    }

    std::string m_path;
    off_t m_startSize = 0;
    int m_savedOut = -1;
    int m_savedErr = -1;
    FILE* m_screen = nullptr;
};

// Ctrl+C (SIGINT) or SIGTERM is a normal end: the dialog ends as Esc ends it,
// the engine is closed and the terminal restored, and the status is 0. The
// handler only writes to a pipe; a thread of ours turns that into a quit
// message. A second signal ends the program at once (the handler resets).
int g_signalPipe = -1;

void OnEndSignal(int)
{
    const int saved = errno;
    const char byte = 's';
    ssize_t ignored = write(g_signalPipe, &byte, 1);
    (void)ignored;
    errno = saved;
}

class EndSignalWatch
{
public:
    void Start(DWORD uiThreadId)
    {
        if (pipe2(m_pipe, O_CLOEXEC) != 0)
            return;
        g_signalPipe = m_pipe[1];
        struct sigaction action = {};
        action.sa_handler = &OnEndSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        m_thread = std::thread([this, uiThreadId] { Run(uiThreadId); });
    }

    ~EndSignalWatch()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
    }

private:
    void Run(DWORD uiThreadId)
    {
        const int TICK_MILLISECONDS = 50;
        bool signalled = false;
        while (!m_stop) {
            pollfd p = {m_pipe[0], POLLIN, 0};
            if (poll(&p, 1, TICK_MILLISECONDS) > 0) {
                char byte = 0;
                signalled = read(m_pipe[0], &byte, 1) == 1 || signalled;
            }
            // Tried again until the UI thread has a queue to take it.
            if (signalled && PostThreadMessageW(uiThreadId, WM_QUIT, 0, 0))
                signalled = false;
        }
    }

    int m_pipe[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

long PendingEngineEvents()
{
    return KIV_GetPendingEventCount(g_nEngineInstance);
}

}  // namespace

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    bool lines = isatty(STDIN_FILENO) == 0;
    bool stopOnError = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--lines") == 0) {
            lines = true;
        } else if (strcmp(argv[i], "--stop-on-error") == 0) {
            // Only a script stops at its first failure.
            lines = true;
            stopOnError = true;
        } else if (strcmp(argv[i], "--help") == 0) {
            printf("usage: %s [--lines] [--stop-on-error]\n"
                   "Drawn in the terminal; with --lines (or when standard input is not a terminal)\n"
                   "driven by commands on standard input, one a line. --stop-on-error (line mode)\n"
                   "closes the engine and ends with status 1 at the first failed command.\n",
                   argv[0]);
            for (const char* const* line = AFX_LINE_HELP; *line != nullptr; ++line)
                printf("%s\n", *line);
            for (const std::string& line : AfxEventNameLines(&CevrolaMessageName))
                printf("%s\n", line.c_str());
            return 0;
        } else {
            fprintf(stderr, "usage: %s [--lines] [--stop-on-error] | --help\n", argv[0]);
            return 2;
        }
    }
    EndSignalWatch endSignals;
    endSignals.Start(GetCurrentThreadId());
    LibraryOutputLog libraryLog;
    FILE* lineOutput = nullptr;
    std::unique_ptr<AfxFrontEnd> frontEnd;
    AfxLineFrontEnd* lineFrontEnd = nullptr;
    if (lines) {
        // Standard output carries only what a person would see; whatever a
        // library prints there goes to standard error.
        fflush(stdout);
        int out = dup(STDOUT_FILENO);
        lineOutput = out >= 0 ? fdopen(out, "w") : nullptr;
        if (lineOutput != nullptr)
            dup2(STDERR_FILENO, STDOUT_FILENO);
        lineFrontEnd = new AfxLineFrontEnd(STDIN_FILENO, lineOutput != nullptr ? lineOutput : stdout,
                                           &CevrolaMessageName, &PendingEngineEvents);
        lineFrontEnd->SetStopOnError(stopOnError);
        frontEnd.reset(lineFrontEnd);
    } else {
        frontEnd.reset(new AfxCursesFrontEnd(&CevrolaMessageName, libraryLog.Start(), stdin));
    }
    AfxSetFrontEnd(frontEnd.get());
    int code = AfxWinMain();
    // A script learns from the status whether any of its commands failed.
    if (code == 0 && lineFrontEnd != nullptr && lineFrontEnd->ErrorPrinted())
        code = 1;
    AfxSetFrontEnd(nullptr);
    frontEnd.reset();
    if (lineOutput != nullptr)
        fclose(lineOutput);
    return code;
}
