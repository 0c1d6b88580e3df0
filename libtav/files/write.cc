// The write path: inline data and the inline-to-extent transform, extent
// blocks, block and slice writers with 4 KiB padding where pages hold no
// data (their allocations and bit updates go to the extent page's batch
// runner, extent_batch.h), the end-of-file retry and the inode update after
// a write.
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
#include "zmap.h"

using namespace tavfiles;

namespace {

inline tav_inode_table *table_of(tav_inode_info *inode) {
    return inode->itable;
}
inline zmap_t *zmap_of(tav_inode_info *inode) {
    return inode->itable->host.zmap;
}

// ---- extent blocks ------------------------------------------------------------------

// ---- segment writers ----------------------------------------------------------------

// Writes [off, off + size) of segment `seg` (inside it) from the vector.
TAV_COROUTINE_FN ssize_t write_segment(tav_inode_info *inode, uint64_t seg, const struct iovec *iov,
                                       int iovcnt, uint64_t off, uint64_t size, void *) {
    const Segment sg = segment_of(inode, seg);
    const bool slices = sg.islice >= 0;
    // Callers must keep the range inside the segment; the assert aborts in every build type.
    assert(off + size <= sg.size);
    if (slices)
        log_trace("enter islice:%lu(iblock: %lu, islice: %u), offset: %lu, size: %lu",
                  static_cast<unsigned long>(seg), static_cast<unsigned long>(sg.iblock), sg.islice,
                  static_cast<unsigned long>(off), static_cast<unsigned long>(size));
    else
        log_trace("enter iblock: %lu, offset: %lu, size: %lu", static_cast<unsigned long>(sg.iblock),
                  static_cast<unsigned long>(off), static_cast<unsigned long>(size));
    // Once a map is found, every return below releases `page` with ext_page_put.
    ext_page_t *page = nullptr;
    blkmap_t *map = tav_segment_map(inode, seg, &page);
    if (!map) {
        log_error("blkmap not found for iblock: %lu", static_cast<unsigned long>(sg.iblock));
        return -EIO;
    }
    ssize_t result;
    // A zero physical block means this segment has no device space yet, so it is allocated on its
    // first write through the page's request runner.
    if (!ext_blkmap_get_pblock(map)) {
        extent_page_request r = segment_request(sg, alloc_type(inode));
        int ret = run_request(inode, page, &r);
        if (ret < 0) {
            log_error("block allocation failed: %s, iblock: %lu", strerror(-ret),
                      static_cast<unsigned long>(sg.iblock));
            ext_page_put(page);
            return ret;
        }
        // A successful allocation request must leave the block in the map, so later steps can rely
        // on segment_pba.
        assert(ext_blkmap_get_pblock(map));
    }
    if (slices)
        assert(ext_blkmap_get_pslice(map) >= 0 && ext_blkmap_get_pslice(map) < TAV_SLICES_PER_BLOCK);

    // Padding only into pages that hold no data yet: around a written page
    // the device bytes are the file's, and the engine merges a partial sector.
    const uint64_t end = off + size;
    // These are the indexes of the first and last kGran pages the caller's bytes touch. For
    // example, with kGran 4096, off 5000 and size 3000 give end 8000, so fbit = lbit = 1.
    const uint32_t fbit = static_cast<uint32_t>(off / kGran), lbit = static_cast<uint32_t>((end - 1) / kGran);

    // Continuing the example, off 5000 on an unwritten page 1 gives a head of 904 and end 8000
    // gives a tail of 192. The device write then covers [4096, 8192). If page 1 is already marked
    // written, both are 0 and only the caller's bytes go out.
    uint64_t head = (off % kGran && !ext_blkmap_is_bits_set(map, fbit, 1)) ? off % kGran : 0;
    uint64_t tail = (end % kGran && !ext_blkmap_is_bits_set(map, lbit, 1)) ? kGran - end % kGran : 0;
    log_trace("align_flag: %d", (head ? 1 : 0) | (tail ? 2 : 0));
    IoAlign al;
    // From here on, al.offset and al.total(size) describe the padded range, and al.iovec/al.iovcnt
    // the vector actually written.
    int ret = al.build(iov, iovcnt, off, head, tail);
    if (ret < 0) {
        ext_page_put(page);
        return ret;
    }
    const uint64_t total = al.total(size);
    log_trace("actual write offset: %lu, size: %lu", static_cast<unsigned long>(al.offset),
              static_cast<unsigned long>(total));
    // The device address is the segment's physical base plus the padded offset within the segment.
    const uint64_t pba = segment_pba(map) + al.offset;
    // A write that will set bits tells the page's runner it is coming, so
    // that a bit-update pass started meanwhile waits for it and serves it.
    // (Pages whose bits are all set stay so under the range lock: such a
    // write has nothing to mark afterwards.)
    BatchExpectation bits_coming;
    const uint32_t abit = static_cast<uint32_t>(al.offset / kGran),
                   zbit = static_cast<uint32_t>((al.offset + total - 1) / kGran);
    // This is tested on the padded range before the write, so the runner is told only when at
    // least one page in the range still lacks its bit.
    const bool marks = !ext_blkmap_is_bits_set(map, abit, zbit - abit + 1);
    if (marks)
        bits_coming.expect(&page->runner);
    ssize_t written =
        ioengine_co_pwritev(inode->itable->host.engine, al.iovec, al.iovcnt, static_cast<off_t>(pba));
    bits_coming.settle(); // just before the bit update, or never coming
    if (written < 0) {
        if (slices)
            log_error("write data failed: %s, pba: %lu, len: %lu", strerror(static_cast<int>(-written)),
                      static_cast<unsigned long>(pba), static_cast<unsigned long>(total));
        else
            log_error("write data failed: %s", strerror(static_cast<int>(-written)));
        ext_page_put(page);
        return written;
    }

    // The data is on the device: now its pages may be marked written.  A
    // short write marks only the pages it filled.
    uint64_t wend = al.offset + static_cast<uint64_t>(written);
    // A short write that ends inside a page not yet written leaves that page partly filled, so it
    // is dropped from the marking. For example, al.offset 4096 and 6000 bytes written give wend
    // 10096, and page 2 unset rounds it down to 8192, marking only page 1.
    if (wend % kGran && !ext_blkmap_is_bits_set(map, static_cast<uint32_t>((wend - 1) / kGran), 1))
        wend = round_down(wend, kGran);
    // After rounding, the range may be empty; then no bits are set.
    if (marks && wend > al.offset) {
        uint32_t sbit = static_cast<uint32_t>(al.offset / kGran),
                 ebit = static_cast<uint32_t>((wend - 1) / kGran);
        // No request is sent when every page in the filled range already reads as written.
        if (!ext_blkmap_is_bits_set(map, sbit, ebit - sbit + 1)) {
            extent_page_request r =
                segment_request(sg, EXTPAGE_REQ_UPDATE_BITMAP, al.offset, wend - al.offset);
            if (run_request(inode, page, &r) < 0) {
                log_error("block bitmap update failed, iblock: %lu, offset: %lu, size: %ld",
                          static_cast<unsigned long>(sg.iblock), static_cast<unsigned long>(al.offset),
                          static_cast<long>(r.size));
                ext_page_put(page);
                return -EIO;
            }
        }
    }
    // The padding bytes are not the caller's: the head is subtracted and the count is capped at
    // size. In the example, 4096 bytes written gives min(3000, 4096 - 904) = 3000. Any write of
    // head bytes or fewer reports 0.
    result = static_cast<uint64_t>(written) > head
                 ? static_cast<ssize_t>(std::min<uint64_t>(size, static_cast<uint64_t>(written) - head))
                 : 0;
    ext_page_put(page);
    if (slices)
        log_trace("quit islice:%lu(iblock: %lu, islice: %u), offset: %lu, size: %lu, rsize: %ld",
                  static_cast<unsigned long>(seg), static_cast<unsigned long>(sg.iblock), sg.islice,
                  static_cast<unsigned long>(off), static_cast<unsigned long>(size),
                  static_cast<long>(result));
    else
        log_trace("quit iblock: %lu, offset: %lu, size: %lu, rsize: %ld",
                  static_cast<unsigned long>(sg.iblock), static_cast<unsigned long>(off),
                  static_cast<unsigned long>(size), static_cast<long>(result));
    return result;
}

// A failed write that ends unaligned exactly at end of file is tried once
// more as a 4 KiB-padded write.
TAV_COROUTINE_FN ssize_t retry_write_data(tav_inode_info *inode, const struct iovec *iov, int iovcnt,
                                          uint64_t offset, uint64_t size) {
    // Only the stated case is retried: the write must end exactly at the current i_size, start
    // page-aligned and end unaligned. Every other failure keeps -EIO.
    uint64_t end = offset + size;
    if (end != inode->ondisk.i_size || offset % kGran || end % kGran == 0)
        return -EIO;
    // For example, size 5000 rounds to 8192, and the 3192 bytes past the data are zeroed so the
    // device gets no stale buffer contents.
    uint64_t aligned = round_up(size, kGran);
    void *buf = tav_iobuf_get(aligned, TAV_MEM_IO_ALIGNED_BUFFER);
    if (!buf) {
        log_error("application for alignment buf failed. aligned_size: %ld", static_cast<long>(aligned));
        return -ENOMEM;
    }
    memset(static_cast<char *>(buf) + size, 0, aligned - size);
    iov_to_buf(iov, static_cast<unsigned>(iovcnt), 0, buf, size);
    log_warn("Failed to write non aligned block at the end of the file. offset: %ld, aligned_size: %ld, "
             "size: %ld",
             static_cast<long>(offset), static_cast<long>(aligned), static_cast<long>(size));
    struct iovec v = {buf, aligned};
    // This goes through the same segment writer as the first attempt, under the caller's range
    // lock still held in tav_write_data.
    ssize_t r = tav_rw_data(inode, &v, 1, offset, aligned, true, write_segment, nullptr);
    tav_iobuf_put(buf);
    // Only a full padded write counts as success, and then the caller sees its own size, not the
    // padded one.
    return r == static_cast<ssize_t>(aligned) ? static_cast<ssize_t>(size) : -EIO;
}

// ---- inode update after a write ----------------------------------------------------------

TAV_COROUTINE_FN int update_inode_after_write(tav_inode_info *inode, uint64_t offset, uint64_t rsize,
                                              tav_data_req *req, uint32_t blocks) {
    // Concurrent writes that grow the file share one inode write.
    if (tav_inode_read_to_change(inode) < 0) {
        log_error("inode access failed, return -EIO");
        return -EIO;
    }
    // The prestat snapshot is taken before mtime, ctime and size change, so it shows the inode as
    // it was before this write.
    tav_disk_inode *d = &inode->ondisk;
    if (req->prestat) {
        tav_inode_get_stat(inode, req->prestat);
        // The blocks charged during this request are taken back out of the snapshot's st_blocks,
        // clamped at 0, so prestat reflects the count before the write.
        blkcnt_t less = static_cast<blkcnt_t>(blocks) * TAV_SECTOR_UNITS;
        req->prestat->st_blocks = req->prestat->st_blocks > less ? req->prestat->st_blocks - less : 0;
    }
    tav_inode_update_amctime(inode, TAV_INODE_MTIME | TAV_INODE_CTIME, nullptr);
    // i_size only ever grows here; a write inside the file leaves it unchanged.
    bool grew = offset + rsize > d->i_size;
    if (grew)
        d->i_size = offset + rsize;
    if (req->poststat)
        tav_inode_get_stat(inode, req->poststat);
    // The store is flagged when the size grew or the request forces a flush; a plain overwrite
    // passes false.
    return tav_file_store_inode(inode, grew || req->force_flush);
}

TAV_COROUTINE_FN ssize_t do_write_data(tav_inode_info *inode, const struct iovec *iov, int iovcnt,
                                       uint64_t offset, uint64_t size) {
    // The order matters: extent blocks for the whole range first, then a fresh inode read, then a
    // flush of the zmap and cache if the inode is caching, and only then the data write.
    int ret = tav_prepare_extent_block(inode, offset, size);
    if (ret < 0)
        return ret;
    if (tav_file_read_inode(inode) < 0)
        return -EIO;
    if (inode->cacheing && flush_zmap_and_cache(table_of(inode), inode) < 0) {
        log_error("inode flush cache failed, return -EIO");
        return -EIO;
    }
    return tav_write_data(inode, iov, iovcnt, offset);
}

} // namespace

