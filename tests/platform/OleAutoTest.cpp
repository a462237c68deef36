/*
 * Tests for the OLE Automation layer: BSTR length and embedded-NUL handling, VARIANT copy and
 * clear ownership, by-reference variants, numeric coercion with overflow checks, SAFEARRAY
 * creation, locking, bounds and copying, and records laid out by a RecordInfo table. Each test
 * does VariantInit before a VARIANT is used and pairs every allocation with a matching free, clear
 * or destroy. SafeArrayAccessData must be balanced by one SafeArrayUnaccessData before the array
 * can be destroyed.
 */
#include "platform/OleAuto.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(OleAutoTest, StringsKeepTheirLengthAndEmbeddedNuls)
{
    const OLECHAR text[] = {L'a', L'\0', L'b', L'c'};
    // The length is passed explicitly, so the NUL at index 1 is kept and all four characters are
    // stored; a terminator is still expected one past the end.
    BSTR held = SysAllocStringLen(text, 4);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(SysStringLen(held), 4u);
    // The byte length counts the four characters only, not the trailing terminator.
    EXPECT_EQ(SysStringByteLen(held), 4 * sizeof(OLECHAR));
    EXPECT_EQ(std::memcmp(held, text, sizeof(text)), 0);
    EXPECT_EQ(held[4], L'\0');

    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], L'\0');

    // A null source yields no string, and a null BSTR reports length 0, so null behaves as empty
    // in length queries.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);

    // A null source with a length allocates room for three characters without copying anything;
    // only the first is checked to be zero.
    BSTR blank = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 3u);
    EXPECT_EQ(blank[0], L'\0');

    // held is replaced through its address, so the later SysFreeString releases the new "other"
    // string.
    EXPECT_TRUE(SysReAllocString(&held, L"other"));
    EXPECT_STREQ(held, L"other");
    EXPECT_EQ(SysStringLen(held), 5u);

    SysFreeString(held);
    SysFreeString(empty);
    SysFreeString(blank);
    // Freeing a null BSTR is accepted and does nothing.
    SysFreeString(nullptr);
}

TEST(OleAutoTest, VariantCopiesOwnTheirStringsAndClearFreesThem)
{
    VARIANT source;
    VariantInit(&source);
    EXPECT_EQ(source.vt, VT_EMPTY);
    const OLECHAR text[] = {L'x', L'\0', L'y'};
    source.vt = VT_BSTR;
    // The embedded NUL makes a length taken from C-string scanning come out as 1 instead of 3,
    // which the checks below would catch.
    source.bstrVal = SysAllocStringLen(text, 3);

    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    ASSERT_EQ(copy.vt, VT_BSTR);
    // A different pointer shows the copy allocated its own string rather than sharing the
    // source's.
    EXPECT_NE(copy.bstrVal, source.bstrVal);
    EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
    EXPECT_EQ(copy.bstrVal[2], L'y');

    // Copying over a VARIANT that holds a string frees the old one first.
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    // Clearing the source before reading the copy shows the copy's string does not depend on the
    // source's buffer.
    EXPECT_EQ(VariantClear(&source), S_OK);
    EXPECT_EQ(source.vt, VT_EMPTY);
    EXPECT_EQ(copy.bstrVal[0], L'x');
    EXPECT_EQ(VariantClear(&copy), S_OK);

    // A null BSTR is a valid, empty value.
    source.vt = VT_BSTR;
    // source was already cleared, so overwriting its fields leaks nothing.
    source.bstrVal = nullptr;
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    // A null BSTR is copied as null, not turned into an allocated empty string.
    EXPECT_EQ(copy.bstrVal, nullptr);
    VariantClear(&copy);
}

