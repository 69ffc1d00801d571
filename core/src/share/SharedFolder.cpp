// The mapping of a phone's path into the shared folder, confined to it, for /api/list,
// /api/tree and /api/file.
#include "share/SharedFolder.hpp"
#include "platform/Beneath.hpp"
#include "share/Paths.hpp"
#include "share/Scan.hpp"
#include "transfercore/HTTPResponse.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

namespace transfercore::share {

// Turns the "path" parameter of a request into an entry under a root folder held open, then hands
// that entry to the code that lists, walks or sends it. Every endpoint goes through locate, which
// either yields an open parent folder, a name and attributes, or has already answered the error,
// so callers just return on nothing. Later opens start from that parent descriptor rather than
// from a path string. The root descriptor is opened from the stored root path, so that member must
// stay declared before it.
SharedFolder::SharedFolder(std::string rootPath, const Events& events, AnswerBudget::Sizes budget)
    : rootPath_(std::move(rootPath)),
      rootFolder_(beneath::openRoot(rootPath_)),
      events_(events),
      budget_(budget) {}

void SharedFolder::list(int socket, const HTTPRequest& request, const std::string& peer) const {
    if (const auto found = locate(socket, request, Want::folder)) {
        // Charged only once the path is found, so a refused request takes no budget. A request
        // without the token header is counted under an empty token. The charge lives until the
        // answer has been made and sent.
        AnswerBudget::Charge charge(budget_, request.header("x-transfer-token").value_or(""), peer);
        listFolder(socket, found->at.folder.get(), found->at.name, found->resolved, found->logical,
                   charge);
    }
}

void SharedFolder::tree(int socket, const HTTPRequest& request, const std::string& peer) const {
    if (const auto found = locate(socket, request, Want::folder)) {
        AnswerBudget::Charge charge(budget_, request.header("x-transfer-token").value_or(""), peer);
        treeOf(socket, found->at.folder.get(), found->at.name, found->resolved, found->logical,
               charge);
    }
}

void SharedFolder::file(int socket, const HTTPRequest& request, const std::string& peer,
                        const std::string& device, const FileHead& head) const {
    if (const auto found = locate(socket, request, Want::file)) {
        sendFile(socket, found->at.folder.get(), found->at.name, found->info, found->logical,
                 request, peer, device, head);
    }
}

std::optional<SharedFolder::OpenFile> SharedFolder::openFile(int socket,
                                                             const HTTPRequest& request) const {
    auto found = locate(socket, request, Want::file);
    if (!found) return std::nullopt;
    const auto refuse = [socket] {
        HTTPResponse::json(socket, 403,
                           {{"error", "Can't read that file (check its permissions on the Mac)"}});
        return std::nullopt;
    };
    // Checked before opening, because merely opening a FIFO or a device can block or have effects
    // of its own.
    if (!S_ISREG(found->info.st_mode)) return refuse();
    // The entry may have changed since locate looked: O_NONBLOCK keeps a FIFO put there from
    // stalling the open, and O_NOFOLLOW refuses a link as the last component.
    UniqueFd fd(::openat(found->at.folder.get(), found->at.name.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        if (!beneath::refusedLink(errno)) return refuse();
        HTTPResponse::json(socket, 404, {{"error", "Not found"}});
        return std::nullopt;
    }
    struct stat info;
    // Looks again at the descriptor itself, so the type and size handed back belong to the file
    // that was opened, even if the name was replaced in between.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refuse();
    return OpenFile{std::move(fd), info, std::move(found->resolved), std::move(found->logical)};
}

std::optional<SharedFolder::Found> SharedFolder::locate(int socket, const HTTPRequest& request,
                                                        Want want) const {
    const QueryParameter parameter = request.parameter("path");
    const std::optional<paths::LogicalPath> logical =
        parameter.kind == QueryParameter::Kind::undecodable ? std::nullopt
                                                            : paths::parseLogical(parameter.value);
    if (!logical) {
        HTTPResponse::error(socket, 400, "Bad path");
        return std::nullopt;
    }

    std::string candidate = rootPath_;
    for (const std::string& component : logical->components) {
        candidate = paths::join(candidate, component);
    }
    // Stops before fstatat when there is no parent, which leaves info unset and errno as it was.
    const auto found = [](const std::optional<beneath::Parent>& at, struct stat& info) {
        return at &&
               ::fstatat(at->folder.get(), at->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               !S_ISLNK(info.st_mode);
    };
    struct stat info;
    // Most paths hold no link at all: then the path opened beneath the shared folder with links
    // refused is its own resolution, and resolving it component by component can be skipped.
    std::optional<std::string> resolved;
    std::optional<beneath::Parent> at;
    if (logical->components.size() <= paths::maxComponents) {
        at = beneath::openParent(rootFolder_.get(), logical->text);
        if (found(at, info)) resolved = std::move(candidate);
        // Out of descriptors the path may well be there: saying it is not would be a lie.
        if (!at && outOfResources(errno)) {
            answerBusy(socket);
            return std::nullopt;
        }
    }
    // Reached when the direct open met a link or a missing entry, or had too many components. The
    // candidate is still intact here, since it is moved from only on success.
    if (!resolved) {
        // The resolved location holds no link, so it is opened beneath the shared folder with
        // links refused: one swapped in since the resolution makes the open fail rather than
        // lead out.
        resolved = paths::inside(rootPath_, candidate);
        // The first try may have left a parent whose last entry is a link; without the reset it
        // would be examined again when resolving fails.
        at.reset();
        if (resolved) {
            at = beneath::openParent(rootFolder_.get(), paths::relativeTo(rootPath_, *resolved));
        }
        if (!found(at, info)) {
            if (!at && outOfResources(errno)) {
                answerBusy(socket);
                return std::nullopt;
            }
            HTTPResponse::error(socket, 404, "Not found");
            return std::nullopt;
        }
    }
    const bool folder = S_ISDIR(info.st_mode);
    if (want == Want::folder && !folder) {
        HTTPResponse::error(socket, 400, "Not a folder");
        return std::nullopt;
    }
    // Lets through whatever is not a folder, FIFOs and devices included; openFile narrows that to
    // regular files.
    if (want == Want::file && folder) {
        HTTPResponse::error(socket, 400, "That's a folder");
        return std::nullopt;
    }
    // With "link" leading to "real", a request for "link/a" carries a resolved location ending in
    // "real/a", while the logical path keeps the phone's wording.
    return Found{std::move(*at), info, std::move(*resolved), logical->text};
}

}  // namespace transfercore::share
