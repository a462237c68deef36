// The engine instance the whole program shares, written by KIV_InitVoIP.
#pragma once

#include "handheld/kivvoipce/KivVoIPCE.h"

extern LONG g_nEngineInstance;
