#ifndef VELMORAN_SETTINGS_XMLNESTING_H
#define VELMORAN_SETTINGS_XMLNESTING_H

#include <string>

namespace velmoran {
namespace xmlnesting {

// Whether TinyXML, parsing `text` (ended by a NUL) as LoadDocumentFile has
// it parse, would nest elements deeper than `maxDepth`. TinyXML parses a
// child element by recursion, so a deep enough file overflows the stack:
// this walks the text the way TinyXML does, without recursion, and stops
// where TinyXML would stop with an error. Where the file's encoding is
// decided by its declaration both readings are tried.
bool NestsDeeperThan(const char* text, int maxDepth);

} // namespace xmlnesting
} // namespace velmoran

#endif
