#ifndef VELMORAN_FUZZ_CLIENT_CLIENTFUZZHARNESS_H
#define VELMORAN_FUZZ_CLIENT_CLIENTFUZZHARNESS_H

// A real client node connected over loopback TCP to a harness that plays
// the server: lines and bytes go through a real socket and the node's real
// stream handler; datagrams are handed to the node as if its UDP socket had
// read them from a chosen address. The harness runs the reactor on its own
// thread, so a run is fast and goes the same way every time. The node never
// sends a datagram: each one it would send is checked and dropped.

#include "client/ClientNode.h"
#include "fuzz/FuzzScript.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Dgram.h>
#include <ace/SOCK_Stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmoran {
namespace fuzz {

class ClientFuzzHarness
{
public:
    static const int OWN_ID = 5;

    ClientFuzzHarness();
    ~ClientFuzzHarness();
    ClientFuzzHarness(const ClientFuzzHarness&) = delete;
    ClientFuzzHarness& operator=(const ClientFuzzHarness&) = delete;

    // False when the process could not set up its sockets.
    bool IsUsable() const;

    // Starts (again) a connection the harness accepts; false when the node
    // refused or the reconnect budget is spent.
    bool Connect();
    // Welcome and acknowledgement: the node is connected.
    void Handshake(int userid);

    // Bytes from the server over TCP, then the reactor's turn.
    void Send(const std::string& bytes);
    void SendLine(const std::string& line) { Send(line + "\r\n"); }
    // The server ends the command connection.
    void CloseConnection();
    // A datagram read by the node's socket, from `from`.
    void Datagram(const std::string& bytes, const ACE_INET_Addr& from);
    // One of the node's timers fires.
    void Tick(int timerId);
    // What the host may call at any time, chosen by `action`.
    void HostAction(int action, int argument);

    const ACE_INET_Addr& ServerUdpAddress() const;
    const ACE_INET_Addr& StrayAddress() const;
    // The UDP address the node holds for a user; the stray one when unknown.
    ACE_INET_Addr UserAddress(int userid);
    client::ClientNode& Node();

    // The reactor's turn: whatever is ready is dispatched.
    void Pump();
    // Checks that must hold between steps and at the end.
    void CheckState();
    // Disconnects and checks that nothing is left.
    void Finish();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace fuzz
} // namespace velmoran

#endif
