#ifndef VELMORAN_FUZZ_FUZZSCRIPT_H
#define VELMORAN_FUZZ_FUZZSCRIPT_H

// A fuzz input read step by step: past its end every read gives zero or
// nothing, so a script never runs out in the middle of a step.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmoran {
namespace fuzz {

class Script
{
public:
    Script(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool AtEnd() const { return m_pos >= m_size; }
    int Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    int Word()
    {
        const int low = Byte();
        return low | (Byte() << 8);
    }
    // Up to n bytes, fewer at the end of the input.
    std::string Take(size_t n)
    {
        if (n > m_size - m_pos)
            n = m_size - m_pos;
        std::string bytes(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return bytes;
    }
    // Up to and including the next LF.
    std::string TakeLine()
    {
        size_t end = m_pos;
        while (end < m_size && m_data[end] != '\n')
            ++end;
        return Take(end < m_size ? end + 1 - m_pos : m_size - m_pos);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace fuzz
} // namespace velmoran

#endif
