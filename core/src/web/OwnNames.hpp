// Internal to TransferCore. The defences of the page against other sites: a page elsewhere
// that rebinds its own host name to this computer (DNS rebinding) reaches us with a foreign
// Host, and a page elsewhere that posts to us sends a foreign Origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace transfercore::web {

// The local IPv4 address of a connected socket in dotted decimal, or "" when unknown.
std::string localAddressOf(int socket);

// Whether `host` (a Host header; any port stripped) names this computer: `local` (the
// connection's own address), another of its IPv4 addresses, "localhost", or its host name with
// or without ".local". Names compare without regard to case.
bool hostIsOwn(std::string_view host, const std::string& local);

// Whether `origin` is "http://" + one of those names + ":" + `port` (":80" may be left out).
bool originIsOwn(std::string_view origin, const std::string& local, std::uint16_t port);

}  // namespace transfercore::web
