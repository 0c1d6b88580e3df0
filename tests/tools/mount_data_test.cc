// Data through tav_standalone with the tools people use on files: cp and
// cmp, dd, truncate and fallocate checked step by step against the same
// commands on a file of the local file system, opens that truncate, punches
// of any range, SEEK_DATA and SEEK_HOLE with qemu-img map and cp --sparse,
// extended attributes with
// setfattr and getfattr, fio with verification, and qemu-img convert and
// compare.  What was written is read back again after a remount, past the
// kernel's page cache.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "mount_fixture.h"

namespace {

using tavtest::Backend;
using tavtest::new_uuid;

class MountDataTest : public tavtest::MountTest {
protected:
    void SetUp() override {
        tavtest::MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        src_ = dir_.path() + "/src";
        ASSERT_EQ(0, sh("head -c 16777216 /dev/urandom > " + src_).status);
        ASSERT_EQ(16777216, size_of(src_));
    }

    // Runs `cmd` with every "{F}" replaced by `file`.
    tavtest::ProcessResult on(std::string cmd, const std::string &file) {
        for (size_t p; (p = cmd.find("{F}")) != std::string::npos;)
            cmd.replace(p, 3, file);
        return sh(cmd);
    }
    static long long size_of(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }
    void expect_same(const std::string &a, const std::string &b, const std::string &what) {
        EXPECT_EQ(size_of(a), size_of(b)) << what;
        tavtest::ProcessResult r = sh("cmp " + a + " " + b);
        EXPECT_EQ(0, r.status) << what << ": " << r.out << r.err;
    }

