// The write path through the API on a real instance under the fault engine:
// inline data and its transform, padding only into unwritten pages, writes
// crossing segments and failing half-way, the size limits, the inode update
// rules, what overwrites and concurrent first writes cost, the allocation-
// and copy-free steady state, and the end-of-file retry.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "data_support.h"
#include "data.h"
#include "ioengine.h"
#include "memory.h"

namespace datatest {
namespace {

using tavtest::CbkResult;
using tavtest::common_cbk;
using tavtest::fault_engine;

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7 + i / 4096);
    return b;
}

// Starts a write of iov[i] at offs[i] for every i at once, then runs the
// loop until every callback came; each result in `res`.  False when a
// write could not start or the callbacks never came.
bool write_concurrently(tav_fd *f, std::vector<struct iovec> iov, const std::vector<uint64_t> &offs,
                        std::vector<CbkResult> *res) {
    *res = std::vector<CbkResult>(iov.size());
    for (size_t i = 0; i < iov.size(); i++)
        if (tav_pwritev_async(f, &iov[i], 1, (off_t)offs[i], nullptr, nullptr, common_cbk, &(*res)[i]) != 0)
            return false;
    return tavtest::run_until(
        [&] { return std::all_of(res->begin(), res->end(), [](const CbkResult &r) { return r.called; }); });
}

// `n` 4 KiB buffers, the i-th filled with fill0 + i.
std::vector<std::unique_ptr<Buf>> pages(int n, uint8_t fill0) {
    std::vector<std::unique_ptr<Buf>> bufs;
    for (int i = 0; i < n; i++)
        bufs.push_back(std::make_unique<Buf>(4096, static_cast<uint8_t>(fill0 + i)));
    return bufs;
}
std::vector<struct iovec> iovecs(const std::vector<std::unique_ptr<Buf>> &bufs) {
    std::vector<struct iovec> iov;
    for (const auto &b : bufs)
        iov.push_back({b->data(), b->size()});
    return iov;
}

class WriteTest : public EngineDataTest {
protected:
    WriteTest() { faulty_ = true; }
};

TEST_P(WriteTest, RoundTripsAcrossSegmentsKindsAndARestart) {
    struct Case {
        uint64_t off;
        size_t len;
    } cases[] = {
        {0, 100},                    // inline
        {1000, 2000},                // turns the file into an extent file
        {5, 10},                     // inside a written page
        {MiB - 100, 300},            // crosses a block (and slices)
        {3 * MiB + 4096, 128 * KiB}, // aligned, one slice
        {127 * MiB + 7, 2 * MiB},    // crosses extent pages of every map type
    };
    const size_t size = 127 * MiB + 7 + 2 * MiB;
    for (Kind k : {Kind::Plain, Kind::Compressible}) {
        SCOPED_TRACE(kind_name(k));
        tav_fd *f = create(k == Kind::Plain ? 1 : 2, k);
        Bytes model;
        for (const Case &c : cases) {
            Bytes data = pattern(c.len, static_cast<uint8_t>(c.off));
            ASSERT_EQ((int64_t)c.len, pwrite(f, data.data(), c.len, c.off)) << c.off;
            if (model.size() < c.off + c.len)
                model.resize(c.off + c.len, 0);
            std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(c.off));
        }
        EXPECT_EQ(model, read_all(f, 0, size));
    }
    restart();
    EXPECT_EQ(read_all(fd(1), 0, size), read_all(fd(2), 0, size));
    check_references();
}

