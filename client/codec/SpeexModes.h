#ifndef VELMORAN_CLIENT_CODEC_SPEEXMODES_H
#define VELMORAN_CLIENT_CODEC_SPEEXMODES_H

#include <speex/speex.h>

#include <cstdint>

namespace velmoran {
namespace client {

// The library's mode of a band mode; null for an unknown one.
inline const SpeexMode* SpeexModeOf(int32_t bandmode)
{
    switch (bandmode) {
    case 0: return &speex_nb_mode;
    case 1: return &speex_wb_mode;
    case 2: return &speex_uwb_mode;
    default: return nullptr;
    }
}

} // namespace client
} // namespace velmoran

#endif
