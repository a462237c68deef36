/*
 * Checks command texts against byte bounds from a fixed table. CheckTextBounds walks TEXT_BOUNDS
 * in order and returns the error of the first listed property whose value is longer than its
 * bound. Properties missing from the map pass, and properties not in the table are never checked.
 */
#include "server/TextBounds.h"

namespace velmoran {
namespace server {

namespace {

struct TextBound
{
    const char* property;
    std::size_t maxLength;
    CmdError error;
};

// Table order decides which error wins when several texts are too long: an overlong "nickname"
// with an overlong "channel" gives the syntax error, because "nickname" comes first.
const TextBound TEXT_BOUNDS[] = {
    {"nickname", MAX_NICKNAME_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"statusmessage", MAX_STATUS_MESSAGE_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"version", MAX_VERSION_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"protocol", MAX_VERSION_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"channel", MAX_CHANNEL_PATH_LENGTH, VQ3_ERR_CHANNEL_NOT_FOUND},
    {"srcchannel", MAX_CHANNEL_PATH_LENGTH, VQ3_ERR_CHANNEL_NOT_FOUND},
    {"destchannel", MAX_CHANNEL_PATH_LENGTH, VQ3_ERR_CHANNEL_NOT_FOUND},
    {"topic", MAX_TOPIC_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"password", MAX_PASSWORD_LENGTH, VQ3_ERR_INCORRECT_CHANNEL_PASSWORD},
    {"oppassword", MAX_PASSWORD_LENGTH, VQ3_ERR_INCORRECT_CHANNEL_PASSWORD},
    {"serverpassword", MAX_PASSWORD_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"opmepassword", MAX_PASSWORD_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"filename", MAX_FILE_NAME_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"content", MAX_MESSAGE_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"motd", MAX_MOTD_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"servername", MAX_SERVER_NAME_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"username", MAX_USERNAME_LENGTH, VQ3_ERR_SYNTAX_ERROR},
    {"address", MAX_ADDRESS_LENGTH, VQ3_ERR_SYNTAX_ERROR},
};

} // namespace

CmdError CheckTextBounds(const PropertyMap& properties)
{
    for (const TextBound& bound : TEXT_BOUNDS)
    {
        auto it = properties.find(bound.property);
        // A value whose size equals its bound fits: a nickname of size 64 passes and one of size
        // 65 fails.
        if (it != properties.end() && it->second.size() > bound.maxLength)
            return bound.error;
    }
    return VQ3_SUCCESS;
}

} // namespace server
} // namespace velmoran
