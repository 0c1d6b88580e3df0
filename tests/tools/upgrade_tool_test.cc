// tav_upgrade as a process on real files: its usage and argument errors, the
// version report, upgrade and restore with their backups, the statuses of
// refused backups, the lock it shares with writable instances, and an
// upgrade interrupted after the -1 mark that the tool rolls back and the next
// instance start completes.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "instance.h"
#include "ioengine.h"
#include "upgrade.h"
#include "ondisk_util.h"
#include "super.h"
#include "support/bytes.h"
#include "support/device.h"
#include "support/fault_engine.h"
#include "support/instance.h"
#include "support/loop.h"
#include "support/process.h"
#include "memory.h"

namespace {

using ondisk::MiB;
using tavtest::CbkResult;
using tavtest::get64;
using tavtest::ProcessResult;

// The layout, the bitmap offsets that zmap() reads and the upgraded image the tests compare
// against are all derived from these two constants.
constexpr uint64_t kBlocks = 200, kGroups = 1; // the fixture's device: data blocks 162..199

// Runs of {start, count}: blocks 162..164, 170..189 and 199, all inside the data range. The
// upgrade log's "range count: 3" expects exactly these three runs.
const ondisk::Runs kUsed = {{162, 3}, {170, 20}, {199, 1}};

// The exact text the installed tool prints for -h. Several cases compare standard error against it
// in full, so a change to the tool's help must be made here too.
std::string usage_of(const std::string &prog) {
    return "usage: " + prog +
           " -i <ioengine> -p <path> -a <upgrade|restore> -b <backup>\n\nOptions:\n"
           "  -i, --ioengine=NAME    tav ioengine: libaio or kvol\n"
           "  -p, --path=NAME        tav device path\n"
           "  -a, --action=NAME      action: upgrade or restore or get_version\n"
           "  -b, --backup=NAME      zmap backup path\n"
           "  -d, --debug            show debug message\n"
           "  -h, --help             show this message\n";
}

// Each test works on the fixture's device (dev_) and its lock, config and log directories. It
// drives tav_upgrade as a process and, where a test needs it, opens instances or runs the library
// upgrade in this process.
class UpgradeToolTest : public tavtest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        // zmap() and interrupted_upgrade() take their byte offsets from this layout, in 1 MiB
        // blocks.
        layout_ = ondisk::layout_of(kBlocks, kGroups);
        // The fixtures' maps name blocks no file owns: a consistency check
        // would rightly free them all.
        tavtest::make_file(dir_.path() + "/cfg/tav_fsck_disable", 0);
    }

    // The program with its log on standard error, its system directories
    // those of the fixture (`run_dir` overrides the lock directory).
    ProcessResult tool(const std::string &args, const std::string &run_dir = "") {
        // The test build reads the TAVTEST_ variables, so its lock, config and log files stay
        // inside the fixture. An empty run_dir keeps the fixture's lock directory.
        std::string env =
            "env TAV_LOG_TARGET=STDERR TAV_LOG_LEVEL=INFO KVOL_LOG_LEVEL=NONE TAVTEST_PROGRESS_MS=" +
            progress_ms_ + " TAVTEST_RUN_DIR=" + (run_dir.empty() ? run_dir_ : run_dir) +
            " TAVTEST_CFG_DIR=" + dir_.path() + "/cfg TAVTEST_LOG_DIR=" + dir_.path() + "/log ";
        return tavtest::run_command(dir_.path(), env + TAV_UPGRADE_TEST_BUILD + " " + args);
    }
    // The program as installed, for what takes no lock.
    ProcessResult installed(const std::string &args) {
        // No TAVTEST_ variables are set here, so only runs that neither lock nor log to the
        // fixture use this.
        return tavtest::run_command(dir_.path(),
                                    std::string("env TAV_LOG_TARGET=STDERR KVOL_LOG_LEVEL=NONE ") +
                                        TAV_UPGRADE_PATH + " " + args);
    }
    std::string dev_args() const { return "-i libaio -p " + dev_; }

    std::vector<uint8_t> zmap() const {
        // Blocks are 1 MiB, so the zone map is bitmap_blocks MiB starting at first_bitmap MiB.
        return tavtest::read_file_bytes(dev_, layout_.first_bitmap * MiB, layout_.bitmap_blocks * MiB);
    }
    using Versions = std::pair<uint64_t, uint64_t>; // copy A, copy B
    Versions versions() const {
        // The two superblock copies live at 0x10000 and 0x12000; the 64-bit word at offset 16 of
        // each page is what the tests treat as the version. ~0 in both copies is the interrupted
        // mark.
        return {get64(tavtest::read_file_bytes(dev_, 0x10000, 4096), 16),
                get64(tavtest::read_file_bytes(dev_, 0x12000, 4096), 16)};
    }
    std::string library_backup() const {
        // The superblock page is copied into the on-disk struct only to get s_uuid. The library
        // derives the backup file path from it.
        tav_sb_ondisk d = {};
        auto page = tavtest::read_file_bytes(dev_, 0x10000, 4096);
        memcpy(&d, page.data(), sizeof(d));
        char *p = tav_upgrade_get_backup_path((dir_.path() + "/log/tav_upgrade").c_str(), d.s_uuid);
        std::string s(p);
        // The returned path is heap memory that the caller frees.
        free(p);
        return s;
    }

    // The library's upgrade of the device, in this process, with the format
    // of the second zone-map block failing: the device stays at -1.
    void interrupted_upgrade() {
        // The pool and the fault engine are set up before the device is opened through the fault
        // engine. reset() clears faults left by an earlier call, so this can run twice in one
        // test.
        tav_iobuf_pool_init();
        tavtest::fault_engine().reset();
        ASSERT_EQ(0, ioengine_default_init(tavtest::driver(), tavtest::kFaultEngine, dev_.c_str(), O_RDWR));
        // Writes to the second zone-map block fail, so the upgrade stops after the -1 mark is
        // written and the first block is formatted.
        tavtest::fault_engine().fail_writes((layout_.first_bitmap + 1) * MiB, MiB);
        int ret = 0;
        tavtest::run_coroutine([&] {
            tav_sb_info sb = {};
            ASSERT_EQ(0, tav_sb_load(&sb, ioengine_get_default()));
            // The backup goes under log/tav_upgrade, the same place library_backup() computes, so
            // later restores and starts can find it.
            ret = tav_upgrade(tavtest::driver(), &sb, (dir_.path() + "/log/tav_upgrade").c_str());
            tav_sb_destroy(&sb);
        });
        // The engine is closed and the faults cleared before checking, so the tool processes and
        // instances that follow see the real file.
        ioengine_default_fini();
        tavtest::fault_engine().reset();
        EXPECT_EQ(-EIO, ret);
        EXPECT_EQ(Versions(~0ULL, ~0ULL), versions());
    }

    ondisk::Layout layout_;
    // Passed to the tool as TAVTEST_PROGRESS_MS. One test sets "0" and then expects the progress
    // lines on standard error.
    std::string progress_ms_ = "2000";
};