TEST(OleAutoTest, ByReferenceVariantsOwnNothing)
{
    BSTR text = SysAllocString(L"kept");
    LONG number = 7;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_BSTR;
    // The variant points at the test's own local BSTR; the test, not the variant, owns that
    // string.
    ref.pbstrVal = &text;

    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &ref), S_OK);
    // Copying a by-reference variant copies only the pointer, not the string it points at.
    EXPECT_EQ(copy.pbstrVal, &text);
    VariantClear(&copy);
    VariantClear(&ref);
    // Neither clear may free the referenced string, so it must still read "kept" here.
    EXPECT_STREQ(text, L"kept");

    // The clear above reset ref to VT_EMPTY, so its type and pointer are set again.
    ref.vt = VT_BYREF | VT_BSTR;
    ref.pbstrVal = &text;
    // VariantCopyInd follows the reference and produces a plain VT_BSTR holding its own copy of
    // the string.
    ASSERT_EQ(VariantCopyInd(&copy, &ref), S_OK);
    ASSERT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, text);
    EXPECT_STREQ(copy.bstrVal, L"kept");
    VariantClear(&copy);

    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &number;
    ASSERT_EQ(VariantCopyInd(&copy, &ref), S_OK);
    EXPECT_EQ(copy.vt, VT_I4);
    EXPECT_EQ(copy.lVal, 7);
    // text is freed once here, by its owner, after every variant that referenced it has been
    // cleared.
    SysFreeString(text);
}

TEST(OleAutoTest, NumbersConvertWithOverflowChecked)
{
    // Source and expected values are stored as doubles and cast to the variant's member type in
    // the switches below.
    struct Case
    {
        VARTYPE fromVt;
        double from;
        VARTYPE to;
        HRESULT hr;
        double expected;
    };
    // Worked cases: 70000 exceeds the SHORT maximum 32767, -1 has no unsigned form, and 4e9
    // exceeds the LONG maximum 2147483647, so each reports overflow; 2.5 becomes 2; any nonzero
    // becomes VARIANT_TRUE, and true converts back to -1.
    const Case kCases[] = {
        {VT_I2, 5, VT_I4, S_OK, 5},       {VT_I4, 70000, VT_I2, DISP_E_OVERFLOW, 0},
        {VT_R8, 2.5, VT_I4, S_OK, 2},     {VT_I4, -1, VT_UI4, DISP_E_OVERFLOW, 0},
        {VT_I4, 3, VT_BOOL, S_OK, -1},    {VT_BOOL, -1, VT_I4, S_OK, -1},
        {VT_UI4, 4e9, VT_I4, DISP_E_OVERFLOW, 0}, {VT_I4, 9, VT_R4, S_OK, 9},
    };
    for (const Case& c : kCases) {
        // Each failure message names the case's source type, target type and value.
        SCOPED_TRACE(testing::Message() << c.fromVt << " -> " << c.to << " of " << c.from);
        VARIANT source;
        VariantInit(&source);
        source.vt = c.fromVt;
        switch (c.fromVt) {
        case VT_I2: source.iVal = static_cast<SHORT>(c.from); break;
        case VT_I4: source.lVal = static_cast<LONG>(c.from); break;
        case VT_UI4: source.ulVal = static_cast<ULONG>(c.from); break;
        case VT_R8: source.dblVal = c.from; break;
        case VT_BOOL: source.boolVal = c.from != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
        }
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(VariantChangeType(&result, &source, 0, c.to), c.hr);
        // Failed conversions leave result unchecked.
        if (c.hr != S_OK)
            continue;
        ASSERT_EQ(result.vt, c.to);
        // Only I4, R4 and BOOL targets reach this switch; the I2 and UI4 targets appear only in
        // overflow cases.
        switch (c.to) {
        case VT_I4: EXPECT_EQ(result.lVal, static_cast<LONG>(c.expected)); break;
        case VT_R4: EXPECT_EQ(result.fltVal, static_cast<float>(c.expected)); break;
        // For BOOL targets the expected field is not read; any success must give VARIANT_TRUE.
        case VT_BOOL: EXPECT_EQ(result.boolVal, VARIANT_TRUE); break;
        }
    }
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"12");
    VARIANT result;
    VariantInit(&result);
    // A numeric-looking string is still refused with a type mismatch rather than parsed.
    EXPECT_EQ(VariantChangeType(&result, &text, 0, VT_I4), DISP_E_TYPEMISMATCH);
    VariantClear(&text);
}

