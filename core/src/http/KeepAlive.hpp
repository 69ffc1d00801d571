// Internal to TransferCore. Whether the answer a worker is writing leaves its connection open for
// the next request (only our own page's requests are offered that), and what the endpoint did
// that decides it in the end: the connection is kept only when the answer went out whole with
// its length said, and the request's body was read to its end, so that the next bytes on the
// socket are the next request's head and never the rest of a body.
//
// The state belongs to the worker thread serving the request: the endpoints write through
// HTTPResponse and read bodies on that thread, and nothing here crosses threads.
#pragma once

#include <chrono>
#include <functional>

namespace transfercore::keepalive {

// One request's answer on this thread, from before its endpoint runs until it returns.
class Answer {
  public:
    // `offered`: the connection may stay open; `idle` is how long it then waits for the next
    // request, as the head of the answer tells the client. `bodyLength`: the request's
    // declared body, 0 for none; an answer written before all of it was read says it closes.
    Answer(bool offered, std::chrono::milliseconds idle, long long bodyLength);
    ~Answer();
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    // Whether the connection may serve another request: offered, the head written said so
    // (the body was all read by then), and every write of the answer went out.
    bool kept() const;
};

// For HTTPResponse::head(): the value of the Connection header for an answer whose head has
// a Content-Length (`delimited`). An answer without one ends at the close.
const char* connectionHeader(bool delimited, long long& idleSeconds);

// Whether the head written for the request being answered on this thread said the connection
// stays open.
bool stays();

// Runs `work` once the connection is back at the intake (or closed), when the request's
// answer is done with: work the client need not wait for before its next request.
void afterwards(std::function<void()> work);

// A write of the answer failed: what the client has is not whole.
void writeFailed();

// The endpoint read the request's body to its end (or drained it).
void bodyRead();

}  // namespace transfercore::keepalive
