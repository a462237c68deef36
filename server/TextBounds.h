#ifndef VELMORAN_SERVER_TEXTBOUNDS_H
#define VELMORAN_SERVER_TEXTBOUNDS_H

#include "core/CmdError.h"
#include "core/Commands.h"

#include <cstddef>

namespace velmoran {
namespace server {

// The longest texts, in bytes, that a command may carry. Every logged-in
// user appears in a newcomer's login burst ("loggedin", "adduser") with its
// nickname, status message, version and channel path, so these bounds keep
// what each user costs there small; the burst itself is written as the
// connection drains (LoginBurst).
constexpr std::size_t MAX_NICKNAME_LENGTH = 64;
constexpr std::size_t MAX_STATUS_MESSAGE_LENGTH = 128;
constexpr std::size_t MAX_VERSION_LENGTH = 32; // "version" and "protocol"
constexpr std::size_t MAX_CHANNEL_PATH_LENGTH = 510;
constexpr std::size_t MAX_TOPIC_LENGTH = 510;
constexpr std::size_t MAX_PASSWORD_LENGTH = 510;
constexpr std::size_t MAX_FILE_NAME_LENGTH = 255;
constexpr std::size_t MAX_MESSAGE_LENGTH = 4096;
constexpr std::size_t MAX_MOTD_LENGTH = 4096;
constexpr std::size_t MAX_SERVER_NAME_LENGTH = 256;
constexpr std::size_t MAX_USERNAME_LENGTH = 128;
constexpr std::size_t MAX_ADDRESS_LENGTH = 64;

// The error for the first text in `properties` that is longer than its
// bound, VQ3_SUCCESS when every text fits. Channel paths answer "Incorrect
// channel path", channel passwords "Incorrect channel password" (as a
// channel refuses them), every other text a syntax error.
CmdError CheckTextBounds(const PropertyMap& properties);

} // namespace server
} // namespace velmoran

#endif
