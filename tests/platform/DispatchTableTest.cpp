/*
 * Tests the dispatch table that turns DispatchEntry method pointers into IDispatch names, ids and
 * typed calls. DispatchEntry derives each method's parameter and result VARIANT types from its C++
 * signature, and a trailing pointer parameter becomes the result. Sample forwards GetIDsOfNames
 * and Invoke to DispatchGetIDsOfNames and DispatchInvoke with kSampleInterface, while struct
 * arguments go through RecordInfo tables found through RecordTraits specialisations. The Call
 * helper reverses the arguments into DISPPARAMS order, so each test can list them as declared, and
 * the tests cover conversion, by-reference write-back, records, arrays and the dispatch error
 * codes.
 */
#include "platform/DispatchTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

// Mode travels as VT_I4, and MODE_JITTER's 3 goes through SetMode unchanged.
enum Mode
{
    MODE_STABLE = 0,
    MODE_JITTER = 3
};

struct Gain
{
    LONG level;
    LONG maxGain;
};

struct Person
{
    LONG id;
    BSTR name;
};

// Each field gives a member's name, byte offset and VARIANT type, which lets record arguments be
// described without knowing the C++ struct.
const RecordField kGainFields[] = {{L"level", offsetof(Gain, level), VT_I4},
                                   {L"maxGain", offsetof(Gain, maxGain), VT_I4}};
// Size comes from sizeof(Gain), and the count 2 must match kGainFields, since the table is given
// as an array plus a count.
const RecordInfo kGainInfo = {L"Gain", {}, sizeof(Gain), kGainFields, 2};
const RecordField kPersonFields[] = {{L"id", offsetof(Person, id), VT_I4}, {L"name", offsetof(Person, name), VT_BSTR}};
const RecordInfo kPersonInfo = {L"Person", {}, sizeof(Person), kPersonFields, 2};

}  // namespace

// These specialisations let DispatchEntry find the RecordInfo for a Gain or Person in a signature;
// EntriesDescribeTheirMethods checks that GetPerson's resultRecord is kPersonInfo.
template <>
struct RecordTraits<Gain>
{
    static const RecordInfo* Info() { return &kGainInfo; }
};
template <>
struct RecordTraits<Person>
{
    static const RecordInfo* Info() { return &kPersonInfo; }
};

