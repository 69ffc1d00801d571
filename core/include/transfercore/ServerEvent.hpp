// Public. What a running server reports (ServerEvent) and what its constructor and start()
// fail with (ServerError). Both carry their user-facing English text, so front ends never
// word these things themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace transfercore {

// A byte count as a short size in decimal units (1 KB = 1000 bytes): "532 bytes", "12 KB",
// "1.5 MB", "4.29 GB".
std::string formatBytes(std::int64_t bytes);

struct ServerEvent {
    // A phone paired. `device` is the name as the phone sent it.
    struct Paired {
        std::string device;
        std::string from;
    };
    // A wrong pairing code.
    struct WrongCode {
        std::string from;
    };
    // Pairing paused for every phone after wrong codes from several addresses at once (raised
    // after CodeGuessing); the replacement code, or none when fixed. An address that guesses on
    // its own is paused alone, with no event.
    struct LockedOut {
        std::optional<std::string> newCode;
    };
    // A download starts; `bytes` is the body length.
    struct Sending {
        std::string path;
        std::int64_t bytes = 0;
        std::string to;
    };
    // A download finished.
    struct Sent {
        std::string path;
        std::int64_t bytes = 0;
        std::string to;
    };
    // A download broke off.
    struct Failed {
        std::string path;
        std::string to;
    };
    // An upload starts; `bytes` is the whole file's size.
    struct Receiving {
        std::string name;
        std::int64_t bytes = 0;
        std::string from;
    };
    // An upload finished under `name`.
    struct Received {
        std::string name;
        std::int64_t bytes = 0;
        std::string from;
    };

    // A download or upload in flight moved on. Raised when it starts, at most a few times a
    // second while it runs (see TransferServer::progressInterval) and once when it ends.
    // Front ends show it; they do not print or log it.
    struct Progress {
        enum class Direction { download, upload };
        enum class Stage {
            started,     // first report of this request: a download starts, or a piece does
            moving,      // bytes arrived or left since the last report
            done,        // the whole file went (download) or was saved (upload)
            interrupted  // the connection broke, or the file shrank, before the end
        };
        // Tells transfers apart for the server's life: "download-{n}" for one download,
        // "upload-{id}" for one upload (the same across its pieces).
        std::string transfer;
        Direction direction = Direction::download;
        // The logical path (download), or the upload's file name: the safe name while it
        // arrives, the name it was saved under once done.
        std::string name;
        std::string peer;
        // The phone's name from the request's token; empty when the token is unknown.
        std::string device;
        // So far (for an upload: of the whole file, pieces before too); never less than the last
        // report, except in an upload's `interrupted` report, which gives what the Mac kept: a
        // piece that broke off is cut away again.
        std::int64_t bytes = 0;
        std::int64_t total = 0;  // the body length (download) or the whole file's size (upload)
        Stage stage = Stage::moving;

        bool ended() const { return stage == Stage::done || stage == Stage::interrupted; }
    };

    // Wrong pairing codes came from several addresses at once: pairing is paused for every
    // phone until `until` (on the steady clock), and LockedOut follows. Front ends show it for
    // as long as the pause lasts.
    struct CodeGuessing {
        std::size_t addresses = 0;  // how many were guessing
        std::chrono::steady_clock::time_point until;
    };

    using Value = std::variant<Paired, WrongCode, LockedOut, Sending, Sent, Failed, Receiving,
                               Received, Progress, CodeGuessing>;
    Value value;

    template <typename Case>
    ServerEvent(Case c) : value(std::move(c)) {}

    // The one-line description, built on each call.
    std::string text() const;
};

// Thrown only by the server's construction and start().
class ServerError : public std::exception {
  public:
    // The folder to share does not exist or is not a folder; the path as the caller passed it.
    struct NotAFolder {
        std::string path;
    };
    // Creating, binding (for any reason but EADDRINUSE) or listening failed; the strerror text.
    struct Socket {
        std::string message;
    };
    // Bind failed with EADDRINUSE.
    struct PortInUse {
        std::uint16_t port = 0;
    };

    using Value = std::variant<NotAFolder, Socket, PortInUse>;

    template <typename Case>
    explicit ServerError(Case c) : value_(std::move(c)), description_(describe(value_)) {}

    const Value& value() const { return value_; }
    // The one-line description both front ends show unchanged.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    static std::string describe(const Value& value);
    Value value_;
    std::string description_;
};

}  // namespace transfercore
