// The extent-page batch runner's work (see extent_batch.h): allocation of
// blocks and slices for the maps of one extent page, the written-bit
// updates after the data, and one page write per pass.
//
// Programming errors (broken preconditions) abort in every build type.
#include "extent_batch.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "data.h"
#include "ioengine.h"
#include "logger.h"
#include "zmap.h"

using namespace tavfiles;

namespace {

constexpr int kBatchSlices = 64; // slice allocations served per pass
constexpr int kBatchBlocks = 64; // new whole blocks allocated per pass

inline zmap_t *zmap_of(tav_inode_info *inode) {
    return inode->itable->host.zmap;
}

inline extent_page_request *req_of(list_head *l) {
    return list_entry(l, extent_page_request, req.list);
}

// Moves the first `max` requests of `type` (and, when `iblock` is given, of
// that logical block) from `wait` to `out`, in order.
int take(list_head *wait, list_head *out, int type, const uint64_t *iblock, int max) {
    int n = 0;
    list_head *pos, *nx;
    list_for_each_safe(pos, nx, wait) {
        extent_page_request *r = req_of(pos);
        if (r->type != type || (iblock && r->iblock != *iblock))
            continue;
        list_move_tail(pos, out);
        if (++n == max)
            break;
    }
    return n;
}

bool has_type(list_head *reqs, int type) {
    list_head *pos;
    list_for_each(pos, reqs) {
        if (req_of(pos)->type == type)
            return true;
    }
    return false;
}

void move_all(list_head *from, list_head *to) {
    while (!list_empty(from))
        list_move_tail(from->next, to);
}

void fail_all(list_head *reqs, int err) {
    list_head *pos;
    list_for_each(pos, reqs) req_of(pos)->ret = err;
}

// Takes up to `max` queued requests of `type` into `mine`, with the extent
// page loaded: false when none is queued, or when the page cannot be read
// (they then fail onto `out` with -EIO).
TAV_COROUTINE_FN bool take_with_page(ext_page_t *page, list_head *wait, list_head *mine, list_head *out,
                                     int type, int max) {
    if (take(wait, mine, type, nullptr, max) == 0)
        return false;
    if (ext_page_access(page) < 0) {
        log_error("access extent page failed");
        fail_all(mine, -EIO);
        move_all(mine, out);
        return false;
    }
    return true;
}

// The physical block chosen for a logical block earlier in this pass.
struct Chosen {
    uint64_t iblock, pblock;
};

uint64_t chosen_for(const Chosen *c, int n, uint64_t iblock) {
    for (int i = 0; i < n; i++)
        if (c[i].iblock == iblock)
            return c[i].pblock;
    return 0;
}

// Holds at most one zone-map page for a pass.
struct PassZpage {
    zmap_page_t *page = nullptr;
    // The block's page, fetched if none is held yet: 1 held, 0 another page
    // is held (wait for a later pass), negative errno.
    TAV_COROUTINE_FN int hold(zmap_t *zmap, uint64_t pblock) {
        if (page)
            return zmap_page_has_pblock(page, pblock) ? 1 : 0;
        int ret = zmap_page_from_pblock(zmap, pblock, &page);
        if (ret < 0) {
            page = nullptr;
            return ret;
        }
        return 1;
    }
    TAV_COROUTINE_FN int put() {
        if (!page)
            return 0;
        int ret = zmap_page_put(page);
        page = nullptr;
        return ret;
    }
};

// A whole block for a logical block of this pass, from the zone-map page the
// pass holds while it has a free block: 0 and *pblock, or negative errno.  A
// full page goes to the device before the next one is taken, so every block
// of the pass is recorded there before any map names it.
TAV_COROUTINE_FN int alloc_pass_block(zmap_t *zmap, PassZpage *zp, uint64_t goal, uint64_t *pblock) {
    if (zp->page && zmap_page_block_avail(zp->page) == 0)
        zp->put();
    if (!zp->page) {
        int ret = zmap_page_get(zmap, goal, 1, &zp->page);
        if (ret < 0) {
            zp->page = nullptr;
            log_error("alloc blocks failed: %s", strerror(-ret));
            return ret;
        }
    }
    blkno_t pb = 0;
    uint32_t count = 1;
    int ret = zmap_page_alloc_blocks(zp->page, goal, 0, &pb, &count);
    if (ret < 0) {
        log_error("alloc blocks failed: %s", strerror(-ret));
        return ret;
    }
    *pblock = pb;
    return 0;
}

// Every logical block with a block request queued when the pass starts, in
// queue order, each with all its requests (at most kBatchBlocks new blocks;
// the rest wait for the next pass).  The blocks come from the zone-map page
// held for the pass, which is written once, before the one extent-page write
// of the pass maps them all: an allocation is on the device before the map
// that names it.
TAV_COROUTINE_FN void batch_alloc_blocks(tav_inode_info *inode, ext_page_t *page, list_head *wait,
                                         list_head *out) {
    list_head mine, ok;
    INIT_LIST_HEAD(&mine);
    INIT_LIST_HEAD(&ok);
    if (!take_with_page(page, wait, &mine, out, EXTPAGE_REQ_ALLOC_BLOCKS, INT32_MAX))
        return;
    Chosen chosen[kBatchBlocks];
    int nchosen = 0;
    PassZpage zp;
    while (!list_empty(&mine)) {
        extent_page_request *r = req_of(mine.next);
        r->pblock = 0;
        if (ext_blkmap_get_pblock(ext_page_blkmaps_get(page, r->iblock))) {
            r->ret = 0;
            list_move_tail(&r->req.list, &ok);
            continue;
        }
        uint64_t pblock = chosen_for(chosen, nchosen, r->iblock);
        if (!pblock) {
            if (nchosen == kBatchBlocks) {
                list_move_tail(&r->req.list, wait);
                continue;
            }
            uint64_t goal = r->iblock ? chosen_for(chosen, nchosen, r->iblock - 1) : 0;
            goal = goal ? goal + 1 : ext_page_find_goal(page, r->iblock);
            if (!goal)
                goal = TAV_DEFAULT_GOAL;
            int ret = alloc_pass_block(zmap_of(inode), &zp, goal, &pblock);
            if (ret < 0) {
                r->ret = ret;
                list_move_tail(&r->req.list, out);
                continue;
            }
            chosen[nchosen++] = {r->iblock, pblock};
        }
        r->pblock = pblock;
        r->ret = 0;
        list_move_tail(&r->req.list, &ok);
    }
    zp.put(); // fatal on a write failure: memory and device would disagree
    int ret = nchosen > 0 && ext_page_access(page) < 0 ? -EIO : 0;
    for (int i = 0; i < nchosen; i++) {
        blkmap_t *map = ret == 0 ? ext_page_blkmaps_get(page, chosen[i].iblock) : nullptr;
        if (map && !ext_blkmap_get_pblock(map)) {
            ext_blkmap_set_pblock(map, chosen[i].pblock, -1);
            log_trace("iblock: %lu, pblock: %lu", static_cast<unsigned long>(chosen[i].iblock),
                      static_cast<unsigned long>(chosen[i].pblock));
        } else {
            zmap_free_blocks(zmap_of(inode), chosen[i].pblock, 1); // mapped meanwhile, or unusable
        }
    }
    if (ret < 0) {
        log_error("access extent page failed");
        list_head *pos;
        list_for_each(pos, &ok) {
            if (req_of(pos)->pblock)
                req_of(pos)->ret = ret;
        }
    }
    log_debug("complete block requests, %d blocks allocated, ret:%d", nchosen, ret);
    move_all(&ok, out);
}

// An earlier request of this pass already got this slice.
const extent_page_request *earlier_same(list_head *done, const extent_page_request *r) {
    list_head *pos;
    list_for_each(pos, done) {
        const extent_page_request *o = req_of(pos);
        if (o != r && o->ret == 0 && o->iblock == r->iblock && o->islice == r->islice)
            return o;
    }
    return nullptr;
}

// A block for a new slice owner: at `goal` in the pass's page (fetched for
// the goal when none is held).  0 and *pblock, 1 when the request must wait
// for a later pass, or negative errno.
TAV_COROUTINE_FN int alloc_slice_block(tav_inode_info *inode, PassZpage *zp, uint64_t goal, bool first,
                                       uint64_t *pblock, iolog_type_t what) {
    if (!zp->page) {
        int ret = zmap_page_get(zmap_of(inode), goal, 1, &zp->page);
        if (ret < 0) {
            zp->page = nullptr;
            log_error("get zmap page failed: %d, goal: %lu", ret, static_cast<unsigned long>(goal));
            return ret;
        }
    } else if (!first && !zmap_page_has_pblock(zp->page, goal)) {
        return 1;
    }
    if (zmap_page_block_avail(zp->page) == 0) {
        log_trace("no space: zpage: %p", static_cast<void *>(zp->page));
        return first ? -ENOSPC : 1;
    }
    blkno_t pb = 0;
    uint32_t count = 1;
    int ret = zmap_page_alloc_blocks(zp->page, goal, 1, &pb, &count);
    if (ret < 0)
        return first ? ret : 1;
    zmap_page_slice_init(zp->page, pb);
    tav_file_iolog(inode, nullptr, 0, static_cast<int64_t>(pb), 1, 0, what);
    *pblock = pb;
    return 0;
}

// A request that cannot be served in this pass goes back to `wait` for a
// later one, or fails onto `out`; a full zone map stops the pass.
enum class Next { Serve, Skip, Stop };

Next settle(extent_page_request *r, int ret, bool later, list_head *wait, list_head *out, int *done) {
    if (later) {
        list_move_tail(&r->req.list, wait);
        return Next::Skip;
    }
    if (ret < 0) {
        r->ret = ret;
        list_move_tail(&r->req.list, out);
        (*done)++;
        return ret == -ENOSPC ? Next::Stop : Next::Skip;
    }
    return Next::Serve;
}

// The end of a slice pass: requests left in `batch` wait for the next one;
// the zone-map page goes to the device before any map names its slices;
// then the maps of the successful requests are set.
TAV_COROUTINE_FN void finish_slice_pass(ext_page_t *page, PassZpage *zp, list_head *batch, list_head *wait,
                                        list_head *ok, list_head *out, int done) {
    move_all(batch, wait);
    int ret = zp->put();
    if (ret < 0)
        log_error("put zmap page failed: %d", ret);
    if (ret == 0 && ext_page_access(page) < 0) {
        log_error("access extent page failed");
        ret = -EIO;
    }
    int failed = 0;
    list_head *pos;
    list_for_each(pos, ok) {
        extent_page_request *r = req_of(pos);
        if (ret < 0) {
            r->ret = ret;
            failed++;
            continue;
        }
        blkmap_t *map = ext_blkmaps_at(ext_page_blkmaps_get(page, r->iblock), r->islice);
        if (!ext_blkmap_get_pblock(map))
            ext_blkmap_set_pblock(map, r->pblock, r->pslice);
        r->pblock = ext_blkmap_get_pblock(map);
        r->pslice = ext_blkmap_get_pslice(map);
    }
    log_trace("complete %d requests, %d failed", done, failed);
    move_all(ok, out);
}

// Normal mode: logical slice k of a block lands in physical slice k of the
// block chosen for that logical block.
TAV_COROUTINE_FN void batch_alloc_slices_normal(tav_inode_info *inode, ext_page_t *page, list_head *batch,
                                                list_head *wait, list_head *out) {
    Chosen chosen[kBatchSlices];
    int nchosen = 0, done = 0;
    PassZpage zp;
    list_head ok;
    INIT_LIST_HEAD(&ok);
    while (!list_empty(batch)) {
        extent_page_request *r = req_of(batch->next);
        blkmap_t *first = ext_page_blkmaps_get(page, r->iblock);
        blkmap_t *map = ext_blkmaps_at(first, r->islice);
        if (ext_blkmap_get_pblock(map) || earlier_same(&ok, r)) {
            r->ret = 0;
            list_move_tail(&r->req.list, &ok);
            done++;
            continue;
        }
        uint64_t pblock = chosen_for(chosen, nchosen, r->iblock);
        if (!pblock)
            pblock = ext_blkmaps_first_pblock(first);
        int ret;
        if (!pblock) {
            uint64_t goal = r->iblock ? chosen_for(chosen, nchosen, r->iblock - 1) : 0;
            goal = goal ? goal + 1 : ext_page_find_goal(page, r->iblock);
            if (!goal)
                goal = TAV_DEFAULT_GOAL;
            ret = alloc_slice_block(inode, &zp, goal, done == 0, &pblock, TAV_ALLOC_BLOCK);
        } else {
            ret = zp.hold(zmap_of(inode), pblock);
            if (ret < 0)
                log_error("get zmap page from pblock(%lu) failed: %d", static_cast<unsigned long>(pblock),
                          ret);
            ret = ret < 0 ? ret : (ret == 1 ? 0 : 1);
        }
        Next next = settle(r, ret, ret == 1, wait, out, &done); // 1: another zone-map page
        if (next == Next::Stop)
            break;
        if (next == Next::Skip)
            continue;
        if (!chosen_for(chosen, nchosen, r->iblock))
            chosen[nchosen++] = {r->iblock, pblock};
        int pslice = r->islice;
        if (!zmap_page_slice_allocated(zp.page, pblock, pslice)) {
            zmap_page_alloc_slice(zp.page, pblock, pslice, &pslice);
            tav_file_iolog(inode, nullptr, 0, static_cast<int64_t>(pblock), static_cast<uint64_t>(pslice), 0,
                           TAV_ALLOC);
        }
        r->pblock = pblock;
        r->pslice = pslice;
        r->ret = 0;
        log_trace("iblock: %lu, islice: %d, pblock: %lu, pslice: %d, req_cnt: %d",
                  static_cast<unsigned long>(r->iblock), r->islice, static_cast<unsigned long>(pblock),
                  pslice, done + 1);
        list_move_tail(&r->req.list, &ok);
        done++;
    }
    finish_slice_pass(page, &zp, batch, wait, &ok, out, done);
}

// Compact mode: slices are packed in arrival order into the file's current
// block.
TAV_COROUTINE_FN void batch_alloc_slices_compact(tav_inode_info *inode, ext_page_t *page, list_head *batch,
                                                 list_head *wait, list_head *out) {
    tav_disk_inode *d = &inode->ondisk;
    PassZpage zp;
    int done = 0;
    list_head ok;
    INIT_LIST_HEAD(&ok);
    while (!list_empty(batch)) {
        extent_page_request *r = req_of(batch->next);
        blkmap_t *map = ext_blkmaps_at(ext_page_blkmaps_get(page, r->iblock), r->islice);
        if (ext_blkmap_get_pblock(map) || earlier_same(&ok, r)) {
            r->ret = 0;
            list_move_tail(&r->req.list, &ok);
            done++;
            continue;
        }
        int ret = 0;
        bool later = false;
        uint64_t cur;
        for (;;) {
            cur = d->i_cur_pblk;
            if (cur) {
                int held = zp.hold(zmap_of(inode), cur);
                if (held < 0) { // not a block of the map any more: start a new one
                    d->i_cur_pblk = 0;
                    continue;
                }
                if (d->i_cur_pblk != cur) {
                    log_debug("i_cur_pblk changed: %lu -> %lu", static_cast<unsigned long>(cur),
                              static_cast<unsigned long>(d->i_cur_pblk));
                    continue;
                }
                if (held == 0) { // in another zone-map page than the pass holds
                    later = true;
                    break;
                }
                // A block with no free slice is full; one with all eight free
                // is no longer the file's.
                int avail = zmap_page_slice_avail(zp.page, cur);
                if (avail > 0 && avail < TAV_SLICES_PER_BLOCK)
                    break;
            }
            uint64_t nb = 0;
            ret = alloc_slice_block(inode, &zp, cur ? cur + 1 : TAV_DEFAULT_GOAL, done == 0, &nb,
                                    TAV_ALLOC_BLOCK_COM);
            if (ret == 1) {
                later = true;
                ret = 0;
            } else if (ret == 0) {
                d->i_cur_pblk = cur = nb;
            }
            break;
        }
        Next next = settle(r, ret, later, wait, out, &done);
        if (next == Next::Stop)
            break;
        if (next == Next::Skip)
            continue;
        int pslice = -1;
        if (zmap_page_alloc_slice(zp.page, cur, 0, &pslice) < 0) {
            list_move_tail(&r->req.list, wait); // full meanwhile: next pass
            continue;
        }
        tav_file_iolog(inode, nullptr, 0, static_cast<int64_t>(cur), static_cast<uint64_t>(pslice), 0,
                       TAV_ALLOC_COM);
        r->pblock = cur;
        r->pslice = pslice;
        r->ret = 0;
        list_move_tail(&r->req.list, &ok);
        done++;
    }
    finish_slice_pass(page, &zp, batch, wait, &ok, out, done);
}

TAV_COROUTINE_FN void batch_alloc_slices(tav_inode_info *inode, ext_page_t *page, list_head *wait,
                                         list_head *out) {
    list_head batch;
    INIT_LIST_HEAD(&batch);
    if (!take_with_page(page, wait, &batch, out, EXTPAGE_REQ_ALLOC_SLICES, kBatchSlices))
        return;
    switch (inode->blkmap_mode) {
    case TAV_BLKMAP_MODE_NORMAL: batch_alloc_slices_normal(inode, page, &batch, wait, out); break;
    case TAV_BLKMAP_MODE_COMPACT: batch_alloc_slices_compact(inode, page, &batch, wait, out); break;
    default: assert(!"unknown slice allocation mode");
    }
}

TAV_COROUTINE_FN void batch_update_bits(ext_page_t *page, list_head *wait, list_head *out) {
    list_head mine;
    INIT_LIST_HEAD(&mine);
    if (take(wait, &mine, EXTPAGE_REQ_UPDATE_BITMAP, nullptr, INT32_MAX) == 0)
        return;
    int ret = ext_page_access(page);
    if (ret < 0)
        log_error("access extent page failed");
    list_head *pos;
    list_for_each(pos, &mine) {
        extent_page_request *r = req_of(pos);
        if (ret < 0) {
            r->ret = -EIO;
            continue;
        }
        blkmap_t *first = ext_page_blkmaps_get(page, r->iblock);
        blkmap_t *map = r->islice < 0 ? first : ext_blkmaps_at(first, r->islice);
        uint32_t sbit = static_cast<uint32_t>(r->offset / kGran);
        uint32_t ebit = static_cast<uint32_t>((static_cast<uint64_t>(r->offset) + r->size - 1) / kGran);
        log_trace("extpage_req: %p, iblock: %lu, islice: %d, offset: %lu, size: %lu, sbit: %u, ebit: %u",
                  static_cast<void *>(r), static_cast<unsigned long>(r->iblock), r->islice,
                  static_cast<unsigned long>(r->offset), static_cast<unsigned long>(r->size), sbit, ebit);
        if (ext_blkmap_get_pblock(map)) {
            ext_blkmap_set_bits(map, sbit, ebit - sbit + 1);
            r->ret = 0;
        } else {
            r->ret = -EIO; // unmapped under a writer: cannot happen under the range lock
        }
    }
    move_all(&mine, out);
}

} // namespace