// 234 is -EINVAL as an exit status (256 - 22); later tests read 242 and 256 - EWOULDBLOCK the same
// way.
TEST_F(UpgradeToolTest, UsageAndArgumentErrors) {
    const std::string prog = TAV_UPGRADE_PATH, usage = usage_of(prog);
    struct Case {
        std::string args;
        int status;
        std::string err; // the whole of standard error, or its start
        bool whole;
    } cases[] = {
        {"-h", 0, usage, true},
        {"--help", 0, usage, true},
        {"-a foo", 234, "invalid action: foo\n", true},
        {"-p x -a upgrade -b y", 234, "invalid argument: ioengine not provided\n" + usage, true},
        {"-i libaio -a upgrade -b y", 234, "invalid argument: path not provided\n" + usage, true},
        {"-i libaio -p x -a upgrade", 234, "invalid argument: backup path not provided\n" + usage, true},
        {"-i libaio -p x -a restore", 234, "invalid argument: backup path not provided\n" + usage, true},
        {"-i libaio -p x -b y", 234, "invalid action: 0\n", true},
    };
    // Each case checks the status, the whole of standard error and an empty standard output.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ProcessResult r = installed(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
    }
    // An unknown option, or one without its argument, prints getopt's
    // complaint, then the usage, and fails: nothing was done.
    for (const char *bad : {"--bogus", "-i libaio -p x -a get_version -b"}) {
        SCOPED_TRACE(bad);
        ProcessResult r = installed(bad);
        EXPECT_EQ(234, r.status);
        // bad[1] is '-' only for "--bogus". The other line ends with a bare -b, so its complaint
        // names "-b".
        EXPECT_NE(std::string::npos, r.err.find(bad[1] == '-' ? "bogus" : "-b")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(usage));
    }
    ProcessResult r;
    // get_version needs no backup; a device that cannot be opened.
    r = installed("-i libaio -p " + dir_.path() + "/none -a get_version");
    EXPECT_EQ(234, r.status);
    EXPECT_NE(std::string::npos, r.err.find("invalid source path: " + dir_.path() + "/none")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("tav_upgrade: " + dir_.path() + "/none: No such file or directory"))
        << r.err;
}

