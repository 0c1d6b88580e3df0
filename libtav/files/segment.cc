// The pieces of the data path that reads, writes and space operations
// share: the inode read and store, the segment map lookup, and the walker
// that cuts a request at segment boundaries and sends runs of segments that
// lie one after another on the device as one transfer.
//
// Programming errors (broken preconditions) abort in every build type.
#include <assert.h>
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "data.h"
#include "extent_batch.h"
#include "segment.h"
#include "ioengine.h"
#include "iovec.h"
#include "logger.h"
#include "memory.h"

using namespace tavfiles;

// ---- shared pieces -----------------------------------------------------------------------

TAV_COROUTINE_FN int tav_file_read_inode(tav_inode_info *inode) {
    if (tav_inode_read(inode) < 0) {
        log_error("inode access failed, return -EIO");
        return -EIO;
    }
    return 0;
}

TAV_COROUTINE_FN int tav_file_store_inode(tav_inode_info *inode, bool now) {
    if (!now) {
        tav_inode_mark_dirty(inode);
        return 0;
    }
    if (tav_inode_write(inode) < 0) {
        log_error("inode write failed, return -EIO");
        return -EIO;
    }
    return 0;
}

TAV_COROUTINE_FN int tav_file_lock_inline(tav_inode_info *inode) {
    co_mutex_lock(&inode->lock);
    int ret = tav_file_read_inode(inode);
    if (ret == 0 && tav_file_inline(inode))
        return 1;
    co_mutex_unlock(&inode->lock);
    return ret;
}

void tav_file_iolog(tav_inode_info *inode, const struct iovec *iov, int iovcnt, int64_t offset, uint64_t size,
                    int64_t result, iolog_type_t op) {
    const tav_itable_host &h = inode->itable->host;
    if (h.iolog)
        h.iolog(h.fs, inode->ondisk.i_uuid, iov, iovcnt, offset, size, result, static_cast<int>(op));
}

uint64_t tav_file_extent_span(tav_inode_info *inode) {
    return static_cast<uint64_t>(
               ext_iblocks_per_page(tav_inode_blkmap_type(&inode->ondisk), TAV_EXTENT_PAGE_SIZE)) *
           TAV_BLOCK_SIZE;
}

bool tav_pblock_in_data_area(const tav_inode_info *inode, uint64_t pblock) {
    const tav_sb_ondisk &sb = inode->itable->host.sb->tav_disk_sb;
    if (pblock >= sb.s_first_data_block && pblock < sb.s_blocks_count)
        return true;
    log_error("ino:%lu block map names block %lu outside the data area [%lu-%lu]",
              static_cast<unsigned long>(inode->ondisk.i_no), static_cast<unsigned long>(pblock),
              static_cast<unsigned long>(sb.s_first_data_block),
              static_cast<unsigned long>(sb.s_blocks_count - 1));
    return false;
}

TAV_COROUTINE_FN blkmap_t *tav_segment_map(tav_inode_info *inode, uint64_t seg, ext_page_t **page) {
    const Segment sg = segment_of(inode, seg);
    blkmap_t *map = sg.islice < 0 ? ext_blkmaps_get(&inode->extent_cache, sg.iblock, page)
                                  : ext_blkmap_get(&inode->extent_cache, sg.iblock, sg.islice, page);
    if (map && ext_blkmap_get_pblock(map) && !tav_pblock_in_data_area(inode, ext_blkmap_get_pblock(map))) {
        ext_page_put(*page);
        *page = nullptr;
        return nullptr;
    }
    return map;
}

namespace {

constexpr int kRunMax = kRequestsMax;         // segments sent as one transfer at most
constexpr uint64_t kRunMaxBytes = 8ull << 20; // and bytes
constexpr int kAheadMax = 16;                 // unmapped segments of a write allocated together at most

// A run of segments sent as one transfer, with a pinned extent page per
// segment (released by the destructor).
struct SegmentRun {
    ext_page_t *pages[kRunMax];
    blkmap_t *maps[kRunMax];
    int n = 0;
    uint64_t first = 0;   // segment index of the run's first segment
    uint64_t soff = 0;    // where in it the run starts
    uint64_t segsize = 0; // bytes per segment
    uint64_t pba = 0;     // device address of the run's first byte
    uint64_t bytes = 0;   // its length

