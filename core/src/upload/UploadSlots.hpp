// Internal to TransferCore. The slot of one upload id, which lets one request at a time store a
// piece of that upload or finish it.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"
#include "upload/UploadFiles.hpp"
#include "upload/Uploads.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace transfercore::upload {

struct Uploads::Slot {
    // Held while a piece of this upload is received and stored, and while it is finished.
    Mutex writer;

    // The requests that are after writer with a piece, each the newest copy of its piece from
    // its phone. A phone sends a piece again only when it gave up on the earlier copy (a
    // connection gone quiet, bytes trickling in), so the newer copy cuts the older one off
    // rather than waiting behind it for as long as the older one can be kept alive.
    struct Copy {
        const void* request;
        int socket;
        std::int64_t offset;
        std::string phone;
    };
    Mutex copiesLock;
    std::vector<Copy> copies GUARDED_BY(copiesLock);
};

// One request's use of the slot of its upload id: the slot exists while some request uses it.
class Uploads::SlotUse {
  public:
    SlotUse(Uploads& uploads, const std::string& id) : uploads_(uploads), id_(id) {
        MutexLock hold(uploads_.lock_);
        auto& slot = uploads_.slots_[id_];
        if (!slot) slot = std::make_shared<Slot>();
        slot_ = slot;
    }
    ~SlotUse() {
        MutexLock hold(uploads_.lock_);
        slot_.reset();
        const auto found = uploads_.slots_.find(id_);
        if (found != uploads_.slots_.end() && found->second.use_count() == 1) {
            uploads_.slots_.erase(found);
        }
    }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;

    Mutex& writer() { return slot_->writer; }

    Slot& slot() { return *slot_; }

    // Cuts the staging file back to its whole pieces, unless a piece of it is arriving right
    // now (its bytes are the ones past that count).
    void cutBackIfIdle(int staging) {
        std::unique_lock<std::mutex> idle(slot_->writer.native(), std::try_to_lock);
        if (!idle) return;
        const uploadfiles::Staged held = uploadfiles::staged(staging, id_);
        if (held.part && held.onDisk > held.committed) {
            uploadfiles::cutBack(staging, id_, held.committed);
        }
    }

  private:
    Uploads& uploads_;
    const std::string id_;
    std::shared_ptr<Slot> slot_;
};

// A request's claim to store the piece at `offset` from `phone`, until its bytes are all in:
// an older copy of that piece still waiting for its bytes is cut off (its socket shut down, so
// its read ends at once and it stores nothing of its piece), and a newer one cuts this one off
// in turn. Must end before the request's socket is closed.
class Uploads::PieceCopy {
  public:
    PieceCopy(SlotUse& use, int socket, std::int64_t offset, const std::string& phone)
        : slot_(use.slot()) {
        MutexLock hold(slot_.copiesLock);
        std::erase_if(slot_.copies, [&](const Slot::Copy& older) {
            if (older.offset != offset || older.phone != phone) return false;
            // Still open: its request takes itself out under this lock before returning.
            ::shutdown(older.socket, SHUT_RDWR);
            return true;
        });
        slot_.copies.push_back({this, socket, offset, phone});
    }
    ~PieceCopy() { received(); }
    // The piece's bytes are all in: a newer copy no longer cuts this one off, but waits for
    // it and finds the count moved on, so that the phone's answer to this one still goes.
    void received() {
        MutexLock hold(slot_.copiesLock);
        std::erase_if(slot_.copies,
                      [this](const Slot::Copy& copy) { return copy.request == this; });
    }
    PieceCopy(const PieceCopy&) = delete;
    PieceCopy& operator=(const PieceCopy&) = delete;

  private:
    Slot& slot_;
};

}  // namespace transfercore::upload