TEST_P(WriteTest, InlineFileStaysInlineUntilAWriteGoesBeyond2048) {
    tav_fd *f = create(1);
    tav_disk_inode *d = &f->inode->ondisk;
    Bytes a = pattern(100, 1);
    ASSERT_EQ(100, pwrite(f, a.data(), 100, 0));
    EXPECT_TRUE(d->i_type & TAV_FILE_TYPE_INLINE);
    EXPECT_TRUE(d->i_type & TAV_FILE_TYPE_INLINE_DATA);
    EXPECT_EQ(0u, d->i_extents[0]);
    Bytes edge = pattern(48, 2);
    ASSERT_EQ(48, pwrite(f, edge.data(), 48, 2000)) << "ends exactly at 2048";
    EXPECT_TRUE(d->i_type & TAV_FILE_TYPE_INLINE);
    // Survives a restart from the inode page alone.
    restart();
    f = fd(1);
    d = &f->inode->ondisk;
    EXPECT_EQ(a, read_all(f, 0, 100));
    EXPECT_EQ(2048u, d->i_size);

    Bytes b = pattern(100, 3);
    ASSERT_EQ(100, pwrite(f, b.data(), 100, 2000));
    EXPECT_FALSE(d->i_type & (TAV_FILE_TYPE_INLINE | TAV_FILE_TYPE_INLINE_DATA));
    EXPECT_NE(0u, d->i_extents[0]);
    EXPECT_EQ(nullptr, f->inode->inline_buffer);
    Bytes want(2100, 0);
    std::copy(a.begin(), a.end(), want.begin());
    std::copy(b.begin(), b.end(), want.begin() + 2000);
    EXPECT_EQ(want, read_all(f, 0, 2100)) << "first 100 bytes kept, 100..1999 zeros";
    restart();
    EXPECT_EQ(want, read_all(fd(1), 0, 2100));
    check_references();
}

// Padding reaches only pages that hold no data: around a written page the
// device bytes are the file's, and the engine merges the partial sector
// (512 bytes on a file, 4096 on a volume).
TEST_P(WriteTest, PaddingOnlyIntoUnwrittenPages) {
    const uint64_t sector = ioengine_get_blksz(inst_->engine);
    auto down = [&](uint64_t v) { return v / sector * sector; };
    auto up = [&](uint64_t v) { return (v + sector - 1) / sector * sector; };
    struct Case {
        const char *what;
        uint64_t pre_off, pre_len; // written first (0 length: nothing)
        uint64_t off, len;
        uint64_t device_bytes; // bytes the data write puts on the device
        bool bounced;          // the engine had to merge a partial sector
    } cases[] = {
        {"10 bytes at 5, page unwritten", 0, 0, 5, 10, 4096, true},
        {"10 bytes at 5, page written", 0, 4096, 5, 10, up(15) - down(5), true},
        // The written head page is merged by the engine from the sector
        // holding byte 4000, the unwritten tail page is padded to 8192.
        {"head page written, tail page not", 0, 4096, 4000, 200, 8192 - down(4000), true},
        {"aligned page", 0, 0, 8192, 4096, 4096, false},
        {"aligned, crossing pages", 4096, 4096, 4096, 12288, 12288, false},
    };
    unsigned char tag = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tav_fd *f = create(tag++);
        // Make it an extent file with its first block mapped far from page 0.
        Buf big(4096, 0x11);
        ASSERT_EQ(4096, pwrite(f, big.data(), 4096, 3 * MiB));
        if (c.pre_len) {
            Buf pre(c.pre_len, 0x22);
            ASSERT_EQ((int64_t)c.pre_len, pwrite(f, pre.data(), c.pre_len, c.pre_off));
        }
        Buf data(c.len, 0x33);
        uint64_t b0 = bounces();
        size_t mark = io_mark();
        ASSERT_EQ((int64_t)c.len, pwrite(f, data.data(), c.len, c.off));
        Io io = io_since(mark);
        EXPECT_EQ(c.bounced, bounces() > b0);
        EXPECT_EQ(c.device_bytes, io.data_write_bytes);
        // Whatever was padded reads as zeros, the rest as written.
        Bytes want(16384, 0);
        if (c.pre_len)
            std::fill(want.begin() + static_cast<long>(c.pre_off),
                      want.begin() + static_cast<long>(c.pre_off + c.pre_len), 0x22);
        std::fill(want.begin() + static_cast<long>(c.off), want.begin() + static_cast<long>(c.off + c.len),
                  0x33);
        EXPECT_EQ(want, read_all(f, 0, 16384));
    }
}