namespace tavfiles {

// A request of segment `sg` for its extent page's runner: the allocation
// of its block or slice, or (`offset`, `size` in the segment) a bit update.
extent_page_request segment_request(const Segment &sg, int type, uint64_t offset, uint64_t size) {
    extent_page_request r = {};
    r.type = type;
    r.iblock = sg.iblock;
    r.islice = sg.islice;
    r.offset = static_cast<int64_t>(offset);
    r.size = size;
    return r;
}
int alloc_type(const tav_inode_info *inode) {
    return tav_file_compressible(inode) ? EXTPAGE_REQ_ALLOC_SLICES : EXTPAGE_REQ_ALLOC_BLOCKS;
}

// Queues one request on the page's batch runner and waits for its result.
TAV_COROUTINE_FN int run_request(tav_inode_info *inode, ext_page_t *page, extent_page_request *r) {
    r->ret = -1;
    ext_page_batch_run(page, &r->req, extent_page_batch_process, inode);
    return r->ret;
}

// Queues `n` requests on `page` together and returns once all are served:
// the page's runner takes them in one pass, whose zone-map and extent-page
// writes they share, where it can.  Results are in each request.
TAV_COROUTINE_FN void run_requests(tav_inode_info *inode, ext_page_t *page, extent_page_request *rs, int n) {
    assert(n >= 1 && n <= kRequestsMax);
    req_t *reqs[kRequestsMax];
    for (int i = 0; i < n; i++) {
        rs[i].ret = -1;
        reqs[i] = &rs[i].req;
    }
    ext_page_batch_run_all(page, reqs, n, extent_page_batch_process, inode);
}

} // namespace tavfiles

