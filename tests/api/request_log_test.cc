// Logging glue: configuration from the environment and request prefixes.
#include "request_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "instance.h"
#include "stub.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/tmpdir.h"
#include "coroutine.h"
#include "logger.h"

namespace {

class LoggingEnv : public ::testing::Test {
protected:
    // Resets both variables and points the logger back at stdout with every level enabled, so a
    // later test neither inherits this test's settings nor keeps writing into the log file under
    // dir_.
    void TearDown() override {
        unsetenv("TAV_LOG_TARGET");
        unsetenv("TAV_LOG_LEVEL");
        logger_set_target(LOG_TARGET_STDOUT, nullptr);
        logger_set_loglevel(LOG_LEVEL_ALL);
    }
    // Holds the directory for the file target; the path built from it is what a file target
    // reports after "FILE:".
    tavtest::TempDir dir_;
};

// Each row sets both variables and reinitialises, so each result depends only on the environment
// at that init call and not on the previous row.
TEST_F(LoggingEnv, TargetsAndLevelsFromEnvironment) {
    std::string file = dir_.path() + "/x.log";
    struct Case {
        const char *target; // null: unset
        const char *level;
        const char *want_target;
        loglevel_t want_level;
    } cases[] = {
        {nullptr, nullptr, "SYSLOG", LOG_LEVEL_INFO},
        {"stderr", "debug", "STDERR", LOG_LEVEL_DEBUG},
        {"StdOut", "NoNe", "STDOUT", LOG_LEVEL_NONE},
        {"syslog", "bogus", "SYSLOG", LOG_LEVEL_INFO}, // unknown level keeps INFO
        {file.c_str(), "trace", nullptr, LOG_LEVEL_TRACE},
        {"/no/such/dir/x.log", "ALL", "SYSLOG", LOG_LEVEL_ALL}, // unusable file keeps SYSLOG
    };
    for (const auto &c : cases) {
        tavtest::set_env("TAV_LOG_TARGET", c.target);
        tavtest::set_env("TAV_LOG_LEVEL", c.level);
        tav_logging_init();
        // A null want_target stands for the file row, whose expected target string is "FILE:"
        // followed by the path it was given.
        std::string want = c.want_target ? c.want_target : "FILE:" + file;
        // The streamed text names the row's target, or "unset", so a failing row can be
        // identified.
        EXPECT_EQ(want, logger_get_target_string()) << (c.target ? c.target : "unset");
        EXPECT_EQ(c.want_level, logger_get_loglevel());
    }
    // The file target appends.
    setenv("TAV_LOG_TARGET", file.c_str(), 1);
    tav_logging_init();
    log_info("first");
    tav_logging_init();
    log_info("second");
    std::vector<std::string> lines = tavtest::read_lines(file);
    lines.resize(std::max<size_t>(lines.size(), 2)); // a missing line reads as empty
    // The first line's format is checked as well: the level letter I, the "[TAV]" prefix given
    // outside any coroutine, and the source file name of the call site.
    EXPECT_NE(std::string::npos, lines[0].find("] I [TAV] [request_log_test.cc:")) << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("second"));
}

TEST(ModeString, FileTypesAndPermissions) {
    EXPECT_STREQ("-rw-r--r--", tav_mode_string(S_IFREG | 0644));
    EXPECT_STREQ("drwxr-x--x", tav_mode_string(S_IFDIR | 0751));
    // With no permission bits set, all nine positions are dashes.
    EXPECT_STREQ("b---------", tav_mode_string(S_IFBLK));
    EXPECT_STREQ("crwxrwxrwx", tav_mode_string(S_IFCHR | 07777)); // set-id bits not shown
    EXPECT_STREQ("lrwxrwxrwx", tav_mode_string(S_IFLNK | 0777));
}

TEST(OpString, Names) {
    EXPECT_STREQ("NULL", tav_op_string(TAV_OP_NULL));
    EXPECT_STREQ("TIMER", tav_op_string(TAV_OP_TIMER));
    EXPECT_STREQ("FREMOVEXATTR", tav_op_string(TAV_OP_FREMOVEXATTR));
    EXPECT_STREQ("EXPAND", tav_op_string(TAV_OP_EXPAND));
    EXPECT_TRUE(is_printable("abc", 4));
    EXPECT_TRUE(is_printable("ab\x01", 3)) << "the last byte is not tested";
    // The literal is split because a hex escape keeps consuming hex digits: "a\x01c" would read as
    // 'a' followed by the single char \x01c. Here the second byte is \x01 and it lies inside the
    // tested range, so the result is false.
    EXPECT_FALSE(is_printable("a\x01"
                              "c",
                              4));
}

// Runs `stub` as the argument of a coroutine and returns the prefix seen
// from inside it.
std::string prefix_of(tav_stub *stub) {
    // Static so that the captureless lambda can write it; each call overwrites it, and the copy is
    // returned before the next call.
    static std::string seen;
    // The stub is the coroutine's argument, and seen is read right after coroutine_enter, so the
    // hook must have run by the time the call returns.
    coroutine_enter(coroutine_create([](void *) { seen = tav_logging_hook(); }, stub));
    return seen;
}