// A write crossing a block boundary is two segment writes; when the second
// fails the request reports the bytes of the first.
TEST_P(WriteTest, CrossingWriteFailingHalfWayReportsTheFirstPart) {
    for (Kind k : {Kind::Plain, Kind::Compressible}) {
        SCOPED_TRACE(kind_name(k));
        tav_fd *f = create(k == Kind::Plain ? 1 : 2, k);
        const uint64_t seg = k == Kind::Plain ? MiB : 128 * KiB;
        ASSERT_EQ(0, fallocate(f, TAV_FALLOC_DEFAULT, 0, 2 * seg));
        int64_t second = paddr(f, seg);
        ASSERT_GT(second, 0);
        // Twice: the two segments go as one transfer first, and again one
        // by one when that fails.
        fault_engine().fail_writes(static_cast<uint64_t>(second), seg, 2);
        Buf data(8192, 0x5a);
        EXPECT_EQ(4096, pwrite(f, data.data(), 8192, seg - 4096));
        fault_engine().faults.clear();
        Bytes got = read_all(f, seg - 4096, 8192);
        EXPECT_EQ(Bytes(4096, 0x5a), Bytes(got.begin(), got.begin() + 4096));
        EXPECT_EQ(Bytes(4096, 0), Bytes(got.begin() + 4096, got.end())) << "the failed part reads as zeros";
        // A failure of the first segment fails the request.
        int64_t first = paddr(f, 0);
        fault_engine().fail_writes(static_cast<uint64_t>(first), seg, 2);
        EXPECT_EQ(-EIO, pwrite(f, data.data(), 8192, seg - 4096));
        fault_engine().faults.clear();
    }
}

TEST_P(WriteTest, SizeLimits) {
    constexpr uint64_t kMax = TAV_MAX_FILE_SIZE;
    tav_fd *plain = create(1);
    tav_fd *comp = create(2, Kind::Compressible);
    struct Case {
        const char *what;
        tav_fd *f;
        uint64_t off;
        size_t len;
        int64_t expect;
    } cases[] = {
        {"ends at 256 GiB", plain, kMax - 4096, 4096, 4096},
        {"one byte beyond", plain, kMax - 4096, 4097, -EFBIG},
        {"starts at 256 GiB", plain, kMax, 1, -EFBIG},
        {"compressible ends at 128 GiB", comp, TAV_COMPRESSIBLE_MAX - 4096, 4096, 4096},
        {"compressible beyond 128 GiB", comp, TAV_COMPRESSIBLE_MAX, 4096, -EFBIG},
    };
    for (const Case &c : cases) {
        Buf data(c.len, 0x7e);
        EXPECT_EQ(c.expect, pwrite(c.f, data.data(), c.len, c.off)) << c.what;
    }
    EXPECT_EQ(kMax, plain->inode->ondisk.i_size);
    EXPECT_EQ(Bytes(4096, 0x7e), read_all(plain, kMax - 4096, 4096));
    EXPECT_NE(0u, plain->inode->ondisk.i_extents[15]);
    EXPECT_EQ(0u, plain->inode->ondisk.i_extents[1]) << "only the extent blocks that are needed";
    EXPECT_TRUE(log_contains("is too large"));
}

// The first write through each handle and every growing write put the inode
// on the device before the request completes; other writes only mark it.
TEST_P(WriteTest, InodeIsWrittenOnFirstWritePerHandleAndOnGrowth) {
    tav_fd *f = create(1);
    Buf b(4096, 1);
    ASSERT_EQ(4096, pwrite(f, b.data(), 4096, 8192)); // transform and growth
    quiet_timers();
    struct Step {
        const char *what;
        bool new_handle;
        uint64_t off;
        bool inode_written;
    } steps[] = {
        {"overwrite, second write of the handle", false, 8192, false},
        {"overwrite inside the file", false, 0, false},
        {"growth", false, 12288, true},
        {"first write through a new handle", true, 0, true},
        {"second write through it", false, 4096, false},
    };
    for (const Step &s : steps) {
        if (s.new_handle) {
            close(1);
            f = open(1);
            ASSERT_NE(nullptr, f);
        }
        size_t mark = io_mark();
        ASSERT_EQ(4096, pwrite(f, b.data(), 4096, s.off)) << s.what;
        Io io = io_since(mark);
        EXPECT_EQ(s.inode_written ? 1 : 0, io.inode_writes) << s.what;
        EXPECT_EQ(!s.inode_written, f->inode->dirty_flag != 0) << s.what;
    }
}

