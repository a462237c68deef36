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
    ~Acceptor() override;

    void SetListener(AcceptListener* listener);

    // How long accepting rests when the process has no descriptor left.
    static const ACE_Time_Value ACCEPT_PAUSE;

    int handle_timeout(const ACE_Time_Value& now, const void* act) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;

protected:
    int activate_svc_handler(StreamHandler* handler) override;
    int handle_accept_error() override;

private:
    AcceptListener* m_pListener;
    bool m_bPaused;
};

#endif
