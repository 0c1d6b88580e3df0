// The extent-page batch runner's work.  A writer queues requests on the
// extent page that holds its segment's map (allocate the segment's block or
// slice; set its written bits once the data is on the device) and waits;
// the page's runner serves the queued requests together in passes, so that
// the allocations and bit updates of many writes share one zone-map page
// write and one extent-page write.  Internal to files/; the I/O thread only.
#ifndef TAV_FILES_EXTENT_BATCH_H
#define TAV_FILES_EXTENT_BATCH_H

#include "data.h"
#include "segment.h"

namespace tavfiles {

constexpr int kRequestsMax = 64; // requests of one caller queued together at most

/* A request of segment `sg` for its extent page's runner: the allocation of
 * its block or slice, or (`offset`, `size` in the segment) a bit update. */
extent_page_request segment_request(const Segment &sg, int type, uint64_t offset = 0, uint64_t size = 0);
/* The allocation request type of the inode's maps (slices or blocks). */
int alloc_type(const tav_inode_info *inode);
/* Queues one request on the page's runner and waits for its result. */
TAV_COROUTINE_FN int run_request(tav_inode_info *inode, ext_page_t *page, extent_page_request *r);
/* Queues `n` (1..kRequestsMax) requests on `page` together and returns once
 * all are served, each with its result. */
TAV_COROUTINE_FN void run_requests(tav_inode_info *inode, ext_page_t *page, extent_page_request *rs, int n);

} // namespace tavfiles

#endif
