// The registrar: runs a registry script in register or unregister mode.
//
//     HKCR
//     {
//         NoRemove CLSID
//         {
//             ForceRemove {5B1E7A24-9C3D-4F60-8D72-1A6E3C90B4F5} = s 'KivVoIP Class'
//             {
//                 val AppID = s '%APPID%'
//                 InprocServer32 = s '%MODULE%'
//                 {
//                     val ThreadingModel = s 'Free'
//                 }
//             }
//         }
//     }
//
// A root (HKCR, HKCU, HKLM or their long names) holds keys; a key may carry
// a default value (= s 'text' or = d 123) and a block of named values
// (val Name = ...) and subkeys. Braces and '=' stand apart; a quoted text
// doubles its quotes. %NAME% is replaced by the named replacement (%% is a
// percent sign) inside names and texts, after the script is cut into words,
// so no replacement can change the script's shape.
//
// Register: plain and NoRemove keys are created (or opened) and their values
// written; a ForceRemove key is first deleted with everything under it; a
// Delete key is deleted. Unregister: every key is visited bottom-up; a
// ForceRemove key is deleted with everything under it; a plain key's named
// values are deleted, then the key itself when no subkey is left in it; a
// NoRemove key always stays. Keys that are missing are passed over.
#pragma once

#include "platform/OleAuto.h"

struct RegistrarReplacement
{
    LPCOLESTR name;
    LPCOLESTR value;
};

// S_OK, DISP_E_EXCEPTION for a script that does not parse (or names an
// unknown replacement; nothing is then written), else the first registry
// failure as an HRESULT (what was written before it stays).
HRESULT RegistrarRunScript(LPCOLESTR script, BOOL bRegister, const RegistrarReplacement* replacements, UINT count);

// As RegistrarRunScript, with MODULE and Module_Raw set to the full path of
// the module that holds moduleAddress (found with dladdr) besides the others.
HRESULT RegistrarUpdateModule(LPCOLESTR script, BOOL bRegister, const void* moduleAddress,
                              const RegistrarReplacement* replacements, UINT count);
