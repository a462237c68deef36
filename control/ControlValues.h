// Conversions between the control's automation values and the engine's.
#pragma once

#include "client/ClientNode.h"
#include "client/TextConversion.h"

#include "platform/OleAuto.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace controlvalues {

// The largest value a LONG field of a record can hold; bigger sizes and
// quotas are shown as this rather than cut to their low bits.
const int64_t LONG_FIELD_MAX = 0x7FFFFFFF;

inline VARIANT_BOOL ToVariantBool(bool value)
{
    return value ? VARIANT_TRUE : VARIANT_FALSE;
}

// An argument's text up to its first NUL; a null BSTR is an empty text.
inline std::wstring ArgText(BSTR text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

inline BSTR AllocText(const std::wstring& text)
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// The mirror keeps its texts in UTF-8.
inline BSTR AllocUtf8Text(const std::string& text)
{
    return AllocText(velmoran::client::Utf8ToWide(text));
}

inline LONG SaturateToLong(int64_t value)
{
    if (value > LONG_FIELD_MAX)
        return static_cast<LONG>(LONG_FIELD_MAX);
    if (value < -LONG_FIELD_MAX - 1)
        return static_cast<LONG>(-LONG_FIELD_MAX - 1);
    return static_cast<LONG>(value);
}

// The gate of the methods that need the server's answer on UDP.
inline bool IsConnectedNode(const velmoran::client::ClientNode* node)
{
    return node != nullptr && node->IsConnected();
}

// The gate of the methods that need the engine: FALSE without it or with
// an argument out of range, else what `call` answers.
template <class Call>
HRESULT CallEngine(velmoran::client::ClientNode* node, bool inRange, VARIANT_BOOL* ret, Call call)
{
    if (ret == nullptr)
        return E_POINTER;
    *ret = VARIANT_FALSE;
    if (node != nullptr && inRange)
        *ret = ToVariantBool(call(*node));
    return S_OK;
}

template <class Call>
HRESULT CallEngine(velmoran::client::ClientNode* node, VARIANT_BOOL* ret, Call call)
{
    return CallEngine(node, true, ret, call);
}

// A record answer starts as zero bytes, padding included: the host may
// compare or copy it whole.
template <class R>
void ClearRecord(R* record)
{
    std::memset(static_cast<void*>(record), 0, sizeof(R));
}

} // namespace controlvalues
