#include "server/BanList.h"

#include <gtest/gtest.h>

#include <string>

using velmoran::server::BanList;
using velmoran::server::BannedUser;

namespace {

const ACE_Time_Value START(1700000000);

std::string Address(size_t i)
{
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

BannedUser Ban(const std::string& address, const std::string& nickname, const ACE_Time_Value& when)
{
    BannedUser ban;
    ban.ipaddr = address;
    ban.nickname = nickname;
    ban.bantime = when;
    return ban;
}

ACE_Time_Value Seconds(time_t seconds)
{
    return ACE_Time_Value(seconds);
}

// Bans made by hand last; failed-login bans expire and push out only each
// other, however many come.
TEST(BanListTest, FailedLoginBansLiveInAPoolOfTheirOwnThatExpires)
{
    BanList bans;
    ASSERT_TRUE(bans.Add("192.0.2.1", Ban("192.0.2.1", "troll", START)));

    const size_t kMany = BanList::MAX_AUTOMATIC_BANS + 200;
    for (size_t i = 0; i < kMany; ++i)
    {
        const ACE_Time_Value when = START + Seconds(static_cast<time_t>(i));
        bans.AddAutomatic(Address(i), Ban(Address(i), "", when), when);
    }
    const ACE_Time_Value now = START + Seconds(static_cast<time_t>(kMany));
    EXPECT_TRUE(bans.IsBanned("192.0.2.1", now));
    EXPECT_EQ(bans.GetAutomaticBanCount(), BanList::MAX_AUTOMATIC_BANS);
    EXPECT_FALSE(bans.IsBanned(Address(0), now)) << "the oldest failed-login ban goes first";
    EXPECT_TRUE(bans.IsBanned(Address(kMany - 1), now));
    EXPECT_EQ(bans.GetBans(now).size(), BanList::MAX_AUTOMATIC_BANS + 1);
    EXPECT_EQ(bans.GetKeptBans().size(), 1u) << "only bans by hand are kept for the settings";

    // A failed-login ban never replaces a ban by hand of its address.
    bans.AddAutomatic("192.0.2.1", Ban("192.0.2.1", "", now), now);
    EXPECT_EQ(bans.GetBans(now).at("192.0.2.1").nickname, "troll");

    // Once run out, the failed-login bans are gone; the one by hand stays.
    const ACE_Time_Value later = now + Seconds(BanList::AUTOMATIC_BAN_SECONDS);
    EXPECT_TRUE(bans.IsBanned("192.0.2.1", later));
    EXPECT_FALSE(bans.IsBanned(Address(kMany - 1), later));
    EXPECT_EQ(bans.GetAutomaticBanCount(), 0u);

    // A ban by hand over a failed-login one takes its place; an unban
    // removes either kind.
    bans.AddAutomatic("192.0.2.2", Ban("192.0.2.2", "", later), later);
    ASSERT_TRUE(bans.Add("192.0.2.2", Ban("192.0.2.2", "guesser", later)));
    EXPECT_EQ(bans.GetAutomaticBanCount(), 0u);
    EXPECT_TRUE(bans.IsBanned("192.0.2.2", later + Seconds(BanList::AUTOMATIC_BAN_SECONDS)));
    bans.AddAutomatic("192.0.2.3", Ban("192.0.2.3", "", later), later);
    EXPECT_TRUE(bans.Remove("192.0.2.3"));
    EXPECT_FALSE(bans.IsBanned("192.0.2.3", later));
    EXPECT_FALSE(bans.Remove("192.0.2.3"));
}

TEST(BanListTest, AFullListOfBansByHandRefusesANewOne)
{
    BanList bans;
    for (size_t i = 0; i < BanList::MAX_BANS; ++i)
        ASSERT_TRUE(bans.Add(Address(i), Ban(Address(i), "troll", START)));
    EXPECT_FALSE(bans.Add("192.0.2.1", Ban("192.0.2.1", "late", START)));
    EXPECT_FALSE(bans.IsBanned("192.0.2.1", START));
    EXPECT_TRUE(bans.IsBanned(Address(0), START));
    // Renewing a ban held takes no room; failed-login bans still come.
    EXPECT_TRUE(bans.Add(Address(0), Ban(Address(0), "renewed", START)));
    bans.AddAutomatic("192.0.2.2", Ban("192.0.2.2", "", START), START);
    EXPECT_TRUE(bans.IsBanned("192.0.2.2", START));
}

// Failed logins count towards a ban only within FAILED_LOGIN_SECONDS of the
// address's last one, and the addresses counted are bounded.
TEST(BanListTest, FailedLoginsAreForgottenAndBounded)
{
    const int kAttempts = 3;
    const time_t kForget = BanList::FAILED_LOGIN_SECONDS;
    struct Case
    {
        const char* name;
        time_t gaps[2]; // seconds before the second and the third failure
        bool banned;
    };
    const Case kCases[] = {
        {"three within the time", {10, 10}, true},
        {"each within the time of the one before", {kForget - 1, kForget - 1}, true},
        {"the third after the time", {10, kForget}, false},
        {"the second after the time", {kForget, 10}, false},
    };
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        BanList bans;
        ACE_Time_Value when = START;
        EXPECT_FALSE(bans.AddFailedLogin("192.0.2.1", false, when, kAttempts));
        when += Seconds(c.gaps[0]);
        EXPECT_FALSE(bans.AddFailedLogin("192.0.2.1", false, when, kAttempts));
        when += Seconds(c.gaps[1]);
        EXPECT_EQ(bans.AddFailedLogin("192.0.2.1", false, when, kAttempts), c.banned);
    }

    // An idle table empties; a crowd of addresses forgets its oldest first.
    BanList bans;
    const size_t kMany = BanList::MAX_FAILED_ADDRESSES + 100;
    for (size_t i = 0; i < kMany; ++i)
        bans.AddFailedLogin(Address(i), false, START + Seconds(static_cast<time_t>(i / 100)), 2);
    EXPECT_EQ(bans.GetFailedAddressCount(), BanList::MAX_FAILED_ADDRESSES);
    const ACE_Time_Value now = START + Seconds(static_cast<time_t>(kMany / 100));
    EXPECT_FALSE(bans.AddFailedLogin(Address(0), false, now, 2)) << "its first failure was forgotten";
    EXPECT_TRUE(bans.AddFailedLogin(Address(kMany - 1), false, now, 2));
    bans.Expire(now + Seconds(kForget));
    EXPECT_EQ(bans.GetFailedAddressCount(), 0u);
}

} // namespace