    std::string src_;
};

TEST_P(MountDataTest, CpAndCmp) {
    ASSERT_TRUE(start());
    const std::string odd = dir_.path() + "/odd";
    ASSERT_EQ(0, sh("head -c 6291579 " + src_ + " > " + odd).status); // 6 MiB + 123 bytes
    ASSERT_EQ(6291579, size_of(odd));
    const std::string a = at(new_uuid()), b = at(new_uuid());
    ASSERT_EQ(0, sh("cp " + src_ + " " + a + " && cp " + odd + " " + b).status);
    expect_same(src_, a, "16 MiB");
    expect_same(odd, b, "6 MiB + 123");
    // Copies within the mount and back out of it.
    const std::string c = at(new_uuid()), back = dir_.path() + "/back";
    ASSERT_EQ(0, sh("cp " + a + " " + c + " && cp " + b + " " + back).status);
    expect_same(src_, c, "copy on the mount");
    expect_same(odd, back, "copy back");
    stop();
    ASSERT_TRUE(start());
    expect_same(src_, a, "16 MiB after remount");
    expect_same(odd, b, "6 MiB + 123 after remount");
    stop();
}

// Each step runs on a local model file and on a file of the mount; after
// each the two must hold the same bytes and size.
TEST_P(MountDataTest, DdTruncateFallocateMatchAModel) {
    ASSERT_TRUE(start());
    const std::string model = dir_.path() + "/model", file = at(new_uuid());
    const std::string s = " if=" + src_ + " of={F} conv=notrunc status=none ";
    const std::vector<std::string> steps = {
        "dd" + s + "bs=4k count=300",
        "dd" + s + "bs=1M seek=3 count=2 oflag=direct",
        "dd" + s + "bs=512 seek=1001 skip=7 count=77",
        "dd" + s + "bs=64k seek=100 skip=3 count=5 oflag=direct",
        "dd" + s + "bs=1000 seek=4321 skip=11 count=3",
        "dd" + s + "bs=128k seek=90 skip=40 count=1 oflag=direct,dsync",
        "dd" + s + "bs=3M seek=2 skip=1 count=1",
        "truncate -s 0 {F}",
        "dd" + s + "bs=1M count=3 skip=5",
        "truncate -s 9M {F}",
        "truncate -s 5000001 {F}",
        "truncate -s 7M {F}",
        "dd" + s + "bs=4096 seek=1500 count=10 oflag=direct",
        "fallocate --punch-hole -o 1M -l 256k {F}",
        "fallocate --punch-hole --keep-size -o 4096 -l 8192 {F}",
        "fallocate --zero-range -o 2093056 -l 8192 {F}",
        "fallocate --zero-range -o 100 -l 5000 {F}",
        "fallocate --keep-size -o 6M -l 4M {F}",
        "fallocate -o 12M -l 1M {F}",
        "fallocate --zero-range -o 12582912 -l 1050000 {F}",
        "fallocate --zero-range --keep-size -o 14M -l 1M {F}",
        "fallocate --keep-size -o 1M -l 20M {F}",
        "dd" + s + "bs=4k seek=256 count=64 oflag=direct",
    };
    for (const std::string &step : steps) {
        SCOPED_TRACE(step);
        tavtest::ProcessResult m = on(step, model), f = on(step, file);
        ASSERT_EQ(0, m.status) << "on the model: " << m.err;
        ASSERT_EQ(0, f.status) << "on the mount: " << f.err;
        expect_same(model, file, step);
    }
    // Read with O_DIRECT, past the page cache.
    tavtest::ProcessResult r = sh("dd if=" + file + " iflag=direct bs=1M status=none | cmp - " + model);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    stop();
    ASSERT_TRUE(start());
    expect_same(model, file, "holes, zeroed ranges and data after a remount");
    stop();
}

// Opens with O_TRUNC empty the file before the caller gets its descriptor:
// shell redirection, cp over a longer file, dd without notrunc, and an
// O_TRUNC | O_DIRECT open; the sizes hold after a remount.
TEST_P(MountDataTest, TruncatingOpensEmptyTheFile) {
    ASSERT_TRUE(start());
    const std::string redirected = at(new_uuid()), copied = at(new_uuid()), dd = at(new_uuid()),
                      direct = at(new_uuid());
    ASSERT_EQ(0, sh("printf 0123456789 > " + redirected + " && printf ab > " + redirected).status);
    EXPECT_EQ("ab", sh("cat " + redirected).out);

    const std::string small = dir_.path() + "/small";
    ASSERT_EQ(0, sh("head -c 5000 " + src_ + " > " + small).status);
    ASSERT_EQ(0, sh("head -c 8388608 " + src_ + " > " + copied + " && cp " + small + " " + copied).status);
    expect_same(small, copied, "cp of 5000 bytes over 8 MiB");

    ASSERT_EQ(0, sh("cp " + src_ + " " + dd).status);
    ASSERT_EQ(0, sh("dd if=" + src_ + " of=" + dd + " bs=1M count=3 skip=2 status=none").status);
    const std::string model = dir_.path() + "/dd.model";
    ASSERT_EQ(0, sh("dd if=" + src_ + " of=" + model + " bs=1M count=3 skip=2 status=none").status);
    expect_same(model, dd, "dd over a longer file");

    ASSERT_EQ(0, sh("cp " + src_ + " " + direct).status);
    int fd = open(direct.c_str(), O_RDWR | O_TRUNC | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    EXPECT_EQ(0, st.st_size) << "O_TRUNC | O_DIRECT";
    void *page = nullptr;
    ASSERT_EQ(0, posix_memalign(&page, 4096, 4096));
    memset(page, 0x5a, 4096);
    EXPECT_EQ(4096, pwrite(fd, page, 4096, 0));
    EXPECT_EQ(0, pread(fd, page, 4096, 4096)) << "nothing of the old content past the new end";
    free(page);
    close(fd);
    EXPECT_EQ(4096, size_of(direct));

    stop();
    ASSERT_TRUE(start());
    EXPECT_EQ("ab", sh("cat " + redirected).out) << "after a remount";
    expect_same(small, copied, "after a remount");
    expect_same(model, dd, "after a remount");
    EXPECT_EQ(4096, size_of(direct)) << "after a remount";
    stop();
}

// A punch of any range zeroes the partial pages at its ends and releases
// what lies between: each step is checked byte by byte against the same
// punch on a local model file, and the blocks a punch covers whole go back.
TEST_P(MountDataTest, PunchesOfAnyRange) {
    ASSERT_TRUE(start());
    const std::string model = dir_.path() + "/punch.model", file = at(new_uuid());
    ASSERT_EQ(0, sh("head -c 6000000 " + src_ + " > " + model + " && cp " + model + " " + file).status);
    const std::vector<std::string> steps = {
        "fallocate -p -o 1000 -l 10000 {F}",        // inside block 0, across pages
        "fallocate -p -o 20000 -l 100 {F}",         // inside one page
        "fallocate -p -o 1045576 -l 7000 {F}",      // across a block boundary
        "fallocate -p -o 5999000 -l 100000 {F}",    // over the end of the file
        "fallocate -p -o 7000000 -l 4096 {F}",      // beyond it
        "fallocate -p -o 4096 -l 4096 {F}",         // one whole page
        "fallocate -p -o 2097052 -l 1048776 {F}",   // block 2 whole, with partial pages around it
    };
    for (const std::string &step : steps) {
        SCOPED_TRACE(step);
        struct stat before;
        ASSERT_EQ(0, stat(file.c_str(), &before));
        tavtest::ProcessResult m = on(step, model), f = on(step, file);
        ASSERT_EQ(0, m.status) << "on the model: " << m.err;
        ASSERT_EQ(0, f.status) << "on the mount: " << f.err;
        expect_same(model, file, step);
        if (&step == &steps.back()) {
            struct stat after;
            ASSERT_EQ(0, stat(file.c_str(), &after));
            EXPECT_LE(after.st_blocks, before.st_blocks - 2048) << "the whole block went back";
        }
    }

    // fallocate -d digs holes where the data is zeros, and the content stays.
    const std::string zeros = dir_.path() + "/zeros.model", dug = at(new_uuid());
    ASSERT_EQ(0, sh("{ head -c 1048576 " + src_ + "; head -c 2097152 /dev/zero; head -c 1000000 " + src_ +
                    "; } > " + zeros + " && cp " + zeros + " " + dug)
                     .status);
    struct stat full, digged;
    ASSERT_EQ(0, stat(dug.c_str(), &full));
    tavtest::ProcessResult d = sh("fallocate -d " + dug);
    ASSERT_EQ(0, d.status) << d.err;
    expect_same(zeros, dug, "fallocate -d");
    ASSERT_EQ(0, stat(dug.c_str(), &digged));
    EXPECT_LE(digged.st_blocks, full.st_blocks - 2 * 2048) << "two zero blocks went back";
    stop();
    ASSERT_TRUE(start());
    expect_same(model, file, "punched, after a remount");
    expect_same(zeros, dug, "dug, after a remount");
    stop();
}

// SEEK_DATA and SEEK_HOLE find the holes at the start, in the middle and at
// the end of a file, and qemu-img map reports them as holes.
TEST_P(MountDataTest, SeekFindsTheHoles) {
    ASSERT_TRUE(start());
    const std::string f = at(new_uuid());
    constexpr long long M = 1048576;
    ASSERT_EQ(0, sh("truncate -s 8M " + f + " && dd if=" + src_ + " of=" + f +
                    " bs=1M seek=1 count=1 conv=notrunc status=none && dd if=" + src_ + " of=" + f +
                    " bs=4096 seek=1281 count=1 conv=notrunc status=none")
                     .status); // data at [1M, 2M) and [5M + 4K, 5M + 8K)
    int fd = open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct Case {
        long long off;
        int whence;
        long long want; // -1: ENXIO
    };
    const Case cases[] = {
        {0, SEEK_DATA, M},
        {0, SEEK_HOLE, 0},
        {M + 10, SEEK_DATA, M + 10},
        {M, SEEK_HOLE, 2 * M},
        {2 * M, SEEK_DATA, 5 * M + 4096},
        {5 * M + 4096, SEEK_HOLE, 5 * M + 8192},
        {5 * M + 8192, SEEK_DATA, -1},
        {7 * M, SEEK_HOLE, 7 * M},
        {8 * M, SEEK_DATA, -1},
        {8 * M, SEEK_HOLE, -1},
        {-1, SEEK_DATA, -1},
    };
    for (const Case &c : cases) {
        errno = 0;
        off_t got = lseek(fd, c.off, c.whence);
        if (c.want < 0) {
            EXPECT_EQ(-1, got) << c.off << (c.whence == SEEK_DATA ? " SEEK_DATA" : " SEEK_HOLE");
            EXPECT_EQ(ENXIO, errno) << c.off;
        } else {
            EXPECT_EQ(c.want, got) << c.off << (c.whence == SEEK_DATA ? " SEEK_DATA" : " SEEK_HOLE");
        }
    }
    close(fd);

    // qemu-img map: the data ranges, in order, and holes everywhere else.
    tavtest::ProcessResult r = sh("qemu-img map -f raw --output=json " + f);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<std::pair<long long, long long>> data;
    long long covered = 0;
    for (size_t p = 0; (p = r.out.find("\"start\": ", p)) != std::string::npos; p++) {
        long long start = std::stoll(r.out.substr(p + 9));
        size_t l = r.out.find("\"length\": ", p);
        size_t d = r.out.find("\"data\": ", p);
        ASSERT_NE(std::string::npos, l);
        ASSERT_NE(std::string::npos, d);
        long long length = std::stoll(r.out.substr(l + 10));
        EXPECT_EQ(covered, start) << r.out;
        covered = start + length;
        if (r.out.compare(d + 8, 4, "true") == 0)
            data.emplace_back(start, length);
    }
    EXPECT_EQ(8 * M, covered) << r.out;
    EXPECT_EQ((std::vector<std::pair<long long, long long>>{{M, M}, {5 * M + 4096, 4096}}), data) << r.out;

    // A sparse copy keeps the holes.
    const std::string copy = at(new_uuid());
    ASSERT_EQ(0, sh("cp --sparse=always " + f + " " + copy).status);
    expect_same(f, copy, "cp --sparse=always");
    struct stat st;
    ASSERT_EQ(0, stat(copy.c_str(), &st));
    EXPECT_LE(st.st_blocks, 2 * 2048) << "at most the two blocks that hold data";
    stop();
}

// A handle opened with O_DIRECT writes without the page-cache write path,
// which would ask the daemon for the file's security.capability attribute
// before every write: libfuse's request trace (-d) must show the writes and
// no attribute read among them.  The data is checked too.
TEST_P(MountDataTest, DirectWritesCostNoAttributeRead) {
    ASSERT_TRUE(start("-d"));
    const std::string f = at(new_uuid());
    ASSERT_EQ(0, sh("dd if=" + src_ + " of=" + f + " bs=64k count=32 oflag=direct status=none").status);
    ASSERT_EQ(0, sh("dd if=" + src_ + " of=" + f +
                    " bs=4k seek=100 skip=100 count=16 conv=notrunc oflag=direct "
                    "status=none")
                     .status);
    tavtest::ProcessResult r = sh("head -c 2097152 " + src_ + " | cmp - " + f);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    stop();
    std::string trace = sh("cat " + err_path_).out;
    size_t writes = 0, getxattrs = 0;
    for (size_t p = 0; (p = trace.find("opcode: WRITE ", p)) != std::string::npos; p++)
        writes++;
    for (size_t p = 0; (p = trace.find("opcode: GETXATTR ", p)) != std::string::npos; p++)
        getxattrs++;
    EXPECT_GE(writes, 48u) << trace;
    EXPECT_EQ(0u, getxattrs);
}

TEST_P(MountDataTest, ExtendedAttributes) {
    ASSERT_TRUE(start());
    const std::string f = at(new_uuid());
    ASSERT_EQ(0, sh("cp " + src_ + " " + f).status);
    std::string big = "0x";
    for (int i = 0; i < 1000; i++) {
        static const char hex[] = "0123456789abcdef";
        big += hex[(i * 7) % 16];
        big += hex[(i / 3) % 16];
    }
    struct Attr {
        std::string name, hex;
    };
    const std::vector<Attr> attrs = {
        {"user.bin", "0x00ff000102"}, {"user.zeros", "0x00000000"}, {"user.big", big}, {"trusted.t", "0x74"}};
    for (const Attr &a : attrs)
        ASSERT_EQ(0, sh("setfattr -n " + a.name + " -v " + a.hex + " " + f).status) << a.name;
    for (const Attr &a : attrs) {
        tavtest::ProcessResult r = sh("getfattr --absolute-names --only-values -e hex -n " + a.name + " " +
                                      f + " | od -An -tx1 -v | tr -d ' \\n'");
        ASSERT_EQ(0, r.status) << a.name << r.err;
        EXPECT_EQ(a.hex.substr(2), r.out) << a.name;
    }
    tavtest::ProcessResult r = sh("getfattr --absolute-names -d -m - -e hex " + f);
    EXPECT_NE(std::string::npos, r.out.find("user.bin=0x00ff000102")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("trusted.t=0x74")) << r.out;
    ASSERT_EQ(0, sh("setfattr -x user.zeros " + f).status);
    r = sh("getfattr --absolute-names -n user.zeros " + f);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("No such attribute")) << r.err;

    // "compress" is a request, not an attribute: it gets the library's
    // answer (compression is not offered yet) and leaves the data and the
    // other attributes alone; later sets still reach the daemon.
    r = sh("setfattr -n compress -v 1 " + f);
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Operation not supported")) << r.err;
    expect_same(src_, f, "after compress");
    ASSERT_EQ(0, sh("setfattr -n user.after -v 0x01 " + f).status);

    stop();
    ASSERT_TRUE(start());
    for (const Attr &a : attrs) {
        if (a.name == "user.zeros")
            continue;
        r = sh("getfattr --absolute-names --only-values -e hex -n " + a.name + " " + f +
               " | od -An -tx1 -v | tr -d ' \\n'");
        EXPECT_EQ(a.hex.substr(2), r.out) << a.name << " after remount";
    }
    EXPECT_NE(0, sh("getfattr --absolute-names -n user.zeros " + f).status);
    stop();
}

TEST_P(MountDataTest, FioVerifies) {
    ASSERT_TRUE(start());
    const std::string common =
        " --verify=crc32c --do_verify=1 --verify_fatal=1 --output-format=terse --randrepeat=1";
    const std::vector<std::string> jobs = {
        "--name=rand4k --rw=randwrite --bs=4k --size=8M --ioengine=libaio --iodepth=16 --direct=1",
        "--name=seq1m --rw=write --bs=1M --size=16M --ioengine=libaio --iodepth=4 --direct=1",
        "--name=psync --rw=randwrite --bs=16k --size=8M --ioengine=psync --direct=0",
    };
    for (const std::string &job : jobs) {
        SCOPED_TRACE(job);
        tavtest::ProcessResult r = sh("fio " + job + common + " --filename=" + at(new_uuid()));
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("verify")) << r.err;
    }
    stop();
}

