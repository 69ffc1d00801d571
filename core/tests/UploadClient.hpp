// Test helper: the phone's side of the upload exchange, over raw loopback HTTP.
#pragma once

#include "TestSupport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace testsupport {

inline std::string percentEncoded(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

// `size` bytes that differ from piece to piece and from run to run of the generator's seed.
inline std::string randomBytes(std::size_t size, unsigned seed = 1) {
    std::mt19937_64 generator(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = generator();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
            out[i + k] = static_cast<char>(value >> (8 * k));
        }
    }
    return out;
}

// A short stand-in for a file's bytes, so that a mismatch prints two numbers, not megabytes.
inline std::size_t checksum(std::string_view bytes) {
    return std::hash<std::string_view>()(bytes);
}

struct UploadClient {
    std::uint16_t port = 0;
    std::string token;

    static std::string uploadTarget(std::string_view id, std::int64_t size) {
        return "/api/upload?id=" + std::string(id) + "&size=" + std::to_string(size);
    }
    static std::string pieceTarget(std::string_view id, std::int64_t size, std::int64_t offset,
                                   std::string_view name) {
        return uploadTarget(id, size) + "&offset=" + std::to_string(offset) +
               "&name=" + percentEncoded(name);
    }

    // The request head of one piece, with an explicit Content-Length (0 included).
    std::string pieceHead(std::string_view id, std::int64_t size, std::int64_t offset,
                          std::string_view name, std::int64_t length,
                          std::string_view extraHeaders = {}) const {
        return "POST " + pieceTarget(id, size, offset, name) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-transfer-token: " + token +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
               std::string(extraHeaders) + "\r\n";
    }

    Response status(std::string_view id, std::int64_t size) const {
        return request(port, "GET", uploadTarget(id, size), {{"x-transfer-token", token}});
    }

    Response piece(std::string_view id, std::int64_t size, std::int64_t offset,
                   std::string_view name, std::string_view body) const {
        std::string message =
            pieceHead(id, size, offset, name, static_cast<std::int64_t>(body.size()));
        message.append(body);
        return parseResponse(testsupport::exchange(port, message));
    }

    // Sends a whole file in pieces of `pieceSize`, from the offset the server reports.
    Response sendFile(std::string_view id, std::string_view name, std::string_view contents,
                      std::size_t pieceSize) const {
        const auto size = static_cast<std::int64_t>(contents.size());
        std::int64_t have = status(id, size).json().value("have", std::int64_t{0});
        Response last;
        do {
            const auto take = std::min<std::size_t>(pieceSize, contents.size() - have);
            last = piece(id, size, have, name, contents.substr(have, take));
            if (last.status != 200) return last;
            have = last.json().value("have", std::int64_t{-1});
        } while (!last.json().contains("done"));
        return last;
    }
};

// Reads from `fd` until `count` bytes arrived or the peer closed; gives what arrived.
inline std::string receiveUpTo(int fd, std::size_t count) {
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

inline std::string receiveAll(int fd) {
    return receiveUpTo(fd, SIZE_MAX);
}

inline bool sendEverything(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace testsupport
