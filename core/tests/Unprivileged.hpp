// Runs a check in a child process that holds no right to ignore file permissions, so that tests
// of unreadable files mean the same when the suite runs as root (as CI does).
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

// Expects `check()` (a callable giving bool) to give true in a child process that runs as the
// unprivileged user "nobody" when the suite runs as root, and as the same user otherwise.
#define EXPECT_WITHOUT_ROOT(check)                                    \
    do {                                                              \
        GTEST_FLAG_SET(death_test_style, "threadsafe");               \
        EXPECT_EXIT(std::_Exit(::testsupport::runWithoutRoot(check)), \
                    ::testing::ExitedWithCode(0), "");                \
    } while (false)

template <typename Check>
int runWithoutRoot(const Check& check) {
    constexpr uid_t nobody = 65534;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
        std::fprintf(stderr, "cannot become nobody\n");
        return 2;
    }
    return check() ? 0 : 1;
}

}  // namespace testsupport