namespace {

// Covers each argument kind the table handles: integers, text, flags, by-reference floats, records
// in and out, an enum, an unsigned value, an array and no arguments.
struct ISample : public IDispatch
{
    virtual HRESULT Add(LONG a, LONG b, LONG* ret) = 0;
    virtual HRESULT Echo(BSTR text, BSTR* ret) = 0;
    virtual HRESULT Negate(VARIANT_BOOL flag, VARIANT_BOOL* ret) = 0;
    virtual HRESULT GetPosition(LONG id, float* x, float* y, VARIANT_BOOL* ret) = 0;
    virtual HRESULT GetPerson(LONG id, Person* ret) = 0;
    virtual HRESULT SetGain(const Gain* gain, VARIANT_BOOL* ret) = 0;
    virtual HRESULT SetMode(Mode mode, Mode* ret) = 0;
    virtual HRESULT Mask(ULONG bits, LONG* ret) = 0;
    virtual HRESULT Audio(LONG id, SAFEARRAY** samples, LONG count) = 0;
    virtual HRESULT Nothing() = 0;

protected:
    ~ISample() = default;
};

// Call uses ids 1 to 10; the "a,b" string on Add names its parameters, so GetIDsOfNames can
// resolve a parameter name after the method name.
const DispatchMethod kSampleMethods[] = {
    DispatchEntry<&ISample::Add>(L"Add", 1, L"Add two numbers", L"a,b"),
    DispatchEntry<&ISample::Echo>(L"Echo", 2, L"Echo a text"),
    DispatchEntry<&ISample::Negate>(L"Negate", 3, L"Negate a flag"),
    DispatchEntry<&ISample::GetPosition>(L"GetPosition", 4, L"Where a user is"),
    DispatchEntry<&ISample::GetPerson>(L"GetPerson", 5, L"A person"),
    DispatchEntry<&ISample::SetGain>(L"SetGain", 6, L"Set the gain"),
    DispatchEntry<&ISample::SetMode>(L"SetMode", 7, L"Set the mode"),
    DispatchEntry<&ISample::Mask>(L"Mask", 8, L"Mask bits"),
    DispatchEntry<&ISample::Audio>(L"Audio", 9, L"Audio data"),
    DispatchEntry<&ISample::Nothing>(L"Nothing", 10, L"Does nothing"),
};
// The count 10 must match the entries in kSampleMethods.
const DispatchInterface kSampleInterface = {L"ISample", {0x1234, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, L"Sample",
                                            kSampleMethods, 10, false};

class Sample final : public ISample
{
public:
    // Sample is neither counted nor queryable: it lives on the stack and is reached only through
    // Invoke and GetIDsOfNames.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        return DispatchGetIDsOfNames(kSampleInterface, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                   UINT* argErr) override
    {
        return DispatchInvoke(kSampleInterface, static_cast<ISample*>(this), id, flags, params, result, info, argErr);
    }

    HRESULT Add(LONG a, LONG b, LONG* ret) override
    {
        *ret = a + b;
        return S_OK;
    }
    HRESULT Echo(BSTR text, BSTR* ret) override
    {
        *ret = SysAllocStringLen(text, SysStringLen(text));
        return S_OK;
    }
    HRESULT Negate(VARIANT_BOOL flag, VARIANT_BOOL* ret) override
    {
        *ret = flag ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    // Reads and updates *x but overwrites *y, so one call shows a reference passed in and written
    // back: x 1.0 with id 3 becomes 4.0.
    HRESULT GetPosition(LONG id, float* x, float* y, VARIANT_BOOL* ret) override
    {
        *x += static_cast<float>(id);
        *y = 2.5f;
        *ret = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT GetPerson(LONG id, Person* ret) override
    {
        ret->id = id;
        // The new name leaves inside the result record, and the test frees it by clearing the
        // result.
        ret->name = SysAllocString(L"Ada");
        return S_OK;
    }
    HRESULT SetGain(const Gain* gain, VARIANT_BOOL* ret) override
    {
        m_gain = *gain;
        *ret = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT SetMode(Mode mode, Mode* ret) override
    {
        *ret = mode;
        return S_OK;
    }
    HRESULT Mask(ULONG bits, LONG* ret) override
    {
        *ret = static_cast<LONG>(bits & 0x0F);
        return S_OK;
    }
    // Keeps what arrived, then returns E_FAIL, which the array test expects Invoke to pass back
    // unchanged.
    HRESULT Audio(LONG id, SAFEARRAY** samples, LONG count) override
    {
        m_audioId = id;
        m_audioCount = count;
        m_audioArray = *samples;
        return E_FAIL;
    }
    HRESULT Nothing() override
    {
        ++m_nothingCalls;
        return S_OK;
    }

    Gain m_gain = {};
    LONG m_audioId = 0;
    // Starts at -1 so a call that passes count 0 is visible.
    LONG m_audioCount = -1;
    SAFEARRAY* m_audioArray = nullptr;
    int m_nothingCalls = 0;
};

// Holds only a number and owns nothing, so these VARIANTs need no clearing.
VARIANT Long(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// Invokes a method with the arguments in declaration order.
HRESULT Call(IDispatch* object, DISPID id, std::vector<VARIANT> args, VARIANT* result, UINT* argErr = nullptr)
{
    // DISPPARAMS lists arguments last first, so {a, b} becomes rgvarg {b, a}; the VARIANT copies
    // are shallow, so the caller still owns any BSTR or array inside.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // With no arguments, rgvarg is null and cArgs is 0; named arguments are never sent.
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()),
                         0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, nullptr, argErr);
}

TEST(DispatchTableTest, EntriesDescribeTheirMethods)
{
    const DispatchMethod& position = kSampleMethods[3];
    // GetPosition takes its id and two float references as parameters, and its last pointer
    // becomes the VT_BOOL result, leaving 3 parameters.
    EXPECT_EQ(position.paramCount, 3u);
    EXPECT_EQ(position.params[0], VT_I4);
    EXPECT_EQ(position.params[1], VT_BYREF | VT_R4);
    EXPECT_EQ(position.params[2], VT_BYREF | VT_R4);
    EXPECT_EQ(position.result, VT_BOOL);
    EXPECT_EQ(kSampleMethods[1].params[0], VT_BSTR);
    EXPECT_EQ(kSampleMethods[1].result, VT_BSTR);
    EXPECT_EQ(kSampleMethods[4].result, VT_RECORD);
    EXPECT_EQ(kSampleMethods[4].resultRecord, &kPersonInfo);
    EXPECT_EQ(kSampleMethods[5].params[0], VT_RECORD);
    EXPECT_EQ(kSampleMethods[6].params[0], VT_I4);
    // An unsigned ULONG parameter is described as VT_UI4.
    EXPECT_EQ(kSampleMethods[7].params[0], VT_UI4);
    EXPECT_EQ(kSampleMethods[8].paramCount, 3u);
    // SAFEARRAY** is described as VT_ARRAY with no element type, and since Audio's last parameter
    // is not a pointer it has no result.
    EXPECT_EQ(kSampleMethods[8].params[1], VT_ARRAY);
    EXPECT_EQ(kSampleMethods[8].result, VT_EMPTY);
    EXPECT_EQ(kSampleMethods[9].paramCount, 0u);
    EXPECT_STREQ(kSampleMethods[2].help, L"Negate a flag");
}

TEST(DispatchTableTest, NamesAreFoundWithoutRegardToCase)
{
    Sample sample;
    OLECHAR add[] = L"aDD";
    OLECHAR b[] = L"B";
    OLECHAR missing[] = L"Subtract";
    LPOLESTR names[] = {add, b};
    DISPID ids[2] = {0, 0};
    // The method name matches in any case, and "B" resolves as Add's parameter, giving ids 1 and
    // 1.
    EXPECT_EQ(sample.GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids), S_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 1);
    names[0] = missing;
    EXPECT_EQ(sample.GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME);
    // A name that is not found fails, and its slot is set to DISPID_UNKNOWN.
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
}

TEST(DispatchTableTest, InvokeCallsWithConvertedArgumentsAndReturnsTheResult)
{
    Sample sample;
    VARIANT result;
    VariantInit(&result);

    VARIANT small;
    VariantInit(&small);
    small.vt = VT_I2;
    small.iVal = 40;
    // A VT_I2 of 40 is widened for the LONG parameter: 40 + 2 = 42.
    ASSERT_EQ(Call(&sample, 1, {small, Long(2)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);

    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    const OLECHAR withNul[] = {L'a', L'\0', L'b'};
    text.bstrVal = SysAllocStringLen(withNul, 3);
    // Echo copies by length, so all three characters, including the inner nul, come back.
    ASSERT_EQ(Call(&sample, 2, {text}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(result.bstrVal), 3u);
    VariantClear(&result);
    VariantClear(&text);

    // A result nobody asked for is freed, not leaked.
    text.vt = VT_BSTR;
    // A null BSTR is accepted as a text argument.
    text.bstrVal = nullptr;
    EXPECT_EQ(Call(&sample, 2, {text}, nullptr), S_OK);

    VARIANT flag;
    VariantInit(&flag);
    flag.vt = VT_BOOL;
    flag.boolVal = VARIANT_FALSE;
    ASSERT_EQ(Call(&sample, 3, {flag}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);

    ASSERT_EQ(Call(&sample, 7, {Long(MODE_JITTER)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, MODE_JITTER);

    VARIANT bits;
    VariantInit(&bits);
    bits.vt = VT_UI4;
    bits.ulVal = 255;
    // 255 masked with 0x0F gives 15.
    ASSERT_EQ(Call(&sample, 8, {bits}, &result), S_OK);
    EXPECT_EQ(result.lVal, 15);

    // A method with no result leaves result as VT_EMPTY.
    ASSERT_EQ(Call(&sample, 10, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(sample.m_nothingCalls, 1);
}

TEST(DispatchTableTest, ByReferenceArgumentsAreWrittenThrough)
{
    Sample sample;
    float x = 1.0f, y = 0.0f;
    VARIANT px, py;
    VariantInit(&px);
    VariantInit(&py);
    px.vt = VT_BYREF | VT_R4;
    px.pfltVal = &x;
    py.vt = VT_BYREF | VT_R4;
    py.pfltVal = &y;
    VARIANT result;
    VariantInit(&result);
    // Call reverses the list, so id 3 is last in rgvarg and py is first.
    ASSERT_EQ(Call(&sample, 4, {Long(3), px, py}, &result), S_OK);
    EXPECT_EQ(x, 4.0f);
    EXPECT_EQ(y, 2.5f);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);

    // A by-value float where a reference is declared is refused.
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = 1;
    UINT argErr = 99;
    EXPECT_EQ(Call(&sample, 4, {Long(3), value, py}, &result, &argErr), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argErr, 1u);  // rgvarg index: the second of three, counted from the last
}

TEST(DispatchTableTest, RecordsGoInAndComeOutOwned)
{
    Sample sample;
    Gain gain = {1200, 30};
    VARIANT record;
    VariantInit(&record);
    record.vt = VT_RECORD;
    // The VARIANT points at the test's own Gain and at its RecordInfo, and SetGain copies the
    // struct into m_gain.
    record.pvRecord = &gain;
    record.pRecInfo = &kGainInfo;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(Call(&sample, 6, {record}, &result), S_OK);
    EXPECT_EQ(sample.m_gain.level, 1200);
    EXPECT_EQ(sample.m_gain.maxGain, 30);

    // The record of another type is not taken for it.
    Person stranger = {};
    record.pvRecord = &stranger;
    record.pRecInfo = &kPersonInfo;
    EXPECT_EQ(Call(&sample, 6, {record}, &result), DISP_E_TYPEMISMATCH);

    ASSERT_EQ(Call(&sample, 5, {Long(9)}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_RECORD);
    // The returned record points at kPersonInfo, and this result owns it until VariantClear.
    ASSERT_EQ(result.pRecInfo, &kPersonInfo);
    auto* person = static_cast<Person*>(result.pvRecord);
    EXPECT_EQ(person->id, 9);
    EXPECT_STREQ(person->name, L"Ada");
    VariantClear(&result);
    EXPECT_EQ(Call(&sample, 5, {Long(9)}, nullptr), S_OK);
}

TEST(DispatchTableTest, ArraysArriveAsGivenOrAsNone)
{
    Sample sample;
    // Audio receives this same SAFEARRAY pointer, as the pointer comparison below shows, so the
    // test still owns it.
    SAFEARRAY* samples = SafeArrayCreateVector(VT_I2, 0, 3);
    VARIANT array;
    VariantInit(&array);
    array.vt = VT_ARRAY | VT_I2;
    array.parray = samples;
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(Call(&sample, 9, {Long(4), array, Long(3)}, &result), E_FAIL);
    EXPECT_EQ(sample.m_audioArray, samples);
    EXPECT_EQ(sample.m_audioCount, 3);
    VariantClear(&array);

    VARIANT none;
    VariantInit(&none);
    // A VT_EMPTY where an array is declared arrives as a null SAFEARRAY pointer.
    EXPECT_EQ(Call(&sample, 9, {Long(4), none, Long(0)}, &result), E_FAIL);
    EXPECT_EQ(sample.m_audioArray, nullptr);
    EXPECT_EQ(sample.m_audioCount, 0);
}

TEST(DispatchTableTest, MismatchedCallsAnswerTheDispatchErrors)
{
    Sample sample;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"5");
    VARIANT big;
    VariantInit(&big);
    big.vt = VT_R8;
    big.dblVal = 1e12;

    struct Case
    {
        const char* what;
        DISPID id;
        std::vector<VARIANT> args;
        HRESULT hr;
    };
    // Each case must fail without touching result; for example 1e12 does not fit a LONG and gives
    // DISP_E_OVERFLOW, and the BSTR "5" is refused for a number, not parsed.
    const Case kCases[] = {
        {"unknown id", 77, {}, DISP_E_MEMBERNOTFOUND},
        {"too few", 1, {Long(1)}, DISP_E_BADPARAMCOUNT},
        {"too many", 1, {Long(1), Long(2), Long(3)}, DISP_E_BADPARAMCOUNT},
        {"none for one", 3, {}, DISP_E_BADPARAMCOUNT},
        {"text for a number", 1, {Long(1), text}, DISP_E_TYPEMISMATCH},
        {"number for a text", 2, {Long(1)}, DISP_E_TYPEMISMATCH},
        {"number too big", 1, {big, Long(1)}, DISP_E_OVERFLOW},
        {"number for an array", 9, {Long(1), Long(2), Long(3)}, DISP_E_TYPEMISMATCH},
    };
    // A fresh result per case, so any VT left set by a failed call would show up.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        VARIANT result;
        VariantInit(&result);
        EXPECT_EQ(Call(&sample, c.id, c.args, &result), c.hr);
        EXPECT_EQ(result.vt, VT_EMPTY);
    }

    // Named arguments and property puts are not served.
    DISPID named = 0;
    VARIANT args[2] = {Long(1), Long(2)};
    // One named argument, DISPID 0, alongside two positional ones.
    DISPPARAMS params = {args, &named, 2, 1};
    EXPECT_EQ(sample.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), DISP_E_NONAMEDARGS);
    params.cNamedArgs = 0;
    EXPECT_EQ(sample.Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // text owns its BSTR and is cleared only after every case has used it.
    VariantClear(&text);
}

}  // namespace
