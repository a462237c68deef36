/*
 * Builds one failed-check line from expression, file and line, null texts read as empty, and hands
 * it to the log.
 */
#include "core/vqassert.h"

#include "core/Log.h"

#include <string>

void vqassert(const char* expr, const char* file, int line)
{
    if (!LogTakesErrors())
        return;
    std::string text = "Failed assertion ";
    text += expr ? expr : "";
    text += " in file ";
    text += file ? file : "";
    text += " at line ";
    text += std::to_string(line);
    LogFailedCheck(text);
}