    SegmentRun() = default;
    SegmentRun(const SegmentRun &) = delete;
    SegmentRun &operator=(const SegmentRun &) = delete;
    ~SegmentRun() { release(); }
    void release() {
        while (n > 0)
            ext_page_put(pages[--n]);
        bytes = 0;
    }
    // Segment i's part of the run: its offset in the segment, its offset in
    // the run and its length.
    uint64_t off(int i) const { return i ? 0 : soff; }
    uint64_t at(int i) const { return i ? segsize * static_cast<uint64_t>(i) - soff : 0; }
    uint64_t len(int i) const { return std::min(segsize - off(i), bytes - at(i)); }
};

// Allocates in one pass of their extent page's runner the segments of a
// write that are not mapped yet, from segment `s` (`len` bytes from `soff`
// into it), as far as they share the page of `s`: one zone-map write for
// them all instead of one per segment (their maps go to the device with
// their bits), and the run built next can then take them.  Only worth it
// for two segments or more.  Best effort: a segment left unmapped (no space, a failed write)
// is the segment writer's, which reports why.  How many segments were
// looked at.
TAV_COROUTINE_FN int allocate_ahead(tav_inode_info *inode, uint64_t s, uint64_t soff, uint64_t len,
                                    uint64_t segsize) {
    extent_page_request rs[kAheadMax];
    ext_page_t *page = nullptr;
    const uint32_t index = extent_page_of(inode, segment_of(inode, s).iblock);
    int n = 0, looked = 0;
    for (uint64_t covered = 0; looked < kAheadMax && covered < len; looked++) {
        covered += segsize - (looked ? 0 : soff);
        const Segment sg = segment_of(inode, s + static_cast<uint64_t>(looked));
        if (extent_page_of(inode, sg.iblock) != index)
            break;
        ext_page_t *p = nullptr;
        blkmap_t *map = tav_segment_map(inode, s + static_cast<uint64_t>(looked), &p);
        if (!map)
            break;
        // One pin on the page, the first segment's; the requests must go to
        // the page that holds their maps.
        const bool same = page == nullptr || p == page;
        if (page == nullptr)
            page = p;
        else
            ext_page_put(p);
        if (!same)
            break;
        if (ext_blkmap_get_pblock(map))
            continue;
        rs[n++] = segment_request(sg, alloc_type(inode));
    }
    if (n >= 2)
        run_requests(inode, page, rs, n);
    if (page)
        ext_page_put(page);
    return looked;
}

// Builds the longest run from segment `s`, `soff` bytes into it, of at most
// `len` bytes: whole 4 KiB pages in mapped segments whose device bytes
// follow one another, which for a read must all be written already (a
// write marks its pages afterwards; whole pages need no padding).  The
// run's length (0 when fewer than two segments qualify: the caller then
// goes segment by segment).  The caller holds the range lock, so no bit of
// the run can be cleared and no block of it freed while it is in flight.
TAV_COROUTINE_FN uint64_t build_run(tav_inode_info *inode, uint64_t s, uint64_t soff, uint64_t len,
                                    uint64_t segsize, bool write, SegmentRun *run) {
    if (soff % kGran)
        return 0;
    run->first = s;
    run->soff = soff;
    run->segsize = segsize;
    len = std::min(len, kRunMaxBytes);
    while (run->bytes < len && run->n < kRunMax) {
        const uint64_t o = run->off(run->n), l = std::min(segsize - o, len - run->bytes);
        if (l % kGran)
            break; // a partial last page is the segment writer's (padding) or reader's
        const Segment sg = segment_of(inode, s + static_cast<uint64_t>(run->n));
        if (!write && ext_page_addressable(&inode->extent_cache, TAV_EXTENT_PAGE_SIZE,
                                           extent_page_of(inode, sg.iblock)) <= 0)
            break;
        ext_page_t *page = nullptr;
        blkmap_t *map = tav_segment_map(inode, s + static_cast<uint64_t>(run->n), &page);
        if (!map)
            break;
        const uint64_t pba = ext_blkmap_get_pblock(map) ? segment_pba(map) + o : 0;
        if (!pba || (run->n && pba != run->pba + run->bytes) ||
            (!write && !ext_blkmap_is_bits_set(map, static_cast<uint32_t>(o / kGran),
                                               static_cast<uint32_t>(l / kGran)))) {
            ext_page_put(page);
            break;
        }
        if (run->n == 0)
            run->pba = pba;
        run->pages[run->n] = page;
        run->maps[run->n++] = map;
        run->bytes += l;
    }
    if (run->n < 2)
        run->release();
    return run->bytes;
}

// Marks the pages a run's write filled (the first `written` bytes, whole
// pages only) in the maps that do not have them yet: the bit updates of a
// page's segments are queued together, so they share its extent-page
// write.  0 or -EIO.
TAV_COROUTINE_FN int mark_run(tav_inode_info *inode, uint64_t written, SegmentRun *run) {
    written = round_down(written, kGran);
    extent_page_request rs[kRunMax];
    int n = 0, failed = 0;
    for (int i = 0; i <= run->n; i++) {
        // The requests queued so far go together when the page changes.
        if (n > 0 && (i == run->n || run->pages[i] != run->pages[i - 1])) {
            run_requests(inode, run->pages[i - 1], rs, n);
            for (int k = 0; k < n; k++)
                if (rs[k].ret < 0) {
                    log_error("block bitmap update failed, iblock: %lu, offset: %lu, size: %ld",
                              static_cast<unsigned long>(rs[k].iblock),
                              static_cast<unsigned long>(rs[k].offset), static_cast<long>(rs[k].size));
                    failed = 1;
                }
            n = 0;
        }
        if (i == run->n)
            break;
        const uint64_t at = run->at(i);
        if (at >= written)
            continue;
        const uint64_t o = run->off(i), l = std::min(run->len(i), written - at);
        if (ext_blkmap_is_bits_set(run->maps[i], static_cast<uint32_t>(o / kGran),
                                   static_cast<uint32_t>(l / kGran)))
            continue;
        const Segment sg = segment_of(inode, run->first + static_cast<uint64_t>(i));
        rs[n++] = segment_request(sg, EXTPAGE_REQ_UPDATE_BITMAP, o, l);
    }
    return failed ? -EIO : 0;
}

// Whether a run's write leaves bits to set.
bool run_needs_bits(const SegmentRun *run) {
    for (int i = 0; i < run->n; i++)
        if (!ext_blkmap_is_bits_set(run->maps[i], static_cast<uint32_t>(run->off(i) / kGran),
                                    static_cast<uint32_t>(run->len(i) / kGran)))
            return true;
    return false;
}

// Sends a built run: one device transfer of `run->bytes` from or to the
// vector, then a write's bit updates or a read's check of the bits.  Bytes
// moved or negative errno.
TAV_COROUTINE_FN ssize_t transfer_run(tav_inode_info *inode, const struct iovec *iov, int iovcnt, bool write,
                                      void *ctx, SegmentRun *run) {
    ioengine *engine = inode->itable->host.engine;
    const off_t pba = static_cast<off_t>(run->pba);
    // A write whose bit updates all go to one page announces them (see
    // write_segment); one spread over two pages does not, as it queues on
    // them one after the other and a runner of the second would wait for it
    // while it waits for the first.
    BatchExpectation bits_coming;
    if (write && run->pages[0] == run->pages[run->n - 1] && run_needs_bits(run))
        bits_coming.expect(&run->pages[0]->runner);
    ssize_t n =
        write ? ioengine_co_pwritev(engine, iov, iovcnt, pba) : ioengine_co_preadv(engine, iov, iovcnt, pba);
    bits_coming.settle();
    if (n < 0) {
        log_error("%s data failed: %s, pba: %lu, len: %lu", write ? "write" : "read",
                  strerror(static_cast<int>(-n)), static_cast<unsigned long>(run->pba),
                  static_cast<unsigned long>(run->bytes));
        return n;
    }
    if (write) // the data is on the device: now its pages may be marked written
        return mark_run(inode, static_cast<uint64_t>(n), run) < 0 ? -EIO : n;
    if (ctx)
        *static_cast<int *>(ctx) |= TAV_FLAG_BD;
    // The pages were all written when the run was built; a page that went
    // stale meanwhile must load again before its bits are trusted.
    for (int i = 0; i < run->n; i++) {
        if ((i == 0 || run->pages[i] != run->pages[i - 1]) && ext_page_access(run->pages[i]) < 0) {
            log_error("extent page access failed, inode: %lu",
                      static_cast<unsigned long>(inode->ondisk.i_no));
            return -EIO;
        }
        zero_unwritten(run->maps[i], run->off(i), run->len(i), iov, iovcnt, run->at(i));
    }
    return n;
}

} // namespace

