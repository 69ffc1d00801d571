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

    // Whether `request`, on `socket`, comes from this computer's own page as its script sends
    // it: with the page on, the page's own header, a paired phone's token, this computer's name
    // as the Host and, where the browser names one, this page as the Origin. Only then may its
    // connection stay open for the next request. A page of another site cannot send either
    // header: neither is one a browser lets a page send elsewhere without asking first (a
    // preflight, which this server never grants), so its requests arrive without them; and a
    // page that rebinds its own name to this computer is refused by the Host. What a request
    // may do is checked on every request as before: the header only says the connection stays.
    bool fromPage(const HTTPRequest& request, int socket) const;

    // The header the page's script adds to every request it makes, and its value.
    static constexpr const char* pageHeader = "x-pellorin-page";
    static constexpr const char* pageHeaderValue = "1";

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
