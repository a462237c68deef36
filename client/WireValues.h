#ifndef VELMORAN_CLIENT_WIREVALUES_H
#define VELMORAN_CLIENT_WIREVALUES_H

#include "core/Commands.h"

#include <cstdint>
#include <set>
#include <string>

namespace velmoran {
namespace client {

// The ids and sizes a server line names, read for the mirror. The core's
// integer reading saturates (the server counts on that); here a value out of
// range is not a value at all: an id of 4294967307 read as 2147483647, or an
// id of -5, would name some other user.
class WireValues
{
public:
    // A server line's properties, read once for several keys; none when the
    // line does not parse (as each key read from the line alone would find).
    static WPropertyMap ParseLine(const std::wstring& line);

    static constexpr int64_t MAX_ID = 0x7fffffff;

    enum Result
    {
        MISSING,   // the line has no such key
        VALID,     // `out` holds the value
        MALFORMED, // present, but not a number in range: the line is not to be taken
    };

    // An id of 1..2^31-1.
    static Result GetId(const std::wstring& line, const wchar_t* name, int& out);
    static Result GetId(const WPropertyMap& properties, const wchar_t* name, int& out);
    // An id as GetId, or 0 and below where a line's meaning gives those a
    // sense (a channel id the client makes, the own logout).
    static Result GetIdOrNone(const std::wstring& line, const wchar_t* name, int& out);
    static Result GetIdOrNone(const WPropertyMap& properties, const wchar_t* name, int& out);
    // A size of 0 or more.
    static Result GetSize(const std::wstring& line, const wchar_t* name, int64_t& out);
    static Result GetSize(const WPropertyMap& properties, const wchar_t* name, int64_t& out);
    // A count, a limit or an error number: 0..2^31-1.
    static Result GetCount(const std::wstring& line, const wchar_t* name, int& out);
    static Result GetCount(const WPropertyMap& properties, const wchar_t* name, int& out);
    // A set of ids, [1,2,3], each as GetId; [] is the empty set. `out` is
    // replaced only when the whole set is valid.
    static Result GetIdSet(const WPropertyMap& properties, const wchar_t* name, std::set<int>& out);

private:
    // A decimal number with an optional sign and nothing else.
    static Result ParseDecimal(const std::wstring& text, int64_t& out);
    static Result GetDecimal(const WPropertyMap& properties, const wchar_t* name, int64_t& out);
    static Result GetInRange(const WPropertyMap& properties, const wchar_t* name, int64_t lowest,
                             int64_t highest, int64_t& out);
    static Result GetIntInRange(const WPropertyMap& properties, const wchar_t* name, int64_t lowest,
                                int64_t highest, int& out);

};

} // namespace client
} // namespace velmoran

#endif
