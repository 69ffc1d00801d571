// Internal to TransferCore. The shared folder as the phone reads it: held open for the server's
// life, every location a phone names mapped into it and opened beneath it, and the three
// reading endpoints over it (share/Reading.cpp maps, share/Listing.cpp, share/Tree.cpp and
// share/Download.cpp answer).
#pragma once

#include "platform/Beneath.hpp"
#include "platform/Events.hpp"
#include "share/AnswerBudget.hpp"
#include "share/Scan.hpp"
#include "transfercore/HTTPRequest.hpp"
#include "transfercore/UniqueFd.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace transfercore::share {

// What the caller wants in a download's head beyond what the file itself says: its media type
// and headers added after the others (the browser's page names its downloads this way).
struct FileHead {
    std::string type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> extra;
    // Kept for as long as the download lasts, however and wherever it ends (it may wait for
    // room at the intake and go on at another worker).
    std::shared_ptr<void> heldWhileSent;
};

class SharedFolder {
  public:
    // `rootPath` absolute and resolved. When it cannot be opened nothing is found in it.
    // `budget`: what listings and trees may hold while they are made and sent.
    SharedFolder(std::string rootPath, const Events& events,
                 AnswerBudget::Sizes budget = AnswerBudget::machineSizes());

    const std::string& path() const { return rootPath_; }
    // Before any request.
    void setBudget(AnswerBudget::Sizes sizes) { budget_.resize(sizes); }

    // The endpoints. Each maps the request's "path" into the folder, answers on `socket` and
    // returns without closing it; the caller has checked the method and the token. `peer`: the
    // phone's address, whose share of the budget the answer takes (with its token's).
    void list(int socket, const HTTPRequest& request, const std::string& peer) const;
    void tree(int socket, const HTTPRequest& request, const std::string& peer) const;
    // `device`: the phone's name, for progress reports.
    void file(int socket, const HTTPRequest& request, const std::string& peer,
              const std::string& device, const FileHead& head) const;

    // A file of the folder opened for reading as a download opens it: beneath the folder, no
    // link followed on the way or at the end, never a FIFO or a device. `resolved` is where it
    // is on disk, `info` its status as opened.
    struct OpenFile {
        UniqueFd fd;
        struct stat info;
        std::string resolved;
        std::string logical;
    };
    // Opens the file the request's "path" names, answering the errors as a download does (bad
    // path, not found, a folder, not readable) and giving nothing then.
    std::optional<OpenFile> openFile(int socket, const HTTPRequest& request) const;

    // Where a phone's path leads: the entry `at.name` in the open folder `at.folder`, its
    // attributes, its resolved location and the phone's name for it.
    struct Found {
        beneath::Parent at;
        struct stat info;
        std::string resolved;
        std::string logical;
    };
    enum class Want { folder, file };
    // Answers the request's errors itself (bad path, not found, the wrong kind) and gives
    // nothing then. For answers of other rooms over the shared folder (the page's archives).
    std::optional<Found> locate(int socket, const HTTPRequest& request, Want want) const;
    Root root() const { return {rootPath_, rootFolder_.get()}; }
    const Events& events() const { return events_; }

  private:
    void listFolder(int socket, int parent, const std::string& name, const std::string& folder,
                    const std::string& logical, AnswerBudget::Charge& budget) const;
    void treeOf(int socket, int parent, const std::string& name, const std::string& folder,
                const std::string& logical, AnswerBudget::Charge& budget) const;
    void sendFile(int socket, int parent, const std::string& name, const struct stat& entry,
                  const std::string& logical, const HTTPRequest& request, const std::string& peer,
                  const std::string& device, const FileHead& head) const;

    const std::string rootPath_;
    // Everything the phone reads is opened beneath this descriptor, never by its path alone.
    const UniqueFd rootFolder_;
    const Events& events_;
    mutable std::atomic<std::uint64_t> downloadsSeen_{0};
    mutable AnswerBudget budget_;  // numbers each download's progress
};

}  // namespace transfercore::share
