#include "server/TextShares.h"

#include <gtest/gtest.h>

using velmoran::server::TextShares;

namespace {

// Each sender with texts waiting gets an equal part of the room, however
// many there are; one with nothing waiting always gets a text in; what the
// output has sent stops counting.
TEST(TextSharesTest, EverySenderGetsAnEqualShareOfTheRoom)
{
    TextShares shares;
    const size_t kRoom = TextShares::TEXT_ROOM;
    uint64_t queued = 0;
    auto queue = [&](int sender, size_t bytes) {
        queued += bytes;
        shares.Queued(sender, bytes, queued);
    };

    // Alone, a flooder has the whole room.
    while (shares.Fits(1, 4000))
        queue(1, 4000);
    EXPECT_GT(shares.GetWaitingBytes(), kRoom - 4000);
    EXPECT_LE(shares.GetWaitingBytes(), kRoom);

    // Twenty more: each gets its first text in, then a second only while
    // its share of the room has room for it.
    for (int sender = 2; sender <= 21; ++sender)
    {
        ASSERT_TRUE(shares.Fits(sender, 4000)) << sender;
        queue(sender, 4000);
        EXPECT_EQ(shares.Fits(sender, 4000), 8000 <= kRoom / shares.GetSenderCount()) << sender;
    }
    EXPECT_FALSE(shares.Fits(21, 4000));
    EXPECT_FALSE(shares.Fits(1, 100));
    EXPECT_TRUE(shares.Fits(99, 100)) << "an honest sender with nothing waiting";
    EXPECT_EQ(shares.GetSenderCount(), 21u);

    // Once the output has sent everything, every sender starts afresh.
    shares.Sent(queued);
    EXPECT_EQ(shares.GetWaitingBytes(), 0u);
    EXPECT_EQ(shares.GetSenderCount(), 0u);
    EXPECT_TRUE(shares.Fits(1, 4000));

    // Two senders split the room.
    queue(1, kRoom / 2);
    queue(2, 100);
    EXPECT_FALSE(shares.Fits(1, 1));
    EXPECT_TRUE(shares.Fits(2, kRoom / 2 - 100));
    EXPECT_FALSE(shares.Fits(2, kRoom / 2 - 99));
    shares.Sent(queued - 100); // the first sender's text is out
    EXPECT_TRUE(shares.Fits(1, kRoom / 2));
}

} // namespace
