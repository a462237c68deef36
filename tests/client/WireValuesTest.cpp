#include "client/WireValues.h"

#include <gtest/gtest.h>

#include <string>

using velmoran::client::WireValues;

TEST(WireValuesTest, IdsAndSizesOutOfRangeAreNotValues)
{
    struct Case
    {
        const wchar_t* value; // null: the key is missing
        WireValues::Result id, idOrNone, size;
        int64_t expected;
    };
    const WireValues::Result M = WireValues::MALFORMED, V = WireValues::VALID, N = WireValues::MISSING;
    const Case cases[] = {
        {L"7", V, V, V, 7},
        {L"2147483647", V, V, V, 2147483647},
        {L"2147483648", M, M, V, 2147483648LL},
        {L"4294967307", M, M, V, 4294967307LL},
        {L"0", M, V, V, 0},
        {L"-5", M, V, M, -5},
        {L"-2147483648", M, M, M, 0},
        {L"99999999999999999999", M, M, M, 0},
        {L"12abc", M, M, M, 0},
        {L"\"\"", M, M, M, 0},
        {nullptr, N, N, N, 0},
    };
    for (const Case& c : cases)
    {
        const std::wstring line = c.value ? L"adduser userid=" + std::wstring(c.value) + L" filesize=" + c.value
                                          : std::wstring(L"adduser nickname=\"x\"");
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        int id = -99;
        EXPECT_EQ(c.id, WireValues::GetId(line, L"userid", id));
        EXPECT_EQ(c.id == V ? c.expected : -99, id);
        int idOrNone = -99;
        EXPECT_EQ(c.idOrNone, WireValues::GetIdOrNone(line, L"userid", idOrNone));
        if (c.idOrNone == V)
        {
            EXPECT_EQ(c.expected, idOrNone);
        }
        int64_t size = -99;
        EXPECT_EQ(c.size, WireValues::GetSize(line, L"filesize", size));
        EXPECT_EQ(c.size == V ? c.expected : -99, size);
    }
}