TEST(OleAutoTest, ShortArraysCopyAndDestroyWithTheirVariant)
{
    // Four SHORT elements with lower bound 0.
    SAFEARRAY* samples = SafeArrayCreateVector(VT_I2, 0, 4);
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(SafeArrayGetDim(samples), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(samples), 2u);
    SHORT* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(samples, reinterpret_cast<void**>(&data)), S_OK);
    // Fills -1500, -500, 500, 1500.
    for (SHORT i = 0; i < 4; ++i)
        data[i] = static_cast<SHORT>(i * 1000 - 1500);
    // A locked array cannot be destroyed.
    EXPECT_EQ(SafeArrayDestroy(samples), DISP_E_ARRAYISLOCKED);
    // The second unaccess has no matching access and is refused, so locks must balance exactly.
    ASSERT_EQ(SafeArrayUnaccessData(samples), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(samples), E_UNEXPECTED);

    LONG lower = -1, upper = -1;
    EXPECT_EQ(SafeArrayGetLBound(samples, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(samples, 1, &upper), S_OK);
    EXPECT_EQ(lower, 0);
    // Bounds are inclusive: 0 + 4 - 1 = 3.
    EXPECT_EQ(upper, 3);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(samples, &vt), S_OK);
    EXPECT_EQ(vt, VT_I2);

    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_I2;
    // From here the array belongs to holder; clearing holder destroys it, so no separate
    // SafeArrayDestroy is made.
    holder.parray = samples;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
    // The copy gets its own array, so clearing holder later leaves it intact.
    ASSERT_NE(copy.parray, samples);
    LONG index = 3;
    SHORT value = 0;
    EXPECT_EQ(SafeArrayGetElement(copy.parray, &index, &value), S_OK);
    // Index 3 holds 3 * 1000 - 1500 = 1500.
    EXPECT_EQ(value, 1500);
    index = 4;
    // Index 4 is one past the upper bound.
    EXPECT_EQ(SafeArrayGetElement(copy.parray, &index, &value), DISP_E_BADINDEX);
    VariantClear(&holder);
    VariantClear(&copy);

    // An empty array holds no data at all.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_I2, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
    // For zero elements the upper bound is 0 + 0 - 1 = -1.
    EXPECT_EQ(upper, -1);
    EXPECT_EQ(SafeArrayDestroy(empty), S_OK);
}

TEST(OleAutoTest, StringArraysOwnTheirElements)
{
    // Lower bound 1, so the valid indexes are 1 and 2.
    SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 1, 2);
    ASSERT_NE(names, nullptr);
    LONG index = 1;
    BSTR first = SysAllocString(L"first");
    EXPECT_EQ(SafeArrayPutElement(names, &index, first), S_OK);
    SysFreeString(first);  // the array holds a copy
    index = 2;
    // A null BSTR is an accepted element value.
    EXPECT_EQ(SafeArrayPutElement(names, &index, nullptr), S_OK);
    index = 0;
    // Index 0 is below the lower bound.
    EXPECT_EQ(SafeArrayPutElement(names, &index, nullptr), DISP_E_BADINDEX);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(names, &copy), S_OK);
    // The original is destroyed first so that reading from the copy proves its strings are
    // independent.
    EXPECT_EQ(SafeArrayDestroy(names), S_OK);
    BSTR read = nullptr;
    index = 1;
    // GetElement hands back a new BSTR that the caller must free.
    ASSERT_EQ(SafeArrayGetElement(copy, &index, &read), S_OK);
    EXPECT_STREQ(read, L"first");
    SysFreeString(read);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
}

// Plain struct whose layout kPairFields describes through offsetof, so record copy and clear can
// locate its BSTR member.
struct Pair
{
    LONG number;
    BSTR text;
};
const RecordField kPairFields[] = {{L"number", offsetof(Pair, number), VT_I4}, {L"text", offsetof(Pair, text), VT_BSTR}};
// The field count 2 must match the length of kPairFields; the size is the struct's sizeof.
const RecordInfo kPairInfo = {L"Pair", {}, sizeof(Pair), kPairFields, 2};

TEST(OleAutoTest, RecordsInVariantsAreCopiedDeeplyAndFreed)
{
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_RECORD;
    holder.pRecInfo = &kPairInfo;
    // calloc zeroes the block, so any field not set below starts as 0 or null; the test makes no
    // separate free of this block.
    holder.pvRecord = std::calloc(1, sizeof(Pair));
    static_cast<Pair*>(holder.pvRecord)->number = 5;
    static_cast<Pair*>(holder.pvRecord)->text = SysAllocString(L"five");

    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
    // The holder is cleared before the copy is read, so the copy's text must be a separate string.
    EXPECT_EQ(VariantClear(&holder), S_OK);
    auto* pair = static_cast<Pair*>(copy.pvRecord);
    EXPECT_EQ(pair->number, 5);
    EXPECT_STREQ(pair->text, L"five");
    EXPECT_EQ(VariantClear(&copy), S_OK);
}

}  // namespace
