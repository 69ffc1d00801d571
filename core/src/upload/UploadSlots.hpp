// Internal to TransferCore. The slot of one upload id, which lets one request at a time store a
// piece of that upload or finish it.
#pragma once

#include "transfercore/ThreadAnnotations.hpp"
#include "upload/UploadFiles.hpp"
#include "upload/Uploads.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace transfercore::upload {

struct Uploads::Slot {
    // Held while a piece of this upload is received and stored, and while it is finished.
    Mutex writer;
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

}  // namespace transfercore::upload
