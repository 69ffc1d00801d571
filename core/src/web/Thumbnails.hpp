// Internal to TransferCore. GET /api/thumb for the page: a small picture of an image file of the
// shared folder, made by a helper program (pellorin-thumbnailer) that alone decodes images, and
// kept in the freedesktop thumbnail store that the desktop's file manager shares.
#pragma once

#include "share/SharedFolder.hpp"
#include "transfercore/HTTPRequest.hpp"
#include "transfercore/ThreadAnnotations.hpp"

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace transfercore::web {

class Thumbnails {
  public:
    // The helper beside the running program (libexec/pellorin/ next to its bin/), the store at
    // $XDG_CACHE_HOME/thumbnails or ~/.cache/thumbnails.
    explicit Thumbnails(const share::SharedFolder& folder);

    // Any thread; for the next request. An empty helper means thumbnails are unavailable.
    void setHelper(std::filesystem::path helper);
    void setStore(std::filesystem::path store);

    // Answers one request; the caller has checked that the page is on, the method and the token.
    void serve(int socket, const HTTPRequest& request);

    // The canonical file URI of an absolute path, escaped as GLib's g_filename_to_uri() escapes
    // it, so that the store's names are the ones the desktop computes.
    static std::string fileUri(std::string_view absolutePath);

    // How many helpers run at once: the processors, at most 4.
    static int maxHelpers();

  private:
    class Slot;
    std::filesystem::path helper() const;
    std::filesystem::path store() const;

    const share::SharedFolder& folder_;
    mutable Mutex settingsLock_;
    std::filesystem::path helper_ GUARDED_BY(settingsLock_);
    std::filesystem::path store_ GUARDED_BY(settingsLock_);

    Mutex slotsLock_;
    std::condition_variable_any slotFreed_;
    int running_ GUARDED_BY(slotsLock_) = 0;
    int waiting_ GUARDED_BY(slotsLock_) = 0;
};

}  // namespace transfercore::web
