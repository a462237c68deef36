#ifndef VELMORAN_CORE_LOG_H
#define VELMORAN_CORE_LOG_H

#include <string>

// The process log is ACE's log. Every line starts with our own timestamp
// ("Mon Dec 14 2026 14:53:38.123456"): ACE 7's %D prints another form.
// Texts always go through "%s", so a message is never taken as a format.

std::string LogTimestamp();

// "<timestamp> <text>" at information priority.
void LogInfo(const std::string& text);
// "<timestamp> <text>" at error priority.
void LogError(const std::string& text);
// "<text>" alone at error priority (start-up and settings errors).
void LogErrorText(const std::string& text);

#endif
