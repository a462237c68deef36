/*
 * Tests a connection point that passes events to advised sinks through their dispatch interface,
 * together with the interface map, class factory, module lock and GUID text helpers that a server
 * uses. A Source container owns one ConnectionPointImpl and fires an event by packing VARIANT
 * arguments last-first and calling FireEvent with a dispatch id. Each Sink receives the call
 * through DispatchInvoke against the kEventInterface table, which maps that id back to a typed
 * handler. Sinks and Source count references without ever deleting themselves, so the tests read
 * those counts to check how Advise, Unadvise and UnadviseAll take and drop references.
 */
#include "platform/ComServer.h"
#include "platform/ConnectionPoint.h"
#include "platform/DispatchTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Event interface id the connection point is built with, which Sink answers in QueryInterface and
// FindConnectionPoint alone accepts.
const IID IID_ITestEvents = {0x94E31C5A, 0x7B0F, 0x4A26, {0x9D, 0x8E, 0x51, 0xB3, 0xF6, 0xA0, 0xC7, 0xE2}};

// The outgoing interface: the source never calls these methods directly, only through Invoke with
// the dispatch ids listed in kEventMethods.
struct ITestEvents : public IDispatch
{
    virtual HRESULT OnAddUser(LONG nUserID, LONG nChannelID) = 0;
    virtual HRESULT OnMessage(LONG nUserID, BSTR szMessage) = 0;

protected:
    // A protected destructor stops code from deleting a sink through this interface pointer, so
    // lifetime goes through Release.
    ~ITestEvents() = default;
};

// OnAddUser answers dispatch id 6 and OnMessage id 15; these must match the ids passed to
// FireEvent by FireAddUser and by the text test.
const DispatchMethod kEventMethods[] = {
    DispatchEntry<&ITestEvents::OnAddUser>(L"OnAddUser", 6, L"A user has joined"),
    DispatchEntry<&ITestEvents::OnMessage>(L"OnMessage", 15, L"A message"),
};
// The count 2 must equal the entries in kEventMethods, because the table is handed over as an
// array plus a count.
const DispatchInterface kEventInterface = {L"ITestEvents", IID_ITestEvents, L"Events", kEventMethods, 2, true};

// A host's sink; it can unadvise itself from inside a handler.
class Sink final : public ITestEvents
{
public:
    // Returns the same pointer for IUnknown, IDispatch and the event interface, which is what lets
    // Advise accept the sink; any other id clears *ppv.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITestEvents) {
            *ppv = static_cast<ITestEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Counts only and never deletes, because the sinks live on the test's stack; tests compare
    // m_refs to see how many references the connection point still holds.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        return DispatchGetIDsOfNames(kEventInterface, names, count, ids);
    }
    // Sends the source's calls through the shared table, which unpacks DISPPARAMS into typed
    // arguments and calls OnAddUser or OnMessage on this object.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                   UINT* argErr) override
    {
        return DispatchInvoke(kEventInterface, static_cast<ITestEvents*>(this), id, flags, params, result, info,
                              argErr);
    }
    // Records the call, then may unadvise its own cookie while the connection point is still in
    // the middle of firing this same event.
    HRESULT OnAddUser(LONG user, LONG channel) override
    {
        m_events.push_back("add " + std::to_string(user) + " " + std::to_string(channel));
        if (m_unadviseInside != nullptr)
            m_unadviseResult = m_unadviseInside->Unadvise(m_cookie);
        return m_answer;
    }
    HRESULT OnMessage(LONG user, BSTR text) override
    {
        // Builds the text from SysStringLen rather than a terminator, so an embedded nul survives;
        // each OLECHAR is narrowed to a char, which is enough for the ASCII the tests send.
        m_events.push_back("msg " + std::to_string(user) + " " + std::string(text, text + SysStringLen(text)));
        return m_answer;
    }

    std::atomic<ULONG> m_refs{0};
    std::vector<std::string> m_events;
    // When set, OnAddUser calls Unadvise on this point with m_cookie; m_unadviseResult starts at
    // S_FALSE so a call that never happened stays visible.
    IConnectionPoint* m_unadviseInside = nullptr;
    DWORD m_cookie = 0;
    HRESULT m_unadviseResult = S_FALSE;
    // Returned by both handlers, so a test can make one sink fail while another succeeds.
    HRESULT m_answer = S_OK;
};

// A control-like object: one connection point, references counted.
class Source final : public IConnectionPointContainer
{
public:
    // The point gets its container and the event id, and GetConnectionInterface later reports that
    // id back.
    Source() : m_point(this, IID_ITestEvents) {}

