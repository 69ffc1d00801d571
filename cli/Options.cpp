/*
 * Turns the command line into settings, then those settings into file locations. parseArguments
 * works on the words alone, without looking at the file system, and yields Options, a help or
 * version request, or an error message. locate takes the Options afterwards and passes each path
 * the user gave through expandTilde and then absoluteLocation, so home folders and the current
 * directory are looked up only at that stage. A home or current directory that cannot be found is
 * not reported here: a fallback path comes back instead.
 */
#include "Options.hpp"

#include "Terminal.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace pellorin {

// Every option the parser takes is described in packaging/man/pellorin.1 and completed by the
// files in packaging/completions; the package test fails when one of them lacks an option.
const std::string& usageText() {
    static const std::string usage =
        "Usage: pellorin [folder] [--port N] [--allow-uploads] [--uploads-to DIR] "
        "[--forget-phones]\n"
        "\n"
        "Shares the folder (default: the current folder), read-only, with the Pellorin app.\n"
        "  --port N          port to listen on (default " +
        std::to_string(transfercore::TransferServer::defaultPort) +
        ")\n"
        "  --allow-uploads   accept files from the phone, into \"From BlackBerry\" inside the "
        "folder\n"
        "  --uploads-to DIR  accept files from the phone, into DIR\n"
        "  --forget-phones   phones that paired before must enter the pairing code again\n"
        "  --list-phones     list the paired phones (name, paired date, token start) and exit\n"
        "  --forget-phone P  forget the one phone named P, or whose token starts with P, and exit\n"
        "  --web             also serve a page that phones without the app open in their browser\n"
        "  --version         print the version and exit";
    return usage;
}

std::string versionText() {
    return std::string("pellorin ") + PELLORIN_VERSION;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Only one plus is dropped: "+80" gives 80, "++80" fails on its second plus in the loop, and a
    // lone "+" fails as empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value at 65535 or less before the next multiplication,
        // so a long run of digits cannot overflow. For "65536", 6553 * 10 + 6 is rejected here,
        // while "00080" passes as 80.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool isPairingCode(std::string_view text) {
    if (text.size() != 6) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

ParsedArguments parseArguments(const std::vector<std::string>& arguments) {
    Options options;
    // Adds the whole usage text to a message. Only an unknown option and a second folder get it; a
    // bad or absent value is answered with its one line.
    const auto withUsage = [](std::string message) {
        return BadArguments{std::move(message) + "\n\n" + usageText()};
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Null when the argument is the last one. A branch that consumes the value must also
        // advance i, or the value would be read again as an option or a folder.
        const std::string* value = i + 1 < arguments.size() ? &arguments[i + 1] : nullptr;
        // Returning at once drops whatever was read before and leaves the rest unread: "--help
        // --port 0" shows the help, "--port 0 --help" reports the port.
        if (argument == "-h" || argument == "--help") return ShowHelp{};
        if (argument == "--version") return ShowVersion{};
        if (argument == "--port") {
            const auto port = value ? parsePort(*value) : std::nullopt;
            if (!port) return BadArguments{"--port needs a number from 1 to 65535"};
            options.port = *port;
            ++i;
        } else if (argument == "--pairing-code") {
            if (!value || !isPairingCode(*value))
                return BadArguments{"--pairing-code needs 6 digits"};
            options.fixedCode = *value;
            ++i;
        } else if (argument == "--state-dir") {
            if (!value) return BadArguments{"--state-dir needs a folder"};
            options.stateDir = *value;
            ++i;
        } else if (argument == "--forget-phones") {
            options.forget = true;
        } else if (argument == "--list-phones") {
            options.listPhones = true;
        } else if (argument == "--forget-phone") {
            // An empty text is refused because it is the start of every token, so it could not
            // single out one phone.
            if (!value || value->empty()) {
                return BadArguments{
                    "--forget-phone needs a phone's name or the start of its token"};
            }
            options.forgetPhone = *value;
            ++i;
        } else if (argument == "--web") {
            options.web = true;
        } else if (argument == "--allow-uploads") {
            options.allowUploads = true;
        } else if (argument == "--uploads-to") {
            if (!value) return BadArguments{"--uploads-to needs a folder"};
            options.uploadsTo = *value;
            options.allowUploads = true;
            ++i;
        } else if (!argument.empty() && argument.front() == '-') {
            // A lone "-" also ends here, so a folder whose name starts with a dash has to be given
            // as "./-name". An empty argument passes on and counts as the folder.
            return withUsage("unknown option " + visible(argument));
        } else if (options.folder) {
            return withUsage("only one folder can be shared");
        } else {
            options.folder = argument;
        }
    }
    return options;
}

namespace {

std::optional<std::string> homeOf(std::string_view user) {
    // For a plain "~", HOME wins over the user database; when it is unset or empty, the entry of
    // the real user id decides.
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fixed size. The strings of the
    // entry live in this buffer, so pw_dir must be copied out before it goes.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    const int error =
        user.empty()
            ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
            : ::getpwnam_r(std::string(user).c_str(), &entry, buffer.data(), buffer.size(), &found);
    // An unknown user is not an error to these calls: they return 0 and leave found null, so both
    // must be tested.
    if (error != 0 || found == nullptr || entry.pw_dir == nullptr) return std::nullopt;
    return std::string(entry.pw_dir);
}

}  // namespace

std::string expandTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    const std::size_t slash = path.find('/');
    // "~ann/x" has its slash at 4, so 3 characters give "ann"; "~/x" gives an empty name, meaning
    // the current user.
    const std::string_view user =
        path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::optional<std::string> home = homeOf(user);
    if (!home) return std::string(path);
    return *home + std::string(slash == std::string_view::npos ? "" : path.substr(slash));
}

std::filesystem::path absoluteLocation(const std::filesystem::path& path) {
    std::filesystem::path absolute = path;
    if (path.is_relative()) absolute = currentFolder() / path;
    // Normalising can leave a slash at the end ("/a/b/." becomes "/a/b/"), which the loop below
    // strips while keeping the root "/" whole.
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::filesystem::path currentFolder() {
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::filesystem::path(".") : current;
}

Locations locate(const Options& options) {
    // The tilde must be expanded first: once joined to the current directory it would no longer
    // lead the path.
    const auto resolve = [](const std::string& path) {
        return absoluteLocation(expandTilde(path));
    };
    Locations where;
    where.folder = options.folder ? resolve(*options.folder) : currentFolder();
    where.stateDir = options.stateDir ? resolve(*options.stateDir)
                                      : transfercore::TokenStore::defaultDirectory();
    // A named upload folder wins over the default one, whichever order the two options came in.
    if (options.uploadsTo) {
        where.uploadFolder = resolve(*options.uploadsTo);
    } else if (options.allowUploads) {
        // A folder that cannot be resolved fails as the shared folder moments later.
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::canonical(where.folder, error);
        where.uploadFolder =
            transfercore::TransferServer::defaultUploadFolder(error ? where.folder : resolved);
    }
    return where;
}

}  // namespace pellorin
