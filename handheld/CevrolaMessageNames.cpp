/*
 * Maps each engine event message id to its lower-case name by a linear scan of a fixed table. The
 * first matching entry gives the name, and an id missing from the table gives nullptr. The program
 * passes this function to its front ends and to the help text's list of event names.
 */
#include "handheld/CevrolaMessageNames.h"

#include "events/include/KivVoIPMessages.h"

namespace {

struct MessageName
{
    UINT message;
    const char* name;
};

// Pastes the suffix onto WM_KIVVOIP_, so each entry's id and its text come from one word. The
// macro is undefined right after the table.
#define EVENT(suffix, text) {WM_KIVVOIP_##suffix, text}
// The order need not follow the numeric ids, since lookup scans every entry until one matches.
const MessageName kNames[] = {
    EVENT(CONNECTSUCCESS, "connectsuccess"),
    EVENT(CONNECTFAILED, "connectfailed"),
    EVENT(CONNECTIONLOST, "connectionlost"),
    EVENT(ACCEPTED, "accepted"),
    EVENT(ADDUSER, "adduser"),
    EVENT(UPDATEUSER, "updateuser"),
    EVENT(REMOVEUSER, "removeuser"),
    EVENT(ADDCHANNEL, "addchannel"),
    EVENT(UPDATECHANNEL, "updatechannel"),
    EVENT(REMOVECHANNEL, "removechannel"),
    EVENT(USERMESSAGE, "usermessage"),
    EVENT(CHANNELMESSAGE, "channelmessage"),
    EVENT(KICKED, "kicked"),
    EVENT(SERVERUPDATE, "serverupdate"),
    EVENT(JOINEDCHANNEL, "joinedchannel"),
    EVENT(COMMANDERROR, "commanderror"),
    EVENT(USERTALKING, "usertalking"),
    EVENT(USERSTOPPEDTALKING, "userstoppedtalking"),
    EVENT(USERFORWARDED, "userforwarded"),
    EVENT(LISTCOMMANDCOMPLETED, "listcommandcompleted"),
    EVENT(LEFTCHANNEL, "leftchannel"),
    EVENT(LOGGEDOUT, "loggedout"),
    EVENT(ADDFILE, "addfile"),
    EVENT(REMOVEFILE, "removefile"),
    EVENT(FILETRANSFERBEGIN, "filetransferbegin"),
    EVENT(FILETRANSFERCOMPLETED, "filetransfercompleted"),
    EVENT(FILETRANSFERFAILED, "filetransferfailed"),
    EVENT(BROADCASTMESSAGE, "broadcastmessage"),
    EVENT(USERLOGGEDIN, "userloggedin"),
    EVENT(USERLOGGEDOUT, "userloggedout"),
    EVENT(SOUNDDEVICEERROR, "sounddeviceerror"),
    EVENT(HOTKEYTOGGLE, "hotkeytoggle"),
    EVENT(TESTKEYTOGGLE, "testkeytoggle"),
    EVENT(USERAUDIODATA, "useraudiodata"),
};
#undef EVENT

}  // namespace

const char* CevrolaMessageName(UINT message)
{
    // About thirty entries, compared one by one on each call.
    for (const MessageName& entry : kNames) {
        if (entry.message == message)
            return entry.name;
    }
    return nullptr;
}
