/*
 * Publishes the module's string table and version block through the one exported table,
 * PlatformModuleResources, which points at the static arrays below with their element counts taken
 * by sizeof.
 */
#include "control/Velmoran3Resources.h"

#include "platform/WinResource.h"

namespace {

const ModuleResourceString STRINGS[] = {{IDS_PROJNAME, L"Velmoran3_ATL"}};

const ModuleVersionString VERSION_STRINGS[] = {
    {L"FileVersion", KIVVOIP_VERSION_TEXT},
    {L"ProductName", KIVVOIP_PRODUCT_NAME},
    {L"ProductVersion", KIVVOIP_VERSION_TEXT},
};

// US English, Unicode.
const ModuleVersion VERSION = {{3, 0, 0, 1}, {3, 0, 0, 1}, 0x0409, 0x04B0, VERSION_STRINGS,
                               sizeof(VERSION_STRINGS) / sizeof(VERSION_STRINGS[0])};

}  // namespace

extern "C" MODULE_RESOURCES_EXPORT const ModuleResourceTable PlatformModuleResources = {
    STRINGS, sizeof(STRINGS) / sizeof(STRINGS[0]), &VERSION};
