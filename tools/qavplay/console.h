// The console side of qavplay: Ctrl+C, whether output goes to a terminal, UTF-8 text.
#pragma once

#include <windows.h>

#include <string>

namespace qavplay {

// Installs the Ctrl+C / Ctrl+Break handler: the first press asks playing to stop cleanly.
void installStopHandler();
bool stopRequested();

// True when stdout is a console (a progress line can be rewritten in place).
bool stdoutIsTerminal();

std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

}  // namespace qavplay
