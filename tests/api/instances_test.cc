// Several instances on one thread and one loop: each owns its device (two
// files through "libaio", two volumes through "kvol"), their requests
// interleave, a second start on a served device is refused by its lock, one
// instance finishes while the others have writes in flight, and all of them
// start again with their data.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

#include "instance.h"
#include "support/instance.h"
#include "support/loop.h"

namespace {

using tavtest::CbkResult;

constexpr size_t kChunk = 64 * 1024;
constexpr int kChunks = 12;

// A 4096-aligned buffer of `n` bytes of `v`.
struct Aligned {
    explicit Aligned(size_t n, uint8_t v) : n(n) {
        EXPECT_EQ(0, posix_memalign(&p, 4096, n));
        memset(p, v, n);
    }
    ~Aligned() { free(p); }
    Aligned(const Aligned &) = delete;
    Aligned &operator=(const Aligned &) = delete;
    void *p = nullptr;
    size_t n;
};

struct Served {
    std::string path;
    const char *engine;
    tav *inst = nullptr;
    tav_fd *fd = nullptr;
};

// The byte chunk `k` of instance `i` holds: distinct per instance and chunk.
uint8_t pattern(size_t i, int k, int round) {
    return static_cast<uint8_t>(1 + i * 31 + static_cast<size_t>(k) * 7 + static_cast<size_t>(round) * 3);
}

class Instances : public tavtest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        devs_ = {{dir_.path() + "/a.img", "libaio"},
                 {dir_.path() + "/b.img", "libaio"},
                 {dir_.path() + "/c.vol", "kvol"},
                 {dir_.path() + "/d.vol", "kvol"}};
        for (Served &d : devs_) {
            if (strcmp(d.engine, "kvol") == 0)
                tavtest::format_volume(d.path, 200);
            else
                tavtest::format_device(d.path, 200);
        }
    }
    void TearDown() override {
        for (Served &d : devs_)
            stop(&d);
        InstanceTest::TearDown();
    }

    void start(Served *d) {
        setenv("TAV_IOENGINE", d->engine, 1);
        CbkResult r;
        ASSERT_EQ(0, init(d->path, O_RDWR, &r));
        ASSERT_EQ(0, r.ret) << d->path;
        d->inst = r.instance;
        CbkResult o;
        ASSERT_TRUE(call(&o, [&](CbkResult *res) {
            return tav_open_async(d->inst, gfid_, O_CREAT | O_RDWR, 0644, tavtest::open_cbk, res);
        }));
        ASSERT_EQ(0, o.ret);
        d->fd = o.fd;
    }
    void stop(Served *d) {
        if (d->fd != nullptr) {
            EXPECT_EQ(0, tav_close(d->fd));
        }
        d->fd = nullptr;
        if (d->inst != nullptr)
            fini(d->inst);
        d->inst = nullptr;
    }

    // Starts a write of chunk `k` of round `round` on `d`; its buffer and
    // result are kept until the loop has run them all.
    void write_chunk(size_t i, int k, int round) {
        bufs_.emplace_back(new Aligned(kChunk, pattern(i, k, round)));
        results_.emplace_back(new CbkResult());
        iovs_.emplace_back(new iovec());
        *iovs_.back() = {bufs_.back()->p, kChunk};
        ASSERT_EQ(0, tav_pwritev_async(devs_[i].fd, iovs_.back().get(), 1, static_cast<off_t>(k * kChunk), nullptr,
                                       nullptr, tavtest::common_cbk, results_.back().get()));
    }
    void wait_writes() {
        ASSERT_TRUE(tavtest::run_until([&] {
            for (auto &r : results_)
                if (!r->called)
                    return false;
            return true;
        }));
        for (auto &r : results_)
            EXPECT_EQ(static_cast<int64_t>(kChunk), r->ret) << strerror(static_cast<int>(r->err));
        results_.clear();
        iovs_.clear();
        bufs_.clear();
    }
    void expect_content(size_t i, int round) {
        for (int k = 0; k < kChunks; k++) {
            Aligned got(kChunk, 0xee);
            struct iovec v = {got.p, kChunk};
            CbkResult r;
            ASSERT_TRUE(call(&r, [&](CbkResult *res) {
                return tav_preadv_async(devs_[i].fd, &v, 1, static_cast<off_t>(k * kChunk), nullptr, nullptr,
                                        tavtest::common_cbk, res);
            }));
            ASSERT_EQ(static_cast<int64_t>(kChunk), r.ret);
            std::vector<uint8_t> want(kChunk, pattern(i, k, round));
            EXPECT_EQ(0, memcmp(want.data(), got.p, kChunk)) << devs_[i].path << " chunk " << k;
        }
    }

    const unsigned char gfid_[16] = {0x51, 0x1c, 0x4e, 0x02, 0x9a, 0x33, 0x4b, 0x10,
                                     0x8f, 0x2d, 0x6a, 0x77, 0x01, 0x02, 0x03, 0x04};
    std::vector<Served> devs_;
    std::vector<std::unique_ptr<Aligned>> bufs_;
    std::vector<std::unique_ptr<CbkResult>> results_;
    std::vector<std::unique_ptr<iovec>> iovs_;
};

TEST_F(Instances, FourOnOneThreadKeepTheirOwnData) {
    for (Served &d : devs_)
        ASSERT_NO_FATAL_FAILURE(start(&d));
    for (size_t i = 0; i < devs_.size(); i++)
        for (size_t j = i + 1; j < devs_.size(); j++)
            EXPECT_NE(devs_[i].inst->engine, devs_[j].inst->engine) << "each instance owns its device";

    // A second start on a served device is refused by its lock, and the
    // instance serving it goes on.
    for (Served &d : devs_) {
        setenv("TAV_IOENGINE", d.engine, 1);
        CbkResult again;
        EXPECT_EQ(-EWOULDBLOCK, tav_init_async(tavtest::driver(), d.path.c_str(), O_RDWR, tavtest::init_cbk, &again))
            << d.path;
        EXPECT_FALSE(again.called);
    }

    // Requests of all four interleave on the loop: every chunk goes out
    // before any completes.
    for (int k = 0; k < kChunks; k++)
        for (size_t i = 0; i < devs_.size(); i++)
            ASSERT_NO_FATAL_FAILURE(write_chunk(i, k, 0));
    ASSERT_NO_FATAL_FAILURE(wait_writes());
    for (size_t i = 0; i < devs_.size(); i++)
        expect_content(i, 0);

    // One instance finishes while the others have writes in flight: theirs
    // complete as if it had never been there.
    for (int k = 0; k < kChunks; k++)
        for (size_t i = 1; i < devs_.size(); i++)
            ASSERT_NO_FATAL_FAILURE(write_chunk(i, k, 1));
    stop(&devs_[0]);
    ASSERT_NO_FATAL_FAILURE(wait_writes());
    for (size_t i = 1; i < devs_.size(); i++)
        expect_content(i, 1);

    // All stopped and started again: each device holds its own files.
    for (Served &d : devs_)
        stop(&d);
    for (Served &d : devs_)
        ASSERT_NO_FATAL_FAILURE(start(&d));
    expect_content(0, 0);
    for (size_t i = 1; i < devs_.size(); i++)
        expect_content(i, 1);
}

} // namespace
