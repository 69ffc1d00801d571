// The page made findable by name: while advertised, the system's DNS-SD daemon (Avahi) announces
// the page as `_http._tcp` (path "/") and the server as `_pellorin._tcp` on its port, and gives
// this computer's multicast DNS name ("NAME.local"), which survives a new DHCP lease where a
// numeric address does not. Where no daemon runs, or the build has no DNS-SD, nothing is
// announced, nothing is said, and hostName() stays empty.
//
// Threads: any; the daemon's answers arrive on a thread of the advert's own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace transfercore {

class PageAdvert {
  public:
    PageAdvert();
    ~PageAdvert();
    PageAdvert(const PageAdvert&) = delete;
    PageAdvert& operator=(const PageAdvert&) = delete;

    // Announces `name` (the computer's name, as the phone sees it) on `port`, replacing what
    // was announced before. Returns at once; the daemon may rename the service on a clash.
    void advertise(const std::string& name, std::uint16_t port);
    // Stops announcing. Harmless when nothing is.
    void withdraw();

    // This computer's name on the local network ("studio.local"), once the daemon has said it;
    // empty while nothing is announced.
    std::optional<std::string> hostName() const;

    // Whether this build can announce at all.
    static bool available();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace transfercore