// ---- extent blocks ------------------------------------------------------------------

TAV_COROUTINE_FN int tav_inode_alloc_extent_block(tav_inode_info *inode, uint32_t idx) {
    // The index comes from tav_prepare_extent_block, which rejects offsets past the last extent
    // block with -EFBIG before calling here.
    assert(idx < TAV_EXTENT_BLOCKS_PER_FILE);
    if (tav_file_read_inode(inode) < 0)
        return -EIO;
    // An index that already has a block returns 0, so callers may call this again for the same
    // index.
    if (inode->ondisk.i_extents[idx])
        return 0;
    zmap_t *zmap = zmap_of(inode);
    blkno_t pblock = 0;
    uint32_t count = 1;
    // Exactly one block is requested; on success pblock holds its number.
    int ret = zmap_alloc_blocks(zmap, 0, 0, &pblock, &count);
    if (ret < 0) {
        log_error("allocate extent pblock for i_extents[%d] failed: %d(%s)", static_cast<int>(idx), ret,
                  strerror(-ret));
        return ret;
    }
    ret = ext_block_format(inode->itable->host.engine, pblock, tav_inode_blkmap_type(&inode->ondisk));
    if (ret < 0) {
        // Nothing names the block yet: it goes straight back.
        log_error("format extent pblock[%lu] failed: %d(%s)", static_cast<unsigned long>(pblock), ret,
                  strerror(-ret));
        zmap_free_blocks(zmap, pblock, 1);
        return ret;
    }
    // Formatted on the device before the inode names it.
    if (tav_file_read_inode(inode) < 0) {
        zmap_free_blocks(zmap, pblock, 1);
        return -EIO;
    }
    // The entry is set only after a fresh inode read, so the write below carries the current
    // on-disk inode with the new block.
    inode->ondisk.i_extents[idx] = pblock;
    if (tav_inode_write(inode) < 0) {
        // The failed write may still have reached the device, so the block
        // stays named (in memory too, for a later inode write to record);
        // until then it is lost space, never a double use.
        tav_inode_mark_dirty(inode);
        log_error("inode write failed, return -EIO");
        return -EIO;
    }
    // Accounting is told one block's worth of bytes only after the inode write succeeded.
    notify_alloc_extent(table_of(inode), static_cast<int64_t>(TAV_BLOCK_SIZE));
    log_info("allocate pblock[%lu] for i_extents[%d]", static_cast<unsigned long>(pblock),
             static_cast<int>(idx));
    return 0;
}