TAV_COROUTINE_FN ssize_t tav_rw_data(tav_inode_info *inode, const struct iovec *iov, int iovcnt,
                                     uint64_t offset, uint64_t size, bool write, tav_segment_fn fn,
                                     void *ctx) {
    assert(size > 0);
    const uint64_t segsize = tav_file_segment(inode);
    const uint64_t first = offset / segsize, last = (offset + size - 1) / segsize;
    if (first == last && size == iov_size(iov, static_cast<unsigned>(iovcnt)))
        return fn(inode, first, iov, iovcnt, offset % segsize, size, ctx);
    // The part of the vector inside each segment, built in place.
    struct iovec local[kInlineVec];
    struct iovec *sub = local;
    if (iovcnt > kInlineVec) {
        sub = static_cast<struct iovec *>(
            tav_malloc(sizeof(struct iovec) * static_cast<size_t>(iovcnt), TAV_MEM_IOVEC));
        if (!sub)
            return -ENOMEM;
    }
    ssize_t total = 0, last_ret = 0;
    uint64_t done = 0;
    uint64_t singly_until = 0; // segments before it go one by one (a failed run is retried so)
    uint64_t ahead_until = 0;  // segments before it were looked at for allocation
    for (uint64_t s = first; s <= last;) {
        uint64_t soff = s == first ? offset % segsize : 0;
        uint64_t len = std::min(segsize - soff, size - done);
        if (write && s < last && s >= ahead_until)
            ahead_until = s + static_cast<uint64_t>(allocate_ahead(inode, s, soff, size - done, segsize));
        SegmentRun run;
        if (s < last && s >= singly_until &&
            build_run(inode, s, soff, size - done, segsize, write, &run) > 0) {
            unsigned n = iov_copy(sub, static_cast<unsigned>(iovcnt), iov, static_cast<unsigned>(iovcnt),
                                  done, run.bytes);
            last_ret = transfer_run(inode, sub, static_cast<int>(n), write, ctx, &run);
            if (last_ret < 0) {
                // Segment by segment, what the device can still move is
                // moved and the first failure ends the request where it is.
                singly_until = s + static_cast<uint64_t>(run.n);
                continue;
            }
            len = run.bytes;
            s += static_cast<uint64_t>(run.n);
        } else {
            unsigned n =
                iov_copy(sub, static_cast<unsigned>(iovcnt), iov, static_cast<unsigned>(iovcnt), done, len);
            last_ret = fn(inode, s, sub, static_cast<int>(n), soff, len, ctx);
            s++;
        }
        if (last_ret <= 0)
            break;
        total += last_ret;
        done += static_cast<uint64_t>(last_ret);
        if (static_cast<uint64_t>(last_ret) < len)
            break;
    }
    if (sub != local)
        tav_free(sub);
    return total > 0 ? total : last_ret;
}
