// The FUSE daemon's pool of aligned data buffers: classes, reuse, limits.
#include "iobuf.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

class IobufPoolTest : public ::testing::Test {
protected:
    void TearDown() override { daemon_iobuf_release(); }
};

// Sizes round up to a power-of-two class from 4 KiB to 1 MiB; larger ones
// to whole pages.  Every buffer is page-aligned and writable to its capacity.
TEST_F(IobufPoolTest, SizesRoundUpToTheirClass) {
    const struct {
        size_t size, cap;
    } cases[] = {
        {0, 4096},          {1, 4096},          {4096, 4096},
        {4097, 8192},       {65536, 65536},     {100000, 131072},
        {1048576, 1048576}, {1048577, 1052672}, {3 * 1048576, 3 * 1048576},
    };
    for (const auto &c : cases) {
        size_t cap = 0;
        void *p = daemon_iobuf_get(c.size, &cap);
        ASSERT_NE(nullptr, p) << c.size;
        EXPECT_EQ(c.cap, cap) << c.size;
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 4096) << c.size;
        memset(p, 0xab, cap);
        daemon_iobuf_put(p, cap);
    }
    size_t bytes = 0;
    // One kept per class used (the three small sizes shared one buffer); the
    // two beyond 1 MiB went back to the system.
    EXPECT_EQ(5u, daemon_iobuf_kept(&bytes));
    EXPECT_EQ(4096u + 8192 + 65536 + 131072 + 1048576, bytes);
}

// A buffer handed back is the next one of its class handed out; another
// class never gets it.
TEST_F(IobufPoolTest, ReusesWithinAClassOnly) {
    size_t cap = 0, cap2 = 0;
    void *a = daemon_iobuf_get(1 << 20, &cap);
    ASSERT_NE(nullptr, a);
    daemon_iobuf_put(a, cap);
    void *b = daemon_iobuf_get(512 * 1024, &cap2);
    EXPECT_NE(a, b);
    void *c = daemon_iobuf_get(1 << 20, &cap);
    EXPECT_EQ(a, c);
    daemon_iobuf_put(b, cap2);
    daemon_iobuf_put(c, cap);
    daemon_iobuf_put(nullptr, 0); // ignored
}

// At most 128 buffers per class and 64 MiB in all are kept.
TEST_F(IobufPoolTest, KeepsNoMoreThanItsLimits) {
    std::vector<void *> small, big;
    size_t cap = 0;
    for (int i = 0; i < 200; i++)
        small.push_back(daemon_iobuf_get(4096, &cap));
    for (void *p : small)
        daemon_iobuf_put(p, 4096);
    size_t bytes = 0;
    EXPECT_EQ(128u, daemon_iobuf_kept(&bytes));
    EXPECT_EQ(128u * 4096, bytes);
    for (int i = 0; i < 100; i++)
        big.push_back(daemon_iobuf_get(1 << 20, &cap));
    for (void *p : big)
        daemon_iobuf_put(p, 1 << 20);
    daemon_iobuf_kept(&bytes);
    EXPECT_LE(bytes, 64u << 20);
    EXPECT_EQ(128u * 4096 + 63u * (1 << 20), bytes); // the 64th MiB would pass the budget
    daemon_iobuf_release();
    EXPECT_EQ(0u, daemon_iobuf_kept(&bytes));
    EXPECT_EQ(0u, bytes);
}

} // namespace