TEST_F(UpgradeToolTest, ADeviceWithoutAnInstanceIsNamedAsSuch) {
    // The exit statuses stay those of the failing step; the line before
    // the failure says what is wrong with the device.
    const std::string zero = dir_.path() + "/zero.img";
    // A zero-filled image with no superblock magic, for both engines.
    tavtest::make_file(zero, 200 << 20);
    struct Case {
        std::string args;
        std::string why;
    } cases[] = {
        {"-i libaio -p " + zero + " -a get_version", zero + " holds no tav instance: no superblock magic at 0x10000"},
        {"-i kvol -p " + zero + " -a get_version", "engine kvol: " + zero + " holds no volume"},
        {"-i libaio -p " + zero + " -a upgrade -b " + dir_.path() + "/b",
         zero + " holds no tav instance: no superblock magic at 0x10000"},
    };
    // The first 2 MiB cover both superblock copies, so any write by the tool would show here.
    const auto before = tavtest::read_file_bytes(zero, 0, 2 * MiB);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        ProcessResult r = tool(c.args);
        EXPECT_NE(0, r.status);
        // The explanation must be followed by another tav_upgrade line, the failing step's own
        // message.
        EXPECT_NE(std::string::npos, r.err.find("tav_upgrade: " + c.why + "\ntav_upgrade: ")) << r.err;
    }
    EXPECT_EQ(before, tavtest::read_file_bytes(zero, 0, 2 * MiB));
}

TEST_F(UpgradeToolTest, GetVersionPrintsTheVersion) {
    // The tool accepts long option names with a single dash. The fixture's fresh device is already
    // at version 2.
    ProcessResult r = installed("-ioengine libaio -path " + dev_ + " -action get_version");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("2", r.out) << "long options with one dash, no newline";
    EXPECT_NE(std::string::npos, r.err.find("tav has been upgraded, do nothing"));

    // The device is rewritten as a version 1 instance, so get_version now prints 1.
    ondisk::make_v1_instance(dev_, kBlocks, kGroups, kUsed);
    r = installed(dev_args() + " -a get_version");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("1", r.out);

    // Both copies are set to ~0, the interrupted mark, which prints as 18446744073709551615 (2^64
    // - 1).
    ondisk::SbFields f;
    f.version = ~0ULL;
    f.blocks = kBlocks;
    f.groups = kGroups;
    f.path = dev_;
    ondisk::write_sb_copies(dev_, f);
    r = installed(dev_args() + " -a get_version");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("18446744073709551615", r.out);

    // An instance on a volume, through the volume engine.
    const std::string vol = dir_.path() + "/vol.img";
    // Formatted through the volume engine; only -i kvol can read it.
    tavtest::format_volume(vol);
    r = installed("-i kvol -p " + vol + " -a get_version");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("2", r.out);
}

