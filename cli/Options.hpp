// Internal to pellorin. The command line: the usage text, the options read in order, and the
// locations their values name.
#pragma once

#include "transfercore/TransferServer.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellorin {

// The help text, lines joined with LF and no LF after the last one.
const std::string& usageText();

// "pellorin" and the version, as --version prints it (no LF).
std::string versionText();

struct Options {
    std::optional<std::string> folder;
    std::uint16_t port = transfercore::TransferServer::defaultPort;
    std::optional<std::string> fixedCode;
    std::optional<std::string> stateDir;
    bool forget = false;
    bool allowUploads = false;
    std::optional<std::string> uploadsTo;
    bool listPhones = false;
    std::optional<std::string> forgetPhone;  // a phone's name or the start of its token
    bool web = false;                        // serve the page for phones without the app
};

// "-h" or "--help" came before any error.
struct ShowHelp {};

// "--version" came before any error.
struct ShowVersion {};

// The first bad argument; `message` is what follows "pellorin: " on standard error.
struct BadArguments {
    std::string message;
};

using ParsedArguments = std::variant<Options, ShowHelp, ShowVersion, BadArguments>;

// Reads the arguments (without the program name) one at a time from the front, stopping at the
// first error or at the help option. An option that needs a value takes the next argument,
// whatever it looks like.
ParsedArguments parseArguments(const std::vector<std::string>& arguments);

// ASCII digits, optionally after one "+", leading zeros allowed, from 1 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

// Exactly six ASCII digits.
bool isPairingCode(std::string_view text);

// Where the options point, each made absolute as the user means it.
struct Locations {
    std::filesystem::path folder;    // the folder argument, else the current directory
    std::filesystem::path stateDir;  // the state-directory option, else the store's default
    // The upload folder named by the option, else with uploads allowed "From BlackBerry" inside
    // the shared folder (links resolved), else none: uploads are off.
    std::optional<std::filesystem::path> uploadFolder;
};

// Leading "~" expanded, relative paths taken against the current directory.
Locations locate(const Options& options);

// A leading "~" or "~user" replaced by that home directory; anything else, or a user that cannot
// be found, is given unchanged.
std::string expandTilde(std::string_view path);

// `path` made absolute against the current directory, with "." and ".." removed lexically and no
// trailing slash. Links are left as they are.
std::filesystem::path absoluteLocation(const std::filesystem::path& path);

// The process's current directory, or "." when it cannot be read.
std::filesystem::path currentFolder();

}  // namespace pellorin
