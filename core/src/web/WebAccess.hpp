// Internal to TransferCore. The page for phones without the app: whether it is on, its files,
// the download tickets it uses, and the checks that keep other sites from using a phone's
// browser against this computer. Downloads by ticket are answered by the shared folder.
#pragma once

#include "share/SharedFolder.hpp"
#include "transfercore/HTTPRequest.hpp"
#include "transfercore/TokenStore.hpp"
#include "web/Thumbnails.hpp"
#include "web/Tickets.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace transfercore::web {

class WebAccess {
  public:
    // `boundPort` gives the port the server listens on, for the origin check.
    WebAccess(std::shared_ptr<TokenStore> store, const share::SharedFolder& folder,
              std::function<std::uint16_t()> boundPort);

    // Off by default: the page's paths are then unknown, as before. Any thread; takes effect
    // for the next request.
    void setOn(bool on) { on_.store(on); }
    bool on() const { return on_.load(); }
    void setTicketLifetime(std::chrono::milliseconds lifetime) { tickets_.setLifetime(lifetime); }
    Thumbnails& thumbnails() { return thumbnails_; }

    // True when it answered `request` (the page, a ticket, a download by ticket, or a refusal
    // by the browser's checks); false leaves it to the phone API's router. While off, it only
    // refuses posts from pages of other sites.
    bool serve(int socket, const HTTPRequest& request, const std::string& peer);

    // The phone `request` is made for, for its share of workers: the token it carries, or for
    // a browser's download by ticket the token of the phone that took the ticket; empty when
    // neither. Not checked against the paired phones.
    std::string phoneOf(const HTTPRequest& request);

  private:
    const std::shared_ptr<TokenStore> store_;
    const share::SharedFolder& folder_;
    const std::function<std::uint16_t()> boundPort_;
    std::atomic<bool> on_{false};
    Tickets tickets_;
    Thumbnails thumbnails_;
};

}  // namespace transfercore::web
