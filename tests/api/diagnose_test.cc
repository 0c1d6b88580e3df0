// Why a device cannot be started, in words a user can act on: what
// tav_format_diagnose says for each kind of device on each engine, the
// line the library logs when a start is refused for the same reason, and
// tav_format_lock_holder beside a running instance.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "instance.h"
#include "kvol.h"
#include "support/device.h"
#include "support/instance.h"
#include "support/loop.h"
#include "tav_format.h"

namespace {

using tavtest::CbkResult;

class DiagnoseTest : public tavtest::InstanceTest {
protected:
    // 1 and the reason, or 0 and "".
    std::pair<int, std::string> diagnose(const char *engine, const std::string &path) {
        char buf[1024];
        memset(buf, 'x', sizeof(buf));
        int ret = tav_format_diagnose(engine, path.c_str(), buf, sizeof(buf));
        return {ret, ret >= 0 ? std::string(buf) : std::string("(no text)")};
    }
    std::string file(const std::string &name, off_t size) {
        std::string p = dir_.path() + "/" + name;
        tavtest::make_file(p, size);
        return p;
    }
    std::string random_file(const std::string &name, size_t size) {
        std::mt19937_64 rng(28);
        std::vector<uint8_t> bytes(size);
        for (auto &b : bytes)
            b = static_cast<uint8_t>(rng());
        std::string p = file(name, 0);
        tavtest::write_file_bytes(p, 0, bytes.data(), bytes.size());
        return p;
    }
    // An empty volume: no instance in its address space.
    std::string bare_volume() {
        std::string p = file("bare.vol", 2LL << 30);
        kvol_mkfs_param_t param = {0, 0, p.c_str()};
        EXPECT_EQ(0, kvol_mkfs(&param));
        return p;
    }
    // Whether the log holds `text` on a line of level ERROR.
    bool error_line(const std::string &text) const {
        for (const std::string &l : log_lines())
            if (l.find("] E ") != std::string::npos && l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Flips a byte of a copy's zero tail (covered by the checksum only).
    void damage_copy(const std::string &path, uint64_t copy_offset, uint64_t base = 0) {
        auto b = tavtest::read_file_bytes(path, base + copy_offset + 3000, 1);
        b[0] ^= 0x40;
        tavtest::write_file_bytes(path, base + copy_offset + 3000, b.data(), 1);
    }
};

TEST_F(DiagnoseTest, EachKindOfDeviceOnEachEngine) {
    const std::string zero = file("zero.img", 200 << 20), junk = random_file("junk.img", 1 << 20),
                      tiny = file("tiny.img", 1000), missing = dir_.path() + "/missing.img",
                      volume = bare_volume(), served_volume = dir_.path() + "/inst.vol";
    tavtest::format_volume(served_volume);
    const std::string both_bad = file("both.img", 0), b_bad = file("b.img", 0);
    tavtest::format_device(both_bad, 200);
    damage_copy(both_bad, 0x10000);
    damage_copy(both_bad, 0x12000);
    tavtest::format_device(b_bad, 200);
    damage_copy(b_bad, 0x12000);
    const std::string vol_damaged = dir_.path() + "/damaged.vol";
    tavtest::format_volume(vol_damaged);
    damage_copy(vol_damaged, 0x10000, tavtest::kVolumeDataStart);

    struct Case {
        const char *engine;
        std::string path;
        int ret;
        std::string text;
    } cases[] = {
        {"libaio", dev_, 0, ""},
        {"kvol", served_volume, 0, ""},
        {"libaio", zero, 1, zero + " holds no tav instance: no superblock magic at 0x10000"},
        {"libaio", junk, 1, junk + " holds no tav instance: no superblock magic at 0x10000"},
        {"libaio", both_bad, 1, both_bad + " holds no valid tav superblock: checksum mismatch at 0x10000 and 0x12000"},
        {"libaio", b_bad, 1, b_bad + " holds no valid tav superblock: checksum mismatch at 0x12000"},
        {"libaio", tiny, 1, tiny + " is too small to hold a tav instance (1000 bytes)"},
        {"libaio", missing, 1, missing + ": No such file or directory"},
        {"libaio", dir_.path(), 1, dir_.path() + " is neither a regular file nor a block device"},
        // A volume seen raw: its own metadata where an instance's superblock would be.
        {"libaio", volume, 1, volume + " holds no tav instance: no superblock magic at 0x10000"},
        {"kvol", volume, 1, volume + " holds no tav instance: no superblock magic at 0x10000"},
        {"kvol", vol_damaged, 1, vol_damaged + " holds no valid tav superblock: checksum mismatch at 0x10000"},
        {"kvol", zero, 1, "engine kvol: " + zero + " holds no volume"},
        {"kvol", junk, 1, "engine kvol: " + junk + " holds no volume"},
        {"kvol", dev_, 1, "engine kvol: " + dev_ + " holds no volume (it holds a tav instance: use engine libaio)"},
        {"kvol", missing, 1, missing + ": No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " " + c.path);
        auto [ret, text] = diagnose(c.engine, c.path);
        EXPECT_EQ(c.ret, ret);
        EXPECT_EQ(c.text, text);
    }
    // What is not a question.
    char buf[64];
    EXPECT_EQ(-EINVAL, tav_format_diagnose("nvme", dev_.c_str(), buf, sizeof(buf)));
    EXPECT_EQ(-EINVAL, tav_format_diagnose(nullptr, dev_.c_str(), buf, sizeof(buf)));
    EXPECT_EQ(-EINVAL, tav_format_diagnose("libaio", nullptr, buf, sizeof(buf)));
    EXPECT_EQ(-EINVAL, tav_format_diagnose("libaio", dev_.c_str(), nullptr, 0));
    // A short buffer holds the start of the line, terminated.
    EXPECT_EQ(1, tav_format_diagnose("libaio", zero.c_str(), buf, 8));
    EXPECT_EQ(zero.substr(0, 7), std::string(buf));
}

TEST_F(DiagnoseTest, UnreadableDevice) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    const std::string p = file("locked.img", 200 << 20);
    ASSERT_EQ(0, chmod(p.c_str(), 0));
    EXPECT_EQ(std::make_pair(1, p + ": Permission denied"), diagnose("libaio", p));
}

TEST_F(DiagnoseTest, RefusedStartLogsTheReason) {
    const std::string zero = file("zero.img", 200 << 20), tiny = file("tiny.img", 1000),
                      both_bad = file("both.img", 0);
    tavtest::format_device(both_bad, 200);
    damage_copy(both_bad, 0x10000);
    damage_copy(both_bad, 0x12000);
    struct Case {
        std::string path;
        std::string line; // beside the lines of the step that failed
        std::string step;
    } cases[] = {
        {zero, zero + " holds no tav instance: no superblock magic at 0x10000", "init super block A failed"},
        {both_bad, both_bad + " holds no valid tav superblock: checksum mismatch at 0x10000 and 0x12000",
         "tav_sb: checksum failed"},
        {tiny, tiny + " is too small to hold a tav instance (1000 bytes)", "read super block A failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        CbkResult res;
        int r = init(c.path, O_RDONLY, &res, false);
        EXPECT_TRUE(r < 0 || (res.called && res.ret < 0)) << "the start must fail";
        EXPECT_TRUE(error_line(c.line)) << c.line;
        EXPECT_TRUE(error_line(c.step)) << c.step;
        // The same words as the diagnosis, which the daemon prints.
        EXPECT_EQ(std::make_pair(1, c.line), diagnose("libaio", c.path));
    }

    // The volume engine on a file without a volume: refused before any
    // coroutine runs, with the volume's EIO and the line that explains it.
    setenv("TAV_IOENGINE", "kvol", 1);
    CbkResult res;
    EXPECT_EQ(-EIO, init(dev_, O_RDONLY, &res, false));
    EXPECT_FALSE(res.called);
    EXPECT_TRUE(error_line("engine kvol: " + dev_ + " holds no volume"));
    EXPECT_TRUE(error_line("kvol init failed, path: " + dev_));
}

TEST_F(DiagnoseTest, LockHolderBesideARunningInstance) {
    char canonical[PATH_MAX];
    ASSERT_NE(nullptr, realpath(dev_.c_str(), canonical));
    const std::string dev = canonical, link = dir_.path() + "/link.img";
    ASSERT_EQ(0, symlink(dev.c_str(), link.c_str()));
    char buf[1024];
    EXPECT_EQ(0, tav_format_lock_holder(dev.c_str(), buf, sizeof(buf)));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(-EINVAL, tav_format_lock_holder(nullptr, buf, sizeof(buf)));

    CbkResult w;
    ASSERT_EQ(0, init(dev, O_RDWR, &w));
    ASSERT_EQ(0, w.ret);
    char lockpath[PATH_MAX];
    ASSERT_EQ(0, tav_lock_path(dev.c_str(), lockpath, sizeof(lockpath)));
    const std::string holder = std::string("is held by process ") + std::to_string(getpid());
    EXPECT_EQ(1, tav_format_lock_holder(dev.c_str(), buf, sizeof(buf)));
    EXPECT_EQ(0u, std::string(buf).rfind(std::string("its instance lock ") + lockpath + " " + holder, 0)) << buf;
    EXPECT_EQ(1, tav_format_lock_holder(link.c_str(), buf, sizeof(buf)));
    EXPECT_NE(nullptr, strstr(buf, ("(as " + dev + ") " + holder).c_str())) << buf;
    // The instance serves on; the diagnosis reads past it and finds it good.
    EXPECT_EQ(std::make_pair(0, std::string()), diagnose("libaio", dev));
    fini(w.instance);

    EXPECT_EQ(0, tav_format_lock_holder(link.c_str(), buf, sizeof(buf)));
    struct stat st;
    EXPECT_NE(0, stat(lockpath, &st)) << "no lock file is left behind";
    char link_lock[PATH_MAX];
    ASSERT_EQ(0, tav_lock_path(link.c_str(), link_lock, sizeof(link_lock)));
    EXPECT_NE(0, stat(link_lock, &st)) << "the check of another spelling made no lock file";
}

} // namespace
