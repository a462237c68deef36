#ifndef VELMORAN_CORE_LOG_H
#define VELMORAN_CORE_LOG_H

#include "core/LogCharge.h"

#include <cstddef>
#include <string>

// The process log is ACE's log. Every line starts with our own timestamp
// ("Mon Dec 14 2026 14:53:38.123456"): ACE 7's %D prints another form.
// Texts always go through "%s", so a message is never taken as a format.

std::string LogTimestamp();

// What a line costs besides its text: the timestamp, a blank and the line end.
const std::size_t LOG_LINE_OVERHEAD = 34;

// The text as a log line may carry it: a NUL, a C0 control character and DEL
// become "\xNN", a C1 control character (in UTF-8) "\u00NN", so a line is
// never cut short and a terminal shows nothing the writer did not mean.
// Every other byte, a backslash included, is kept. A text too long for one
// log message loses its middle (marked " [...] "), never its end.
std::string EscapeLogText(const std::string& text);

// Whether a line at information (or error) priority reaches any output:
// nothing is formatted for a line that nobody writes.
bool LogTakesInfo();
bool LogTakesErrors();

// Makes `charge` pay for the calling thread's lines from now on (nullptr:
// nobody); the charge it replaces.
LogCharge* SwapLogCharge(LogCharge* charge);

// What all peers together may make the log write, in bytes a second (0: no
// bound), set by whoever gives the log its files: they then hold a known
// stretch of history however many peers log at their own allowance.
void SetLogBound(double bytesPerSecond);
double GetLogBound();

// "<timestamp> <text>" at information priority.
void LogInfo(const std::string& text);
// As LogInfo, for the record of an act on others or on stored data: the
// charge pays for it but never leaves it out.
void LogRecord(const std::string& text);
// "<timestamp> <text>" at error priority.
void LogError(const std::string& text);
// A failed internal check's report, as LogError but charged as one.
void LogFailedCheck(const std::string& text);
// Each writes one complete line: the text goes through EscapeLogText.
// "<text>" alone at error priority (start-up and settings errors); its line
// breaks are kept.
void LogErrorText(const std::string& text);

#endif
