// What accepted connections take over from a prepared listener: the option is set once on the
// listener, so a kernel that did not pass it on would leave every answer without it.
#include "platform/Sockets.hpp"

#include "config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#if PELLORIN_HAVE_TCP_CONGESTION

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