TEST(RequestPrefix, FormsByOperation) {
    EXPECT_STREQ("[TAV]", tav_logging_hook()) << "outside any coroutine";
    const unsigned char name[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                    0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
    const std::string U = "11223344-5566-7788-99aa-bbccddeeff00";
    char val[] = "v1";
    char bin[] = {'a', 1, 0};
    struct Case {
        tav_op_t op;
        bool named;
        std::function<void(tav_stub_args &)> fill;
        std::string want;
    } cases[] = {
        {TAV_OP_UNLINK, true, [](tav_stub_args &) {}, "[TAV:7:" + U + "(-1):UNLINK]"},
        {TAV_OP_STATFS, false, [](tav_stub_args &) {}, "[TAV:7:STATFS]"},
        {TAV_OP_OPEN, true,
         [](tav_stub_args &a) {
             // 0x2 | 0x40 = 0x42 is printed as the flags, while TAV_FLAG_BD appears only as bd=1,
             // so the BD bit is reported apart from the hex value.
             a.flags = 0x2 | 0x40 | TAV_FLAG_BD;
             a.mode = S_IFREG | 0644;
         },
         "[TAV:7:" + U + "(-1):OPEN(flags=0x42,mode=-rw-r--r--,bd=1,compressed=0)]"},
        {TAV_OP_SETATTR, true, [](tav_stub_args &a) { a.valid = 0x31; },
         "[TAV:7:" + U + "(-1):SETATTR(valid=0x31)]"},
        {TAV_OP_GETXATTR, true,
         [](tav_stub_args &a) {
             a.key = "user.k";
             a.size = 64;
         },
         "[TAV:7:" + U + "(-1):GETXATTR(key=user.k,sz=64)]"},
        {TAV_OP_GETXATTR, true, [](tav_stub_args &) {}, "[TAV:7:" + U + "(-1):GETXATTR(xattr)]"},
        {TAV_OP_SETXATTR, true,
         [&](tav_stub_args &a) {
             a.key = "user.k";
             // val holds "v1" plus its terminator, and size 3 covers all three bytes. Because
             // is_printable does not test the last byte, the value counts as printable and is
             // shown as val=v1.
             a.value = val;
             a.size = 3;
             a.flags = 1;
         },
         "[TAV:7:" + U + "(-1):SETXATTR(key=user.k,val=v1,sz=3,flg=0x1)]"},
        {TAV_OP_SETXATTR, true,
         [&](tav_stub_args &a) {
             a.key = "user.k";
             // bin is 'a', 1, 0: the byte 1 falls within the tested range, so the value is shown
             // as "..." instead of its text.
             a.value = bin;
             a.size = 3;
         },
         "[TAV:7:" + U + "(-1):SETXATTR(key=user.k,val=...,sz=3,flg=0x0)]"},
        {TAV_OP_SETXATTR, true, [](tav_stub_args &a) { a.flags = 2; },
         "[TAV:7:" + U + "(-1):SETXATTR(xattr,flg=0x2)]"},
        {TAV_OP_REMOVEXATTR, true, [](tav_stub_args &a) { a.key = "user.x"; },
         "[TAV:7:" + U + "(-1):REMOVEXATTR(key=user.x,flg=0x0)]"},
        {TAV_OP_LISTXATTR, true, [](tav_stub_args &a) { a.size = 5; },
         "[TAV:7:" + U + "(-1):LISTXATTR(sz=5)]"},
        {TAV_OP_READ, true,
         [](tav_stub_args &a) {
             a.offset = 4096;
             a.size = 512;
         },
         "[TAV:7:" + U + "(-1):READ(off=4096,sz=512)]"},
        {TAV_OP_TRUNCATE, true, [](tav_stub_args &a) { a.offset = 99; },
         "[TAV:7:" + U + "(-1):TRUNCATE(len=99)]"},
        {TAV_OP_FALLOCATE, true,
         [](tav_stub_args &a) {
             a.offset = 0;
             a.size = 1;
             // 65536 + 3 = 65539 prints HARD_CACHED, while the ZEROFILL row's plain 3 prints
             // DEFAULT.
             a.mode = 65536 + 3;
         },
         "[TAV:7:" + U + "(-1):FALLOCATE(off=0,sz=1,mode=HARD_CACHED)]"},
        {TAV_OP_ZEROFILL, true,
         [](tav_stub_args &a) {
             // The offset is never set and stays 0 from the zeroed stub, hence off=0.
             a.size = 1;
             a.mode = 3;
         },
         "[TAV:7:" + U + "(-1):ZEROFILL(off=0,sz=1,mode=DEFAULT)]"},
        {TAV_OP_EXPAND, false, [](tav_stub_args &a) { a.size = 1 << 30; }, "[TAV:7:EXPAND(len=1073741824)]"},
    };
    for (auto &c : cases) {
        // Zeroing the stub gives every unset argument 0 or null, which is why rows without a key
        // print "(xattr)" and rows without flags print flg=0x0.
        tav_stub stub = {};
        stub.magic = TAV_STUB_MAGIC;
        stub.id = 7;
        stub.op = c.op;
        // Only rows marked named copy the 16-byte name; their expected prefixes show it as U
        // followed by "(-1)", while STATFS and EXPAND carry no name.
        if (c.named)
            memcpy(stub.args.name, name, 16);
        c.fill(stub.args);
        EXPECT_EQ(c.want, prefix_of(&stub)) << tav_op_string(c.op);
    }
    // Same operation as a valid row, but without the magic value, so the hook falls back to the
    // prefix it gives outside a coroutine.
    tav_stub dead = {};
    dead.op = TAV_OP_STATFS; // magic 0: not a live stub
    EXPECT_EQ("[TAV]", prefix_of(&dead));
}

} // namespace
