#include "server/ChannelMakers.h"

#include <gtest/gtest.h>

using velmoran::server::ChannelMakers;

namespace {

// A user's made channels count until each is removed; once the user is gone
// they count for nobody, so a later user of the same id starts afresh and a
// late removal takes nothing from it.
TEST(ChannelMakersTest, MadeChannelsCountUntilRemovedOrTheirMakerIsGone)
{
    ChannelMakers makers;
    const int kMax = ChannelMakers::MAX_CHANNELS_PER_USER;
    const uint32_t kAddress = 0x0A000001;
    for (int channel = 1; channel <= kMax; ++channel)
    {
        ASSERT_TRUE(makers.MayMake(7, kAddress));
        makers.Made(7, kAddress, channel);
    }
    EXPECT_FALSE(makers.MayMake(7, kAddress));
    EXPECT_TRUE(makers.MayMake(8, kAddress));
    makers.Removed(3);
    EXPECT_EQ(makers.CountMadeBy(7), kMax - 1);
    EXPECT_TRUE(makers.MayMake(7, kAddress));

    makers.UserGone(7);
    EXPECT_EQ(makers.CountMadeBy(7), 0);
    makers.Made(7, kAddress, 100);
    makers.Removed(5); // made by the user that was gone
    EXPECT_EQ(makers.CountMadeBy(7), 1);
    makers.Removed(100);
    EXPECT_EQ(makers.CountMadeBy(7), 0);
}

// A maker that leaves its channels (for one it made, or one above them)
// stops counting those it is no longer in; its address still counts them.
TEST(ChannelMakersTest, MadeChannelsStopCountingForAMakerThatLeftThem)
{
    ChannelMakers makers;
    const uint32_t kAddress = 0x0A000001;
    for (int channel = 1; channel <= 4; ++channel)
        makers.Made(7, kAddress, channel);
    makers.Left(7, {1, 2}); // moved up the chain
    EXPECT_EQ(makers.CountMadeBy(7), 2);
    makers.Left(7, {});
    EXPECT_EQ(makers.CountMadeBy(7), 0);
    EXPECT_EQ(makers.CountMadeFrom(kAddress), 4);
    makers.Removed(1);
    EXPECT_EQ(makers.CountMadeFrom(kAddress), 3);
}

// An address's made channels count until each is removed, whether their
// makers are gone or not: users that come back under new ids while others
// keep their channels alive make no more than the address may hold.
TEST(ChannelMakersTest, MadeChannelsCountForTheirAddressUntilRemoved)
{
    ChannelMakers makers;
    const int kPerUser = ChannelMakers::MAX_CHANNELS_PER_USER;
    const int kPerAddress = ChannelMakers::MAX_CHANNELS_PER_ADDRESS;
    const uint32_t kAddress = 0x0A000001;
    const uint32_t kOther = 0x0A000002;
    int channel = 0;
    for (int userid = 1; channel < kPerAddress; ++userid)
    {
        for (int i = 0; i < kPerUser && channel < kPerAddress; ++i)
        {
            ASSERT_TRUE(makers.MayMake(userid, kAddress)) << channel;
            makers.Made(userid, kAddress, ++channel);
        }
        makers.UserGone(userid);
    }
    EXPECT_EQ(makers.CountMadeFrom(kAddress), kPerAddress);
    EXPECT_FALSE(makers.MayMake(1000, kAddress));
    EXPECT_TRUE(makers.MayMake(1000, kOther));

    makers.Removed(1);
    EXPECT_EQ(makers.CountMadeFrom(kAddress), kPerAddress - 1);
    EXPECT_TRUE(makers.MayMake(1000, kAddress));
    makers.Removed(1); // once only
    EXPECT_EQ(makers.CountMadeFrom(kAddress), kPerAddress - 1);
    for (int id = 2; id <= kPerAddress; ++id)
        makers.Removed(id);
    EXPECT_EQ(makers.CountMadeFrom(kAddress), 0);
}

} // namespace