// Concurrent writes that grow the file share inode writes, and each has
// its size on the device when it completes: after a crash right behind
// them the file is as long as the last one made it.
TEST_P(WriteTest, ConcurrentGrowingWritesShareInodeWritesAndKeepTheSize) {
    constexpr int kN = 8;
    tav_fd *f = create(1);
    Buf b(MiB, 0x5a);
    ASSERT_EQ((int64_t)MiB, pwrite(f, b.data(), MiB, 0));
    stop();
    int status = run_crashing_child([&] {
        start();
        quiet_timers();
        tav_fd *g = fd(1);
        if (pwrite(g, b.data(), 4096, 0) != 4096) // the handle's first write writes the inode
            return false;
        std::vector<CbkResult> res;
        std::vector<uint64_t> offs;
        for (int i = 0; i < kN; i++)
            offs.push_back((i + 1) * MiB);
        size_t mark = io_mark();
        if (!write_concurrently(g, std::vector<struct iovec>(kN, {b.data(), MiB}), offs, &res))
            return false;
        Io io = io_since(mark);
        bool ok =
            std::all_of(res.begin(), res.end(), [](const CbkResult &r) { return r.ret == (int64_t)MiB; });
        bool shared = io.inode_writes >= 1 && io.inode_writes < kN;
        if (!ok || !shared)
            fprintf(stderr, "child: %d inode writes for %d growing writes, results %s\n", io.inode_writes, kN,
                    ok ? "ok" : "failed");
        return ok && shared;
    });
    ASSERT_EQ(0, status);
    start();
    EXPECT_EQ((uint64_t)(kN + 1) * MiB, inode(1)->ondisk.i_size);
    EXPECT_EQ(b.bytes(), read_all(fd(1), kN * MiB, MiB));
}

// Counters, not times.  Written segments whose device bytes follow one
// another are overwritten with one device write; where the layout breaks,
// another starts.
TEST_P(WriteTest, OverwriteOfWrittenPagesCostsOneDeviceWritePerContiguousRun) {
    for (Kind k : {Kind::Plain, Kind::Compressible}) {
        SCOPED_TRACE(kind_name(k));
        const uint64_t seg = k == Kind::Plain ? MiB : 128 * KiB;
        tav_fd *f = create(k == Kind::Plain ? 1 : 2, k);
        Buf b(MiB, 0x42), c(2 * MiB, 0x43);
        // Blocks written out of order (0, 2, 3, then 1): block 1 cannot land
        // between its neighbours, so the device bytes jump from block 1 to
        // block 2 and follow one another from 2 to 3.
        for (uint64_t blk : {0, 2, 3, 1})
            ASSERT_EQ((int64_t)MiB, pwrite(f, b.data(), MiB, blk * MiB));
        ASSERT_EQ(2, device_runs(f, MiB + MiB / 2, 2 * MiB, seg)) << "the layout the test needs";
        quiet_timers();
        size_t mark = io_mark();
        // 2 MiB from 1.5 MiB: three blocks, or sixteen slices, in two runs.
        ASSERT_EQ((int64_t)(2 * MiB), pwrite(f, c.data(), 2 * MiB, MiB + MiB / 2));
        Io io = io_since(mark);
        EXPECT_EQ(2, io.data_writes);
        EXPECT_EQ(2 * MiB, io.data_write_bytes);
        EXPECT_EQ(0, io.inode_writes + io.zmap_writes + io.extent_writes + io.extent_reads);
        EXPECT_EQ(0, io.data_reads);
        Bytes want(4 * MiB, 0x42);
        std::fill(want.begin() + MiB + MiB / 2, want.begin() + MiB + MiB / 2 + 2 * MiB, 0x43);
        EXPECT_EQ(want, read_all(f, 0, 4 * MiB));
    }
}

