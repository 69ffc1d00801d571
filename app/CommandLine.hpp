// Internal to pellorin-app. The options the app reads itself, before the window toolkit starts,
// so they work without a display. Every other argument is left to Qt (-platform, -style, ...).
#pragma once

#include <string>

// The help text, lines joined with LF and no LF after the last one.
const std::string& appUsageText();

// "pellorin" and the version, as --version prints it (no LF).
std::string appVersionText();

enum class AppCommand { openWindow, showHelp, showVersion };

// The first of "-h", "--help" or "--version" among the arguments (without the program name),
// else openWindow.
AppCommand readAppCommandLine(int argc, const char* const* argv);
