/*
 * Failures are kept per address and target. Past FREE_FAILURES, TakeTurn lets a check run only
 * when its turn is due, and Failed counts a failure and moves the next turn out. Expire drops an
 * entry that is idle and whose turn is due.
 */
#include "server/PasswordGuesses.h"

#include <algorithm>

namespace velmoran {
namespace server {

bool PasswordGuesses::TakeTurn(const std::string& address, const std::string& target, Clock::time_point now)
{
    auto entry = m_guessers.find(std::make_pair(address, target));
    // An unknown pair, or one with fewer than FREE_FAILURES failures, never waits.
    if (entry == m_guessers.end() || entry->second.failures < FREE_FAILURES)
        return true;
    Guesser& guesser = entry->second;
    if (now < guesser.nextTurn)
        return false;
    // Taking the turn sets the next one a delay ahead, so a second check right after it is
    // refused.
    guesser.nextTurn = now + Delay(guesser.failures);
    return true;
}

void PasswordGuesses::Failed(const std::string& address, const std::string& target, Clock::time_point now)
{
    Guesser& guesser = m_guessers[std::make_pair(address, target)];
    ++guesser.failures;
    guesser.lastFailure = now;
    if (guesser.failures >= FREE_FAILURES)
        guesser.nextTurn = std::max(guesser.nextTurn, now + Delay(guesser.failures));
}

void PasswordGuesses::Expire(Clock::time_point now)
{
    for (auto entry = m_guessers.begin(); entry != m_guessers.end();)
    {
        // An old entry still inside its delay is kept.
        if (now - entry->second.lastFailure >= std::chrono::milliseconds(FORGET_AFTER_MS) &&
            now >= entry->second.nextTurn)
            entry = m_guessers.erase(entry);
        else
            ++entry;
    }
}

PasswordGuesses::Clock::duration PasswordGuesses::Delay(int failures)
{
    // Example: 3 failures give 250 ms, 4 give 500 ms, and 10 give 32000 ms, capped to 30000; the
    // 16-doubling limit keeps the shift small.
    const int doublings = std::min(failures - FREE_FAILURES, 16);
    const long long delay = static_cast<long long>(FIRST_DELAY_MS) << std::max(doublings, 0);
    return std::chrono::milliseconds(std::min<long long>(delay, MAX_DELAY_MS));
}

} // namespace server
} // namespace velmoran
