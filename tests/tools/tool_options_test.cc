// Every delivered tool's command line as a script meets it: an option the
// tool does not know, or one without its argument, is a failure (non-zero,
// the usage on standard error) and does nothing; --version prints the
// project's version and succeeds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/tmpdir.h"

namespace {

struct Tool {
    const char *name;
    std::string path;
    std::string before; // arguments every run starts with
    const char *usage;  // what its usage starts with
    const char *no_arg; // an option given without its argument; null when it has none
};

class ToolOptionsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, mkdir(work().c_str(), 0755)); }
    tavtest::ProcessResult run(const Tool &t, const std::string &args) {
        // Nothing the tools could touch lies outside the test's directory.
        return tavtest::run_command(dir_.path(), "cd " + work() + " && env KVOL_LOG_LEVEL=NONE TAV_LOG_TARGET=STDERR " +
                                                     t.path + " " + args);
    }
    std::vector<Tool> tools() const {
        const std::string log = "-l " + dir_.path() + "/hx_tier.log ";
        return {
            {"tav_mkfs", TAV_MKFS_PATH, "", "usage: tav_mkfs ", "-s"},
            {"tav_upgrade", TAV_UPGRADE_PATH, "", "usage: ", "-p"},
            {"hx_tier", HX_TIER_PATH, log, "usage: ", "-c"},
            {"tav_bench", TAV_BENCH_PATH, "", "usage: tav_bench ", "--bs"},
            {"tav_demo", TAV_DEMO_PATH, "", "usage: tav_demo ", nullptr},
        };
    }
    // The tools run in an empty directory of their own: a tool that took an
    // option for a file name would leave one there.
    std::string work() const { return dir_.path() + "/work"; }
    std::string listing() { return tavtest::run_command(dir_.path(), "ls -A " + work() + " 2>&1").out; }

    tavtest::TempDir dir_;
};

TEST_F(ToolOptionsTest, UnknownOptionOrMissingArgumentFailsWithTheUsage) {
    for (const Tool &t : tools()) {
        const std::string before = listing();
        std::vector<std::string> bad = {"--no-such-option", "-Q"};
        if (t.no_arg)
            bad.push_back(t.no_arg); // last on the line: its argument is missing
        for (const std::string &arg : bad) {
            SCOPED_TRACE(std::string(t.name) + " " + arg);
            tavtest::ProcessResult r = run(t, t.before + arg);
            EXPECT_NE(0, r.status);
            EXPECT_NE(-1, r.status) << "the tool did not exit normally";
            EXPECT_NE(std::string::npos, r.err.find(t.usage)) << r.err;
            EXPECT_EQ(std::string::npos, r.out.find("usage")) << "the usage goes to standard error";
        }
        EXPECT_EQ(before, listing()) << t.name << " made files for a command line it refused";
    }
}

TEST_F(ToolOptionsTest, VersionPrintsTheProjectVersion) {
    for (const Tool &t : tools()) {
        SCOPED_TRACE(t.name);
        tavtest::ProcessResult r = run(t, "--version");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(std::string(t.name) + " (tav) " + TAV_VERSION_TEXT + "\n", r.out);
        EXPECT_EQ("", r.err);
    }
}

} // namespace