    // Only IConnectionPointContainer is mapped; the ComServer test expects ComQueryInterface to
    // answer IUnknown with that entry as well and to refuse IDispatch.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        static const ComInterfaceEntry kMap[] = {
            {&IID_IConnectionPointContainer, &ComCastTo<Source, IConnectionPointContainer>}};
        return ComQueryInterface(this, kMap, 1, riid, ppv);
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    // Hands out the embedded point with one added reference; the first test sees that reference
    // land on source.m_refs, so the point forwards its counting to the container.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        if (riid != IID_ITestEvents) {
            *ppCP = nullptr;
            return CONNECT_E_NOCONNECTION;
        }
        *ppCP = &m_point;
        m_point.AddRef();
        return S_OK;
    }

    // For FireAddUser(3, 4), args[0] holds channel 4 and args[1] holds user 3, and the sink
    // records "add 3 4"; dispatch id 6 selects OnAddUser.
    HRESULT FireAddUser(LONG user, LONG channel)
    {
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[0].vt = VT_I4;
        args[0].lVal = channel;  // the last parameter first
        args[1].vt = VT_I4;
        args[1].lVal = user;
        return m_point.FireEvent(6, args, 2);
    }

    std::atomic<ULONG> m_refs{0};
    ConnectionPointImpl m_point;
};

