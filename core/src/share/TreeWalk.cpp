#include "share/TreeWalk.hpp"

#include "platform/Beneath.hpp"
#include "share/Paths.hpp"
#include "share/Tree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace transfercore::share {

namespace {

struct Walk {
    const Root& root;
    const std::function<bool(const WalkedEntry&)>& visit;
    const std::function<bool(const std::string&)>& keep;
    std::unordered_set<std::string> seen;
    bool ended = false;

    // Whether what sits at `location` can be read as a plain file: the folder's own word when
    // it names one and no link was followed, else the attributes of the link's target.
    bool regular(const Scanned& item, const std::string& location) const {
        if (item.type == DT_REG && item.entry->resolved.empty()) return true;
        if (item.type != DT_LNK && item.type != DT_UNKNOWN) return false;
        struct stat info;
        return beneath::status(root.folder, paths::relativeTo(root.path, location), info) &&
               S_ISREG(info.st_mode);
    }

    void walk(int parent, const char* name, const std::string& folder, const std::string& prefix,
              int depth) {
        if (depth > treeDepthLimit) return;
        if (!seen.insert(folder).second) return;
        const Folder dir = openFolder(parent, name);
        if (!dir) return;
        std::vector<Scanned> items = scan(dir.get(), folder, root);
        std::stable_sort(items.begin(), items.end(),
                         [](const Scanned& a, const Scanned& b) { return a.key < b.key; });
        for (const Scanned& item : items) {
            if (!item.entry || !item.entry->attributes) continue;
            if (depth == 0 && keep && !keep(item.name)) continue;
            const Entry& entry = *item.entry;
            const std::string location =
                entry.resolved.empty() ? paths::join(folder, item.name) : entry.resolved;
            WalkedEntry walked{prefix.empty() ? item.name : prefix + "/" + item.name,
                               std::string(paths::relativeTo(root.path, location)), entry.folder,
                               entry.size, entry.modified};
            if (entry.folder) {
                // Listed only where its contents are read: a loop or a folder too deep for the
                // walk leaves no empty folder behind.
                if (depth + 1 > treeDepthLimit || seen.contains(location)) continue;
                if (!visit(walked)) {
                    ended = true;
                    return;
                }
                if (entry.resolved.empty()) {
                    walk(::dirfd(dir.get()), item.name.c_str(), location, walked.name, depth + 1);
                } else if (const std::optional<beneath::Parent> target =
                               beneath::openParent(root.folder, walked.location)) {
                    // A link to a folder inside: its target is opened beneath the root.
                    walk(target->folder.get(), target->name.c_str(), location, walked.name,
                         depth + 1);
                }
                if (ended) return;
            } else if (regular(item, location)) {
                if (!visit(walked)) {
                    ended = true;
                    return;
                }
            }
        }
    }
};

}  // namespace

void walkTree(const Root& root, int parent, const std::string& name, const std::string& folder,
              const std::function<bool(const WalkedEntry&)>& visit,
              const std::function<bool(const std::string&)>& keep) {
    Walk state{root, visit, keep, {}, false};
    state.walk(parent, name.c_str(), folder, "", 0);
}

}  // namespace transfercore::share
