// The engine instance the whole program shares, written by KIV_InitVoIP.
#pragma once

#include "flat/include/KivVoIPCE.h"

extern LONG g_nEngineInstance;
