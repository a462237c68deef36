/*
 * Checks WireValues' readers of key=value fields in protocol lines: ids, ids that may be none,
 * sizes, counts and sets of ids. Each reports VALID, MALFORMED or MISSING. The table cases put one
 * value under two keys in one line so that all four number readers see the same text, and sentinel
 * outputs show whether a reader wrote its result when it didn't succeed.
 */
#include "client/WireValues.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using velmoran::client::WireValues;

TEST(WireValuesTest, IdsAndSizesOutOfRangeAreNotValues)
{
    struct Case
    {
        const wchar_t* value; // null: the key is missing
        WireValues::Result id, idOrNone, size, count;
        int64_t expected;
    };
    // Single-letter names keep each table row to one line.
    const WireValues::Result M = WireValues::MALFORMED, V = WireValues::VALID, N = WireValues::MISSING;
    // Per the rows: ids take 1 to 2147483647; id-or-none also takes 0 and -5; sizes take values
    // above the 32-bit range, such as 4294967307, but no negatives; counts take 0 but not
    // negatives.
    const Case cases[] = {
        {L"7", V, V, V, V, 7},
        {L"2147483647", V, V, V, V, 2147483647},
        {L"2147483648", M, M, V, M, 2147483648LL},
        {L"4294967307", M, M, V, M, 4294967307LL},
        {L"0", M, V, V, V, 0},
        {L"-5", M, V, M, M, -5},
        {L"-2147483648", M, M, M, M, 0},
        {L"99999999999999999999", M, M, M, M, 0},
        {L"12abc", M, M, M, M, 0},
        // The server writes no sign before a number: one is no number.
        {L"+13", M, M, M, M, 0},
        {L"+0", M, M, M, M, 0},
        {L"-", M, M, M, M, 0},
        {L"--5", M, M, M, M, 0},
        {L"\"\"", M, M, M, M, 0},
        {nullptr, N, N, N, N, 0},
    };
    for (const Case& c : cases)
    {
        // The missing case sends a line that has neither key, so every reader reports MISSING.
        const std::wstring line = c.value ? L"adduser userid=" + std::wstring(c.value) + L" filesize=" + c.value
                                          : std::wstring(L"adduser nickname=\"x\"");
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        int id = -99;
        EXPECT_EQ(c.id, WireValues::GetId(line, L"userid", id));
        // The id is written only on VALID; otherwise -99 must remain.
        EXPECT_EQ(c.id == V ? c.expected : -99, id);
        int idOrNone = -99;
        EXPECT_EQ(c.idOrNone, WireValues::GetIdOrNone(line, L"userid", idOrNone));
        // Only a valid result's value is checked here; what the output holds after other results
        // is left open.
        if (c.idOrNone == V)
        {
            EXPECT_EQ(c.expected, idOrNone);
        }
        int64_t size = -99;
        EXPECT_EQ(c.size, WireValues::GetSize(line, L"filesize", size));
        EXPECT_EQ(c.size == V ? c.expected : -99, size);
        int count = -99;
        EXPECT_EQ(c.count, WireValues::GetCount(line, L"filesize", count));
        EXPECT_EQ(c.count == V ? c.expected : -99, count);
    }
}

// A set of ids is taken whole or not at all.
TEST(WireValuesTest, ASetOfIdsHoldsIdsOnly)
{
    struct Case
    {
        const wchar_t* value; // null: the key is missing
        WireValues::Result result;
        std::set<int> expected;
    };
    const WireValues::Result M = WireValues::MALFORMED, V = WireValues::VALID, N = WireValues::MISSING;
    const Case cases[] = {
        {L"[]", V, {}},
        {L"[7]", V, {7}},
        {L"[3,1,2147483647]", V, {1, 3, 2147483647}},
        {L"[1,-5]", M, {99}},
        {L"[4294967307]", M, {99}},
        {L"[0]", M, {99}},
        {L"[1,,2]", M, {99}},
        {L"[1,]", M, {99}},
        {L"[1,x]", M, {99}},
        {L"[+13]", M, {99}},
        {nullptr, N, {99}},
    };
    for (const Case& c : cases)
    {
        const std::wstring line = c.value ? L"addchannel operators=" + std::wstring(c.value)
                                          : std::wstring(L"addchannel topic=\"x\"");
        SCOPED_TRACE(std::string(line.begin(), line.end()));
        // Starting from {99}, a set that fails must come back unchanged, so no partial set is
        // kept.
        std::set<int> ids{99};
        // The set reader works on the parsed line, not on the raw text.
        EXPECT_EQ(c.result, WireValues::GetIdSet(WireValues::ParseLine(line), L"operators", ids));
        EXPECT_EQ(c.expected, ids);
    }
}
