// Internal to pellorin. What the tool writes while it serves: the event lines, and on a terminal
// one status line under them, redrawn in place: that someone is trying pairing codes, while
// pairing is paused for it, and the transfers in flight.
#pragma once

#include "transfercore/ServerEvent.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace pellorin {

class EventOutput {
  public:
    using Write = std::function<void(const std::string&)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The status line is redrawn no more often than this, but when a transfer comes or goes.
    static constexpr std::chrono::milliseconds redrawInterval{250};

    // `terminal`: whether the output is a terminal `columns` wide (0: ask it each time); without
    // one only the event lines are written, as they always were. On a terminal `write` must put
    // its text on the screen at once (flush it): the status line ends without LF.
    EventOutput(Write write, bool terminal, int columns = 0, Clock clock = {});

    // Any thread. Progress goes to the status line only; every other event is written as its
    // time-stamped line (with `clock` as the time stamp's text).
    void show(const transfercore::ServerEvent& event, const std::string& clock);
    // A whole line (LF included) of the tool's own, written like an event line.
    void line(const std::string& text);
    // Any thread, about once a second: the status line drops what has run out (the notice of
    // someone trying codes, once the pause ends), though no event comes.
    void tick();
    // Any thread, once sharing is being stopped: on a terminal the status line (and whatever
    // the terminal echoed on it, such as ^C) is wiped and no status line is drawn again, so the
    // lines written after this are the last on the screen.
    void endStatus();

  private:
    struct InFlight {
        transfercore::ServerEvent::Progress last;
        std::chrono::steady_clock::time_point since;
        std::int64_t bytesAtStart = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::chrono::steady_clock::time_point now() const;
    int width() const;
    // With the lock held: the status line for what is going on, the notice of someone trying
    // codes first, then each transfer in flight with the paired name of its phone where the
    // token is known, cut to `width` characters; empty with nothing going on.
    std::string statusText(int width) const;
    // With the lock held: the status line drawn again (or wiped, with nothing in flight).
    void redraw();

    const Write write_;
    const bool terminal_;
    const int columns_;
    const Clock clock_;

    mutable std::mutex lock_;
    std::map<std::string, InFlight> inFlight_;
    std::string notice_;  // shown until noticeUntil_; empty when there is none
    std::chrono::steady_clock::time_point noticeUntil_;
    std::chrono::steady_clock::time_point drawnAt_;
    bool drawn_ = false;  // a status line stands on the screen
    bool ended_ = false;  // endStatus() was called: no status line any more
};

}  // namespace pellorin
