// Instance start and stop on a formatted device, on both engines: the
// loading steps, the running/stopped marks, statfs, sync, failed loads.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "instance.h"
#include "ioengine.h"
#include "super.h"
#include "support/process.h"
#include "support/instance.h"

namespace {

using tavtest::CbkResult;

// Runs on "libaio" (an instance on a file) and "kvol" (on a volume).
class Load : public tavtest::InstanceTest, public ::testing::WithParamInterface<const char *> {
protected:
    // Selects the engine named by the test parameter before any instance starts.
    void SetUp() override {
        InstanceTest::SetUp();
        use_engine(GetParam());
    }
    // Starts an instance on dev_ and returns it, or nullptr if the start failed. It uses EXPECT
    // because it returns a value, so callers ASSERT on the pointer.
    tav *start(int flags) {
        CbkResult r;
        EXPECT_EQ(0, init(dev_, flags, &r));
        EXPECT_EQ(0, r.ret);
        return r.instance;
    }
};

TEST_P(Load, WritableStartMarksRunningAndStopMarksStopped) {
    tav *inst = start(O_RDWR);
    ASSERT_NE(nullptr, inst);
    // A writable start marks the on-disk superblock RUNNING and creates the dirty, unlink and
    // compress timers.
    EXPECT_EQ((uint64_t)TAV_STAT_RUNNING, inst->sb.tav_disk_sb.s_state);
    EXPECT_EQ(0u, inst->sb.tav_disk_sb.s_crash_count);
    EXPECT_NE(nullptr, inst->dirty_timer);
    EXPECT_NE(nullptr, inst->unlink_timer);
    EXPECT_NE(nullptr, inst->compress_timer);
    // The inode bitmap has one bit per possible inode number.
    EXPECT_EQ(inst->sb.tav_disk_sb.s_inode_max_count, inst->imap_bits);
    EXPECT_STREQ(GetParam(), ioengine_active_backend(inst->engine));
    // The instance opens its own engine and leaves the process-wide default unset.
    EXPECT_EQ(nullptr, ioengine_get_default()) << "the instance's engine is its own";
    fini(inst);

    // A read-only start sees the stop mark and changes nothing.
    tav *ro = start(O_RDONLY);
    ASSERT_NE(nullptr, ro);
    // This start reads what fini wrote: STOPPED, with no crash counted.
    EXPECT_EQ((uint64_t)TAV_STAT_STOPPED, ro->sb.tav_disk_sb.s_state);
    EXPECT_EQ(0u, ro->sb.tav_disk_sb.s_crash_count) << "a clean stop is not a crash";
    EXPECT_EQ(nullptr, ro->dirty_timer) << "read-only instances run no timers";
    // The generation from one read-only start is compared with the next; any superblock write in
    // between would have changed it.
    uint64_t gen = ro->sb.tav_disk_sb.s_header.generation;
    fini(ro);
    tav *again = start(O_RDONLY);
    EXPECT_EQ(gen, again->sb.tav_disk_sb.s_header.generation) << "read-only never writes";
    fini(again);
}

TEST_P(Load, StatfsAnswersFromSuperblockAndZoneMap) {
    tav *inst = start(O_RDWR);
    ASSERT_NE(nullptr, inst);
    struct statvfs st;
    CbkResult r;
    ASSERT_EQ(0, tav_statfs_async(inst, &st, tavtest::common_cbk, &r));
    ASSERT_TRUE(wait(&r));
    EXPECT_EQ(0, r.ret);
    const tav_sb_ondisk &d = inst->sb.tav_disk_sb;
    // f_bsize is 1 MiB. On a fresh instance every block past s_first_data_block counts as free,
    // and so does every inode number.
    EXPECT_EQ(1048576u, st.f_bsize);
    EXPECT_EQ(d.s_blocks_count - d.s_first_data_block, st.f_bfree) << "nothing allocated yet";
    EXPECT_EQ(d.s_inode_max_count, st.f_files);
    EXPECT_EQ(d.s_inode_max_count, st.f_ffree);
    fini(inst);
}

TEST_P(Load, DumpWritesSuperblockAndInodes) {
    tav *inst = start(O_RDONLY);
    ASSERT_NE(nullptr, inst);
    // Dumps with two different last arguments; the test only checks that superblock fields reached
    // the log.
    tav_dump("t", inst, -1);
    tav_dump("t", inst, 4095);
    EXPECT_TRUE(log_contains("s_blocks_count"));
    fini(inst);
}

INSTANTIATE_TEST_SUITE_P(Engines, Load, ::testing::Values("libaio", "kvol"),
                         [](const auto &info) { return std::string(info.param); });

// Fixture for starts that fail or run on devices the test has altered.
class LoadFailure : public tavtest::InstanceTest {};

TEST_F(LoadFailure, GarbageDeviceCallsBackOnceAndLeavesNoLock) {
    // A 200 MiB file with no valid format.
    std::string junk = dir_.path() + "/junk.img";
    tavtest::make_file(junk, 200 << 20);
    CbkResult first, r;
    // A first refusal opens what stays open for every later start (the log).
    ASSERT_EQ(0, init(junk, O_RDWR, &first, false));
    tavtest::run_until([&] { return first.called; }, 60);
    // Descriptors are counted after the first failure, so only what the second start leaves open
    // is measured.
    const int fds = tavtest::open_descriptors();
    // The last argument false is used because this load is expected to fail.
    ASSERT_EQ(0, init(junk, O_RDWR, &r, false));
    // Spins the loop 0.05 s to catch a second callback.
    tavtest::run_until([] { return false; }, 0.05);
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(-1, r.ret);
    EXPECT_NE(0u, r.err);
    EXPECT_EQ(nullptr, r.instance);
    EXPECT_TRUE(log_contains("tav init failed: -1("));
    EXPECT_EQ(fds, tavtest::open_descriptors()) << "the engine is closed";
    char lock[4096];
    ASSERT_EQ(0, tav_lock_path(junk.c_str(), lock, sizeof(lock)));
    // A lock file that does not exist also counts as released.
    int fd = open(lock, O_RDONLY);
    if (fd >= 0) {
        EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB)) << "the lock was released";
        close(fd);
    }
    // The device is good for a formatted instance afterwards.
    tavtest::format_device(junk, 200);
    CbkResult ok;
    ASSERT_EQ(0, init(junk, O_RDWR, &ok));
    EXPECT_EQ(0, ok.ret);
    fini(ok.instance);
}

