/*
 * Decides whether a Host or Origin header names this computer. Each of the two checks strips its
 * header's own syntax, and both end in the same lower-case name comparison, which is given the
 * address the connection arrived on. Nothing is kept here between calls, and a header that does
 * not parse counts as foreign.
 */
#include "web/OwnNames.hpp"

#include "platform/LocalAddresses.hpp"
#include "platform/OwnName.hpp"
#include "platform/Text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace transfercore::web {

namespace {

std::string hostName() {
    char name[256] = {};
    // One byte of the zeroed buffer is held back, so the name is terminated even when gethostname
    // cuts it short.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return text::asciiLower(name);
}

bool nameIsOwn(const std::string& name, const std::string& local) {
    // The local address is "" when the socket could not tell it, and an empty name would then
    // match it.
    if (name.empty()) return false;
    if (name == "localhost" || name == local) return true;
    const std::string host = hostName();
    // Without the test for an empty host, a failed lookup would make ".local" one of our names.
    if (!host.empty() && (name == host || name == host + ".local")) return true;
    // The daemon may have announced another name than the host name ("studio-2.local").
    if (name == sys::advertisedName()) return true;
    for (const LocalAddress& address : sys::localAddresses()) {
        if (name == address.address) return true;
    }
    return false;
}

}  // namespace

std::string localAddressOf(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

bool hostIsOwn(std::string_view host, const std::string& local) {
    // An IPv6 literal ("[::1]:8642") is never ours: the server listens on IPv4 only.
    if (host.find('[') != std::string_view::npos) return false;
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        // The port need only be digits, and is not compared with ours: "localhost:99" passes,
        // while "localhost:" and "a:b:1" do not.
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        host = host.substr(0, colon);
    }
    // "studio.local." is the fully qualified spelling of "studio.local"; one final dot is dropped.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return nameIsOwn(text::asciiLower(host), local);
}

bool originIsOwn(std::string_view origin, const std::string& local, std::uint16_t port) {
    constexpr std::string_view scheme = "http://";
    const std::string lower = text::asciiLower(origin);
    if (!std::string_view(lower).starts_with(scheme)) return false;
    std::string_view rest = std::string_view(lower).substr(scheme.size());
    const auto colon = rest.rfind(':');
    std::string_view name = rest;
    if (colon != std::string_view::npos) {
        // Compared as text, so for port 8642 "08642" is refused.
        if (rest.substr(colon + 1) != std::to_string(port)) return false;
        name = rest.substr(0, colon);
    } else if (port != 80) {
        return false;
    }
    if (name.find_first_of("/[@") != std::string_view::npos) return false;
    return nameIsOwn(std::string(name), local);
}

}  // namespace transfercore::web