TEST_F(UpgradeToolTest, UpgradeAndRestoreWithAnExplicitBackup) {
    const auto old_map = ondisk::make_v1_instance(dev_, kBlocks, kGroups, kUsed);
    const std::string backup = dir_.path() + "/zmap.backup";
    // With "0" the tool reports scan and backup progress, and both must reach 100%.
    progress_ms_ = "0";
    ProcessResult r = tool(dev_args() + " -a upgrade -b " + backup);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(ondisk::upgraded_zmap_image(kBlocks, kGroups, kUsed), zmap());
    EXPECT_EQ(Versions(2, 2), versions());
    // 32 blocks from pblock 129: the zone map that was saved.
    EXPECT_NE(std::string::npos,
              r.err.find("backup zmap(pblock start: 129, count: 32) to " + backup + " succeed"));
    EXPECT_NE(std::string::npos, r.err.find("allocate pblocks done, range count: 3"));
    EXPECT_NE(std::string::npos, r.err.find("tav upgrade succeed"));
    // Progress, logged and on the terminal.
    EXPECT_NE(std::string::npos, r.err.find("upgrade scan progress: "));
    EXPECT_NE(std::string::npos, r.err.find("tav_upgrade: upgrade scan 8192/8192 (100%)\n"));
    EXPECT_NE(std::string::npos, r.err.find("tav_upgrade: upgrade backup 32/32 (100%)\n"));
    // The backup is a 1 MiB header followed by the map, so the old map is read from offset MiB.
    auto file = tavtest::read_file_bytes(backup, MiB, old_map.size());
    EXPECT_EQ(old_map, file) << "the backup holds the old map";

    // The second upgrade finds version 2, reports that it does nothing and succeeds.
    r = tool(dev_args() + " -a upgrade -b " + backup);
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("tav has been upgraded, do nothing"));

    // A restore always ends at version 1 with the saved map.
    r = tool(dev_args() + " -a restore -b " + backup);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("tav restore succeed"));
    EXPECT_EQ(old_map, zmap());
    EXPECT_EQ(Versions(1, 1), versions());
}

TEST_F(UpgradeToolTest, RestoreRefusesWrongDeviceAndAlteredBackups) {
    // A backup of another device.
    const std::string other = dir_.path() + "/other.img";
    // A second device with another uuid. Its backup is refused later for not matching dev_.
    tavtest::format_device(other, kBlocks, kGroups);
    ondisk::make_v1_instance(other, kBlocks, kGroups, {{180, 2}});
    const std::string foreign = dir_.path() + "/other.backup";
    ASSERT_EQ(0, tool("-i libaio -p " + other + " -a upgrade -b " + foreign).status);

    const auto old_map = ondisk::make_v1_instance(dev_, kBlocks, kGroups, kUsed);
    const std::string backup = dir_.path() + "/zmap.backup";
    ASSERT_EQ(0, tool(dev_args() + " -a upgrade -b " + backup).status);
    const auto upgraded = zmap();
    const std::string altered = dir_.path() + "/altered.backup";
    // 33 MiB is the 1 MiB header plus the 32 MiB map. The flipped bit lies in the map data, so
    // only the data checksum fails.
    auto bytes = tavtest::read_file_bytes(backup, 0, 33 * MiB);
    bytes[MiB + 4096 + 100] ^= 0x10;
    tavtest::make_file(altered, 0);
    tavtest::write_file_bytes(altered, 0, bytes.data(), bytes.size());

    ProcessResult r = tool(dev_args() + " -a restore -b " + foreign);
    // 242 is -EFAULT (256 - 14), matching the logged "failed: -14".
    EXPECT_EQ(242, r.status);
    EXPECT_NE(std::string::npos, r.err.find("invalid backup file: tav uuid not matched, tav path: " + dev_ +
                                            ", expected: " + other))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("restore zmap from " + foreign + " failed: -14"));
    r = tool(dev_args() + " -a restore -b " + altered);
    EXPECT_EQ(242, r.status);
    EXPECT_NE(std::string::npos, r.err.find("invalid backup file: data checksum(")) << r.err;
    // A missing backup file is an argument error (EINVAL) before anything is read.
    r = tool(dev_args() + " -a restore -b " + dir_.path() + "/missing.backup");
    EXPECT_EQ(234, r.status);
    EXPECT_NE(std::string::npos, r.err.find("invalid source path: " + dir_.path() + "/missing.backup"));
    // After three refused restores, the upgraded map and both versions are as they were.
    EXPECT_EQ(upgraded, zmap()) << "the device is unchanged";
    EXPECT_EQ(Versions(2, 2), versions());
}

