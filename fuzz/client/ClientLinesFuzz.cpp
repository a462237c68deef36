// A real client node fed a script of server lines, cut and whole, over-long
// unfinished lines, server datagrams, timer ticks, closes and host calls.
//
// The script, step by step: a step byte whose low three bits choose the step:
//   0 LINE       the input up to and including its next LF, sent
//   1 BYTES      n = next byte + 1; the next n bytes, sent
//   2 FILL       n = next two bytes (little-endian) % (MAX_FILL + 1); n filler bytes, no LF
//   3 HANDSHAKE  welcome for user id = next byte % 16, then the acknowledgement
//   4 DATAGRAM   n = next byte + 1; the next n bytes as a datagram from the server
//   5 TICK       one of the node's timers, chosen by the next byte
//   6 CLOSE      the server closes the command connection
//   7 HOST       the host calls the node: action = next byte, argument = the one after
// Sending while no connection is up connects again (a few times per input).
//
// Checked between steps: the node's states agree, and a node that is not
// connected keeps no mirror; at the events of a lost, failed or kicked
// connection, everything is already gone; every datagram the node would
// send is well formed and goes only to the server or to an announced user.

#include "fuzz/FuzzTargets.h"
#include "fuzz/client/ClientFuzzHarness.h"

namespace velmoran {
namespace fuzz {

namespace {

const size_t MAX_INPUT_SIZE = 0x10000;
const int MAX_STEPS = 400;
// More than the node's line limit in a few steps.
const size_t MAX_FILL = 0x4000;
const int TIMERS[] = {client::ClientNode::TIMER_TCP_KEEPALIVE, client::ClientNode::TIMER_UDP_SILENCE,
                      client::ClientNode::TIMER_ONE_SECOND};

} // namespace

int FuzzClientLines(const uint8_t* data, size_t size)
{
    QuietLog quiet;
    if (size > MAX_INPUT_SIZE)
        size = MAX_INPUT_SIZE;
    ClientFuzzHarness harness;
    if (!harness.IsUsable())
        return 0;
    Script script(data, size);
    for (int steps = 0; steps < MAX_STEPS && !script.AtEnd(); ++steps)
    {
        const int step = script.Byte();
        switch (step & 7)
        {
        case 0:
            harness.Send(script.TakeLine());
            break;
        case 1:
            harness.Send(script.Take(static_cast<size_t>(script.Byte()) + 1));
            break;
        case 2:
            harness.Send(std::string(static_cast<size_t>(script.Word()) % (MAX_FILL + 1), 'x'));
            break;
        case 3:
            harness.Handshake(script.Byte() % 16);
            break;
        case 4:
            harness.Datagram(script.Take(static_cast<size_t>(script.Byte()) + 1), harness.ServerUdpAddress());
            break;
        case 5:
            harness.Tick(TIMERS[script.Byte() % 3]);
            break;
        case 6:
            harness.CloseConnection();
            break;
        default:
        {
            const int action = script.Byte();
            harness.HostAction(action, script.Byte());
            break;
        }
        }
        harness.CheckState();
    }
    harness.Finish();
    return 0;
}

} // namespace fuzz
} // namespace velmoran