// A run of segments whose overwrite fails is written again segment by
// segment: the request ends at the segment the failure stays on, with the
// segments before it written.
TEST_P(WriteTest, FailedOverwriteOfARunEndsAtTheFailingSegment) {
    tav_fd *f = create(1);
    Buf b(2 * MiB, 0x51), c(2 * MiB, 0x52);
    ASSERT_EQ((int64_t)b.size(), pwrite(f, b.data(), b.size(), 0));
    ASSERT_EQ(1, device_runs(f, 0, 2 * MiB, MiB));
    fault_engine().fail_writes(static_cast<uint64_t>(paddr(f, MiB)), MiB, 2);
    EXPECT_EQ((int64_t)MiB, pwrite(f, c.data(), c.size(), 0));
    Bytes want(2 * MiB, 0x52);
    std::fill(want.begin() + MiB, want.end(), 0x51);
    EXPECT_EQ(want, read_all(f, 0, 2 * MiB));
}

// A first write over several segments allocates them in one pass of their
// extent page and marks them in one more: one zone-map write and one
// extent-page write in all (the allocation pass leaves the new maps to the
// bit update), not a pair per segment; its data goes in one transfer per
// device run.
TEST_P(WriteTest, FirstWriteOverSegmentsAllocatesAndMarksThemTogether) {
    for (Kind k : {Kind::Plain, Kind::Compressible}) {
        SCOPED_TRACE(kind_name(k));
        const uint64_t seg = k == Kind::Plain ? MiB : 128 * KiB;
        tav_fd *f = create(k == Kind::Plain ? 1 : 2, k);
        Buf one(4096, 1), b(4 * seg, 0x61);
        ASSERT_EQ(4096, pwrite(f, one.data(), 4096, 64 * MiB)); // extent block in place
        quiet_timers();
        size_t mark = io_mark();
        ASSERT_EQ((int64_t)b.size(), pwrite(f, b.data(), b.size(), 0));
        Io io = io_since(mark);
        EXPECT_EQ(1, io.extent_writes);
        EXPECT_EQ(1, io.zmap_writes);
        EXPECT_EQ(device_runs(f, 0, 4 * seg, seg), io.data_writes);
        EXPECT_EQ(4 * seg, io.data_write_bytes);
        EXPECT_EQ(b.bytes(), read_all(f, 0, 4 * seg));
        for (uint64_t s = 0; s < 4; s++)
            for (bool bit : bits(f, s))
                EXPECT_TRUE(bit) << "segment " << s;
    }
}

