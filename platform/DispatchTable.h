// IDispatch driven by a table instead of a type library. Each automation
// interface is described by one DispatchInterface: its methods with name,
// dispatch id, parameter types, result type and help text. The table answers
// GetIDsOfNames, checks and converts the arguments of Invoke and calls the
// C++ method, and registers the library's keys.
//
// An entry is made from the method itself, so its types cannot drift:
//     DispatchEntry<&IKivVoIP::InitVoIP>(L"InitVoIP", 1, L"Initialize the VoIP client")
// The method returns HRESULT. Parameters map as LONG -> VT_I4, ULONG -> VT_UI4,
// float -> VT_R4, double -> VT_R8, VARIANT_BOOL -> VT_BOOL, BSTR -> VT_BSTR,
// any enum -> VT_I4, T* of those -> VT_BYREF|vt (in/out), a record pointer
// (R* or const R*, with RecordTraits<R> declared) -> VT_RECORD, SAFEARRAY*
// and SAFEARRAY** -> VT_ARRAY. When the last parameter points at a LONG,
// ULONG, float, double, VARIANT_BOOL, BSTR, enum or record, it is the
// [out, retval] result, handed back in Invoke's result VARIANT.
#pragma once

#include "platform/OleAuto.h"

#include <tuple>
#include <type_traits>
#include <utility>

#define MAX_DISPATCH_PARAMS 12

// Declared by the user of a record type: template <> struct RecordTraits<AGC>
// { static const RecordInfo* Info() { return &g_agcInfo; } };
template <class R>
struct RecordTraits;

struct DispatchMethod
{
    const OLECHAR* name;
    DISPID dispid;
    const OLECHAR* help;
    // Names of the parameters, comma-separated (GetIDsOfNames maps them to
    // their positions); may be null.
    const OLECHAR* paramNames;
    UINT paramCount;  // without the result
    VARTYPE params[MAX_DISPATCH_PARAMS];
    const RecordInfo* paramRecords[MAX_DISPATCH_PARAMS];
    VARTYPE result;  // VT_EMPTY when the method has no result parameter
    const RecordInfo* resultRecord;
    // Calls the method on object with args in declaration order, already of
    // the declared types; stores the result (owned by result) when there is one.
    HRESULT (*call)(void* object, VARIANT* args, VARIANT* result);
};

struct DispatchInterface
{
    const OLECHAR* name;
    IID iid;
    const OLECHAR* help;
    const DispatchMethod* methods;
    UINT methodCount;
    bool dispatchOnly;  // a pure dispatch interface (an event interface) rather than a dual one
};

// GetIDsOfNames over a table: names compare without regard to case; the
// second and later names are parameter names of the first.
HRESULT DispatchGetIDsOfNames(const DispatchInterface& table, LPOLESTR* rgszNames, UINT cNames, DISPID* rgDispId);