TEST_F(UpgradeToolTest, ToolAndWritableInstanceExcludeEachOther) {
    ondisk::make_v1_instance(dev_, kBlocks, kGroups, kUsed);
    // A read-only instance leaves an old device alone.
    CbkResult ro;
    // Opened read-only, the version 1 device is not upgraded, as the version check confirms.
    ASSERT_EQ(0, init(dev_, O_RDONLY, &ro));
    ASSERT_EQ(0, ro.ret);
    EXPECT_EQ(1u, ro.instance->sb.tav_disk_sb.s_header.version);
    fini(ro.instance);

    // Hold the lock the way a writable instance does.
    int fd = -1;
    // With this lock held, upgrade and restore both exit with -EWOULDBLOCK. Their message names a
    // lock file under the fixture's run directory.
    ASSERT_EQ(0, tav_device_lock(dev_.c_str(), &fd));
    ASSERT_GE(fd, 0);
    const std::string backup = dir_.path() + "/zmap.backup";
    for (const char *action : {"upgrade", "restore"}) {
        ProcessResult r = tool(dev_args() + " -a " + action + " -b " + backup);
        EXPECT_EQ(256 - EWOULDBLOCK, r.status) << action;
        EXPECT_NE(std::string::npos, r.err.find("try lock " + run_dir_ + "/tav_")) << r.err;
    }
    // get_version still succeeds while another holder has the lock.
    EXPECT_EQ(0, tool(dev_args() + " -a get_version").status) << "get_version takes no lock";
    close(fd);
    EXPECT_EQ(Versions(1, 1), versions()) << "nothing changed";

    // A writable start upgrades the device itself, holding the lock.
    CbkResult w;
    // A writable start upgrades the version 1 device to 2 while holding the lock and logs the
    // upgrade.
    ASSERT_EQ(0, init(dev_, O_RDWR, &w));
    ASSERT_EQ(0, w.ret);
    EXPECT_EQ(2u, w.instance->sb.tav_disk_sb.s_header.version);
    EXPECT_TRUE(log_contains("tav upgrade succeed, time consumed: "));
    // The restore uses the library's own backup path. It is refused only because the instance
    // holds the lock.
    ProcessResult r = tool(dev_args() + " -a restore -b " + library_backup());
    EXPECT_EQ(256 - EWOULDBLOCK, r.status);
    fini(w.instance);
    // After fini the map is still the upgraded one, so the refused restore wrote nothing.
    EXPECT_EQ(ondisk::upgraded_zmap_image(kBlocks, kGroups, kUsed), zmap());

    // Without the lock directory the tool warns and goes on.
    r = tool(dev_args() + " -a upgrade -b " + backup, dir_.path() + "/no-run-dir");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("tav lock root path(" + dir_.path() + "/no-run-dir) is not exit"));
}

