// What accepted connections take over from a prepared listener: the option is set once on the
// listener, so a kernel that did not pass it on would leave every answer without it.
#include "platform/Sockets.hpp"

#include "config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#if PELLORIN_HAVE_TCP_CONGESTION || PELLORIN_HAVE_TCP_INFO_BYTES_ACKED

using namespace transfercore;

namespace {

struct Pair {
    UniqueFd listener;
    UniqueFd client;
    UniqueFd accepted;
};

// A prepared listener on loopback and one connection accepted from it.
Pair connectedPair() {
    Pair pair;
    pair.listener = sockets::openStream();
    EXPECT_TRUE(pair.listener);
    sockets::prepareListener(pair.listener.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(pair.listener.get(), generic, sizeof address), 0);
    EXPECT_EQ(::listen(pair.listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(pair.listener.get(), generic, &length), 0);
    pair.client = sockets::openStream();
    EXPECT_EQ(::connect(pair.client.get(), generic, sizeof address), 0);
    sockaddr_in peer{};
    pair.accepted = UniqueFd(sockets::accept(pair.listener.get(), peer));
    EXPECT_TRUE(pair.accepted);
    return pair;
}

}  // namespace
#endif

#if PELLORIN_HAVE_TCP_CONGESTION
// BBR where this process may choose it; otherwise the system's default, untouched.
TEST(Sockets, AcceptedConnectionsUseBbrWhereAllowed) {
    const UniqueFd probe = sockets::openStream();
    const bool allowed = ::setsockopt(probe.get(), IPPROTO_TCP, TCP_CONGESTION, "bbr", 3) == 0;
    const Pair pair = connectedPair();
    char name[32] = {};
    socklen_t size = sizeof name;
    ASSERT_EQ(::getsockopt(pair.accepted.get(), IPPROTO_TCP, TCP_CONGESTION, name, &size), 0);
    if (allowed) {
        EXPECT_STREQ(name, "bbr");
    } else {
        char fresh[32] = {};
        size = sizeof fresh;
        ASSERT_EQ(::getsockopt(probe.get(), IPPROTO_TCP, TCP_CONGESTION, fresh, &size), 0);
        EXPECT_STREQ(name, fresh);
    }
}
#endif

#if PELLORIN_HAVE_TCP_INFO_BYTES_ACKED
// What a download's progress is counted from: everything written, its unsent and unacknowledged
// parts too, and what the peer acknowledged, which catches up once the peer has read it all.
TEST(Sockets, AStreamPositionCountsWhatWasWrittenAndWhatThePeerAcknowledged) {
    const Pair pair = connectedPair();
    const std::string piece(std::size_t{1} << 20, 'x');
    std::uint64_t written = 0;
    for (ssize_t n; (n = ::send(pair.accepted.get(), piece.data(), piece.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) {
        written += static_cast<std::uint64_t>(n);
    }
    auto position = sockets::streamPosition(pair.accepted.get());
    ASSERT_TRUE(position);
    EXPECT_EQ(position->written, written);
    EXPECT_LT(position->acknowledged, written);  // full: some of it is not even sent

    std::vector<char> buffer(std::size_t{1} << 20);
    for (std::uint64_t read = 0; read < written;) {
        const ssize_t n = ::recv(pair.client.get(), buffer.data(), buffer.size(), 0);
        ASSERT_GT(n, 0);
        read += static_cast<std::uint64_t>(n);
    }
    // The last acknowledgement may be delayed a little: waited for, not timed.
    for (int tries = 0; tries < 60000; ++tries) {
        position = sockets::streamPosition(pair.accepted.get());
        if (!position || position->acknowledged >= written) break;
        ::poll(nullptr, 0, 1);
    }
    ASSERT_TRUE(position);
    EXPECT_EQ(position->acknowledged, written);
    EXPECT_EQ(position->written, written);
}
#endif
