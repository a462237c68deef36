#ifndef VELMORAN_CORE_LOGFILE_H
#define VELMORAN_CORE_LOGFILE_H

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

// The server log's file, as the output stream ACE's log writes to. It
// appends to a file created for its owner only. A line that would take the
// file past its size bound first moves the file to "<path>.1" (replacing the
// one there) and starts a new one, so the log never holds much more than
// twice the bound on disk. Whoever writes to the stream serialises the
// writes (ACE's log does).
class LogFile : public std::streambuf
{
public:
    static constexpr std::uint64_t DEFAULT_MAX_SIZE = 64ull * 1024 * 1024;
    static constexpr const char* ROTATED_SUFFIX = ".1";

    explicit LogFile(std::string path, std::uint64_t maxSize = DEFAULT_MAX_SIZE);
    ~LogFile() override;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens (or creates) the file for appending; false when it cannot.
    bool Open();
    // Writes what is pending and closes the file.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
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

    const std::string m_path;
    const std::uint64_t m_maxSize;
    int m_fd = -1;
    std::uint64_t m_size = 0;
    std::string m_pending;
    std::ostream m_stream;
};

#endif