// ---- entry points --------------------------------------------------------------------------

TAV_COROUTINE_FN int tav_prepare_extent_block(tav_inode_info *inode, uint64_t offset, uint64_t size) {
    // size must be positive: offset + size - 1 would otherwise point before offset.
    assert(size > 0);
    uint64_t span = tav_file_extent_span(inode) * TAV_EXTENT_PAGES_PER_BLOCK;
    // Each i_extents entry covers span file bytes. For example, offset span - 1 and size 2 give
    // first 0 and last 1, so two extent blocks must exist.
    uint64_t last = (offset + size - 1) / span, first = offset / span;
    if (last >= TAV_EXTENT_BLOCKS_PER_FILE) {
        log_error("offset(%lu) + size(%lu) = %lu is too large", static_cast<unsigned long>(offset),
                  static_cast<unsigned long>(size), static_cast<unsigned long>(offset + size));
        return -EFBIG;
    }
    if (tav_file_read_inode(inode) < 0)
        return -EIO;
    // This first check runs without the inode lock; when every needed entry is already set, no
    // lock is taken.
    bool all = true;
    for (uint64_t i = first; i <= last; i++)
        all &= inode->ondisk.i_extents[i] != 0;
    if (all)
        return 0;
    int ret = 0;
    {
        CoMutexGuard guard(&inode->lock);
        // Under the lock each index is checked again inside tav_inode_alloc_extent_block. The loop
        // stops at the first failure, and blocks allocated before it stay in place.
        for (uint64_t i = first; i <= last && ret == 0; i++)
            ret = tav_inode_alloc_extent_block(inode, static_cast<uint32_t>(i));
    }
    log_trace("allocate pblock for i_extents[%d] to i_extents[%d], ret=%d(%s)", static_cast<int>(first),
              static_cast<int>(last), ret, strerror(-ret));
    return ret;
}

