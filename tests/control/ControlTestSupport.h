/*
 * Helpers shared by the control tests. Describe turns each event argument into short text.
 * RecordingSink is an event interface that records every Invoke under a lock, with the dispid, the
 * calling thread and the arguments in the order given. The pump helpers run the calling thread's
 * messages for a bounded time. Advise and Unadvise attach and detach a sink through the control's
 * connection point. A test advises the sink, makes the control fire, pumps the thread that owns
 * the firing window, and then reads the records with Take, Count or Find.
 */
#ifndef VELMORAN_TESTS_CONTROL_CONTROLTESTSUPPORT_H
#define VELMORAN_TESTS_CONTROL_CONTROLTESTSUPPORT_H

// What the control tests share: a sink that records every event it is
// invoked with (id, thread, the argument VARIANTs as given), and pumping
// the calling thread's messages for a bounded time.

#include "control/IKivVoIP.h"

#include "platform/ConnectionPoint.h"
#include "platform/WinBase.h"
#include "platform/WinUser.h"
#include "support/MessagePump.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace controltest {

using Clock = std::chrono::steady_clock;
// The default bound for PumpUntil, and so for every PumpCount in the control tests.
const std::chrono::milliseconds PUMP_LIMIT(5000);

// One argument as text: "I4:3", "BOOL:-1", "BSTR:hello", "ARRAY:1,2,3", "ARRAY:null".
inline std::string Describe(const VARIANT& v)
{
    // A VARIANT_BOOL shows as its integer, so true is "BOOL:-1". A BSTR shows each character above
    // 127 as '?', and a null BSTR gives "BSTR:". Any other type gives "VT" and its number.
    switch (v.vt) {
    case VT_I4:
        return "I4:" + std::to_string(v.lVal);
    case VT_BOOL:
        return "BOOL:" + std::to_string(static_cast<int>(v.boolVal));
    case VT_BSTR: {
        std::string text;
        for (const wchar_t* p = v.bstrVal; p != nullptr && *p != 0; ++p)
            text += static_cast<char>(*p < 128 ? *p : '?');
        return "BSTR:" + text;
    }
    case VT_ARRAY | VT_I2: {
        if (v.parray == nullptr)
            return "ARRAY:null";
        std::string text = "ARRAY:";
        void* raw = nullptr;
        // The array's data is read as 16-bit samples, first dimension only, and handed back with
        // SafeArrayUnaccessData after the loop.
        SafeArrayAccessData(v.parray, &raw);
        const int16_t* samples = static_cast<const int16_t*>(raw);
        for (ULONG i = 0; i < v.parray->rgsabound[0].cElements; ++i)
            text += (i > 0 ? "," : "") + std::to_string(samples[i]);
        SafeArrayUnaccessData(v.parray);
        return text;
    }
    default:
        return "VT" + std::to_string(v.vt);
    }
}

struct Fired
{
    DISPID dispid;
    DWORD thread;
    std::string args; // as given: the last parameter first
};

// Counts references but never deletes itself, since it lives as a fixture member. References()
// lets TearDown check that every reference the control took was released.
class RecordingSink : public IKivVoIPEvents
{
public:
    // Called inside Invoke before recording; may fail the call.
    std::function<HRESULT(DISPID)> onInvoke;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // The same event interface pointer is handed out for IUnknown, IDispatch and the events'
        // IID, each time with a reference added.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_IKivVoIPEvents) {
            *ppv = static_cast<IKivVoIPEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Names resolve through the events' interface table, so a host that looks up dispids by name
    // gets the same ids the control fires with.
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        return DispatchGetIDsOfNames(g_kivVoIPEventsInterface, names, count, ids);
    }
    HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override
    {
        // rgvarg is walked from index 0, which holds the last parameter, so the text lists the
        // arguments last first.
        Fired fired{id, GetCurrentThreadId(), std::string()};
        for (UINT i = 0; i < params->cArgs; ++i)
            fired.args += (i > 0 ? " " : "") + Describe(params->rgvarg[i]);
        // A call that isn't a plain method call with the user-default locale and no named
        // arguments gets a marker appended, so it fails any comparison of the argument text.
        if (flags != DISPATCH_METHOD || lcid != LOCALE_USER_DEFAULT || params->cNamedArgs != 0)
            fired.args += " <bad call>";
        // onInvoke runs before the lock is taken, so it can block without holding up Take or
        // Count. Whatever it returns, the event is still recorded.
        HRESULT hr = onInvoke ? onInvoke(id) : S_OK;
        std::lock_guard<std::mutex> lock(m_lock);
        m_fired.push_back(fired);
        return hr;
    }

    // The events' own methods are never called: the control calls Invoke.
