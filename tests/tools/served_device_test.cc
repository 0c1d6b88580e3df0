// The tools beside a running instance: tav_mkfs never formats a device that a
// writable instance serves, under any spelling of its path that names the
// same lock (as given, a link, a relative path), on either engine, and says
// who holds it; tav_upgrade names the holder too.  The instance runs in this
// process, the tools as processes whose lock directory is the fixture's.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string.h>
#include <xxhash.h>

#include <algorithm>
#include <string>
#include <vector>

#include "instance.h"
#include "support/instance.h"
#include "support/loop.h"
#include "tav_format.h"
#include "support/process.h"

namespace {

using tavtest::CbkResult;
using tavtest::ProcessResult;

// XXH64 of the file's size and of every data extent with its offset (the
// holes of the sparse images read as zeros and cost nothing): the image
// before and after a refusal.
uint64_t file_digest(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
        return 0;
    XXH64_state_t *st = XXH64_createState();
    XXH64_reset(st, 0);
    const off_t size = lseek(fd, 0, SEEK_END);
    XXH64_update(st, &size, sizeof(size));
    std::vector<char> buf(4 << 20);
    off_t data = 0;
    while ((data = lseek(fd, data, SEEK_DATA)) >= 0) {
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        XXH64_update(st, &data, sizeof(data));
        for (off_t off = data; off < hole;) {
            ssize_t n = pread(fd, buf.data(), std::min<off_t>(hole - off, static_cast<off_t>(buf.size())), off);
            EXPECT_GT(n, 0);
            if (n <= 0)
                break;
            XXH64_update(st, buf.data(), static_cast<size_t>(n));
            off += n;
        }
        data = hole;
    }
    close(fd);
    uint64_t d = XXH64_digest(st);
    XXH64_freeState(st);
    return d;
}

// The names in a directory, sorted.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    EXPECT_NE(nullptr, d) << dir;
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class ServedDeviceTest : public tavtest::InstanceTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        engine_ = GetParam();
        use_engine(engine_);
        // The instance locks the path it is given; the canonical one here,
        // so that a link and a relative path are other spellings of it.
        char canonical[PATH_MAX];
        ASSERT_NE(nullptr, realpath(dev_.c_str(), canonical));
        dev_ = canonical;
    }

    // A tool's test build run from `cwd` with the fixture's directories.
    ProcessResult tool(const char *prog, const std::string &args, const std::string &cwd) {
        std::string cmd = "cd " + cwd + " && env TAV_LOG_TARGET=STDERR TAV_LOG_LEVEL=ERROR KVOL_LOG_LEVEL=NONE" +
                          " TAVTEST_RUN_DIR=" + run_dir_ + " TAVTEST_CFG_DIR=" + dir_.path() +
                          "/cfg TAVTEST_LOG_DIR=" + dir_.path() + "/log " + prog + " " + args;
        return tavtest::run_command(dir_.path(), cmd);
    }
    ProcessResult mkfs(const std::string &path, const std::string &cwd) {
        return tool(TAV_MKFS_TEST_BUILD, std::string("-f -g 1 -i ") + engine_ + " " + path, cwd);
    }

    const char *engine_ = nullptr;
};

TEST_P(ServedDeviceTest, MkfsRefusesEverySpellingOfAServedDeviceAndWritesNothing) {
    CbkResult w;
    ASSERT_EQ(0, init(dev_, O_RDWR, &w));
    ASSERT_EQ(0, w.ret);
    const std::vector<std::string> locks = entries(run_dir_);
    ASSERT_EQ(1u, locks.size()) << "the instance's own lock file: " << ::testing::PrintToString(locks);
    const uint64_t before = file_digest(dev_);

    const std::string sub = dir_.path() + "/sub", link = dir_.path() + "/link.img";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    ASSERT_EQ(0, symlink(dev_.c_str(), link.c_str()));
    const std::string base = dev_.substr(dev_.rfind('/') + 1);
    struct Spelling {
        std::string path, cwd;
    } spellings[] = {
        {dev_, dir_.path()},
        {link, dir_.path()},
        {"./" + base, dir_.path()},
        {"../" + base, sub},
    };
    const std::string holder = "is held by process " + std::to_string(getpid());
    for (const Spelling &s : spellings) {
        SCOPED_TRACE(s.path);
        ProcessResult r = mkfs(s.path, s.cwd);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("tav_mkfs: " + s.path + " is in use: its instance lock " + run_dir_ + "/" + locks[0]))
            << r.err;
        EXPECT_NE(std::string::npos, r.err.find(holder)) << r.err;
        if (s.path != dev_) {
            EXPECT_NE(std::string::npos, r.err.find("(as " + dev_ + ")")) << r.err;
        }
        EXPECT_EQ("", r.out);
    }
    EXPECT_EQ(locks, entries(run_dir_)) << "the checks left no lock file behind";
    EXPECT_EQ(before, file_digest(dev_)) << "the refusals wrote nothing";
    fini(w.instance);

    // Stopped, the device is the user's to format again, and the format
    // leaves the lock directory as it found it.
    EXPECT_TRUE(entries(run_dir_).empty());
    ProcessResult r = mkfs(link, dir_.path());
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(entries(run_dir_).empty());
    CbkResult again;
    ASSERT_EQ(0, init(dev_, O_RDWR, &again));
    ASSERT_EQ(0, again.ret);
    fini(again.instance);
}

TEST_P(ServedDeviceTest, UpgradeNamesTheHolderOfTheLock) {
    CbkResult w;
    ASSERT_EQ(0, init(dev_, O_RDWR, &w));
    ASSERT_EQ(0, w.ret);
    ProcessResult r = tool(TAV_UPGRADE_TEST_BUILD,
                           std::string("-i ") + engine_ + " -p " + dev_ + " -a restore -b " + dir_.path() + "/b",
                           dir_.path());
    EXPECT_EQ(256 - EWOULDBLOCK, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("tav_upgrade: " + dev_ + " is in use: its instance lock " + run_dir_))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("is held by process " + std::to_string(getpid()))) << r.err;
    fini(w.instance);
}

// The format itself holds the device's lock while it writes: when the lock
// is held elsewhere (an instance starting between the tool's check and its
// format) it writes nothing, and a format that ran leaves no lock file.
TEST_P(ServedDeviceTest, TheFormatHoldsTheLockItself) {
    char lockpath[PATH_MAX + 64];
    ASSERT_EQ(0, tav_lock_path(dev_.c_str(), lockpath, sizeof(lockpath)));
    int fd = open(lockpath, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
    const uint64_t before = file_digest(dev_);
    auto format = [&](CbkResult *res) {
        return tav_format_async(tavtest::driver(), engine_, dev_.c_str(), 200, 1, tavtest::common_cbk, res);
    };
    CbkResult held;
    ASSERT_TRUE(call(&held, format));
    EXPECT_EQ(-1, held.ret);
    EXPECT_EQ(static_cast<uint32_t>(EWOULDBLOCK), held.err);
    EXPECT_EQ(before, file_digest(dev_)) << "nothing written";
    close(fd);
    unlink(lockpath);

    CbkResult free_now;
    ASSERT_TRUE(call(&free_now, format));
    EXPECT_EQ(0, free_now.ret) << strerror(static_cast<int>(free_now.err));
    EXPECT_TRUE(entries(run_dir_).empty()) << "the format's lock file is gone";
}

INSTANTIATE_TEST_SUITE_P(Engines, ServedDeviceTest, ::testing::Values("libaio", "kvol"));

} // namespace
