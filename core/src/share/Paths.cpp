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
    std::vector<std::string_view> components;
    for (std::string_view rest = location; !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty()) continue;
        if (components.size() == maxComponents) return std::nullopt;
        components.push_back(component);
    }

    char resolved[PATH_MAX];
    if (::realpath(location.c_str(), resolved) != nullptr) return std::string(resolved);
    if (errno != ENOENT) return std::nullopt;

    // Something along the way does not exist. The prefixes that resolve are exactly the ones
    // shorter than the first missing component, so a binary search finds the longest of them
    // in a handful of resolutions; the rest is appended as written.
    const auto prefix = [&](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += '/';
            text += components[i];
        }
        return text.empty() ? std::string("/") : text;
    };
    std::size_t found = 0;  // "/" always resolves
    std::size_t missing = components.size();
    std::string base = "/";
    while (missing - found > 1) {
        const std::size_t middle = found + (missing - found) / 2;
        if (::realpath(prefix(middle).c_str(), resolved) != nullptr) {
            found = middle;
            base = resolved;
        } else if (errno == ENOENT) {
            missing = middle;
        } else {
            return std::nullopt;  // the folders changed under us, or cannot be searched
        }
    }
    for (std::size_t i = found; i < components.size(); ++i) {
        if (components[i] == "." || components[i] == "..") return std::nullopt;
        base = join(base, components[i]);
    }
    return base;
}

bool isWithin(std::string_view rootPath, std::string_view resolved) {
    if (resolved == rootPath) return true;
    if (rootPath.empty() || !resolved.starts_with(rootPath)) return false;
    // The root is "/" itself, or the next character must start a component of its own.
    return rootPath.back() == '/' || resolved[rootPath.size()] == '/';
}

std::string_view relativeTo(std::string_view rootPath, std::string_view resolved) {
    if (resolved.size() <= rootPath.size()) return {};
    resolved.remove_prefix(rootPath.size());
    while (!resolved.empty() && resolved.front() == '/') resolved.remove_prefix(1);
    return resolved;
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
