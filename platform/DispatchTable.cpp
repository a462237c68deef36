/*
 * Runs the table-driven IDispatch. GetIDsOfNames matches names against the table entries and their
 * comma-separated parameter lists. Invoke finds an entry by dispatch id and checks the call flags
 * and the argument count. It then coerces each argument from rgvarg's reversed order into
 * declaration order and passes the array to the entry's call thunk. Coerced arguments borrow from
 * the caller's VARIANTs. StoreRecordResult lets the generated thunks hand back a record result
 * owned by the result VARIANT.
 */
#include "platform/DispatchTable.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>

namespace {

// a must be NUL-terminated but b need not be; only b's first bLength characters count, and a must
// end exactly there. With bLength 4, a "GAIN" matches b "gain,mode", while "gains" fails on a[4].
// Checking a[i] for NUL stops the loop from reading past a shorter a.
bool SameNameIgnoringCase(const OLECHAR* a, const OLECHAR* b, size_t bLength)
{
    for (size_t i = 0; i < bLength; ++i) {
        if (a[i] == L'\0' || std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    }
    return a[bLength] == L'\0';
}

// The position of name among the comma-separated parameter names, or -1.
DISPID FindParamName(const OLECHAR* paramNames, const OLECHAR* name)
{
    if (paramNames == nullptr || name == nullptr)
        return DISPID_UNKNOWN;
    // index counts comma-separated segments and no spaces are trimmed. For paramNames "level,mute"
    // and name "MUTE", "level" fails, start moves past the comma, the segment has length 4 and
    // matches, so the answer is 1. With "level, mute" the segment " mute" would not match.
    DISPID index = 0;
    const OLECHAR* start = paramNames;
    while (true) {
        const OLECHAR* end = std::wcschr(start, L',');
        size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::wcslen(start);
        if (SameNameIgnoringCase(name, start, length))
            return index;
        if (end == nullptr)
            return DISPID_UNKNOWN;
        start = end + 1;
        ++index;
    }
}

// Brings one argument to the declared type: numbers convert, everything
// else must match. The result borrows what it points at.
HRESULT CoerceArgument(const VARIANT& given, VARTYPE declared, const RecordInfo* record, VARIANT* out)
{
    const VARIANT* arg = &given;
    // A by-reference VARIANT stands for what it points at.
    if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal != nullptr)
        arg = arg->pvarVal;
    VariantInit(out);
    // A by-reference parameter must arrive with exactly the declared type, with no conversion. The
    // output points at the caller's storage, so the method's writes reach the caller's variable.
    if (declared & VT_BYREF) {
        if (arg->vt != declared || arg->byref == nullptr)
            return DISP_E_TYPEMISMATCH;
        *out = *arg;
        return S_OK;
    }
    switch (declared) {
    case VT_BSTR:
        if (arg->vt == VT_BSTR) {
            *out = *arg;
            return S_OK;
        }
        // The caller's string is handed on without a copy; ownership stays with the caller.
        if (arg->vt == (VT_BYREF | VT_BSTR)) {
            out->vt = VT_BSTR;
            out->bstrVal = *arg->pbstrVal;
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    case VT_RECORD:
        // The record type is checked by RecordInfo pointer identity, and both by-value and
        // by-reference records are accepted.
        if ((arg->vt & ~VT_BYREF) != VT_RECORD || arg->pRecInfo != record || arg->pvRecord == nullptr)
            return DISP_E_TYPEMISMATCH;
        out->vt = VT_RECORD;
        out->pvRecord = arg->pvRecord;
        out->pRecInfo = arg->pRecInfo;
        return S_OK;
    case VT_ARRAY:
        out->vt = VT_ARRAY;
        // An empty or null argument is accepted as "no array".
        if (arg->vt == VT_EMPTY || arg->vt == VT_NULL)
            return S_OK;
        if ((arg->vt & (VT_ARRAY | VT_BYREF)) == VT_ARRAY) {
            out->parray = arg->parray;
            return S_OK;
        }
        if ((arg->vt & (VT_ARRAY | VT_BYREF)) == (VT_ARRAY | VT_BYREF) && arg->pparray != nullptr) {
            out->parray = *arg->pparray;
            return S_OK;
        }
        return DISP_E_TYPEMISMATCH;
    default:
        // Numbers and booleans go through VariantChangeType, and its failure HRESULT is answered
        // as is. For example, a VT_I2 5 for a VT_I4 parameter becomes lVal 5.
        return VariantChangeType(out, arg, 0, declared);
    }
}

}  // namespace

const DispatchMethod* DispatchFindMethod(const DispatchInterface& table, DISPID dispid)
{
    // Linear search; if two entries share an id, the first one wins.
    for (UINT i = 0; i < table.methodCount; ++i) {
        if (table.methods[i].dispid == dispid)
            return &table.methods[i];
    }
    return nullptr;
}

HRESULT DispatchGetIDsOfNames(const DispatchInterface& table, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId)
{
    // Zero names succeed without touching either array.
    if (cNames == 0)
        return S_OK;
    if (rgszNames == nullptr || rgDispId == nullptr)
        return E_INVALIDARG;
    const DispatchMethod* found = nullptr;
    for (UINT i = 0; i < table.methodCount && rgszNames[0] != nullptr; ++i) {
        // The length passed is the table name's, so only the whole name matches: "initvoip" finds
        // "InitVoIP", but "Init" does not.
        if (SameNameIgnoringCase(rgszNames[0], table.methods[i].name, std::wcslen(table.methods[i].name))) {
            found = &table.methods[i];
            break;
        }
    }
    HRESULT hr = S_OK;
    rgDispId[0] = found != nullptr ? found->dispid : DISPID_UNKNOWN;
    if (found == nullptr)
        hr = DISP_E_UNKNOWNNAME;
    // Each parameter name resolves to its declaration position. One miss makes the overall answer
    // DISP_E_UNKNOWNNAME, while the other ids are still filled in. An unknown method leaves every
    // id as DISPID_UNKNOWN.
    for (UINT i = 1; i < cNames; ++i) {
        rgDispId[i] = found != nullptr ? FindParamName(found->paramNames, rgszNames[i]) : DISPID_UNKNOWN;
        if (rgDispId[i] == DISPID_UNKNOWN)
            hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispatchInvoke(const DispatchInterface& table, void* object, DISPID dispIdMember, WORD wFlags,
                       DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr)
{
    const DispatchMethod* method = DispatchFindMethod(table, dispIdMember);
    if (method == nullptr || object == nullptr)
        return DISP_E_MEMBERNOTFOUND;
    // Methods only; a method with a result may also be read as a property.
    if ((wFlags & DISPATCH_METHOD) == 0 && !((wFlags & DISPATCH_PROPERTYGET) && method->result != VT_EMPTY))
        return DISP_E_MEMBERNOTFOUND;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    // A null DISPPARAMS is treated as a call with no arguments.
    if (pDispParams == nullptr)
        pDispParams = &none;
    if (pDispParams->cNamedArgs > 0)
        return DISP_E_NONAMEDARGS;
    // The count must be exact; there are no optional parameters.
    if (pDispParams->cArgs != method->paramCount)
        return DISP_E_BADPARAMCOUNT;
    if (pDispParams->cArgs > 0 && pDispParams->rgvarg == nullptr)
        return E_INVALIDARG;

    // DispatchEntry's static_assert keeps paramCount within this array. Only the first paramCount
    // slots are written.
    VARIANT args[MAX_DISPATCH_PARAMS];
    for (UINT i = 0; i < method->paramCount; ++i) {
        // rgvarg holds the last argument first.
        UINT given = method->paramCount - 1 - i;
        // For paramCount 3, params[0] is taken from rgvarg[2]. On failure, *puArgErr reports the
        // index in rgvarg, not the declaration position.
        HRESULT hr = CoerceArgument(pDispParams->rgvarg[given], method->params[i], method->paramRecords[i], &args[i]);
        if (FAILED(hr)) {
            if (puArgErr != nullptr)
                *puArgErr = given;
            return hr;
        }
    }
    if (pVarResult != nullptr)
        VariantInit(pVarResult);
    return method->call(object, args, pVarResult);
}

namespace dispatch_detail {

HRESULT StoreRecordResult(const RecordInfo* info, void* record, VARIANT* result)
{
    // Nobody receives the result, so the record's contents are cleared here.
    if (result == nullptr) {
        RecordClear(info, record);
        return S_OK;
    }
    VariantInit(result);
    // The thunk's record is a local value, so its bytes are copied into a malloc'd block that the
    // result VARIANT then owns.
    void* copy = std::malloc(info->size);
    if (copy == nullptr) {
        RecordClear(info, record);
        // On allocation failure the contents are cleared, so the record's strings do not leak, and
        // the result stays empty.
        return E_OUTOFMEMORY;
    }
    // The strings move with the bytes.
    std::memcpy(copy, record, info->size);
    result->vt = VT_RECORD;
    result->pvRecord = copy;
    result->pRecInfo = info;
    return S_OK;
}

}  // namespace dispatch_detail