#define NOT_CALLED(...) \
    { \
        return E_UNEXPECTED; \
    }
    // Each event method returns E_UNEXPECTED, so a call that bypasses Invoke shows up as a failed
    // call.
    HRESULT OnConnectSuccess() override NOT_CALLED()
    HRESULT OnConnectFailed() override NOT_CALLED()
    HRESULT OnConnectionLost() override NOT_CALLED()
    HRESULT OnAccepted(LONG) override NOT_CALLED()
    HRESULT OnKicked() override NOT_CALLED()
    HRESULT OnAddUser(LONG, LONG) override NOT_CALLED()
    HRESULT OnUpdateUser(LONG, LONG) override NOT_CALLED()
    HRESULT OnRemoveUser(LONG, LONG) override NOT_CALLED()
    HRESULT OnAddChannel(LONG) override NOT_CALLED()
    HRESULT OnUpdateChannel(LONG) override NOT_CALLED()
    HRESULT OnRemoveChannel(LONG) override NOT_CALLED()
    HRESULT OnCommandError(LONG) override NOT_CALLED()
    HRESULT OnJoinedChannel(LONG) override NOT_CALLED()
    HRESULT OnChannelMessage(LONG, LONG, BSTR) override NOT_CALLED()
    HRESULT OnUserMessage(LONG, BSTR) override NOT_CALLED()
    HRESULT OnUserTalking(LONG) override NOT_CALLED()
    HRESULT OnUserStoppedTalking(LONG) override NOT_CALLED()
    HRESULT OnHotKeyToggle(LONG, VARIANT_BOOL) override NOT_CALLED()
    HRESULT OnServerUpdate() override NOT_CALLED()
    HRESULT OnTestKeyToggle(LONG, VARIANT_BOOL) override NOT_CALLED()
    HRESULT OnBroadcastMessage(LONG, BSTR) override NOT_CALLED()
    HRESULT OnLoggedOut() override NOT_CALLED()
    HRESULT OnLeftChannel(LONG) override NOT_CALLED()
    HRESULT OnFileTransferBegin(LONG) override NOT_CALLED()
    HRESULT OnFileTransferCompleted(LONG) override NOT_CALLED()
    HRESULT OnFileTransferFailed(LONG, LONG) override NOT_CALLED()
    HRESULT OnListCommandCompleted() override NOT_CALLED()
    HRESULT OnAddFile(LONG, LONG) override NOT_CALLED()
    HRESULT OnRemoveFile(LONG, LONG) override NOT_CALLED()
    HRESULT OnUserAudioData(LONG, LONG, SAFEARRAY**, LONG) override NOT_CALLED()
    HRESULT OnUserLoggedIn(LONG) override NOT_CALLED()
    HRESULT OnUserLoggedOut(LONG) override NOT_CALLED()
    HRESULT OnSoundDeviceError(LONG) override NOT_CALLED()
#undef NOT_CALLED

    std::vector<Fired> Take()
    {
        // Swapping leaves the sink empty, so the next Take or Count sees only events that fire
        // later.
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Fired> out;
        out.swap(m_fired);
        return out;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_fired.size();
    }
    // The first event with that id, or one with dispid 0.
    Fired Find(DISPID id)
    {
        // Returns a copy and leaves the records in place, unlike Take.
        std::lock_guard<std::mutex> lock(m_lock);
        for (const Fired& f : m_fired) {
            if (f.dispid == id)
                return f;
        }
        return Fired{0, 0, std::string()};
    }
    ULONG References() const { return m_refs.load(); }

private:
    // Atomic because references can be added and released from threads other than the test's.
    std::atomic<ULONG> m_refs{0};
    std::mutex m_lock;
    std::vector<Fired> m_fired;
};

// Takes the calling thread's messages (which serves the sends waiting for
// its windows) until `done` holds or the limit passes.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = PUMP_LIMIT)
{
    // True when `done` held before the limit passed.
    return messagepump::PumpUntil(done, limit, std::chrono::microseconds(100));
}

inline void PumpFor(std::chrono::milliseconds span)
{
    // The condition never holds, so this pumps for the whole span.
    PumpUntil([] { return false; }, span);
}

// Advises a sink on a control's one connection point.
inline DWORD Advise(IUnknown* control, IUnknown* sink)
{
    // Gives 0 when the control has no connection point container, has no point for the events, or
    // the advise leaves the cookie unset. The container and point are released before returning
    // either way.
    IConnectionPointContainer* container = nullptr;
    if (control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) != S_OK)
        return 0;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    if (container->FindConnectionPoint(DIID_IKivVoIPEvents, &point) == S_OK) {
        point->Advise(sink, &cookie);
        point->Release();
    }
    container->Release();
    return cookie;
}

// Does nothing when either lookup fails.
inline void Unadvise(IUnknown* control, DWORD cookie)
{
    IConnectionPointContainer* container = nullptr;
    if (control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) != S_OK)
        return;
    IConnectionPoint* point = nullptr;
    if (container->FindConnectionPoint(DIID_IKivVoIPEvents, &point) == S_OK) {
        point->Unadvise(cookie);
        point->Release();
    }
    container->Release();
}

} // namespace controltest

#endif
