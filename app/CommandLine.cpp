#include "CommandLine.hpp"

#include <string_view>

// Every option read here is described in packaging/man/pellorin-app.1 and completed by the files
// in packaging/completions; the package test fails when one of them lacks an option.
const std::string& appUsageText() {
    static const std::string usage =
        "Usage: pellorin-app [--autostart] [-h | --help] [--version]\n"
        "\n"
        "Opens the Pellorin window to share a folder, read-only, with the Pellorin app.\n"
        "  --autostart       as started at login: share the remembered folder from the tray\n"
        "                    (the window opens where there is no tray)\n"
        "  -h, --help        print this text and exit\n"
        "  --version         print the version and exit\n"
        "Qt's own options, such as -platform NAME, are passed on to Qt.";
    return usage;
}

std::string appVersionText() {
    return std::string("pellorin ") + PELLORIN_VERSION;
}

AppCommand readAppCommandLine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") return AppCommand::showHelp;
        if (argument == "--version") return AppCommand::showVersion;
    }
    return AppCommand::openWindow;
}
