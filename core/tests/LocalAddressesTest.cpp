#include "transfercore/TransferServer.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using transfercore::LocalAddress;
using transfercore::TransferServer;

namespace {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A network namespace of our own, so the interfaces it holds are exactly the ones a test made.
class NetworkNamespace {
  public:
    NetworkNamespace() : name_("pellorin-addr-" + std::to_string(::getpid())) {
        created_ = run("ip netns add " + name_);
    }
    ~NetworkNamespace() {
        if (created_) run("ip netns delete " + name_);
    }
    bool created() const { return created_; }
    bool ip(const std::string& arguments) const { return run("ip -n " + name_ + " " + arguments); }

    // Runs localAddresses() on a thread that has entered the namespace; the rest of the process
    // stays where it was. Gives an error text instead when the namespace cannot be entered.
    std::vector<LocalAddress> addresses(std::string& error) const {
        std::vector<LocalAddress> result;
        std::thread inside([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
#if defined(CLONE_NEWNET)
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
#else
            const bool entered = false;  // network namespaces are Linux's
            errno = ENOSYS;
#endif
            if (!entered) {
                error = std::strerror(errno);
            } else {
                result = TransferServer::localAddresses();
            }
            if (fd >= 0) ::close(fd);
        });
        inside.join();
        return result;
    }

  private:
    std::string name_;
    bool created_ = false;
};

}  // namespace

TEST(LocalAddresses, OnlyUpNonLoopbackIPv4InSystemOrder) {
    NetworkNamespace ns;
    if (!ns.created()) {
        GTEST_SKIP() << "cannot create a network namespace (needs root or CAP_NET_ADMIN and "
                        "iproute2's ip)";
    }
    // Before any interface is configured only the (down) loopback exists.
    std::string error;
    EXPECT_TRUE(ns.addresses(error).empty());
    ASSERT_EQ(error, "");

    ASSERT_TRUE(ns.ip("link set lo up"));
    if (!ns.ip("link add pa type veth peer name pb")) {
        GTEST_SKIP() << "cannot create a veth pair inside the network namespace";
    }
    ASSERT_TRUE(ns.ip("addr add 10.9.0.1/24 dev pa"));
    ASSERT_TRUE(ns.ip("addr add 169.254.3.4/16 dev pa"));
    ns.ip("addr add fd00:9::1/64 dev pa nodad");        // optional: IPv6 may be off in the kernel
    ASSERT_TRUE(ns.ip("addr add 10.9.1.1/24 dev pb"));  // pb stays down
    ASSERT_TRUE(ns.ip("link set pa up"));

    const std::vector<LocalAddress> found = ns.addresses(error);
    ASSERT_EQ(error, "");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& entry : found) pairs.emplace_back(entry.address, entry.interface);
    const std::vector<std::pair<std::string, std::string>> expected = {{"10.9.0.1", "pa"},
                                                                       {"169.254.3.4", "pa"}};
    EXPECT_EQ(pairs, expected);
}