// Concurrent first writes into one extent page share its writes: exactly
// one page write per batch pass, and far fewer passes than requests.
TEST_P(WriteTest, ConcurrentFirstWritesShareExtentPageWrites) {
    for (Kind k : {Kind::Plain, Kind::Compressible}) {
        SCOPED_TRACE(kind_name(k));
        tav_fd *f = create(k == Kind::Plain ? 1 : 2, k);
        const uint64_t seg = k == Kind::Plain ? MiB : 128 * KiB;
        Buf one(4096, 1);
        ASSERT_EQ(4096, pwrite(f, one.data(), 4096, 64 * MiB)); // extent block in place
        quiet_timers();
        // Pinned, so that its runner (and the pass count) stays the same
        // record throughout.
        ext_page_t *page = nullptr;
        co([&] { page = ext_page_get(&f->inode->extent_cache, 0); });
        ASSERT_NE(nullptr, page);
        constexpr int kN = 16;
        auto bufs = pages(kN, 1);
        std::vector<uint64_t> offs;
        for (int i = 0; i < kN; i++)
            offs.push_back(i * seg);
        std::vector<CbkResult> res;
        const uint64_t passes = page->runner.passes, engine_passes = ioengine_pass_count();
        size_t mark = io_mark();
        ASSERT_TRUE(write_concurrently(f, iovecs(bufs), offs, &res));
        for (auto &r : res)
            EXPECT_EQ(4096, r.ret);
        Io io = io_since(mark);
        const int ran = static_cast<int>(page->runner.passes - passes);
        co([&] { ext_page_put(page); });
        // The first request's pass allocates alone and writes nothing.
        EXPECT_LT(io.extent_writes, ran) << "at most one extent-page write per batch pass";
        EXPECT_GE(io.extent_writes, 1);
        EXPECT_LE(io.zmap_writes, ran) << "at most one zone-map page write per batch pass";
        // Each request needs an allocation and a bit update: unbatched,
        // 2 x kN passes.  A pass serves every request waiting when it starts,
        // and one begun in a completion pass waits for the end of that pass,
        // so the requests that arrive together share a pass: the launching
        // context accounts for at most two passes (the first request starts
        // one at once, the rest wait for the next), and every completion
        // pass of the engine for at most one more.  How the kernel groups the
        // data writes' completions decides the rest.
        const int engine = static_cast<int>(ioengine_pass_count() - engine_passes);
        EXPECT_LE(ran, 2 + engine) << "batch passes for " << kN << " first writes, " << engine
                                   << " completion passes";
        EXPECT_LT(ran, 2 * kN);
        EXPECT_GE(ran, 1);
        for (int i = 0; i < kN; i++)
            EXPECT_EQ(Bytes(4096, (uint8_t)(i + 1)), read_all(f, i * seg, 4096)) << i;
    }
}

// Writes into mapped segments whose data reaches the device at different
// times (one device round trip apart) still share one bit-update pass and
// one extent-page write: the first to finish waits for the others, which
// announced themselves to the page before sending their data.
TEST_P(WriteTest, BitUpdatesOfWritesInFlightTogetherShareOnePageWrite) {
    constexpr int kN = 5;
    for (Kind k : {Kind::Plain, Kind::Compressible}) {
        SCOPED_TRACE(kind_name(k));
        tav_fd *f = create(k == Kind::Plain ? 1 : 2, k);
        const uint64_t seg = k == Kind::Plain ? MiB : 128 * KiB;
        Buf one(4096, 1);
        for (int i = 0; i < kN; i++) // mapped, with page 1 of each still unwritten
            ASSERT_EQ(4096, pwrite(f, one.data(), 4096, i * seg));
        quiet_timers();
        ext_page_t *page = nullptr;
        co([&] { page = ext_page_get(&f->inode->extent_cache, 0); });
        ASSERT_NE(nullptr, page);
        for (int i = 0; i < kN; i++) {
            int64_t at = paddr(f, i * seg);
            ASSERT_GE(at, 0);
            tavtest::fault_engine().delay_writes(static_cast<uint64_t>(at) + 4096, 4096, i);
        }
        auto bufs = pages(kN, 0x10);
        std::vector<uint64_t> offs;
        for (int i = 0; i < kN; i++)
            offs.push_back(i * seg + 4096);
        std::vector<CbkResult> res;
        const uint64_t passes = page->runner.passes;
        size_t mark = io_mark();
        ASSERT_TRUE(write_concurrently(f, iovecs(bufs), offs, &res));
        tavtest::fault_engine().delays.clear();
        Io io = io_since(mark);
        const uint64_t ran = page->runner.passes - passes;
        co([&] { ext_page_put(page); });
        for (auto &r : res)
            EXPECT_EQ(4096, r.ret);
        EXPECT_EQ(kN, io.data_writes);
        EXPECT_EQ(0, io.zmap_writes);
        EXPECT_EQ(1, io.extent_writes);
        EXPECT_EQ(1u, ran);
        for (int i = 0; i < kN; i++) {
            EXPECT_EQ(Bytes(4096, (uint8_t)(0x10 + i)), read_all(f, i * seg + 4096, 4096)) << i;
            EXPECT_EQ(Bytes(4096, 1), read_all(f, i * seg, 4096)) << i;
        }
    }
    restart(); // the bits are on the device, not only in the cache
    for (unsigned char tag : {1, 2}) {
        const uint64_t seg = tag == 1 ? MiB : 128 * KiB;
        tav_fd *f = fd(tag);
        for (int i = 0; i < kN; i++)
            EXPECT_EQ(Bytes(4096, (uint8_t)(0x10 + i)), read_all(f, i * seg + 4096, 4096)) << i;
    }
}

