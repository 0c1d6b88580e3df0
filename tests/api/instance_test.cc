// Instance lifecycle: lock file, deferred teardown, references, notifications.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "instance.h"
#include "ioengine.h"
#include "support/process.h"
#include "support/instance.h"
#include "paths.h"

namespace {

using tavtest::CbkResult;

// Fixture over the shared instance-test base, adding helpers that find and probe the lock file for
// the base's device path dev_.
class Instance : public tavtest::InstanceTest {
protected:
    // Returns the path tav_lock_path computes for dev_. It uses EXPECT_EQ rather than ASSERT_EQ
    // because gtest's fatal assertions only work in functions that return void.
    std::string lock_file() {
        char path[4096];
        EXPECT_EQ(0, tav_lock_path(dev_.c_str(), path, sizeof(path)));
        return path;
    }
    // True when another open file description can take the lock.
    bool lock_is_free() {
        // A lock file that cannot be opened, for example because it was never created, counts as
        // free.
        int fd = open(lock_file().c_str(), O_RDONLY);
        if (fd < 0)
            return true;
        // flock locks belong to the open file description, so this fresh descriptor conflicts with
        // the instance's lock even inside the same process. LOCK_NB turns a conflict into an
        // immediate failure instead of a wait.
        bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return ok;
    }
};

TEST_F(Instance, LockFileIsNamedByMd5OfThePathAsUuidText) {
    char path[4096];
    // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72 (RFC 1321 test suite).
    ASSERT_EQ(0, tav_lock_path("abc", path, sizeof(path)));
    EXPECT_EQ(run_dir_ + "/tav_90015098-3cd2-4fb0-d696-3f7d28e17f72.lock", std::string(path));
}

TEST_F(Instance, SecondWritableInitOnSamePathFailsBeforeTouchingTheDevice) {
    CbkResult a, b;
    ASSERT_EQ(0, init(dev_, O_RDWR, &a));
    ASSERT_EQ(0, a.ret);
    ASSERT_NE(nullptr, a.instance);
    EXPECT_FALSE(lock_is_free());
    // Refused by the lock, before the device is opened a second time.
    const int fds = tavtest::open_descriptors();
    // The refusal is synchronous: the return value carries -EWOULDBLOCK and the callback in b
    // never runs.
    EXPECT_EQ(-EWOULDBLOCK, tav_init_async(tavtest::driver(), dev_.c_str(), O_RDWR, tavtest::init_cbk, &b));
    // Counting descriptors before and after the refused start shows it left nothing open, not even
    // the device.
    EXPECT_EQ(fds, tavtest::open_descriptors()) << "the refused start opened nothing";
    EXPECT_FALSE(b.called);
    EXPECT_TRUE(log_contains("try lock " + lock_file() + " failed"));
    // Closing the first instance must drop its lock so another description can take it.
    fini(a.instance);
    EXPECT_TRUE(lock_is_free());
}

TEST_F(Instance, AccessModesDecideTheLockFile) {
    // Only write access takes the lock. The last case passes an access value outside the three
    // standard modes and starts without one.
    struct Case {
        int flags;
        bool locked;
    } cases[] = {{O_RDONLY, false}, {O_WRONLY, true}, {O_RDWR, true}, {3, false}};
    for (const auto &c : cases) {
        CbkResult r;
        ASSERT_EQ(0, init(dev_, c.flags, &r));
        ASSERT_EQ(0, r.ret) << c.flags;
        EXPECT_EQ(c.locked, !lock_is_free()) << "flags " << c.flags;
        // The instance's own descriptor agrees with the probe: it is non-negative exactly when the
        // lock is held.
        EXPECT_EQ(c.locked, r.instance->file_lock.file_lock_fd >= 0);
        fini(r.instance);
    }
}

TEST_F(Instance, MissingLockDirectoryStartsWithoutLockAndWarns) {
    // Points the lock directory at a path that does not exist. The start must still succeed, with
    // file_lock_fd left at -1 and a warning in the log.
    tav_paths_override((dir_.path() + "/no-such-dir").c_str(), nullptr, nullptr);
    CbkResult r;
    ASSERT_EQ(0, init(dev_, O_RDWR, &r));
    ASSERT_NE(nullptr, r.instance);
    EXPECT_EQ(-1, r.instance->file_lock.file_lock_fd);
    // Matches the warning-level marker and the source file of the log line, not its full text.
    EXPECT_TRUE(log_contains("] W [TAV] [instance.cc:"));
    EXPECT_TRUE(log_contains("tav lock root path(" + dir_.path() + "/no-such-dir) is not exit"));
    fini(r.instance);
}

TEST_F(Instance, InitArgumentAndOpenErrorsReturnWithoutCallback) {
    CbkResult r;
    // Each missing argument (driver, path, callback) is rejected synchronously with -EINVAL.
    EXPECT_EQ(-EINVAL, tav_init_async(nullptr, dev_.c_str(), O_RDWR, tavtest::init_cbk, &r));
    EXPECT_EQ(-EINVAL, tav_init_async(tavtest::driver(), nullptr, O_RDWR, tavtest::init_cbk, &r));
    EXPECT_EQ(-EINVAL, tav_init_async(tavtest::driver(), dev_.c_str(), O_RDWR, nullptr, &r));
    // An engine that cannot open gives its cause.
    const int fds = tavtest::open_descriptors();
    // A missing device fails in the engine's open. Its errno comes back as the return value, the
    // lock is released and no descriptor is left open.
    EXPECT_EQ(-ENOENT, tav_init_async(tavtest::driver(), (dir_.path() + "/missing").c_str(), O_RDWR,
                                      tavtest::init_cbk, &r));
    EXPECT_FALSE(r.called);
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(fds, tavtest::open_descriptors());
    // TAV_IOENGINE picks the engine plugin by name; an unknown name gives -EINVAL and a log line.
    setenv("TAV_IOENGINE", "no-such-engine", 1);
    EXPECT_EQ(-EINVAL, tav_init_async(tavtest::driver(), dev_.c_str(), O_RDWR, tavtest::init_cbk, &r));
    EXPECT_TRUE(log_contains("ioengine plugin no-such-engine no found"));
}

TEST_F(Instance, FiniTwiceIsRejectedAndTeardownIsDeferred) {
    CbkResult r, f;
    ASSERT_EQ(0, init(dev_, O_RDWR, &r));
    tav *inst = r.instance;
    // The teardown is accepted at once; its callback runs only when the loop turns.
    ASSERT_EQ(0, tav_fini(inst, tavtest::common_cbk, &f));
    EXPECT_FALSE(f.called) << "teardown runs on a later loop tick";
    // Once a teardown has started, the instance refuses a second one, just as fini refuses a null
    // instance.
    EXPECT_EQ(-EINVAL, tav_fini(inst, tavtest::common_cbk, &f));
    EXPECT_EQ(-EINVAL, tav_fini(nullptr, tavtest::common_cbk, &f));
    // wait drives the loop until f is called, and the callback must come exactly once.
    ASSERT_TRUE(wait(&f));
    EXPECT_EQ(1, f.calls);
    EXPECT_EQ(0, f.ret);
    EXPECT_TRUE(log_contains("tav destroyed"));
}

TEST_F(Instance, FiniWithoutCallbackCannotBeRepeated) {
    CbkResult r;
    ASSERT_EQ(0, init(dev_, O_RDWR, &r));
    // Without a callback the teardown still runs. Its only sign is the freed lock, which run_until
    // polls for while turning the loop.
    ASSERT_EQ(0, tav_fini(r.instance, nullptr, nullptr));
    EXPECT_EQ(-EINVAL, tav_fini(r.instance, nullptr, nullptr));
    EXPECT_TRUE(tavtest::run_until([this] { return lock_is_free(); }));
}

// Holds the results of the in-callback teardown. It has static storage because the request
// callback below is a captureless lambda.
struct FiniInCallback {
    CbkResult fini;
    int calls = 0;
};

TEST_F(Instance, FiniFromInsideARequestCallbackIsSafe) {
    CbkResult r;
    ASSERT_EQ(0, init(dev_, O_RDWR, &r));
    // Statics are used because a lambda converted to a plain function pointer cannot capture ctx
    // or inst.
    static FiniInCallback ctx;
    static tav *inst;
    inst = r.instance;
    struct statvfs st;
    ASSERT_EQ(0, tav_statfs_async(
                     inst, &st,
                     [](int64_t, uint32_t, void *) {
                         // Runs inside the statfs completion, so fini is called while that request
                         // is still finishing.
                         ctx.calls++;
                         // The stub still holds its reference: the instance
                         // outlives this callback.
                         EXPECT_EQ(0, tav_fini(inst, tavtest::common_cbk, &ctx.fini));
                     },
                     nullptr));
    ASSERT_TRUE(wait(&ctx.fini));
    EXPECT_EQ(1, ctx.calls);
    EXPECT_EQ(0, ctx.fini.ret);
}

TEST_F(Instance, InitCallbackComesOnceWithTheInstanceAndLogs) {
    CbkResult r;
    ASSERT_EQ(0, init(dev_, O_RDWR, &r));
    // An always-false predicate just turns the loop for 0.05 s, long enough for a duplicate
    // callback to show up.
    tavtest::run_until([] { return false; }, 0.05);
    EXPECT_EQ(1, r.calls);
    EXPECT_TRUE(log_contains("tav init start: " + dev_));
    EXPECT_TRUE(log_contains("tav init succeed"));
    // Once the start completes, its internal references are gone.
    EXPECT_EQ(1u, r.instance->refcount) << "only the caller's reference remains";
    fini(r.instance);
}

TEST_F(Instance, NotificationsAreWrittenWhole) {
    CbkResult r;
    ASSERT_EQ(0, init(dev_, O_RDWR, &r));
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // A negative descriptor is refused.
    EXPECT_EQ(-EINVAL, tav_set_notify_fd(r.instance, -1));
    ASSERT_EQ(0, tav_set_notify_fd(r.instance, p[1]));
    unsigned char gfid[16];
    for (int i = 0; i < 16; i++)
        gfid[i] = static_cast<unsigned char>(i);
    // Each notification is read as one 32-byte record: 16 bytes of name, the 8-byte signed size,
    // then the 4-byte type. Only the first 28 bytes are compared.
    tav_notify(r.instance, gfid, -4096, TAV_NOTIFY_FREE_BLOCKS);
    unsigned char buf[64];
    ASSERT_EQ(32, read(p[0], buf, sizeof(buf)));
    unsigned char want[32] = {};
    memcpy(want, gfid, 16);
    int64_t size = -4096;
    memcpy(want + 16, &size, 8);
    uint32_t type = 2;
    memcpy(want + 24, &type, 4);
    EXPECT_EQ(0, memcmp(want, buf, 28));
    // After fini starts, nothing more is sent.
    CbkResult f;
    ASSERT_EQ(0, tav_fini(r.instance, tavtest::common_cbk, &f));
    tav_notify(r.instance, gfid, 1, TAV_NOTIFY_FREE_BLOCKS);
    ASSERT_TRUE(wait(&f));
    // The write end p[1] is still open, so a read on an empty pipe would block. With O_NONBLOCK
    // the read returns -1 instead.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(-1, read(p[0], buf, sizeof(buf)));
    close(p[0]);
    close(p[1]);
}

// Counts the lines delivered to counting_sink; it is global because the sink keeps no state of its
// own.
int g_sink_lines;
void counting_sink(void *, int, const char *, ...) {
    g_sink_lines++;
}

TEST_F(Instance, LoggerSyncRoutesLinesToTheCaller) {
    CbkResult r;
    ASSERT_EQ(0, init(dev_, O_RDONLY, &r));
    // A read-only start is enough here; the sink only has to receive lines.
    logger_extern_fn_t sink = counting_sink;
    EXPECT_EQ(-EINVAL, tav_set_logger_sync(nullptr, sink, nullptr));
    EXPECT_EQ(-EINVAL, tav_set_logger_sync(r.instance, nullptr, nullptr));
    ASSERT_EQ(0, tav_set_logger_sync(r.instance, sink, nullptr));
    fini(r.instance);
    // Lines logged during fini reach the sink, so it was called at least once.
    EXPECT_GT(g_sink_lines, 0);
}

} // namespace
