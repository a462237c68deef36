// The module's resources: its project name string and its version block,
// read by hosts through LoadStringW and GetFileVersionInfoW.
#pragma once

#define IDS_PROJNAME 100

// The version the module reports, as its version block writes it.
#define KIVVOIP_VERSION_TEXT L"3, 0, 0, 1"
#define KIVVOIP_PRODUCT_NAME L"KivVoIP VoIP Control"