TEST_P(MountDataTest, QemuImgConvertAndCompare) {
    ASSERT_TRUE(start());
    const std::string raw = dir_.path() + "/disk.raw", qcow = dir_.path() + "/disk.qcow2";
    // A 48 MiB disk: data at scattered, partly unaligned places, holes between.
    ASSERT_EQ(0, sh("qemu-img create -q -f raw " + raw + " 48M").status);
    for (const char *place : {"seek=0 count=1", "seek=5 count=3", "seek=17 count=1", "seek=40 count=8"})
        ASSERT_EQ(0, sh("dd if=" + src_ + " of=" + raw + " bs=1M conv=notrunc status=none " + place).status);
    ASSERT_EQ(
        0,
        sh("dd if=" + src_ + " of=" + raw + " bs=1 seek=12345678 count=777 conv=notrunc status=none").status);
    ASSERT_EQ(0, sh("qemu-img convert -q -f raw -O qcow2 " + raw + " " + qcow).status);
    struct Src {
        std::string fmt, path;
    };
    for (const Src &s : {Src{"raw", raw}, Src{"qcow2", qcow}}) {
        SCOPED_TRACE(s.fmt);
        const std::string target = at(new_uuid());
        tavtest::ProcessResult r = sh("qemu-img convert -f " + s.fmt + " -O raw " + s.path + " " + target);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        r = sh("qemu-img compare -f " + s.fmt + " -F raw " + s.path + " " + target);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        expect_same(raw, target, "the converted image");
    }
    stop();
}

INSTANTIATE_TEST_SUITE_P(Engines, MountDataTest, ::testing::Values(Backend::File, Backend::Volume),
                         [](const auto &info) { return std::string(tavtest::backend_name(info.param)); });

} // namespace
