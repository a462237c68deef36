#ifndef VELMORAN_SERVER_PASSWORDGUESSES_H
#define VELMORAN_SERVER_PASSWORDGUESSES_H

#include <chrono>
#include <map>
#include <string>

namespace velmoran {
namespace server {

// Failed password checks of every kind (server, administrator, channel,
// "/op", "/opme") by address. Past FREE_FAILURES, checks from an address
// take turns: one may run, then the next waits for a delay that doubles
// with each further failure up to MAX_DELAY_MS. An address is forgotten
// FORGET_AFTER_MS after its last failure. Owned by the node and used under
// its lock.
class PasswordGuesses
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int FREE_FAILURES = 3;
    static constexpr int FIRST_DELAY_MS = 250;
    static constexpr int MAX_DELAY_MS = 30000;
    static constexpr int FORGET_AFTER_MS = 60000;

    // Whether a check from `address` may run now; when the address is
    // slowed, the turn is taken and the next one lies a delay ahead.
    bool TakeTurn(const std::string& address, Clock::time_point now);
    void Failed(const std::string& address, Clock::time_point now);
    // Forgets the addresses that failed no check for FORGET_AFTER_MS.
    void Expire(Clock::time_point now);

private:
    static Clock::duration Delay(int failures);

    struct Guesser
    {
        int failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point nextTurn;
    };
    std::map<std::string, Guesser> m_guessers;
};

} // namespace server
} // namespace velmoran

#endif
