#ifndef VELMORAN_CORE_LOGFILE_H
#define VELMORAN_CORE_LOGFILE_H

#include <atomic>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

// The server log's file, as the output stream ACE's log writes to. It
// appends to a file created for its owner only. A line that would take the
// file past its size bound first shifts the older files ("<path>.1" to
// ".2" and so on, the last one dropped), moves the file to "<path>.1" and
// starts a new one, so the log never holds much more than the bound times
// one more than the files kept. Whoever writes to the stream serialises the
// writes (ACE's log does); a reopen may be asked for from any thread.
class LogFile : public std::streambuf
{
public:
    static constexpr std::uint64_t DEFAULT_MAX_SIZE = 64ull * 1024 * 1024;
    static constexpr int DEFAULT_KEPT_FILES = 5;
    static constexpr int MAX_KEPT_FILES = 99;
    static constexpr const char* ROTATED_SUFFIX = ".1";

    // `keptFiles` older files besides the current one (at least one, at most MAX_KEPT_FILES).
    explicit LogFile(std::string path, std::uint64_t maxSize = DEFAULT_MAX_SIZE,
                     int keptFiles = DEFAULT_KEPT_FILES);
    ~LogFile() override;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (or creates) the file for appending; false when it cannot.
    bool Open();
    // Writes what is pending and closes the file.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // The next line goes to a file opened anew by name (after an outside
    // move of the file); until it can be opened, to the one held.
    void RequestReopen() { m_bReopen.store(true); }
    int GetKeptFiles() const { return m_nKeptFiles; }
    std::uint64_t GetMaxSize() const { return m_maxSize; }
    std::ostream& Stream() { return m_stream; }

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int sync() override;

private:
    // Writes the complete lines pending (all of it with `all`).
    void WritePending(bool all);
    void WriteOut(const char* data, std::size_t count);
    void Rotate();
    void Reopen();
    std::string RotatedPath(int number) const;

    const std::string m_path;
    const std::uint64_t m_maxSize;
    const int m_nKeptFiles;
    std::atomic<bool> m_bReopen{false};
    int m_fd = -1;
    std::uint64_t m_size = 0;
    std::string m_pending;
    std::ostream m_stream;
};

#endif