TAV_COROUTINE_FN ssize_t tav_write_data(tav_inode_info *inode, const struct iovec *iov, int iovcnt,
                                        uint64_t offset) {
    uint64_t size = iov_size(iov, static_cast<unsigned>(iovcnt));
    // The range lock covers both the first attempt and the retry, so no other write to the range
    // slips between them.
    InodeRangeGuard lock(inode, offset, size);
    ssize_t r = tav_rw_data(inode, iov, iovcnt, offset, size, true, write_segment, nullptr);
    // Only -EIO leads to the end-of-file retry; other errors and short counts are returned as they
    // are.
    if (r == -EIO)
        r = retry_write_data(inode, iov, iovcnt, offset, size);
    return r;
}

ssize_t tav_write_inline_data(tav_inode_info *inode, const struct iovec *iov, int iovcnt, uint64_t offset) {
    uint64_t size = iov_size(iov, static_cast<unsigned>(iovcnt));
    // The inline buffer is written in memory only; the inode reaches the device later, through
    // update_inode_after_write in tav_file_pwritev.
    assert(tav_file_inline(inode) && inode->inline_buffer);
    assert(offset + size <= TAV_INODE_INLINE_SIZE);
    size_t n = iov_to_buf(iov, static_cast<unsigned>(iovcnt), 0,
                          static_cast<char *>(inode->inline_buffer) + offset, size);
    // This flag tells tav_inline_transform that the buffer holds data to be moved into the extent
    // block.
    inode->ondisk.i_type |= TAV_FILE_TYPE_INLINE_DATA;
    return static_cast<ssize_t>(n);
}

