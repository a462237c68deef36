#include "server/PasswordGuesses.h"

#include <gtest/gtest.h>

using velmoran::server::PasswordGuesses;

namespace {

using std::chrono::milliseconds;

// Guessing one target from one address on a clock of its own: free at
// first, then one check a turn, the turns further apart with each failure,
// up to the cap; other addresses and the address's other targets are not
// slowed, and a quiet guesser is forgotten.
TEST(PasswordGuessesTest, TurnsGrowApartWithFailuresAndAreForgotten)
{
    PasswordGuesses guesses;
    const PasswordGuesses::Clock::time_point start;
    PasswordGuesses::Clock::time_point now = start;
    const std::string guesser = "10.0.0.1";
    const std::string target = PasswordGuesses::ChannelTarget(7);
    const std::string others[] = {PasswordGuesses::ServerTarget(), PasswordGuesses::AdminTarget(),
                                  PasswordGuesses::ChannelTarget(8), PasswordGuesses::OperatorTarget(7),
                                  PasswordGuesses::OpMeTarget()};
    for (int i = 0; i < PasswordGuesses::FREE_FAILURES; ++i)
    {
        ASSERT_TRUE(guesses.TakeTurn(guesser, target, now));
        guesses.Failed(guesser, target, now);
    }

    milliseconds expected(PasswordGuesses::FIRST_DELAY_MS);
    for (int failure = PasswordGuesses::FREE_FAILURES; failure < PasswordGuesses::FREE_FAILURES + 12; ++failure)
    {
        SCOPED_TRACE(failure);
        EXPECT_FALSE(guesses.TakeTurn(guesser, target, now + expected - milliseconds(1)));
        EXPECT_TRUE(guesses.TakeTurn("10.0.0.2", target, now));
        for (const std::string& other : others)
            EXPECT_TRUE(guesses.TakeTurn(guesser, other, now)) << other;
        now += expected;
        ASSERT_TRUE(guesses.TakeTurn(guesser, target, now));
        // The turn is taken: a second check at the same time waits.
        EXPECT_FALSE(guesses.TakeTurn(guesser, target, now));
        guesses.Failed(guesser, target, now);
        expected = std::min(expected * 2, milliseconds(PasswordGuesses::MAX_DELAY_MS));
    }
    EXPECT_EQ(expected, milliseconds(PasswordGuesses::MAX_DELAY_MS));

    // Remembered while it failed within FORGET_AFTER_MS: still one a turn.
    PasswordGuesses::Clock::time_point later = now + milliseconds(PasswordGuesses::FORGET_AFTER_MS - 1);
    guesses.Expire(later);
    EXPECT_TRUE(guesses.TakeTurn(guesser, target, later));
    EXPECT_FALSE(guesses.TakeTurn(guesser, target, later));
    // Then forgotten once its last turn has passed too: free again.
    later += milliseconds(PasswordGuesses::MAX_DELAY_MS);
    guesses.Expire(later);
    EXPECT_TRUE(guesses.TakeTurn(guesser, target, later));
    EXPECT_TRUE(guesses.TakeTurn(guesser, target, later));
}

} // namespace
