#include "Phones.hpp"

#include <algorithm>

#include "Terminal.hpp"

#include <ctime>

namespace pellorin {

namespace {

// Characters as a terminal lays them out, near enough for names: one column per code point.
std::size_t columnsOf(std::string_view text) {
    std::size_t columns = 0;
    for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

}  // namespace

std::string phoneLine(const transfercore::TokenStore::Phone& phone, std::size_t nameWidth) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(phone.paired);
    std::tm local{};
    char date[32] = "?";
    if (::localtime_r(&seconds, &local) != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
    }
    std::string name = visible(phone.device);
    name.append(nameWidth > columnsOf(name) ? nameWidth - columnsOf(name) : 0, ' ');
    return name + "  " + date + "  " + visible(phone.token.substr(0, shownTokenLength)) + "\n";
}

std::string phoneLines(const std::vector<transfercore::TokenStore::Phone>& phones) {
    std::size_t width = 0;
    for (const auto& phone : phones) width = std::max(width, columnsOf(visible(phone.device)));
    std::string lines;
    for (const auto& phone : phones) lines += phoneLine(phone, width);
    return lines;
}

std::vector<transfercore::TokenStore::Phone> phonesMatching(
    const std::vector<transfercore::TokenStore::Phone>& phones, std::string_view what) {
    std::vector<transfercore::TokenStore::Phone> named, tokened;
    for (const auto& phone : phones) {
        if (phone.device == what) named.push_back(phone);
        if (!what.empty() && phone.token.starts_with(what)) tokened.push_back(phone);
    }
    // A name that is also the start of another phone's token is ambiguous: a phone could name
    // itself after a rival's token to be the one left paired.
    for (const auto& phone : tokened) {
        const bool listed = std::any_of(named.begin(), named.end(), [&](const auto& other) {
            return other.token == phone.token;
        });
        if (!listed) named.push_back(phone);
    }
    return named;
}

}  // namespace pellorin
