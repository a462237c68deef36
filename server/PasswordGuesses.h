#ifndef VELMORAN_SERVER_PASSWORDGUESSES_H
#define VELMORAN_SERVER_PASSWORDGUESSES_H

#include <chrono>
#include <map>
#include <string>
#include <utility>

namespace velmoran {
namespace server {

// Failed password checks by address and by what they guess at (the server
// password, the administrator account, a channel's password, a channel's
// operator password, the op-me password), so that a guesser of one never
// slows a check of another, even from its own address. Past FREE_FAILURES,
// checks of a target from an address take turns: one may run, then the
// next one is refused until a delay that doubles with each further failure
// up to MAX_DELAY_MS has passed. Nothing waits for a turn: a check refused
// is answered at once. An entry is forgotten FORGET_AFTER_MS after its
// last failure. Owned by the node and used under its lock.
class PasswordGuesses
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int FREE_FAILURES = 3;
    static constexpr int FIRST_DELAY_MS = 250;
    static constexpr int MAX_DELAY_MS = 30000;
    static constexpr int FORGET_AFTER_MS = 60000;

    // The targets, one a password a user may be asked for.
    static std::string ServerTarget() { return "server"; }
    static std::string AdminTarget() { return "admin"; }
    static std::string ChannelTarget(int channelid) { return "channel " + std::to_string(channelid); }
    static std::string OperatorTarget(int channelid) { return "op " + std::to_string(channelid); }
    static std::string OpMeTarget() { return "opme"; }

    // Whether a check of `target` from `address` may run now; when they are
    // slowed, the turn is taken and the next one lies a delay ahead.
    bool TakeTurn(const std::string& address, const std::string& target, Clock::time_point now);
    void Failed(const std::string& address, const std::string& target, Clock::time_point now);
    // Forgets the entries that failed no check for FORGET_AFTER_MS.
    void Expire(Clock::time_point now);

private:
    static Clock::duration Delay(int failures);

    struct Guesser
    {
        int failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point nextTurn;
    };
    // By address and target.
    std::map<std::pair<std::string, std::string>, Guesser> m_guessers;
};

} // namespace server
} // namespace velmoran

#endif