TEST_F(UpgradeToolTest, InterruptedUpgradeIsRolledBackByTheToolAndCompletedByTheNextStart) {
    const auto old_map = ondisk::make_v1_instance(dev_, kBlocks, kGroups, kUsed);
    interrupted_upgrade();
    const std::string backup = library_backup();

    // On a device left at the -1 mark, upgrade refuses with -EAGAIN and asks for a restore first.
    ProcessResult r = tool(dev_args() + " -a upgrade -b " + dir_.path() + "/new.backup");
    EXPECT_EQ(256 - EAGAIN, r.status);
    EXPECT_NE(std::string::npos, r.err.find("last upgrade was interrupted, run resotre first"));

    // The restore uses the backup the interrupted library upgrade wrote. It brings back the
    // version 1 map in both copies.
    r = tool(dev_args() + " -a restore -b " + backup);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(old_map, zmap());
    EXPECT_EQ(Versions(1, 1), versions());

    // Interrupted again; a writable instance start rolls back and upgrades.
    interrupted_upgrade();
    CbkResult w;
    ASSERT_EQ(0, init(dev_, O_RDWR, &w));
    ASSERT_EQ(0, w.ret);
    EXPECT_TRUE(log_contains("last upgrade was interrupted, run resotre first"));
    EXPECT_TRUE(log_contains("restore zmap(pblock start: 129, count: 32) from " + backup + " succeed"));
    EXPECT_TRUE(log_contains("tav upgrade succeed, time consumed: "));
    fini(w.instance);
    EXPECT_EQ(ondisk::upgraded_zmap_image(kBlocks, kGroups, kUsed), zmap());
    EXPECT_EQ(Versions(2, 2), versions());
}

TEST_F(UpgradeToolTest, StartAtAnInterruptedUpgradeRefusesABadBackupAndChangesNothing) {
    ondisk::make_v1_instance(dev_, kBlocks, kGroups, kUsed);
    interrupted_upgrade();
    const std::string backup = library_backup();
    // The header MiB plus bitmap_blocks MiB of map. It is saved so each damaged case can be
    // undone.
    const auto intact = tavtest::read_file_bytes(backup, 0, (layout_.bitmap_blocks + 1) * MiB);
    const auto partial = zmap();
    struct Case {
        const char *name;
        std::function<void()> damage;
        uint32_t err;
        std::string message;
    } cases[] = {
        {"data altered",
         [&] {
             auto b = intact;
             // An offset past the first MiB lies in the map data and trips the data checksum
             // (EFAULT). Offset 4200, below MiB, trips the header checksum instead.
             b[MiB + 4096] ^= 0x10;
             tavtest::write_file_bytes(backup, 0, b.data(), b.size());
         },
         EFAULT, "invalid backup file: data checksum("},
        {"header altered",
         [&] {
             auto b = intact;
             b[4200] ^= 0x10;
             tavtest::write_file_bytes(backup, 0, b.data(), b.size());
         },
         EFAULT, "invalid backup file: header checksum("},
        {"cut short", [&] { ASSERT_EQ(0, truncate(backup.c_str(), 5 * MiB)); }, EIO,
         "failed to read pblock "},
        {"missing", [&] { unlink(backup.c_str()); }, EINVAL, "invalid source path: " + backup},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages the backup before a writable start. The start must fail with the
        // case's errno and logged message.
        c.damage();
        CbkResult w;
        ASSERT_EQ(0, init(dev_, O_RDWR, &w, false));
        EXPECT_EQ(-1, w.ret);
        EXPECT_EQ(c.err, w.err);
        EXPECT_TRUE(log_contains(c.message));
        // A refused start leaves the -1 mark and the partly formatted map exactly as they were.
        EXPECT_EQ(Versions(~0ULL, ~0ULL), versions()) << "still interrupted";
        EXPECT_EQ(partial, zmap()) << "the device is not made worse";
        // The file is recreated and refilled because the cut-short and missing cases changed its
        // size or removed it.
        tavtest::make_file(backup, 0);
        tavtest::write_file_bytes(backup, 0, intact.data(), intact.size());
    }
    // The intact backup again: the start rolls back and completes.
    CbkResult w;
    // With the intact backup back in place, the start rolls back, upgrades and ends at version 2.
    ASSERT_EQ(0, init(dev_, O_RDWR, &w));
    ASSERT_EQ(0, w.ret);
    fini(w.instance);
    EXPECT_EQ(ondisk::upgraded_zmap_image(kBlocks, kGroups, kUsed), zmap());
    EXPECT_EQ(Versions(2, 2), versions());
}

} // namespace