TAV_COROUTINE_FN int extent_page_batch_process(batch_t *runner, list_head *wait, list_head *out, void *data) {
    tav_inode_info *inode = static_cast<tav_inode_info *>(data);
    ext_page_t *page = ext_page_from_batch(runner);
    // Requests of the other coroutines resumed by the same completion pass
    // (their data writes done at once) join this pass: one page write for
    // all of them instead of one for the first and one for the rest.
    ioengine_co_pass_yield();
    // Group commit: a bit-update pass waits for the writes already announced
    // on this page (their data is on its way to the device), so one page
    // write serves them all.  The wait is one data write at most, and spares
    // a page write per request that would otherwise come just after.
    if (has_type(wait, EXTPAGE_REQ_UPDATE_BITMAP))
        batch_gather(runner);
    list_head pass;
    INIT_LIST_HEAD(&pass);
    if (tav_file_compressible(inode))
        batch_alloc_slices(inode, page, wait, &pass);
    else
        batch_alloc_blocks(inode, page, wait, &pass);
    batch_update_bits(page, wait, &pass);
    int n = 0;
    bool any_ok = false, any_bits = false;
    list_head *pos;
    list_for_each(pos, &pass) {
        n++;
        any_ok |= req_of(pos)->ret == 0;
        any_bits |= req_of(pos)->ret == 0 && req_of(pos)->type == EXTPAGE_REQ_UPDATE_BITMAP;
    }
    // One extent-page write for everything this pass changed.  A pass of
    // allocations alone writes nothing: a new map exposes no data until its
    // bits are set, and the bit update that follows the data on the device
    // writes the map with the bits (the zone map already holds the
    // allocation).  Its page stays dirty for the write-back meanwhile, so a
    // write that never gets to its bit update still has its map written.
    if (any_ok && !any_bits) {
        ext_page_mark_dirty(page);
    } else if (any_ok && ext_page_write(page) < 0) {
        log_error("write extent page failed");
        fail_all(&pass, -EIO);
    }
    move_all(&pass, out);
    return n;
}
