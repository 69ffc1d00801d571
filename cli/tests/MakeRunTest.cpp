// `make run` as the README has a person use it: started on a terminal, ended with Ctrl-C.
#include "Subprocess.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

using testsupport::TempDir;

TEST(MakeRun, CtrlCEndsItWithoutMakeReportingAnError) {
    // The Makefile runs build/{preset}/cli/pellorin under the source folder.
    const std::filesystem::path binary = PELLORIN_BINARY;
    const std::filesystem::path source = PELLORIN_SOURCE_DIR;
    const std::filesystem::path build = binary.parent_path().parent_path();
    if (build.parent_path() != source / "build" || !std::filesystem::exists("/usr/bin/make")) {
        GTEST_SKIP() << "needs make and a build in " << (source / "build").string();
    }
    TempDir dir;
    const std::uint16_t port = clitest::freePort();
    // "-o configure": the build is configured already; only the program is (re)built and run.
    clitest::OnTerminal make(
        {"--no-print-directory", "-o", "configure", "run", "PRESET=" + build.filename().string(),
         "FOLDER=" + dir.path().string(),
         "ARGS=--port " + std::to_string(port) + " --state-dir " + (dir / "state").string()},
        "make", source);
    ASSERT_TRUE(make.waitFor("Press Ctrl-C to stop.")) << make.out();
    make.type("\x03");
    const auto status = make.waitForExit();
    ASSERT_TRUE(status.has_value()) << make.out();
    EXPECT_EQ(make.out().find("***"), std::string::npos) << make.out();
    EXPECT_EQ(make.out().find("Interrupt"), std::string::npos) << make.out();
    // make itself ends by the signal, as the shell expects of a program stopped by Ctrl-C.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
}