TAV_COROUTINE_FN int tav_inline_transform(tav_inode_info *inode) {
    assert(tav_file_inline(inode) && inode->inline_buffer);
    log_trace("inline transform start");
    if (tav_file_read_inode(inode) < 0)
        return -EIO;
    // Extent block 0 must exist before the inline bytes can be written through the segment path.
    int ret = tav_inode_alloc_extent_block(inode, 0);
    if (ret < 0)
        return ret;
    ext_cache_cleanup(&inode->extent_cache);
    if (inode->ondisk.i_type & TAV_FILE_TYPE_INLINE_DATA) {
        struct iovec v = {inode->inline_buffer, TAV_INODE_INLINE_SIZE};
        // The whole inline buffer, TAV_INODE_INLINE_SIZE bytes, is written at offset 0, whatever
        // i_size is; anything shorter counts as failure.
        ssize_t r = tav_write_data(inode, &v, 1, 0);
        if (r != TAV_INODE_INLINE_SIZE) {
            ext_cache_cleanup(&inode->extent_cache);
            log_error("write inline data failed, rsize: %ld", static_cast<long>(r));
            return -EIO;
        }
    }
    // The data is in its extent block: only now may the inode stop being
    // INLINE.
    if (tav_file_read_inode(inode) < 0)
        return -EIO;
    uint64_t old_type = inode->ondisk.i_type;
    inode->ondisk.i_type &= ~static_cast<uint64_t>(TAV_FILE_TYPE_INLINE | TAV_FILE_TYPE_INLINE_DATA);
    if (tav_inode_write(inode) < 0) {
        inode->ondisk.i_type = old_type; // still INLINE on the device
        ext_cache_cleanup(&inode->extent_cache);
        log_error("inode write failed, return -EIO");
        return -EIO;
    }
    // The buffer is freed only after the inode is stored without the INLINE flags, so a failed
    // store above still has the data in memory.
    tav_free(inode->inline_buffer);
    inode->inline_buffer = nullptr;
    log_info("inline transform success, i_type:0x%x", static_cast<unsigned>(inode->ondisk.i_type));
    return 0;
}