// A steady stream of aligned reads and overwrites allocates nothing and
// copies nothing.
TEST_P(WriteTest, SteadyAlignedStreamAllocatesNothingAndCopiesNothing) {
    tav_acct_toggle(1);
    tav_fd *f = create(1);
    Buf data(64 * KiB, 0x3c), back(64 * KiB, 0);
    ASSERT_EQ(0, fallocate(f, TAV_FALLOC_DEFAULT, 0, 4 * MiB));
    for (uint64_t off = 0; off < 4 * MiB; off += data.size())
        ASSERT_EQ((int64_t)data.size(), pwrite(f, data.data(), data.size(), off));
    quiet_timers();
    auto allocs = [] {
        uint64_t n = 0;
        tav_mem_info_foreach(
            [](const tav_mem_info *m, void *p) {
                *static_cast<uint64_t *>(p) += m->total_alloc_count;
                return 0;
            },
            &n);
        return n;
    };
    // Warm up the stub cache and the coroutine pool.
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ((int64_t)data.size(), pwrite(f, data.data(), data.size(), (uint64_t)i * data.size()));
        ASSERT_EQ((int64_t)back.size(), pread(f, back.data(), back.size(), (uint64_t)i * back.size()));
    }
    uint64_t a0 = allocs(), b0 = bounces();
    for (int i = 0; i < 200; i++) {
        uint64_t off = static_cast<uint64_t>(i * 37 % 64) * data.size();
        ASSERT_EQ((int64_t)data.size(), pwrite(f, data.data(), data.size(), off));
        ASSERT_EQ((int64_t)back.size(), pread(f, back.data(), back.size(), off));
    }
    EXPECT_EQ(a0, allocs()) << "allocations in the steady state";
    EXPECT_EQ(b0, bounces()) << "bounced (copied) requests in the steady state";
    EXPECT_EQ(data.bytes(), back.bytes());
}

// A failed write ending unaligned exactly at end of file is retried once as
// a padded write; any other failed write stays failed.
TEST_P(WriteTest, FailedUnalignedWriteAtEndOfFileIsRetriedPadded) {
    tav_fd *f = create(1);
    Buf b(8192, 0x61);
    ASSERT_EQ(8192, pwrite(f, b.data(), 8192, 0));
    ASSERT_EQ(0, ftruncate(f, 4096 + 1000));
    int64_t pba = paddr(f, 0);
    ASSERT_GT(pba, 0);
    // Fails the write of the unaligned tail once; the padded retry goes
    // through whole.
    fault_engine().fail_writes(static_cast<uint64_t>(pba) + 4096, 1000, 1);
    Buf tail(1000, 0x62);
    EXPECT_EQ(1000, pwrite(f, tail.data(), 1000, 4096));
    EXPECT_TRUE(log_contains("Failed to write non aligned block at the end of the file"));
    EXPECT_EQ(Bytes(1000, 0x62), read_all(f, 4096, 1000));
    // Not at end of file: no retry.
    fault_engine().fail_writes(static_cast<uint64_t>(pba), 100, 1);
    EXPECT_EQ(-EIO, pwrite(f, tail.data(), 100, 0));
    fault_engine().faults.clear();
}

TAV_DATA_ENGINES(WriteTest);

} // namespace
} // namespace datatest
