#ifndef VELMORAN_CORE_ACCEPTOR_H
#define VELMORAN_CORE_ACCEPTOR_H

#include "core/StreamHandler.h"

#include <ace/Acceptor.h>
#include <ace/SOCK_Acceptor.h>

// Told of each accepted connection. The new handler has no listener yet:
// set one before returning.
class AcceptListener
{
public:
    virtual void OnNewConnection(StreamHandler* handler) = 0;

protected:
    ~AcceptListener() = default;
};

// The listening TCP socket. Each connection gets a new StreamHandler on the
// acceptor's reactor. Open it with the base's open (address, reactor,
// ACE_NONBLOCK, select flag, address reuse).
class Acceptor : public ACE_Acceptor<StreamHandler, ACE_SOCK_Acceptor>
{
public:
    using Base = ACE_Acceptor<StreamHandler, ACE_SOCK_Acceptor>;

    explicit Acceptor(ACE_Reactor* reactor);

    void SetListener(AcceptListener* listener);

protected:
    int activate_svc_handler(StreamHandler* handler) override;

private:
    AcceptListener* m_pListener;
};

#endif
