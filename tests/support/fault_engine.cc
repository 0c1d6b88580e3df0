/*
 * Implements the test-fault I/O engine plug-in by copying the libaio plug-in's table and replacing
 * open, vectored read and write, unmap and the three bad-track calls with functions that work on
 * one process-wide FaultEngine. Each read or write goes through transfer, which asks answered
 * whether the script or a matching fault decides the result, records the transfer, may spend extra
 * backend reads as delay, and otherwise forwards to the backend chosen at open. The plug-in is
 * registered only by fault_engine(), so that call has to come before anything opens kFaultEngine
 * by name.
 */
#include "support/fault_engine.h"

#include <stdlib.h>

#include <algorithm>

#include "ioengine.h"

namespace tavtest {

const char *const kFaultEngine = "test-fault";

namespace {

// The single state shared by every engine call and handed out by fault_engine(); reset() replaces
// it as a whole.
FaultEngine g_state;
// The backend of the open engine.
const ioengine_plugin *g_backend = &ioengine_libaio_plugin;

// Sums the lengths of the n iovec entries; n of zero gives 0.
size_t total(const struct iovec *iov, int n) {
    size_t t = 0;
    for (int i = 0; i < n; i++)
        t += iov[i].iov_len;
    return t;
}

// Half-open ranges [a, a+alen) and [b, b+blen) intersect; touching ends do not count, e.g. a=0,
// alen=4096 and b=4096 give false.
bool overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
    return a < b + blen && b < a + alen;
}

// Whether the transfer is answered here (from the script or by a fault)
// instead of reaching the device; *result is then its result.
bool answered(bool write, uint64_t off, uint64_t len, ssize_t *result) {
    // The script comes first: any queued result is consumed by the next transfer of either
    // direction, whatever its range.
    if (!g_state.script.empty()) {
        *result = g_state.script.front();
        g_state.script.pop_front();
        return true;
    }
    for (auto &f : g_state.faults) {
        // A fault with remaining 0 is spent; -1 stays active forever because only positive counts
        // are decremented below.
        if (f.write != write || f.remaining == 0 || !overlaps(off, len, f.off, f.len))
            continue;
        // A matching fault with skips left lets this transfer past it and keeps looking at later
        // faults, so another fault on the same range can still catch it.
        if (f.skip > 0) {
            f.skip--;
            continue;
        }
        if (f.remaining > 0)
            f.remaining--;
        *result = -f.err;
        // The result is the negated errno, e.g. err EIO makes the transfer return -EIO.
        return true;
    }
    return false;
}

// Records the transfer, then answers it or hands it to the backend.
TAV_COROUTINE_FN ssize_t transfer(bool write, ioengine *e, const struct iovec *iov, int n, off_t off) {
    const uint64_t len = total(iov, n);
    ssize_t r = 0;
    // forward is true only when neither the script nor a fault answered, so the data will go to
    // the backend.
    const bool forward = !answered(write, static_cast<uint64_t>(off), len, &r);
    // Recorded before any delay or data movement, so the list keeps the order in which transfers
    // were entered even if later ones finish first.
    g_state.transfers.push_back({write, static_cast<uint64_t>(off), len, forward});
    // Answered transfers get one delay round only with slow_faults set; forwarded writes take the
    // rounds of the first overlapping Delay.
    int rounds = !forward && g_state.slow_faults ? 1 : 0;
    for (const auto &d : g_state.delays)
        if (forward && write && overlaps(static_cast<uint64_t>(off), len, d.off, d.len)) {
            rounds = d.rounds;
            break;
        }
    if (rounds > 0) {
        void *scratch = nullptr;
        // Delay reads land in a page-aligned scratch buffer of the transfer's length, leaving the
        // caller's buffers untouched; allocation failure returns -ENOMEM.
        if (posix_memalign(&scratch, 4096, len) != 0)
            return -ENOMEM;
        struct iovec v = {scratch, len};
        for (int i = 0; i < rounds; i++)
            g_backend->co_preadv(e, &v, 1, off);
        free(scratch);
    }
    if (!forward)
        return r;
    return write ? g_backend->co_pwritev(e, iov, n, off) : g_backend->co_preadv(e, iov, n, off);
}

ssize_t fault_preadv(ioengine *e, const struct iovec *iov, int n, off_t off) {
    return transfer(false, e, iov, n, off);
}

ssize_t fault_pwritev(ioengine *e, const struct iovec *iov, int n, off_t off) {
    return transfer(true, e, iov, n, off);
}

// Filled by make_plugin() on the first fault_engine() call; fault_open copies the backend's close,
// truncate, statdev and discard into it.
ioengine_plugin g_plugin;

// The engine's context is the backend's, so every operation that is not
// faked here is the backend's own.
int fault_open(ioengine *e, ev_driver *driver, const char *path, int oflag) {
    const ioengine_plugin *b = ioengine_plugin_find(g_state.backend);
    // Refuses an unknown backend name and the fault engine itself, whose open would call itself.
    if (b == nullptr || b == &g_plugin)
        return -EINVAL;
    g_backend = b;
    g_plugin.close = b->close;
    g_plugin.truncate = b->truncate;
    g_plugin.statdev = b->statdev;
    g_plugin.discard = b->discard;
    int r = b->open(e, driver, path, oflag);
    // The block size override applies only after the backend opened successfully.
    if (r == 0 && g_state.phy_blksz != 0)
        ioengine_set_phyblksz(e, g_state.phy_blksz);
    return r;
}

int fault_unmap(ioengine *, uint64_t offset, uint64_t size) {
    g_state.unmaps.push_back({offset, size});
    return 0;
}

// The number of bad-track ranges overlapping the query; the first `maxcnt`
// are returned clipped to it.
int fault_test_badtrack(ioengine *, uint64_t offset, uint64_t size, ioengine_range *ranges, int maxcnt) {
    // Every overlapping range is counted, even past maxcnt or with null ranges; e.g. a query of
    // offset 100, size 200 against bad track (250, 100) clips to start 250, end 300, giving (250,
    // 50).
    int n = 0;
    for (const auto &b : g_state.badtracks) {
        if (!overlaps(offset, size, b.first, b.second))
            continue;
        if (ranges != nullptr && n < maxcnt) {
            uint64_t start = std::max(offset, b.first);
            uint64_t end = std::min(offset + size, b.first + b.second);
            ranges[n] = {start, end - start};
        }
        n++;
    }
    return n;
}

int fault_mark_badtrack(ioengine *, uint64_t offset, uint64_t size) {
    g_state.marked.push_back({offset, size});
    return 0;
}

int fault_clear_badtrack(ioengine *, uint64_t offset, uint64_t size) {
    g_state.cleared.push_back({offset, size});
    return 0;
}

ioengine_plugin make_plugin() {
    // Starts from the libaio table, so entries not replaced here stay libaio's until fault_open
    // swaps in the chosen backend's.
    ioengine_plugin p = ioengine_libaio_plugin;
    p.name = kFaultEngine;
    p.open = fault_open;
    p.co_preadv = fault_preadv;
    p.co_pwritev = fault_pwritev;
    p.unmap = fault_unmap;
    p.test_badtrack = fault_test_badtrack;
    p.mark_badtrack = fault_mark_badtrack;
    p.clear_badtrack = fault_clear_badtrack;
    return p;
}

} // namespace

// Keeps issue order; forwarded_only drops transfers answered by the script or a fault.
std::vector<FaultEngine::Transfer> FaultEngine::select(bool write, bool forwarded_only) const {
    std::vector<Transfer> out;
    for (const auto &t : transfers)
        if (t.write == write && (t.forwarded || !forwarded_only))
            out.push_back(t);
    return out;
}

FaultEngine &fault_engine() {
    // The function-local static runs the lambda once, filling g_plugin before its address is
    // registered.
    static bool registered = [] {
        g_plugin = make_plugin();
        ioengine_plugin_register(&g_plugin);
        return true;
    }();
    (void)registered;
    return g_state;
}

} // namespace tavtest
