// The engine's event messages by name, in lower case without their prefix.
#pragma once

#include "platform/WinTypes.h"

// nullptr for a message that is not an engine event.
const char* CevrolaMessageName(UINT message);
