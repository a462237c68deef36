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
    for (int channel = 1; channel <= kMax; ++channel)
    {
        ASSERT_TRUE(makers.MayMake(7));
        makers.Made(7, channel);
    }
    EXPECT_FALSE(makers.MayMake(7));
    EXPECT_TRUE(makers.MayMake(8));
    makers.Removed(3);
    EXPECT_EQ(makers.CountMadeBy(7), kMax - 1);
    EXPECT_TRUE(makers.MayMake(7));

    makers.UserGone(7);
    EXPECT_EQ(makers.CountMadeBy(7), 0);
    makers.Made(7, 100);
    makers.Removed(5); // made by the user that was gone
    EXPECT_EQ(makers.CountMadeBy(7), 1);
    makers.Removed(100);
    EXPECT_EQ(makers.CountMadeBy(7), 0);
}

} // namespace
