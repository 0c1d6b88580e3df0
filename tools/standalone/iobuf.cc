// Aligned data buffers of the daemon, kept for reuse.
#include "iobuf.h"

#include <stdlib.h>

namespace {

constexpr size_t kPage = 4096;
constexpr int kClasses = 9;                   // 4 KiB << 0 .. 4 KiB << 8 = 1 MiB
constexpr size_t kPerClass = 128;             // as many as requests may be in flight
constexpr size_t kBudget = 64u * 1024 * 1024; // bytes kept at most

void *g_free[kClasses][kPerClass]; // kept buffers of each class, a stack
size_t g_count[kClasses];

// The class of a capacity, or -1 for one the pool does not keep.
int class_of(size_t cap) {
    for (int c = 0; c < kClasses; c++)
        if (cap == kPage << c)
            return c;
    return -1;
}

// Bytes kept now.
size_t kept_bytes() {
    size_t bytes = 0;
    for (int c = 0; c < kClasses; c++)
        bytes += g_count[c] * (kPage << c);
    return bytes;
}

} // namespace

void *daemon_iobuf_get(size_t size, size_t *cap) {
    size_t want = size < kPage ? kPage : size;
    int c = 0;
    while (c < kClasses && (kPage << c) < want)
        c++;
    if (c < kClasses) {
        *cap = kPage << c;
        if (g_count[c] > 0)
            return g_free[c][--g_count[c]];
    } else {
        *cap = (want + kPage - 1) / kPage * kPage;
    }
    void *p = nullptr;
    if (posix_memalign(&p, kPage, *cap) != 0)
        return nullptr;
    return p;
}

void daemon_iobuf_put(void *buf, size_t cap) {
    if (buf == nullptr)
        return;
    int c = class_of(cap);
    if (c >= 0 && g_count[c] < kPerClass && kept_bytes() + cap <= kBudget) {
        g_free[c][g_count[c]++] = buf;
        return;
    }
    free(buf);
}

void daemon_iobuf_release(void) {
    for (int c = 0; c < kClasses; c++) {
        while (g_count[c] > 0)
            free(g_free[c][--g_count[c]]);
    }
}

size_t daemon_iobuf_kept(size_t *bytes) {
    size_t n = 0;
    for (size_t k : g_count)
        n += k;
    if (bytes)
        *bytes = kept_bytes();
    return n;
}