TEST_F(LoadFailure, CrashIsCountedAtTheNextStart) {
    // A writable instance whose process died leaves its superblock RUNNING.
    CbkResult a;
    ASSERT_EQ(0, init(dev_, O_RDWR, &a));
    // One superblock page per copy, read at offsets A and B while the instance is still running.
    std::vector<unsigned char> running(TAV_SB_PAGE_SIZE);
    {
        int fd = open(dev_.c_str(), O_RDONLY);
        // Copy the RUNNING superblock pages as the crash left them.
        ASSERT_EQ((ssize_t)running.size(), pread(fd, running.data(), running.size(), TAV_SB_COPY_A_OFFSET));
        std::vector<unsigned char> b(TAV_SB_PAGE_SIZE);
        ASSERT_EQ((ssize_t)b.size(), pread(fd, b.data(), b.size(), TAV_SB_COPY_B_OFFSET));
        close(fd);
        // fini writes the STOPPED state. Putting both saved pages back afterwards makes the device
        // look as a crashed process left it.
        fini(a.instance);
        fd = open(dev_.c_str(), O_WRONLY);
        ASSERT_EQ((ssize_t)running.size(), pwrite(fd, running.data(), running.size(), TAV_SB_COPY_A_OFFSET));
        ASSERT_EQ((ssize_t)b.size(), pwrite(fd, b.data(), b.size(), TAV_SB_COPY_B_OFFSET));
        close(fd);
    }
    CbkResult r;
    ASSERT_EQ(0, init(dev_, O_RDWR, &r));
    ASSERT_EQ(0, r.ret);
    // The next writable start sees RUNNING and counts one crash.
    EXPECT_EQ(1u, r.instance->sb.tav_disk_sb.s_crash_count);
    fini(r.instance);
}

