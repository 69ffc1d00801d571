/*
 * Turns server events into output. show() sends every event except progress to line() as a
 * finished text line, while progress events only update the map of transfers, from which
 * statusText() builds the status line and redraw() puts it on the screen. One mutex guards the
 * map, the notice and the drawing flags, and is held across the writes, so that a wipe, an event
 * line and the redrawn status cannot interleave between threads. When the output is not a
 * terminal, the event lines go straight to the writer and no lock is taken.
 */
#include "StatusLine.hpp"

#include "Terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace pellorin {

namespace {

using Progress = transfercore::ServerEvent::Progress;

// Back to the start of the line and wipe it.
constexpr std::string_view wipe = "\r\033[K";

// Cuts UTF-8 `text` to at most `width` code points (each counted as one column).
std::string fitted(const std::string& text, int width) {
    int points = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are skipped, so a cut always falls where a code point starts: "abcd"
        // with width 3 returns at index 3 with "abc".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (points++ == width) return text.substr(0, i);
    }
    return text;
}

}  // namespace

EventOutput::EventOutput(Write write, bool terminal, int columns, Clock clock)
    : write_(std::move(write)), terminal_(terminal), columns_(columns), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point EventOutput::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

int EventOutput::width() const {
    if (columns_ > 0) return columns_;
    winsize size{};
    // Asked again at each redraw when no fixed width was given, so a resized window counts from
    // the next drawing on.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

void EventOutput::show(const transfercore::ServerEvent& event, const std::string& clock) {
    const auto* progress = std::get_if<Progress>(&event.value);
    if (!progress) {
        const auto* guessing = std::get_if<transfercore::ServerEvent::CodeGuessing>(&event.value);
        if (guessing && terminal_) {
            // The lock must be released before line() takes it again, as std::mutex is not
            // recursive. Storing the notice first lets the redraw inside line() show it.
            std::lock_guard<std::mutex> hold(lock_);
            notice_ = event.text();
            noticeUntil_ = guessing->until;
        }
        return line(eventLine(clock, event.text()));
    }
    if (!terminal_) return;

    const auto at = now();
    std::lock_guard<std::mutex> hold(lock_);
    if (ended_) return;
    const auto found = inFlight_.find(progress->transfer);
    bool changed = false;
    if (progress->ended()) {
        changed = found != inFlight_.end();
        if (changed) inFlight_.erase(found);
    } else if (found == inFlight_.end()) {
        // The bytes of the first event are the baseline for the rate: first seen at 600 and at
        // 1000 two seconds later gives 200 per second.
        inFlight_[progress->transfer] = {*progress, at, progress->bytes, at};
        changed = true;
    } else {
        found->second.last = *progress;
        found->second.at = at;
    }
    if (changed || !drawn_ || at - drawnAt_ >= redrawInterval) redraw();
}

void EventOutput::line(const std::string& text) {
    if (!terminal_) return write_(text);
    std::lock_guard<std::mutex> hold(lock_);
    // The status line makes way for the event line and comes back under it.
    write_((drawn_ ? std::string(wipe) : std::string()) + text);
    // The text ended with LF, so the cursor is on a fresh line and there is nothing left to wipe.
    drawn_ = false;
    if (!inFlight_.empty() || !notice_.empty()) redraw();
}

void EventOutput::tick() {
    if (!terminal_) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (ended_ || notice_.empty() || now() < noticeUntil_) return;
    notice_.clear();
    redraw();
}

void EventOutput::endStatus() {
    if (!terminal_) return;
    std::lock_guard<std::mutex> hold(lock_);
    write_(std::string(wipe));
    inFlight_.clear();
    notice_.clear();
    drawn_ = false;
    ended_ = true;
}

std::string EventOutput::statusText(int width) const {
    std::string text;
    // Checked here as well as in tick(), since a redraw for a transfer can fall between the end of
    // the pause and the next tick.
    if (!notice_.empty() && now() < noticeUntil_) text = notice_;
    for (const auto& [transfer, shown] : inFlight_) {
        const Progress& p = shown.last;
        if (!text.empty()) text += "  |  ";
        text += p.direction == Progress::Direction::download ? "\u2191 " : "\u2193 ";
        text += visible(p.name);
        // The division truncates, so 199 of 200 shows 99%. A total of zero counts as complete,
        // which also avoids dividing by it.
        const int percent = p.total > 0 ? static_cast<int>(p.bytes * 100 / p.total) : 100;
        text.append(" ").append(std::to_string(percent)).append("%");
        const double seconds = std::chrono::duration<double>(shown.at - shown.since).count();
        if (seconds > 0) {
            const auto rate = static_cast<std::int64_t>(
                static_cast<double>(p.bytes - shown.bytesAtStart) / seconds);
            text.append(" ").append(transfercore::formatBytes(rate)).append("/s");
        }
        if (!p.device.empty()) text.append(" \u00b7 ").append(visible(p.device));
    }
    // One column stays free to keep the line from wrapping, because the wipe clears a single
    // screen row.
    return fitted(text, std::max(width - 1, 0));
}

void EventOutput::redraw() {
    const std::string status = statusText(width());
    if (status.empty()) {
        if (drawn_) write_(std::string(wipe));
        drawn_ = false;
    } else {
        write_(std::string(wipe) + status);
        drawn_ = true;
    }
    drawnAt_ = now();
}

}  // namespace pellorin
