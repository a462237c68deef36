/*
 * Collects what the log stream writes and passes it to an append-mode descriptor in whole lines.
 * Before a line that would take the file past its bound, it rotates the file; it also reopens the
 * file by name when asked. Bytes wait in m_pending until a line end, a sync or Close, and Close
 * also writes a trailing partial line. m_size tracks the file's length, so no stat is needed for
 * each line. Write errors drop the data rather than failing the caller.
 */
#include "core/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Settings and log hold passwords and addresses: owner only.
const mode_t LOG_FILE_MODE = 0600;

int OpenForAppend(const std::string& path, int extraFlags)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, LOG_FILE_MODE);
}

} // namespace

LogFile::LogFile(std::string path, std::uint64_t maxSize, int keptFiles)
    : m_path(std::move(path)),
      m_maxSize(maxSize),
      m_nKeptFiles(std::max(1, std::min(MAX_KEPT_FILES, keptFiles))),
      m_stream(this)
{
}

LogFile::~LogFile()
{
    Close();
}

bool LogFile::Open()
{
    Close();
    m_fd = OpenForAppend(m_path, 0);
    if (m_fd < 0)
        return false;
    struct stat status;
    // An existing file is appended to from its current length, so the size bound still counts what
    // it already holds.
    m_size = ::fstat(m_fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    return true;
}

void LogFile::Close()
{
    if (m_fd < 0)
        return;
    WritePending(true);
    ::close(m_fd);
    m_fd = -1;
}

int LogFile::overflow(int c)
{
    // EOF is not data; not_eof tells the stream that the call succeeded.
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    m_pending += static_cast<char>(c);
    if (c == '\n')
        WritePending(false);
    return c;
}

std::streamsize LogFile::xsputn(const char* data, std::streamsize count)
{
    m_pending.append(data, static_cast<std::size_t>(count));
    // Only the newly appended bytes are searched, because earlier pending bytes held no line end.
    if (m_pending.find('\n', m_pending.size() - static_cast<std::size_t>(count)) != std::string::npos)
        WritePending(false);
    return count;
}

int LogFile::sync()
{
    WritePending(false);
    return 0;
}

void LogFile::WritePending(bool all)
{
    // With no line end, rfind gives npos and npos + 1 wraps to 0, so nothing is written; pending
    // "a\nb" gives end 2 and leaves "b" waiting.
    const std::size_t end = all ? m_pending.size() : m_pending.rfind('\n') + 1;
    if (end == 0 || m_pending.empty())
        return;
    // exchange clears the request as it reads it, so one request from another thread leads to one
    // reopen.
    if (m_bReopen.exchange(false))
        Reopen();
    // Because of the m_size > 0 test, a single line longer than the bound is written into an empty
    // file instead of rotating that empty file away.
    if (m_fd >= 0)
    {
        // Lines are not split over two files.
        if (m_size > 0 && m_size + end > m_maxSize)
            Rotate();
        WriteOut(m_pending.data(), end);
    }
    m_pending.erase(0, end);
}

void LogFile::WriteOut(const char* data, std::size_t count)
{
    // A line the file cannot take is lost: logging never fails the server.
    while (count > 0 && m_fd >= 0)
    {
        const ssize_t n = ::write(m_fd, data, count);
        // A write interrupted by a signal is retried, and a short write continues with the bytes
        // that remain.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        count -= static_cast<std::size_t>(n);
        m_size += static_cast<std::uint64_t>(n);
    }
}

void LogFile::Reopen()
{
    // The new descriptor is opened before the old one is closed, so a failed open keeps logging to
    // the file already held.
    const int fd = OpenForAppend(m_path, 0);
    if (fd < 0)
        return;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    struct stat status;
    m_size = ::fstat(m_fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::string LogFile::RotatedPath(int number) const
{
    return m_path + "." + std::to_string(number);
}

void LogFile::Rotate()
{
    // The oldest is dropped by the move over it; a gap (a file removed by
    // hand) is skipped.
    for (int number = m_nKeptFiles - 1; number >= 1; --number)
        std::rename(RotatedPath(number).c_str(), RotatedPath(number + 1).c_str());
    const std::string rotated = RotatedPath(1);
    // With 3 files kept, the moves are .2 to .3, then .1 to .2, then the file to .1; a failed move
    // of a missing number is ignored.
    if (std::rename(m_path.c_str(), rotated.c_str()) != 0)
    {
        // No growing past the bound: the file ends with a line that says so.
        const std::string last = "The log file reached " + std::to_string(m_maxSize) +
                                 " bytes and could not be moved to " + rotated + ": nothing more is logged.\n";
        const int fd = m_fd;
        WriteOut(last.data(), last.size());
        ::close(fd);
        // With m_fd at -1, every later line is dropped until a requested reopen succeeds.
        m_fd = -1;
        return;
    }
    ::close(m_fd);
    // O_TRUNC makes the new file empty even if the name was recreated in the meantime, which
    // matches m_size = 0.
    m_fd = OpenForAppend(m_path, O_TRUNC);
    m_size = 0;
}