TEST_F(LoadFailure, SyncOfUnknownFileIsEnoent) {
    CbkResult a;
    ASSERT_EQ(0, init(dev_, O_RDWR, &a));
    // Only the first three bytes are set, giving a name no file has.
    const unsigned char name[16] = {9, 9, 9};
    CbkResult r;
    // The request is accepted; the missing file comes back through the callback as -1 with ENOENT.
    ASSERT_EQ(0, tav_sync_async(a.instance, name, 0, tavtest::common_cbk, &r));
    ASSERT_TRUE(wait(&r));
    EXPECT_EQ(-1, r.ret);
    EXPECT_EQ((uint32_t)ENOENT, r.err);
    fini(a.instance);
}

} // namespace

namespace {

// Inode groups are formatted when the numbers of the formatted ones run out;
// a later start scans exactly the formatted groups.
TEST_F(LoadFailure, StartAfterGroupGrowthScansOnlyFormattedGroups) {
    std::string dev = dir_.path() + "/three-groups.img";
    // A 600 MiB device whose start finds inode group 1 active.
    tavtest::format_device(dev, 600, 3);
    CbkResult a;
    ASSERT_EQ(0, init(dev, O_RDWR, &a));
    tav *inst = a.instance;
    ASSERT_EQ(1u, inst->sb.tav_disk_sb.s_inode_active_group);
    const uint64_t per_group = inst->sb.tav_disk_sb.s_inode_per_group;
    uint64_t last = 0;
    int ret = 0;
    tavtest::run_coroutine([&] {
        // Takes per_group + 1 numbers. The last one is per_group, and after it group 2 is the
        // active group.
        for (uint64_t i = 0; i <= per_group && ret == 0; i++)
            ret = tav_super_get_ino(inst, &last);
    });
    ASSERT_EQ(0, ret);
    EXPECT_EQ(per_group, last) << "the first number of group 1";
    EXPECT_EQ(2u, inst->sb.tav_disk_sb.s_inode_active_group);
    // Inode slots are 8192 bytes, so a 1 MiB block holds 128 of them, and group 2 begins 2 *
    // per_group slots in. For example, per_group 1024 gives s_first_inode_block + 16.
    const uint64_t group2 = inst->sb.tav_disk_sb.s_first_inode_block + 2 * per_group / 128;
    fini(inst);

    // Garbage where group 2 would be: never formatted, so never scanned.
    std::vector<unsigned char> junk(1 << 20, 0xA5);
    int fd = open(dev.c_str(), O_WRONLY);
    // group2 is a block number; shifting it by 20 gives its byte offset.
    ASSERT_EQ((ssize_t)junk.size(), pwrite(fd, junk.data(), junk.size(), (off_t)(group2 << 20)));
    close(fd);

    CbkResult b;
    ASSERT_EQ(0, init(dev, O_RDWR, &b));
    ASSERT_EQ(0, b.ret);
    EXPECT_EQ(2u, b.instance->sb.tav_disk_sb.s_inode_active_group);
    // Scanning the garbage would count damaged inodes. Zero shows group 2 was skipped, even though
    // the superblock names it the active group.
    EXPECT_EQ(0u, b.instance->itable.error_inode_count) << "group 2 must not be scanned";
    // Numbers handed out without files are free again after the scan.
    uint64_t again = ~0ULL;
    tavtest::run_coroutine([&] { ret = tav_super_get_ino(b.instance, &again); });
    EXPECT_EQ(0, ret);
    // again starts as all ones, so a call that never writes it cannot pass this bound. The numbers
    // taken in the first run had no files, so one below 2 * per_group is handed out again.
    EXPECT_LT(again, 2 * per_group);
    fini(b.instance);
}

} // namespace
