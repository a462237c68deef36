/*
 * Checks User through a subclass that adds nothing. A new user has undefined codec values, zero
 * protocol and status, no flags, an empty nickname and an unset UDP address. A UDP address set
 * from a temporary outlives it. The text message store hands out ids from 1 up to 65535 and then
 * 0, and gives each stored message out once. A new message under an id that still holds one
 * replaces it.
 */
#include "core/User.h"

#include <gtest/gtest.h>

#include <memory>

using namespace velmoran;

namespace {

// Both ends use users of their own derived classes.
class PlainUser : public User
{
public:
    // Passes the id straight to User, so every value the tests read comes from User itself.
    explicit PlainUser(int userid) : User(userid) {}
};

// Every message is addressed to 9 and stored in user 9, so a fetched message's `to` and `content`
// show that it came back unchanged.
TextMessage Message(int from, const std::string& content)
{
    TextMessage msg;
    msg.msgType = TEXTMSG_USER;
    msg.from = from;
    msg.to = 9;
    msg.content = content;
    return msg;
}

} // namespace

TEST(User, StartsWithCodecValuesUndefined)
{
    std::unique_ptr<User> user = std::make_unique<PlainUser>(42);
    EXPECT_EQ(42, user->GetUserID());
    EXPECT_EQ(UNDEFINED, user->GetBandMode());
    EXPECT_EQ(UNDEFINED, user->GetFrameSize());
    EXPECT_EQ(UNDEFINED, user->GetEncodedFrameSize());
    EXPECT_EQ(UNDEFINED, user->GetFramesPerPacket());
    EXPECT_EQ(0, user->GetPacketProtocol());
    EXPECT_EQ(0, user->GetStatusMode());
    EXPECT_FALSE(user->IsForwarding());
    EXPECT_FALSE(user->IsAdmin());
    EXPECT_EQ("", user->GetNickname());
    // An address that was never set reads as port 0 and IP address 0.
    EXPECT_EQ(0, user->GetUdpAddress().get_port_number());
    EXPECT_EQ(0u, user->GetUdpAddress().get_ip_address());
}

TEST(User, KeepsItsUdpAddressAsACopy)
{
    PlainUser user(1);
    {
        // The address lives only in this block, so the check after it shows that the user holds
        // its own copy.
        ACE_INET_Addr from(10301, "127.0.0.1");
        user.SetUdpAddress(from);
    }
    EXPECT_EQ(ACE_INET_Addr(10301, "127.0.0.1"), user.GetUdpAddress());
}

TEST(User, HandsEachStoredMessageOutOnce)
{
    PlainUser user(9);
    // Ids come from a counter that starts at 1 and grows by one for each stored message.
    EXPECT_EQ(1, user.AddTextMessage(Message(1, "one")));
    EXPECT_EQ(2, user.AddTextMessage(Message(2, "two")));
    EXPECT_EQ(3, user.AddTextMessage(Message(3, "three")));

    TextMessage msg;
    ASSERT_TRUE(user.GetTextMessage(2, msg));
    EXPECT_EQ(2, msg.from);
    EXPECT_EQ(9, msg.to);
    EXPECT_EQ("two", msg.content);

    TextMessage untouched = Message(77, "kept");
    // A fetch removes the message. A second fetch of 2 fails, as do 0 and 4, which were never
    // handed out, and a failed fetch leaves its output as it was.
    EXPECT_FALSE(user.GetTextMessage(2, untouched)) << "fetched already";
    EXPECT_EQ("kept", untouched.content);
    EXPECT_FALSE(user.GetTextMessage(0, untouched));
    EXPECT_FALSE(user.GetTextMessage(4, untouched));

    // Fetching out of order works: 3 after 2, then 1.
    ASSERT_TRUE(user.GetTextMessage(3, msg));
    EXPECT_EQ("three", msg.content);
    ASSERT_TRUE(user.GetTextMessage(1, msg));
    EXPECT_EQ("one", msg.content);
}

TEST(User, MessageIdsWrapAfter65535)
{
    PlainUser user(9);
    // Message 1 stays stored, so the counter meets it again when it wraps.
    EXPECT_EQ(1, user.AddTextMessage(Message(0, "old")));
    // Every id from 2 to 65534 is fetched at once, so only 1 is still stored when the counter
    // comes round.
    for (int id = 2; id <= 65534; ++id)
    {
        TextMessage fetched;
        ASSERT_EQ(id, user.AddTextMessage(Message(0, "x")));
        ASSERT_TRUE(user.GetTextMessage(id, fetched));
    }
    EXPECT_EQ(65535, user.AddTextMessage(Message(0, "last")));
    // After 65535 the counter goes to 0, not to 1, so 0 is a valid id; the id after it is 1 again.
    EXPECT_EQ(0, user.AddTextMessage(Message(0, "zero")));
    EXPECT_EQ(1, user.AddTextMessage(Message(0, "new")));

    TextMessage msg;
    ASSERT_TRUE(user.GetTextMessage(0, msg));
    EXPECT_EQ("zero", msg.content);
    // One fetch under 1 gives the new message, not "old", and empties the slot.
    ASSERT_TRUE(user.GetTextMessage(1, msg));
    EXPECT_EQ("new", msg.content) << "the message still stored under 1 is replaced";
    EXPECT_FALSE(user.GetTextMessage(1, msg));
    ASSERT_TRUE(user.GetTextMessage(65535, msg));
    EXPECT_EQ("last", msg.content);
}
