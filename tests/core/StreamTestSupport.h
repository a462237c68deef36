#ifndef VELMORAN_TESTS_CORE_STREAMTESTSUPPORT_H
#define VELMORAN_TESTS_CORE_STREAMTESTSUPPORT_H

#include "core/Acceptor.h"
#include "core/StreamHandler.h"
#include "ReactorTestSupport.h"

#include <functional>
#include <string>
#include <vector>

namespace reactortest {

// A stream handler that counts the live instances, so a test sees when
// one has deleted itself.
class CountedStreamHandler : public StreamHandler
{
public:
    explicit CountedStreamHandler(ACE_Reactor* reactor = nullptr)
        : StreamHandler(reactor)
    {
        ++s_live;
    }
    ~CountedStreamHandler() override { --s_live; }

    StreamListener* CurrentListener() const { return m_pListener; }
    size_t QueuedBytes() { return msg_queue()->message_bytes(); }

    static int s_live;
};

inline int CountedStreamHandler::s_live = 0;

// Accepts connections into counted handlers.
class CountingAcceptor : public Acceptor
{
public:
    using Acceptor::Acceptor;

protected:
    int make_svc_handler(StreamHandler*& handler) override
    {
        handler = new CountedStreamHandler(reactor());
        return 0;
    }
};

// Records what a connection reports; each callback may run an extra action.
class RecordingStreamListener : public StreamListener
{
public:
    void OnOpened() override { ++opened; }
    void OnClosed() override
    {
        ++closed;
        if (onClosed)
            onClosed();
    }
    void OnReceive(const char* data, int len, bool& keep) override
    {
        chunks.push_back(len);
        received.append(data, static_cast<size_t>(len));
        if (onReceive)
            onReceive(keep);
    }
    void OnSendReady() override
    {
        ++sendReady;
        if (onSendReady)
            onSendReady();
    }

    int opened = 0;
    int closed = 0;
    int sendReady = 0;
    std::vector<int> chunks;
    std::string received;
    std::function<void()> onClosed;
    std::function<void(bool& keep)> onReceive;
    std::function<void()> onSendReady;
};

// Hands each new connection to a given listener and remembers the handler.
class RecordingAcceptListener : public AcceptListener
{
public:
    void OnNewConnection(StreamHandler* handler) override
    {
        handlers.push_back(handler);
        if (listener)
            handler->SetListener(listener);
    }

    StreamListener* listener = nullptr;
    std::vector<StreamHandler*> handlers;
};

inline ACE_INET_Addr LocalAddress(Acceptor& acceptor)
{
    ACE_INET_Addr addr;
    acceptor.acceptor().get_local_addr(addr);
    return Loopback(addr.get_port_number());
}

} // namespace reactortest

#endif
