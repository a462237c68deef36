// Firing through the control's one connection point: every sink in slot
// order, each with its own copy of the arguments, none held up by another.
#include "ControlTestSupport.h"

#include "control/Velmoran3.h"

#include <gtest/gtest.h>

using namespace controltest;

namespace {

// Each test gets a fresh control with one reference held by the fixture, and TearDown drops that
// reference. A test that releases the control itself must therefore put a new one in m_control, as
// ReleasingTheControlLetsItsSinksGo does.
class ProxyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_control = new CVelmoran3();
        m_control->AddRef();
    }
    void TearDown() override { m_control->Release(); }

    // The IUnknown is taken through the IKivVoIP base, so every QueryInterface, Advise and
    // Unadvise below goes through that one identity.
    IUnknown* Unknown() { return static_cast<IKivVoIP*>(m_control); }

    CVelmoran3* m_control = nullptr;
};

TEST_F(ProxyTest, WithoutSinksFiringDoesNothing)
{
    // With no sink advised, firing still answers S_OK rather than a failure, whatever the
    // arguments.
    EXPECT_EQ(S_OK, m_control->Fire_OnKicked());
    BSTR text = SysAllocString(L"hi");
    EXPECT_EQ(S_OK, m_control->Fire_OnChannelMessage(1, 2, text));
    SysFreeString(text);
}

