#include "share/Paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

namespace transfercore::paths {

std::optional<LogicalPath> parseLogical(std::string_view parameter) {
    LogicalPath logical;
    while (!parameter.empty()) {
        const auto slash = parameter.find('/');
        const std::string_view component = parameter.substr(0, slash);
        parameter =
            slash == std::string_view::npos ? std::string_view() : parameter.substr(slash + 1);
        if (component.empty()) continue;
        if (component.front() == '.' || component.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        if (!logical.text.empty()) logical.text += '/';
        logical.text += component;
        logical.components.emplace_back(component);
    }
    return logical;
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string joinLogical(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    out += '/';
    out += name;
    return out;
}

std::optional<std::string> resolveLinks(const std::string& location) {
    if (location.empty() || location.front() != '/' || location.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    if (::realpath(location.c_str(), resolved) != nullptr) return std::string(resolved);
    if (errno != ENOENT) return std::nullopt;

    // Something along the way does not exist: resolve what does and keep the rest as written.
    std::string_view text = location;
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    const std::string_view name = text.substr(slash + 1);
    if (name == "." || name == "..") return std::nullopt;
    const std::string parent(slash == 0 ? std::string_view("/") : text.substr(0, slash));
    if (parent == text) return std::nullopt;
    std::optional<std::string> base = resolveLinks(parent);
    if (!base) return std::nullopt;
    return join(*base, name);
}

bool isWithin(std::string_view rootPath, std::string_view resolved) {
    if (resolved == rootPath) return true;
    if (rootPath.empty() || !resolved.starts_with(rootPath)) return false;
    // The root is "/" itself, or the next character must start a component of its own.
    return rootPath.back() == '/' || resolved[rootPath.size()] == '/';
}

std::optional<std::string> inside(std::string_view rootPath, const std::string& location) {
    std::optional<std::string> resolved = resolveLinks(location);
    if (!resolved || !isWithin(rootPath, *resolved)) return std::nullopt;
    return resolved;
}

std::int64_t milliseconds(const struct timespec& time) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const auto seconds = static_cast<std::int64_t>(time.tv_sec);
    // tv_nsec lies in [0, 1e9) even before 1970, so a negative time with a fraction is
    // seconds + a positive part; dropping that fraction toward zero means rounding up.
    const std::int64_t nanos = time.tv_nsec;
    std::int64_t whole;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &whole)) {
        return seconds < 0 ? min : max;
    }
    std::int64_t millis = nanos / 1000000;
    if (seconds < 0 && nanos % 1000000 != 0) ++millis;
    std::int64_t total;
    if (__builtin_add_overflow(whole, millis, &total)) return max;
    return total;
}

}  // namespace transfercore::paths
