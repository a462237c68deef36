#ifndef VELMORAN_TESTS_CONTROL_INVOKETESTSUPPORT_H
#define VELMORAN_TESTS_CONTROL_INVOKETESTSUPPORT_H

// Calls into a control through IDispatch::Invoke, as an automation host
// does, and shows each answer as one short text.

#include "control/IKivVoIP.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace invoketest {

// One argument as Invoke takes it. By-reference and record arguments point
// at storage the caller keeps.
struct Arg
{
    VARIANT v;
};

inline Arg I4(LONG value)
{
    Arg a;
    VariantInit(&a.v);
    a.v.vt = VT_I4;
    a.v.lVal = value;
    return a;
}

inline Arg UI4(ULONG value)
{
    Arg a;
    VariantInit(&a.v);
    a.v.vt = VT_UI4;
    a.v.ulVal = value;
    return a;
}

inline Arg Bool(bool value)
{
    Arg a;
    VariantInit(&a.v);
    a.v.vt = VT_BOOL;
    a.v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return a;
}

inline Arg R4(float value)
{
    Arg a;
    VariantInit(&a.v);
    a.v.vt = VT_R4;
    a.v.fltVal = value;
    return a;
}

// The string is owned by the call's argument list.
inline Arg Str(const wchar_t* text)
{
    Arg a;
    VariantInit(&a.v);
    a.v.vt = VT_BSTR;
    a.v.bstrVal = text != nullptr ? SysAllocString(text) : nullptr;
    return a;
}

inline Arg RefR4(float* value)
{
    Arg a;
    VariantInit(&a.v);
    a.v.vt = VT_BYREF | VT_R4;
    a.v.pfltVal = value;
    return a;
}

inline Arg RefBool(VARIANT_BOOL* value)
{
    Arg a;
    VariantInit(&a.v);
    a.v.vt = VT_BYREF | VT_BOOL;
    a.v.pboolVal = value;
    return a;
}

inline Arg Agc(AGC* value)
{
    Arg a;
    VariantInit(&a.v);
    a.v.vt = VT_RECORD;
    a.v.pvRecord = value;
    a.v.pRecInfo = RecordTraits<AGC>::Info();
    return a;
}

// A VARIANT_BOOL answer as Describe shows it.
const char* const B0 = "BOOL 0";
const char* const BT = "BOOL -1";

// The answer as text: "I4 -1", "BOOL 0", "BSTR null", "BSTR \"x\"", "RECORD zero", "RECORD set".
inline std::string Describe(const VARIANT& result)
{
    std::ostringstream out;
    switch (result.vt) {
    case VT_I4:
        out << "I4 " << result.lVal;
        break;
    case VT_BOOL:
        out << "BOOL " << result.boolVal;
        break;
    case VT_BSTR:
        if (result.bstrVal == nullptr) {
            out << "BSTR null";
        } else {
            std::wstring text(result.bstrVal);
            out << "BSTR \"" << std::string(text.begin(), text.end()) << "\"";
        }
        break;
    case VT_RECORD: {
        bool zero = true;
        const unsigned char* bytes = static_cast<const unsigned char*>(result.pvRecord);
        for (ULONG i = 0; bytes != nullptr && i < result.pRecInfo->size; ++i)
            zero = zero && bytes[i] == 0;
        out << (zero ? "RECORD zero" : "RECORD set");
        break;
    }
    default:
        out << "VT " << result.vt;
    }
    return out.str();
}

// Calls a method by its dispatch id with the arguments in declaration
// order; the answer as Describe gives it, or "HRESULT <n>" when the call failed.
inline std::string CallText(IDispatch* control, DISPID id, std::vector<Arg> args, VARIANT* kept = nullptr)
{
    std::vector<VARIANT> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        reversed.push_back(it->v);
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    UINT argErr = 0;
    HRESULT hr = control->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr, &argErr);
    // Only the texts belong to the call; records and references are the caller's.
    for (VARIANT& v : reversed)
        if (v.vt == VT_BSTR)
            VariantClear(&v);
    if (hr != S_OK) {
        VariantClear(&result);
        return "HRESULT " + std::to_string(hr);
    }
    std::string text = Describe(result);
    if (kept != nullptr)
        *kept = result;
    else
        VariantClear(&result);
    return text;
}

// Arguments of the method's types, all zero or empty; by-reference ones point at `scratch`.
struct Scratch
{
    float x = 1.5f, y = 2.5f, z = 3.5f;
    VARIANT_BOOL left = static_cast<VARIANT_BOOL>(7), right = static_cast<VARIANT_BOOL>(7);
    AGC agc = {8000, 12, -40, 30};
};

inline std::vector<Arg> DefaultArgs(DISPID id, Scratch& scratch)
{
    const DispatchMethod* method = DispatchFindMethod(g_kivVoIPInterface, id);
    std::vector<Arg> args;
    int refFloat = 0, refBool = 0;
    for (UINT i = 0; method != nullptr && i < method->paramCount; ++i) {
        switch (method->params[i]) {
        case VT_I4: args.push_back(I4(0)); break;
        case VT_UI4: args.push_back(UI4(0)); break;
        case VT_BOOL: args.push_back(Bool(false)); break;
        case VT_R4: args.push_back(R4(0)); break;
        case VT_BSTR: args.push_back(Str(L"")); break;
        case VT_BYREF | VT_R4:
            args.push_back(RefR4(refFloat == 0 ? &scratch.x : refFloat == 1 ? &scratch.y : &scratch.z));
            ++refFloat;
            break;
        case VT_BYREF | VT_BOOL:
            args.push_back(RefBool(refBool++ == 0 ? &scratch.left : &scratch.right));
            break;
        case VT_RECORD: args.push_back(Agc(&scratch.agc)); break;
        default: break;
        }
    }
    return args;
}

// A fresh directory under the temporary directory, removed with its files.
class ScratchDir
{
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmoran-control-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr)
            m_path = name.data();
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace invoketest

#endif