// Invoke over a table. object is the pointer of the class the entries were
// made from (for &IKivVoIP::X, an IKivVoIP*). Answers DISP_E_MEMBERNOTFOUND
// for an unknown id or a call that is not a method call, DISP_E_NONAMEDARGS,
// DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (with
// *puArgErr = the argument's index in rgvarg), else the method's HRESULT.
HRESULT DispatchInvoke(const DispatchInterface& table, void* object, DISPID dispIdMember, WORD wFlags,
                       DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

const DispatchMethod* DispatchFindMethod(const DispatchInterface& table, DISPID dispid);

// A type library: what registration writes and what a host reads.
struct TypeLibrary
{
    const OLECHAR* name;
    GUID libid;
    WORD majorVersion;
    WORD minorVersion;
    LCID lcid;
    const OLECHAR* help;
    const DispatchInterface* const* interfaces;
    UINT interfaceCount;
};

// Writes TypeLib\{libid}\<major.minor> (help text, FLAGS, the module path)
// and Interface\{iid} for every interface; unregistration removes them.
HRESULT RegisterTypeLibrary(const TypeLibrary& library, LPCOLESTR modulePath);
HRESULT UnRegisterTypeLibrary(const TypeLibrary& library);

namespace dispatch_detail {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, decltype(void(RecordTraits<T>::Info()))> : std::true_type {};

template <class T>
struct Scalar
{
    static constexpr VARTYPE vt = VT_EMPTY;
};
template <>
struct Scalar<LONG>
{
    static constexpr VARTYPE vt = VT_I4;
    static LONG Get(VARIANT& v) { return v.lVal; }
    static void Put(VARIANT& v, LONG x) { v.lVal = x; }
};
template <>
struct Scalar<ULONG>
{
    static constexpr VARTYPE vt = VT_UI4;
    static ULONG Get(VARIANT& v) { return v.ulVal; }
    static void Put(VARIANT& v, ULONG x) { v.ulVal = x; }
};
template <>
struct Scalar<float>
{
    static constexpr VARTYPE vt = VT_R4;
    static float Get(VARIANT& v) { return v.fltVal; }
    static void Put(VARIANT& v, float x) { v.fltVal = x; }
};
template <>
struct Scalar<double>
{
    static constexpr VARTYPE vt = VT_R8;
    static double Get(VARIANT& v) { return v.dblVal; }
    static void Put(VARIANT& v, double x) { v.dblVal = x; }
};
template <>
struct Scalar<VARIANT_BOOL>
{
    static constexpr VARTYPE vt = VT_BOOL;
    static VARIANT_BOOL Get(VARIANT& v) { return v.boolVal; }
    static void Put(VARIANT& v, VARIANT_BOOL x) { v.boolVal = x; }
};
template <>
struct Scalar<BSTR>
{
    static constexpr VARTYPE vt = VT_BSTR;
    static BSTR Get(VARIANT& v) { return v.bstrVal; }
    static void Put(VARIANT& v, BSTR x) { v.bstrVal = x; }
};

template <class T>
constexpr bool IsEnum = std::is_enum<T>::value && !std::is_same<T, VARIANT_BOOL>::value;

template <class T>
constexpr bool IsScalar = Scalar<T>::vt != VT_EMPTY || IsEnum<T>;

template <class T>
constexpr VARTYPE ScalarType()
{
    if constexpr (IsEnum<T>)
        return VT_I4;
    else
        return Scalar<T>::vt;
}

template <class T>
T ScalarGet(VARIANT& v)
{
    if constexpr (IsEnum<T>)
        return static_cast<T>(v.lVal);
    else
        return Scalar<T>::Get(v);
}

// One in parameter: its declared type and how to take it from a VARIANT of that type.
template <class T, class = void>
struct Param;

template <class T>
struct Param<T, std::enable_if_t<IsScalar<T>>>
{
    static constexpr VARTYPE vt = ScalarType<T>();
    static const RecordInfo* Record() { return nullptr; }
    static T Get(VARIANT& v) { return ScalarGet<T>(v); }
};

template <class T>
struct Param<T*, std::enable_if_t<IsScalar<T> && !std::is_const<T>::value>>
{
    static constexpr VARTYPE vt = VT_BYREF | ScalarType<T>();
    static const RecordInfo* Record() { return nullptr; }
    static T* Get(VARIANT& v) { return static_cast<T*>(v.byref); }
};

template <class R>
struct Param<R*, std::enable_if_t<IsRecord<std::remove_const_t<R>>::value>>
{
    static constexpr VARTYPE vt = VT_RECORD;
    static const RecordInfo* Record() { return RecordTraits<std::remove_const_t<R>>::Info(); }
    static R* Get(VARIANT& v) { return static_cast<R*>(v.pvRecord); }
};

template <>
struct Param<SAFEARRAY*>
{
    static constexpr VARTYPE vt = VT_ARRAY;
    static const RecordInfo* Record() { return nullptr; }
    static SAFEARRAY* Get(VARIANT& v) { return v.parray; }
};

template <>
struct Param<SAFEARRAY**>
{
    static constexpr VARTYPE vt = VT_ARRAY;
    static const RecordInfo* Record() { return nullptr; }
    static SAFEARRAY** Get(VARIANT& v) { return &v.parray; }
};

// The [out, retval] parameter.
template <class T, class = void>
struct Retval
{
    static constexpr bool is = false;
};

template <class T>
struct Retval<T*, std::enable_if_t<IsScalar<T>>>
{
    static constexpr bool is = true;
    static constexpr VARTYPE vt = ScalarType<T>();
    static const RecordInfo* Record() { return nullptr; }
    static void Init(T& value) { value = T(); }
    static void Store(T& value, VARIANT* result)
    {
        if (result == nullptr) {
            if constexpr (std::is_same<T, BSTR>::value)
                SysFreeString(value);
            return;
        }
        VariantInit(result);
        result->vt = vt;
        if constexpr (IsEnum<T>)
            result->lVal = static_cast<LONG>(value);
        else
            Scalar<T>::Put(*result, value);
    }
};

HRESULT StoreRecordResult(const RecordInfo* info, void* record, VARIANT* result);

template <class R>
struct Retval<R*, std::enable_if_t<IsRecord<R>::value>>
{
    static constexpr bool is = true;
    static constexpr VARTYPE vt = VT_RECORD;
    static const RecordInfo* Record() { return RecordTraits<R>::Info(); }
    static void Init(R& value) { value = R(); }
    static void Store(R& value, VARIANT* result) { StoreRecordResult(Record(), &value, result); }
};

template <class M>
struct MethodTraits;

template <class C, class... A>
struct MethodTraits<HRESULT (C::*)(A...)>
{
    using Class = C;
    using Args = std::tuple<A...>;
    static constexpr size_t count = sizeof...(A);
};

template <class Args, size_t N = std::tuple_size<Args>::value>
struct LastIsRetval
{
    static constexpr bool value = Retval<std::tuple_element_t<N - 1, Args>>::is;
};
template <class Args>
struct LastIsRetval<Args, 0>
{
    static constexpr bool value = false;
};

template <auto M>
struct Method
{
    using Traits = MethodTraits<decltype(M)>;
    using Class = typename Traits::Class;
    using Args = typename Traits::Args;
    static constexpr bool hasRetval = LastIsRetval<Args>::value;
    static constexpr size_t inCount = Traits::count - (hasRetval ? 1 : 0);

    template <size_t... I>
    static HRESULT CallIn(Class* object, VARIANT* args, VARIANT* result, std::index_sequence<I...>)
    {
        if constexpr (hasRetval) {
            using R = std::remove_pointer_t<std::tuple_element_t<Traits::count - 1, Args>>;
            using RV = Retval<R*>;
            R value;
            RV::Init(value);
            HRESULT hr = (object->*M)(Param<std::tuple_element_t<I, Args>>::Get(args[I])..., &value);
            RV::Store(value, result);
            return hr;
        } else {
            (void)result;
            return (object->*M)(Param<std::tuple_element_t<I, Args>>::Get(args[I])...);
        }
    }

    static HRESULT Call(void* object, VARIANT* args, VARIANT* result)
    {
        return CallIn(static_cast<Class*>(object), args, result, std::make_index_sequence<inCount>());
    }

    template <size_t... I>
    static void Describe(DispatchMethod& entry, std::index_sequence<I...>)
    {
        ((entry.params[I] = Param<std::tuple_element_t<I, Args>>::vt), ...);
        ((entry.paramRecords[I] = Param<std::tuple_element_t<I, Args>>::Record()), ...);
    }
};

}  // namespace dispatch_detail

template <auto M>
DispatchMethod DispatchEntry(const OLECHAR* name, DISPID dispid, const OLECHAR* help,
                             const OLECHAR* paramNames = nullptr)
{
    using Info = dispatch_detail::Method<M>;
    static_assert(Info::inCount <= MAX_DISPATCH_PARAMS, "too many parameters for a dispatch entry");
    DispatchMethod entry = {};
    entry.name = name;
    entry.dispid = dispid;
    entry.help = help;
    entry.paramNames = paramNames;
    entry.paramCount = static_cast<UINT>(Info::inCount);
    Info::Describe(entry, std::make_index_sequence<Info::inCount>());
    entry.result = VT_EMPTY;
    if constexpr (Info::hasRetval) {
        using Last = std::tuple_element_t<Info::Traits::count - 1, typename Info::Args>;
        entry.result = dispatch_detail::Retval<Last>::vt;
        entry.resultRecord = dispatch_detail::Retval<Last>::Record();
    }
    entry.call = &Info::Call;
    return entry;
}