TAV_COROUTINE_FN int64_t tav_file_pwritev(tav_inode_info *inode, tav_data_req *req) {
    const uint64_t offset = req->offset, size = req->size;
    // A snapshot of the charge counter, so that the blocks charged by this request alone can be
    // worked out afterwards.
    const uint32_t charged0 = req->charged ? *req->charged : 0;
    log_trace("<==> pwritev begin. offset: %lu, size: %lu", static_cast<unsigned long>(offset),
              static_cast<unsigned long>(size));
    tav_file_iolog(inode, req->iov, req->iovcnt, static_cast<int64_t>(offset), size, 0, TAV_WRITE);
    req->transformed = 0;
    int64_t ret = 0;
    bool extent = !tav_file_inline(inode);
    if (!extent) {
        // A negative status is an error and 0 means the file is no longer inline. Any positive
        // status holds inode->lock, which each branch below releases.
        int st = tav_file_lock_inline(inode);
        if (st < 0) {
            ret = st;
        } else if (st == 0) {
            extent = true; // transformed by another request meanwhile
        } else if (offset + size <= TAV_INODE_INLINE_SIZE) {
            // The lock is dropped before the copy: the write goes to memory only.
            co_mutex_unlock(&inode->lock);
            ret = tav_write_inline_data(inode, req->iov, req->iovcnt, offset);
        } else {
            // The transform runs with the inode lock held, so no other request can write inline
            // data or transform at the same time.
            int r = tav_inline_transform(inode);
            co_mutex_unlock(&inode->lock);
            if (r < 0) {
                ret = r;
            } else {
                req->transformed = 1;
                extent = true;
            }
        }
    }
    if (extent)
        ret = do_write_data(inode, req->iov, req->iovcnt, offset, size);
    // Only writes that stored at least one byte touch the inode; a zero count leaves size and
    // times unchanged.
    if (ret > 0) {
        uint32_t blocks = req->charged ? *req->charged - charged0 : 0;
        int r = update_inode_after_write(inode, offset, static_cast<uint64_t>(ret), req, blocks);
        if (r < 0) {
            log_error("update inode failed: %d(%s)", r, strerror(-r));
            ret = r;
        }
    }
    uint32_t err = ret < 0 ? static_cast<uint32_t>(-ret) : 0;
    if (ret < 0)
        log_error("pwritev end. offset: %lu, size: %lu, op_ret: %ld, op_errno: %u",
                  static_cast<unsigned long>(offset), static_cast<unsigned long>(size), -1L, err);
    else
        log_trace("pwritev end. offset: %lu, size: %lu, op_ret: %ld, op_errno: %u",
                  static_cast<unsigned long>(offset), static_cast<unsigned long>(size),
                  static_cast<long>(ret), err);
    tav_file_iolog(inode, req->iov, req->iovcnt, static_cast<int64_t>(offset), size, ret, TAV_WRITE_CBK);
    // The transform is reported only when this request performed it and the write did not end in
    // an error.
    if (req->transformed && ret >= 0)
        notify_inline_transform(table_of(inode), ret);
    return ret;
}
