// Run at configure time: what an accepted socket takes over from its listener. Prints
// "nonblock=N timeouts=N" (N is 0 or 1) and exits 0; any other exit means "could not tell".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

// Connects to itself over loopback and inspects the accepted socket. Exit codes 2 to 6 tell which
// step failed.
int main() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return 2;
    // The port stays 0, so the kernel picks a free one; getsockname then writes it back for
    // connect to use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Differs from the default of zero, so finding 7 seconds on the accepted socket means it was
    // inherited.
    timeval timeout{7, 0};
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) {
        return 3;
    }
    // The kernel completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
        return 4;
    }
    int accepted = -1;
    // The listener is non-blocking, so accept may find nothing yet; 1000 tries with 1 ms pauses
    // wait about a second.
    for (int tries = 0; accepted < 0 && tries < 1000; ++tries) {
        accepted = ::accept(listener, nullptr, nullptr);
        if (accepted < 0) ::usleep(1000);
    }
    if (accepted < 0) return 5;
    timeval seen{};
    socklen_t size = sizeof seen;
    if (::getsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &seen, &size) != 0) return 6;
    std::printf("nonblock=%d timeouts=%d\n", (::fcntl(accepted, F_GETFL) & O_NONBLOCK) != 0,
                seen.tv_sec == timeout.tv_sec);
    return 0;
}