TEST_F(ProxyTest, OneConnectionPointForTheEventInterfaceOnly)
{
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(S_OK, Unknown()->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
    IConnectionPoint* point = nullptr;
    // The control's own dispatch interface has no connection point: the lookup answers
    // CONNECT_E_NOCONNECTION and leaves the out pointer null.
    EXPECT_EQ(CONNECT_E_NOCONNECTION, container->FindConnectionPoint(IID_IKivVoIP, &point));
    EXPECT_EQ(nullptr, point);
    ASSERT_EQ(S_OK, container->FindConnectionPoint(DIID_IKivVoIPEvents, &point));
    IID iid;
    EXPECT_EQ(S_OK, point->GetConnectionInterface(&iid));
    EXPECT_EQ(DIID_IKivVoIPEvents, iid);
    point->Release();
    container->Release();

    // The interface map answers exactly these.
    struct Case
    {
        const IID* iid;
        bool answered;
    };
    // The event dispinterface and IConnectionPoint are reached only through FindConnectionPoint,
    // never through the control's QueryInterface.
    const Case kCases[] = {{&IID_IUnknown, true},
                           {&IID_IDispatch, true},
                           {&IID_IKivVoIP, true},
                           {&IID_IConnectionPointContainer, true},
                           {&DIID_IKivVoIPEvents, false},
                           {&IID_IConnectionPoint, false},
                           {&IID_IClassFactory, false}};
    for (const Case& c : kCases) {
        void* p = nullptr;
        HRESULT hr = Unknown()->QueryInterface(*c.iid, &p);
        EXPECT_EQ(c.answered ? S_OK : E_NOINTERFACE, hr);
        // Only a successful query hands out a reference; a refused one leaves p null, so nothing
        // is released then.
        if (p != nullptr)
            static_cast<IUnknown*>(p)->Release();
    }
}

TEST_F(ProxyTest, EverySinkGetsItsOwnCopyInSlotOrder)
{
    RecordingSink first;
    RecordingSink second;
    std::vector<int> order;
    // Each sink appends its own number when invoked, so `order` shows the slot order in which the
    // fire walks the connections.
    first.onInvoke = [&](DISPID) {
        order.push_back(1);
        return S_OK;
    };
    second.onInvoke = [&](DISPID) {
        order.push_back(2);
        return S_OK;
    };
    DWORD a = Advise(Unknown(), &first);
    DWORD b = Advise(Unknown(), &second);
    BSTR text = SysAllocString(L"hello");
    EXPECT_EQ(S_OK, m_control->Fire_OnUserMessage(4, text));
    SysFreeString(text);
    EXPECT_EQ((std::vector<int>{1, 2}), order);
    // The recorded text lists the arguments last first, as DISPPARAMS carries them: the text, then
    // user id 4. Both sinks see the same text because each got its own copy.
    EXPECT_EQ("BSTR:hello I4:4", first.Find(DISPID_ONUSERMESSAGE).args);
    EXPECT_EQ("BSTR:hello I4:4", second.Find(DISPID_ONUSERMESSAGE).args);
    Unadvise(Unknown(), a);
    Unadvise(Unknown(), b);
    // After both Unadvise calls the control holds no reference on either sink.
    EXPECT_EQ(0u, first.References());
    EXPECT_EQ(0u, second.References());
}

TEST_F(ProxyTest, ASinkThatUnadvisesItselfDoesNotStopTheOthers)
{
    RecordingSink leaving;
    RecordingSink staying;
    DWORD cookie = Advise(Unknown(), &leaving);
    DWORD other = Advise(Unknown(), &staying);
    // The handler is set after both Advise calls. On the first event the leaving sink unadvises
    // itself in the middle of the fire, yet the staying sink still gets that event; only the
    // staying sink gets the second one, so the counts are 1 and 2.
    leaving.onInvoke = [&](DISPID) {
        Unadvise(Unknown(), cookie);
        return S_OK;
    };
    m_control->Fire_OnKicked();
    m_control->Fire_OnLoggedOut();
    EXPECT_EQ(1u, leaving.Count());
    EXPECT_EQ(2u, staying.Count());
    Unadvise(Unknown(), other);
}

TEST_F(ProxyTest, AFailingSinkDoesNotStopTheOthersAndOnlyTheLastResultCounts)
{
    RecordingSink failing;
    RecordingSink fine;
    failing.onInvoke = [](DISPID) { return E_FAIL; };
    DWORD a = Advise(Unknown(), &failing);
    DWORD b = Advise(Unknown(), &fine);
    // The failing sink sits in the first slot, so the fine sink's S_OK is the last result and
    // becomes the answer.
    EXPECT_EQ(S_OK, m_control->Fire_OnAccepted(3));
    EXPECT_EQ(1u, failing.Count());
    EXPECT_EQ(1u, fine.Count());

    // Now the failing one is called last.
    Unadvise(Unknown(), a);
    Unadvise(Unknown(), b);
    // Advising again in the reverse order puts the fine sink first, so the failing sink's E_FAIL
    // is now the last result and is returned.
    b = Advise(Unknown(), &fine);
    a = Advise(Unknown(), &failing);
    EXPECT_EQ(E_FAIL, m_control->Fire_OnAccepted(3));
    Unadvise(Unknown(), a);
    Unadvise(Unknown(), b);
}

TEST_F(ProxyTest, AudioWithoutSamplesPassesNoArray)
{
    RecordingSink sink;
    DWORD cookie = Advise(Unknown(), &sink);
    SAFEARRAY* none = nullptr;
    // The array pointer points at null and the count is 0. Read last first, the record holds count
    // 0, a null array, 8000 and user 2.
    m_control->Fire_OnUserAudioData(2, 8000, &none, 0);
    EXPECT_EQ("I4:0 ARRAY:null I4:8000 I4:2", sink.Find(DISPID_ONUSERAUDIODATA).args);
    Unadvise(Unknown(), cookie);
}

TEST_F(ProxyTest, ReleasingTheControlLetsItsSinksGo)
{
    RecordingSink sink;
    Advise(Unknown(), &sink);
    // Advise leaves exactly one reference on the sink, held by the control.
    EXPECT_EQ(1u, sink.References());
    // Dropping the fixture's only reference destroys the control, which lets go of its sink
    // without any Unadvise.
    m_control->Release();
    m_control = nullptr;
    EXPECT_EQ(0u, sink.References());
    // A new control is put back so TearDown has a reference to release.
    m_control = new CVelmoran3();
    m_control->AddRef();
}

} // namespace