// Also checks that firing with no sinks succeeds, and that stale, zero and unknown cookies are
// refused.
TEST(ConnectionPointTest, EverySinkHearsEachEventInSlotOrder)
{
    Source source;
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(source.FindConnectionPoint(IID_ITestEvents, &point), S_OK);
    EXPECT_EQ(source.m_refs, 1u);
    IID iid = {};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_ITestEvents);
    // A refused lookup writes nullptr into point, so the next line sets it again directly.
    EXPECT_EQ(source.FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
    point = &source.m_point;

    EXPECT_EQ(source.FireAddUser(1, 2), S_OK);  // nobody listens yet

    Sink first, second;
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_EQ(point->Advise(&first, &firstCookie), S_OK);
    ASSERT_EQ(point->Advise(&second, &secondCookie), S_OK);
    EXPECT_NE(firstCookie, secondCookie);
    // The connection point holds one reference to each advised sink.
    EXPECT_EQ(first.m_refs, 1u);

    EXPECT_EQ(source.FireAddUser(3, 4), S_OK);
    EXPECT_EQ(first.m_events, std::vector<std::string>{"add 3 4"});
    EXPECT_EQ(second.m_events, std::vector<std::string>{"add 3 4"});

    // Only the last answer counts; a failing sink does not stop the next.
    first.m_answer = E_FAIL;
    EXPECT_EQ(source.FireAddUser(5, 6), S_OK);
    EXPECT_EQ(second.m_events.size(), 2u);
    second.m_answer = E_ABORT;
    // Once both sinks fail, the answer is E_ABORT from the second, the later one in slot order.
    EXPECT_EQ(source.FireAddUser(5, 6), E_ABORT);

    EXPECT_EQ(point->Unadvise(firstCookie), S_OK);
    EXPECT_EQ(first.m_refs, 0u);
    EXPECT_EQ(point->Unadvise(firstCookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(99), CONNECT_E_NOCONNECTION);

    // The emptied slot is taken by the next sink.
    Sink third;
    DWORD thirdCookie = 0;
    ASSERT_EQ(point->Advise(&third, &thirdCookie), S_OK);
    EXPECT_EQ(thirdCookie, firstCookie);
    // Drops the reference held for each remaining sink, so none of them points into a stack object
    // after the test ends.
    source.m_point.UnadviseAll();
    EXPECT_EQ(second.m_refs, 0u);
    EXPECT_EQ(third.m_refs, 0u);
}

// leaving unadvises itself inside OnAddUser; staying must still get that same event, and leaving
// must not be called again.
TEST(ConnectionPointTest, SinkThatUnadvisesItselfWhileCalledDoesNotStopTheOthers)
{
    Source source;
    Sink leaving, staying;
    DWORD stayingCookie = 0;
    // The cookie is stored in leaving.m_cookie, where the handler reads it back for its own
    // Unadvise.
    ASSERT_EQ(source.m_point.Advise(&leaving, &leaving.m_cookie), S_OK);
    ASSERT_EQ(source.m_point.Advise(&staying, &stayingCookie), S_OK);
    leaving.m_unadviseInside = &source.m_point;

    source.FireAddUser(7, 8);
    EXPECT_EQ(leaving.m_unadviseResult, S_OK);
    EXPECT_EQ(leaving.m_events.size(), 1u);
    EXPECT_EQ(staying.m_events, std::vector<std::string>{"add 7 8"});
    EXPECT_EQ(leaving.m_refs, 0u);

    source.FireAddUser(9, 10);
    EXPECT_EQ(leaving.m_events.size(), 1u);
    EXPECT_EQ(staying.m_events.size(), 2u);
    // Unadvised before the sinks go out of scope, because the point still refers to staying.
    source.m_point.Unadvise(stayingCookie);
}

TEST(ConnectionPointTest, EachSinkGetsItsOwnCopyOfTextArguments)
{
    Source source;
    Sink first, second;
    DWORD a = 0, b = 0;
    source.m_point.Advise(&first, &a);
    source.m_point.Advise(&second, &b);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    // Three characters with a nul in the middle; passing length 3 keeps all of them.
    const OLECHAR text[] = {L'h', L'\0', L'i'};
    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocStringLen(text, 3);
    args[1].vt = VT_I4;
    args[1].lVal = 12;
    // Dispatch id 15 is OnMessage: args[1] carries user 12 and args[0] the text, because
    // DISPPARAMS lists the last parameter first.
    EXPECT_EQ(source.m_point.FireEvent(15, args, 2), S_OK);
    EXPECT_EQ(first.m_events, std::vector<std::string>{std::string("msg 12 h\0i", 10)});
    EXPECT_EQ(second.m_events, first.m_events);
    // The caller still owns the string it passed, so it frees it after firing.
    VariantClear(&args[0]);
    source.m_point.UnadviseAll();
}

TEST(ConnectionPointTest, SinkWithoutTheInterfaceIsRefused)
{
    Source source;
    DWORD cookie = 5;
    // The container answers neither the event interface nor IDispatch.
    EXPECT_EQ(source.m_point.Advise(&source, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(source.m_point.Advise(nullptr, &cookie), E_POINTER);
}

// The class factory and the module lock a server module builds on.
ComModule g_testModule;

// An object made by the factory: its ComModuleLock member holds g_testModule while it lives, and
// Release deletes it at zero, which drops that lock.
class Counted final : public IUnknown
{
public:
    Counted() : m_lock(g_testModule) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG count = --m_refs;
        if (count == 0)
            delete this;
        return count;
    }

private:
    ComModuleLock m_lock;
    std::atomic<ULONG> m_refs{0};
};

const CLSID CLSID_Counted = {0x5B1E7A24, 0x9C3D, 0x4F60, {0x8D, 0x72, 0x1A, 0x6E, 0x3C, 0x90, 0xB4, 0xF5}};
// ComGetClassObject searches this table by CLSID and uses the paired creator to build a factory
// for Counted.
const ComClassEntry kClasses[] = {{&CLSID_Counted, &ComCreateClassFactory<Counted>}};

TEST(ComServerTest, InterfaceMapAnswersItsInterfacesAndTheIdentity)
{
    Source source;
    void* found = nullptr;
    EXPECT_EQ(source.QueryInterface(IID_IUnknown, &found), S_OK);
    // IUnknown is not in kMap, yet it is answered with the container pointer, which serves as the
    // object's identity.
    EXPECT_EQ(found, static_cast<IConnectionPointContainer*>(&source));
    EXPECT_EQ(source.QueryInterface(IID_IConnectionPointContainer, &found), S_OK);
    // Each successful query adds a reference, so two answers leave m_refs at 2.
    EXPECT_EQ(source.m_refs, 2u);
    EXPECT_EQ(source.QueryInterface(IID_IDispatch, &found), E_NOINTERFACE);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(source.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(ComServerTest, FactoryObjectsAndServerLocksHoldTheModule)
{
    IClassFactory* factory = nullptr;
    // IID_IUnknown passed as the class id matches no entry in kClasses, so no factory is made.
    EXPECT_EQ(ComGetClassObject(g_testModule, kClasses, 1, IID_IUnknown, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(ComGetClassObject(g_testModule, kClasses, 1, CLSID_Counted, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)),
              S_OK);
    // The test expects a live factory on its own not to keep the module loaded.
    EXPECT_EQ(g_testModule.DllCanUnloadNow(), S_OK);

    IUnknown* object = nullptr;
    // A non-null outer unknown asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(factory, IID_IUnknown, reinterpret_cast<void**>(&object)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(g_testModule.DllCanUnloadNow(), S_OK);  // the refused object is gone again
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK);
    EXPECT_EQ(g_testModule.DllCanUnloadNow(), S_FALSE);
    // LockServer(TRUE) keeps the module loaded after the last object is released, until
    // LockServer(FALSE) drops that lock.
    factory->LockServer(TRUE);
    object->Release();
    EXPECT_EQ(g_testModule.DllCanUnloadNow(), S_FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(g_testModule.DllCanUnloadNow(), S_OK);
    factory->Release();
}

TEST(ComBaseTest, GuidsRoundTripThroughTheirText)
{
    OLECHAR text[40];
    // The count includes the terminator, 38 characters plus nul gives 39, and a 38-character
    // buffer cannot hold it, so the result is 0.
    ASSERT_EQ(StringFromGUID2(CLSID_Counted, text, 40), 39);
    EXPECT_STREQ(text, L"{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}");
    EXPECT_EQ(StringFromGUID2(CLSID_Counted, text, 38), 0);
    CLSID parsed = {};
    // Lowercase hex digits parse to the same CLSID.
    ASSERT_EQ(CLSIDFromString(L"{5b1e7a24-9c3d-4f60-8d72-1a6e3c90b4f5}", &parsed), S_OK);
    EXPECT_EQ(parsed, CLSID_Counted);
    // Refused forms: empty text, no braces, a short last group, trailing text, a missing hyphen
    // and a non-hex digit.
    const wchar_t* kBad[] = {L"", L"5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5", L"{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F}",
                             L"{5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5}x", L"{5B1E7A24-9C3D-4F60-8D721A6E3C90B4F5}",
                             L"{5B1E7A2G-9C3D-4F60-8D72-1A6E3C90B4F5}"};
    for (const wchar_t* bad : kBad)
        EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING);
}

}  // namespace
