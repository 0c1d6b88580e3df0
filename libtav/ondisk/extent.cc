// Extent pages, block maps, the per-inode page cache and the instance LRU.
// Programming errors (broken entry state rules, unbalanced pins) abort in
// every build type, so the checks must not depend on NDEBUG.
#include <assert.h>

#include "extent.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>

#include "ioengine.h"
#include "bitarray.h"
#include "checksum.h"
#include "logger.h"
#include "memory.h"

namespace {

// Byte length of one slice. ext_blkmap_get_lba and ext_blkmap_get_pba scale islice and pslice by
// it.
constexpr uint64_t kSliceSize = TAV_SLICE_SIZE;

/* Entry checksums are the low 32 bits of the metadata checksum. */
inline uint32_t entry_checksum(const void *p, size_t len) {
    return static_cast<uint32_t>(xxhash_64(p, len));
}

// Recovers the owning page from its embedded mbuf. The serialize, unserialize and offset callbacks
// registered with the mbuf find their entries this way.
inline ext_page_t *page_of_mbuf(mbuf *mb) {
    return reinterpret_cast<ext_page_t *>(reinterpret_cast<char *>(mb) - offsetof(ext_page_t, mbuf));
}

// The same step back from an embedded member, here the tree node. Every page in the cache tree is
// reached through it.
inline ext_page_t *page_of_node(rb_node *n) {
    return reinterpret_cast<ext_page_t *>(reinterpret_cast<char *>(n) - offsetof(ext_page_t, node));
}

// Entries sit back to back, page->stride bytes apart, after the page header, so entry i starts i *
// stride bytes into blkmaps. The stride is the type's in-memory size, not sizeof(blkmap_t).
inline blkmap_t *page_entry(ext_page_t *page, uint32_t i) {
    assert(i < page->count);
    return reinterpret_cast<blkmap_t *>(page->blkmaps + static_cast<size_t>(i) * page->stride);
}

// Every type other than the whole-block one keeps one entry per slice, so the v1 and v2 slice
// formats both count as slice types here.
inline bool is_slice_type(ext_type_t type) {
    return type != TAV_BLKMAP_TYPE_BLOCK;
}

/* Entries that make up one logical block. */
inline uint32_t entries_per_iblock(ext_type_t type) {
    return is_slice_type(type) ? TAV_SLICES_PER_BLOCK : 1;
}

// Bitmap length in bits. Every copy and clear of an entry's bitmap takes this divided by 8 as its
// byte count.
inline uint32_t bitmap_bits(ext_type_t type) {
    return is_slice_type(type) ? TAV_BLKMAP_SLICE_BITMAP_BITS : TAV_BLKMAP_BITMAP_BITS;
}

// An entry's format comes from the page that holds it, so entries do not store their own type.
inline ext_type_t map_type(const blkmap_t *map) {
    return map->page->type;
}

// ---- the cache tree of pages, keyed by page index --------------------------

ext_page_t *tree_find(ext_cache_t *cache, uint32_t index) {
    // Plain binary search on the page index. It neither rebalances nor touches the LRU; page_get
    // does the LRU move on a hit.
    rb_node *n = cache->root.node;
    while (n) {
        ext_page_t *p = page_of_node(n);
        if (index < p->index)
            n = n->left;
        else if (index > p->index)
            n = n->right;
        else
            return p;
    }
    return nullptr;
}

/* Inserts `page` unless a page with its index is there; returns that one. */
ext_page_t *tree_insert(ext_cache_t *cache, ext_page_t *page) {
    // link walks down to the empty child slot where the page belongs. parent tracks that slot's
    // owner so rb_link_node can attach the node there before recoloring.
    rb_node **link = &cache->root.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        ext_page_t *p = page_of_node(parent);
        if (page->index < p->index)
            link = &parent->left;
        else if (page->index > p->index)
            link = &parent->right;
        else
            return p;
    }
    rb_link_node(&page->node, parent, link);
    rb_insert_color(&page->node, &cache->root);
    // page_destroy checks intree and the cache's count to undo this insert. They are set only on a
    // real insert, never when an existing page is returned.
    page->intree = 1;
    cache->status.count++;
    return nullptr;
}

// Ordering used by ext_cache_verify to check that the tree is sorted by page index.
bool page_less(const rb_node *a, const rb_node *b) {
    return page_of_node(const_cast<rb_node *>(a))->index < page_of_node(const_cast<rb_node *>(b))->index;
}

// ---- on-disk entry formats ---------------------------------------------------

uint16_t ondisk_v1_type(ext_type_t type) {
    // The v1 on-disk type field only tells block entries from slice entries: 0 for whole blocks, 1
    // for either slice type.
    return type == TAV_BLKMAP_TYPE_BLOCK ? 0 : 1;
}

// Builds an unused v1 entry: INIT state, no physical block, 0xFFFF as the no-slice marker and all
// bits clear. It still carries a valid checksum, so v1_check accepts a freshly formatted block.
void fill_empty_v1(tav_block_map_ondisk *o, ext_type_t type) {
    memset(o, 0, sizeof(*o));
    memcpy(o->magic, TAV_BLKMAP_MAGIC, 8);
    o->state = TAV_BLKMAP_STATE_INIT;
    o->block = 0;
    o->slice = 0xFFFF;
    o->type = ondisk_v1_type(type);
    // The checksum range starting at byte 12 is the same one v1_serialize and v1_check use. All
    // three have to agree, or freshly formatted entries fail the read-back check.
    o->checksum = entry_checksum(reinterpret_cast<const char *>(o) + 12, sizeof(*o) - 12);
}

void format_block_v1(void *buf) {
    fill_empty_v1(static_cast<tav_block_map_ondisk *>(buf), TAV_BLKMAP_TYPE_BLOCK);
}
void format_slice_v1(void *buf) {
    fill_empty_v1(static_cast<tav_block_map_ondisk *>(buf), TAV_BLKMAP_TYPE_SLICE);
}

// The v2 empty entry has no magic. 0xFF is its no-slice marker, and its checksum range starts at
// byte 4, matching v2_serialize and v2_check.
void format_slice_v2(void *buf) {
    tav_block_map_ondisk_v2 *o = static_cast<tav_block_map_ondisk_v2 *>(buf);
    memset(o, 0, sizeof(*o));
    o->state = TAV_BLKMAP_STATE_INIT;
    o->slice = 0xFF;
    o->checksum = entry_checksum(reinterpret_cast<const char *>(o) + 4, sizeof(*o) - 4);
}

/* Numbering: entry i of page p is global entry p * N + i. */
void entry_position(ext_page_t *page, uint32_t i, blkmap_t *e) {
    // Gives the entry its logical position. With a hypothetical 64 entries per page and 4 slices
    // per block, entry 10 of page 2 is n = 138, so iblock 34 and islice 2. For the block type, n
    // is the iblock itself and islice is -1.
    uint64_t n = static_cast<uint64_t>(page->index) * page->count + i;
    e->page = page;
    // Loading an entry voids any cached checksum, so the next serialize hashes it afresh.
    e->sum_valid = 0;
    if (is_slice_type(page->type)) {
        e->iblock = n / TAV_SLICES_PER_BLOCK;
        e->islice = static_cast<int8_t>(n % TAV_SLICES_PER_BLOCK);
    } else {
        e->iblock = n;
        e->islice = -1;
    }
}

// Turns a bad on-disk entry into an ERROR entry with no physical block and no bits. Lookups then
// read it as unmapped while the rest of the page stays usable.
void mark_entry_error(ext_page_t *page, uint32_t i, blkmap_t *e) {
    log_error("illegal blkmap, page index: %u, phy_addr: %lu, blkmap index: %d", page->index,
              (unsigned long)page->phy_addr, (int)i);
    e->state = TAV_BLKMAP_STATE_ERROR;
    e->pblock = 0;
    e->pslice = -1;
    e->sum_valid = 0;
    memset(e->bitmaps, 0, bitmap_bits(page->type) / 8);
}

// Builds the v1 disk image of a page, one tav_block_map_ondisk per entry in entry order. Each slot
// is zeroed and rewritten field by field, so no stale bytes left in the buffer reach the disk.
int v1_serialize(mbuf *mb, void *buffer, size_t size) {
    ext_page_t *page = page_of_mbuf(mb);
    assert(size == page->size);
    assert(page->type != TAV_BLKMAP_TYPE_SLICE_V2);
    tav_block_map_ondisk *o = static_cast<tav_block_map_ondisk *>(buffer);
    bool slices = is_slice_type(page->type);
    for (uint32_t i = 0; i < page->count; i++, o++) {
        blkmap_t *e = page_entry(page, i);
        assert(e->state >= TAV_BLKMAP_STATE_INIT && e->state < TAV_BLKMAP_STATE_MAX);
        memset(o, 0, sizeof(*o));
        memcpy(o->magic, TAV_BLKMAP_MAGIC, 8);
        o->state = e->state;
        o->block = e->pblock;
        if (slices) {
            assert(e->islice >= 0 && e->islice < TAV_SLICES_PER_BLOCK);
            assert(e->pslice < TAV_SLICES_PER_BLOCK);
            // A negative pslice (no slice assigned) is stored as 0xFFFF. v1_unserialize maps any
            // value at or above the slice count back to -1.
            o->slice = e->pslice < 0 ? 0xFFFF : static_cast<uint16_t>(e->pslice);
            o->type = 1;
            memcpy(o->bitmaps, e->bitmaps, TAV_BLKMAP_SLICE_BITMAP_BITS / 8);
        } else {
            assert(e->islice == -1 && e->pslice == -1);
            o->slice = 0xFFFF;
            o->type = 0;
            memcpy(o->bitmaps, e->bitmaps, TAV_BLKMAP_BITMAP_BITS / 8);
        }
        // The checksum is cached in the entry and reused while sum_valid holds. entry_position,
        // update_bits and ext_blkmap_update_pblock all clear sum_valid, so an unchanged entry is
        // not rehashed on every write.
        if (!e->sum_valid) {
            e->sum = entry_checksum(reinterpret_cast<const char *>(o) + 12, sizeof(*o) - 12);
            e->sum_valid = 1;
        }
        o->checksum = e->sum;
    }
    return 0;
}

/* Reason an on-disk v1 entry is illegal, logged; true when legal. */
bool v1_check(const tav_block_map_ondisk *o, ext_type_t type) {
    // Checks run in a fixed order and stop at the first failure, so each bad entry logs one
    // reason. Magic and checksum come first because the later fields mean nothing in a damaged
    // entry.
    if (memcmp(o->magic, TAV_BLKMAP_MAGIC, 8) != 0) {
        uint64_t magic;
        memcpy(&magic, o->magic, 8);
        log_error("blkmap: invalid magic 0x%lx", (unsigned long)magic);
        return false;
    }
    if (o->checksum != entry_checksum(reinterpret_cast<const char *>(o) + 12, sizeof(*o) - 12)) {
        log_error("blkmap: checksum failed 0x%x", o->checksum);
        return false;
    }
    if (o->state < TAV_BLKMAP_STATE_INIT || o->state >= TAV_BLKMAP_STATE_MAX) {
        log_error("blkmap: invalid state: %d", (int)o->state);
        return false;
    }
    if (o->type != ondisk_v1_type(type)) {
        log_error("blkmap: invalid type: %d (expected: %d)", (int)o->type, (int)ondisk_v1_type(type));
        return false;
    }
    // Only a MAPPED entry must name a real slice. An unmapped one may carry the no-slice marker.
    if (o->state == TAV_BLKMAP_STATE_MAPPED && is_slice_type(type) && o->slice >= TAV_SLICES_PER_BLOCK) {
        log_error("blkmap: invalid slice: %d", (int)o->slice);
        return false;
    }
    // Block 0 is the superblock: a mapped entry there could only make the
    // data path write over the instance's own metadata.
    if (o->state == TAV_BLKMAP_STATE_MAPPED && o->block == 0) {
        log_error("blkmap: invalid block: %lu", (unsigned long)o->block);
        return false;
    }
    return true;
}

// Fills every entry of a page from its v1 image. A failing entry does not stop the loop: it is
// marked ERROR and the rest still load, but the call returns -EACCES so the caller learns part of
// the page was damaged.
int v1_unserialize(mbuf *mb, const void *buffer, size_t size) {
    ext_page_t *page = page_of_mbuf(mb);
    assert(size == page->size);
    const tav_block_map_ondisk *o = static_cast<const tav_block_map_ondisk *>(buffer);
    bool slices = is_slice_type(page->type);
    int ret = 0;
    for (uint32_t i = 0; i < page->count; i++, o++) {
        blkmap_t *e = page_entry(page, i);
        // The position is set before the check, so even ERROR entries know their iblock and
        // islice.
        entry_position(page, i, e);
        if (!v1_check(o, page->type)) {
            mark_entry_error(page, i, e);
            ret = -EACCES;
            continue;
        }
        e->state = static_cast<uint8_t>(o->state);
        e->pblock = o->block;
        if (slices) {
            // An unmapped slice entry may hold 0xFFFF or any other out-of-range value; every such
            // value becomes -1 in memory.
            e->pslice = o->slice < TAV_SLICES_PER_BLOCK ? static_cast<int8_t>(o->slice) : -1;
            memcpy(e->bitmaps, o->bitmaps, TAV_BLKMAP_SLICE_BITMAP_BITS / 8);
        } else {
            e->pslice = -1;
            memcpy(e->bitmaps, o->bitmaps, TAV_BLKMAP_BITMAP_BITS / 8);
        }
    }
    return ret;
}

// v2 stores the block number in 32 bits and the slice in one byte. Serializing therefore requires
// pblock to fit in 32 bits and pslice to be below the slice count.
int v2_serialize(mbuf *mb, void *buffer, size_t size) {
    ext_page_t *page = page_of_mbuf(mb);
    assert(size == page->size);
    assert(page->type == TAV_BLKMAP_TYPE_SLICE_V2);
    tav_block_map_ondisk_v2 *o = static_cast<tav_block_map_ondisk_v2 *>(buffer);
    for (uint32_t i = 0; i < page->count; i++, o++) {
        blkmap_t *e = page_entry(page, i);
        assert(e->islice >= 0 && e->islice < TAV_SLICES_PER_BLOCK);
        assert(e->pslice < TAV_SLICES_PER_BLOCK);
        assert(e->pblock <= 0xFFFFFFFFull);
        assert(e->state >= TAV_BLKMAP_STATE_INIT && e->state < TAV_BLKMAP_STATE_MAX);
        memset(o, 0, sizeof(*o));
        o->state = e->state;
        o->slice = e->pslice < 0 ? 0xFF : static_cast<uint8_t>(e->pslice);
        o->block = static_cast<uint32_t>(e->pblock);
        memcpy(o->bitmaps, e->bitmaps, sizeof(o->bitmaps));
        if (!e->sum_valid) {
            e->sum = entry_checksum(reinterpret_cast<const char *>(o) + 4, sizeof(*o) - 4);
            e->sum_valid = 1;
        }
        o->checksum = e->sum;
    }
    return 0;
}

// v2 has no magic and no type field, so the checksum is the first guard. The same state, slice and
// block-0 rules as v1 follow.
bool v2_check(const tav_block_map_ondisk_v2 *o) {
    if (o->checksum != entry_checksum(reinterpret_cast<const char *>(o) + 4, sizeof(*o) - 4)) {
        log_error("blkmap: checksum failed 0x%x", o->checksum);
        return false;
    }
    if (o->state < TAV_BLKMAP_STATE_INIT || o->state >= TAV_BLKMAP_STATE_MAX) {
        log_error("blkmap: invalid state: %d", (int)o->state);
        return false;
    }
    if (o->state == TAV_BLKMAP_STATE_MAPPED && o->slice >= TAV_SLICES_PER_BLOCK) {
        log_error("blkmap: invalid slice: %d", (int)o->slice);
        return false;
    }
    if (o->state == TAV_BLKMAP_STATE_MAPPED && o->block == 0) {
        log_error("blkmap: invalid block: %lu", (unsigned long)o->block);
        return false;
    }
    return true;
}

// Same flow as v1_unserialize: bad entries become ERROR, the rest load, and the call returns
// -EACCES.
int v2_unserialize(mbuf *mb, const void *buffer, size_t size) {
    ext_page_t *page = page_of_mbuf(mb);
    assert(size == page->size);
    const tav_block_map_ondisk_v2 *o = static_cast<const tav_block_map_ondisk_v2 *>(buffer);
    int ret = 0;
    for (uint32_t i = 0; i < page->count; i++, o++) {
        blkmap_t *e = page_entry(page, i);
        entry_position(page, i, e);
        if (!v2_check(o)) {
            mark_entry_error(page, i, e);
            ret = -EACCES;
            continue;
        }
        e->state = o->state;
        e->pblock = o->block;
        e->pslice = o->slice < TAV_SLICES_PER_BLOCK ? static_cast<int8_t>(o->slice) : -1;
        memcpy(e->bitmaps, o->bitmaps, sizeof(o->bitmaps));
    }
    return ret;
}

// Reads and writes of a page use the same place on disk, so the direction flag is ignored.
off_t page_get_offset(mbuf *mb, int is_write) {
    (void)is_write;
    return static_cast<off_t>(page_of_mbuf(mb)->phy_addr);
}

// Callback tables handed to mbuf_init in page_create. They tie each format's serializers to the
// page's mbuf.
const mbuf_fops_t kV1Fops = {page_get_offset, v1_serialize, v1_unserialize};
const mbuf_fops_t kV2Fops = {page_get_offset, v2_serialize, v2_unserialize};

// Indexed by ext_type_t, so each row must sit at the value of the type whose formatter it names.
// Each row gives the callbacks, the empty-entry formatter, the on-disk entry size and the
// in-memory stride.
const tav_extent_desc kExtentDesc[TAV_BLKMAP_TYPE_MAX] = {
    {&kV1Fops, format_block_v1, sizeof(tav_block_map_ondisk), sizeof(blkmap_t) + 32},
    {&kV1Fops, format_slice_v1, sizeof(tav_block_map_ondisk), sizeof(blkmap_t) + 4},
    {&kV2Fops, format_slice_v2, sizeof(tav_block_map_ondisk_v2), sizeof(blkmap_t) + 4},
};

const tav_extent_desc *desc_of(ext_type_t type) {
    assert(type >= TAV_BLKMAP_TYPE_BLOCK && type < TAV_BLKMAP_TYPE_MAX);
    return &kExtentDesc[type];
}

// ---- pages ------------------------------------------------------------------

void page_destroy(ext_page_t *page) {
    // Frees only unpinned pages. It unlinks the page from the tree and from the LRU if it is on
    // them, keeping both counts in step, then releases the mbuf and the allocation. Pages made
    // with nocache or a non-standard size are on neither.
    assert(page->in_use == 0);
    if (page->intree) {
        rb_erase(&page->node, &page->cache->root);
        page->intree = 0;
        page->cache->status.count--;
    }
    if (!list_empty(&page->entry)) {
        list_del_init(&page->entry);
        page->table->count--;
    }
    mbuf_fini(&page->mbuf);
    tav_free(page);
}

// Allocates a page and its entries and works out where the page lives on disk, but does not read
// it. page_get and ext_page_get_nostd pin it and then load it with ext_page_access. On failure it
// returns null with errno set.
TAV_COROUTINE_FN ext_page_t *page_create(ext_cache_t *cache, size_t page_size, uint32_t index, bool nocache) {
    ext_table_t *table = cache->table;
    assert(page_size % TAV_EXTENT_PAGE_SIZE == 0 && page_size <= TAV_BLOCK_SIZE);
    ext_type_t type = table->fops->get_extent_type(cache);
    uint32_t count = ext_blkmaps_per_page(type, page_size);
    size_t stride = ext_blkmap_size(type);

    // A file's extent blocks are split into pages of page_size bytes. The page index divided by
    // the pages per block picks the extent block.
    uint32_t pages_per_block = static_cast<uint32_t>(TAV_BLOCK_SIZE / page_size);
    uint32_t extent_no = index / pages_per_block;
    if (extent_no >= TAV_EXTENT_BLOCKS_PER_FILE) {
        log_error("extent page index %u beyond the file's %d extent blocks, page size: %lu", index,
                  TAV_EXTENT_BLOCKS_PER_FILE, (unsigned long)page_size);
        errno = EFBIG;
        return nullptr;
    }

    uint64_t pblk = 0;
    int ret = table->fops->get_extent_blkno(cache, extent_no, &pblk);
    if (ret < 0) {
        log_error("get_extent_blkno failed: %s, extent page size: %lu, extent page index: %u, "
                  "extent block index: %u",
                  strerror(-ret), (unsigned long)page_size, index, extent_no);
        errno = -ret;
        return nullptr;
    }
    // A zero block number means the extent block is not allocated. This is reported as ENOENT
    // instead of reading block 0.
    if (pblk == 0) {
        log_error("get_extent_blkno failed: %s, extent page size: %lu, extent page index: %u, "
                  "extent block index: %u",
                  strerror(ENOENT), (unsigned long)page_size, index, extent_no);
        errno = ENOENT;
        return nullptr;
    }

    // The header and the entry array come in one zeroed allocation, with the entries following the
    // header page->stride bytes apart.
    ext_page_t *page = static_cast<ext_page_t *>(
        tav_calloc(1, sizeof(ext_page_t) + static_cast<size_t>(count) * stride, TAV_MEM_EXTENT_PAGE));
    if (!page) {
        log_error("out of memory, extent page size:%lu, index:%u", (unsigned long)page_size, index);
        errno = ENOMEM;
        return nullptr;
    }
    INIT_LIST_HEAD(&page->entry);
    page->table = table;
    page->cache = cache;
    page->size = page_size;
    page->index = index;
    page->type = type;
    page->count = count;
    page->stride = static_cast<uint32_t>(stride);
    // With P pages per block, page index 2P + 3 lies in extent block 2 at page offset 3. phy_addr
    // is then that block's byte address plus 3 * page_size.
    page->phy_addr = pblk * TAV_BLOCK_SIZE + static_cast<uint64_t>(index % pages_per_block) * page_size;
    ret = mbuf_init(&page->mbuf, table->engine, nullptr, page_size, ext_mbuf_fops(type));
    if (ret < 0) {
        log_error("mbuf_init failed: (%d)%s, extent page index: %u, phy_addr: %lu", ret, strerror(-ret),
                  index, (unsigned long)page->phy_addr);
        tav_free(page);
        errno = -ret;
        return nullptr;
    }
    batch_runner_init(&page->runner);

    // Only standard-size pages that may be cached enter the tree and the LRU. The others keep an
    // empty entry list, which ext_page_put reads as the sign to free them at their last unpin.
    if (nocache || page_size != TAV_EXTENT_PAGE_SIZE)
        return page;
    // get_extent_blkno may have yielded: another coroutine may have cached
    // the same page meanwhile.
    ext_page_t *existing = tree_insert(cache, page);
    if (existing) {
        mbuf_fini(&page->mbuf);
        tav_free(page);
        return existing;
    }
    // New pages go to the head of the LRU; ext_table_prune evicts from the tail.
    list_add(&page->entry, &table->lru);
    table->count++;
    return page;
}

TAV_COROUTINE_FN ext_page_t *page_get(ext_cache_t *cache, uint32_t index, bool nocache) {
    // Returns the page pinned and loaded, and every success must be matched by one ext_page_put. A
    // hit moves the page to the LRU head; a miss creates it.
    ext_page_t *page = tree_find(cache, index);
    if (page) {
        cache->status.hit++;
        list_del_init(&page->entry);
        list_add(&page->entry, &cache->table->lru);
    } else {
        cache->status.miss++;
        page = page_create(cache, TAV_EXTENT_PAGE_SIZE, index, nocache);
        if (!page)
            return nullptr;
    }
    // The pin is taken before the load, which may yield, so pruning cannot free the page in the
    // meantime.
    page->in_use++;
    int ret = ext_page_access(page);
    if (ret < 0) {
        log_error("ext_page_access failed: (%d)%s, extent page index: %u, phy_addr: %lu", ret, strerror(-ret),
                  index, (unsigned long)page->phy_addr);
        // Dropping the pin frees an uncached page and leaves a cached one in place for a later
        // attempt.
        ext_page_put(page);
        errno = -ret;
        return nullptr;
    }
    return page;
}

bool bits_all(const blkmap_t *map, uint32_t sbit, uint32_t bcnt, bool set) {
    // Returns true when every bit in [sbit, sbit + bcnt) has the wanted value.
    assert(sbit + bcnt <= bitmap_bits(map_type(map)));
    // When the range stays inside one byte, the test is a single mask: sbit 3 and bcnt 2 give mask
    // 0x18 over byte 0. A bcnt of 0 skips this path and goes to the bitarray helpers.
    if (bcnt > 0 && sbit / 8 == (sbit + bcnt - 1) / 8) { // one byte, as for a 4 KiB request
        const unsigned mask = ((1u << bcnt) - 1) << (sbit % 8);
        return (map->bitmaps[sbit / 8] & mask) == (set ? mask : 0);
    }
    return set ? bmap_is_bits_set(map->bitmaps, sbit, bcnt) : bmap_is_bits_clr(map->bitmaps, sbit, bcnt);
}

void update_bits(blkmap_t *map, uint32_t sbit, uint32_t bcnt, bool set) {
    // Changes bits only on MAPPED entries, and only when some bit actually differs. Repeated set
    // or clear calls therefore leave the page clean and the cached checksum valid.
    assert(map->state == TAV_BLKMAP_STATE_MAPPED);
    assert(sbit + bcnt <= bitmap_bits(map_type(map)));
    if (bits_all(map, sbit, bcnt, set))
        return;
    if (set)
        bmap_bits_set(map->bitmaps, sbit, bcnt);
    else
        bmap_bits_free(map->bitmaps, sbit, bcnt);
    map->sum_valid = 0;
    ext_page_mark_dirty(map->page);
}

} // namespace

// ---- formats ------------------------------------------------------------------

uint32_t ext_blkmaps_per_page(ext_type_t type, size_t page_size) {
    // Number of entries that fit in a page. Any leftover bytes at the end of the page are unused.
    assert(page_size > 0 && page_size % TAV_EXTENT_PAGE_SIZE == 0);
    return static_cast<uint32_t>(page_size / desc_of(type)->blkmap_ondisk_size);
}

size_t ext_blkmap_ondisk_size(ext_type_t type) {
    return desc_of(type)->blkmap_ondisk_size;
}
size_t ext_blkmap_size(ext_type_t type) {
    return desc_of(type)->blkmap_size;
}
const mbuf_fops_t *ext_mbuf_fops(ext_type_t type) {
    return desc_of(type)->mbuf_fops;
}
void ext_blkmap_ondisk_format(ext_type_t type, void *buf) {
    desc_of(type)->blkmap_ondisk_format(buf);
}

uint32_t ext_iblocks_per_page(ext_type_t type, size_t page_size) {
    // Logical blocks covered by one page: the entry count divided by the entries per block, which
    // is 1 for whole-block maps.
    return ext_blkmaps_per_page(type, page_size) / entries_per_iblock(type);
}

TAV_COROUTINE_FN int ext_block_format(ioengine *engine, uint64_t pblock, ext_type_t type) {
    // Writes one extent block of empty entries. One page is formatted into a buffer, and that same
    // buffer is written TAV_EXTENT_PAGES_PER_BLOCK times in a single vectored write at the block's
    // byte offset. Returns 0 or the negative write error.
    void *buf = tav_iobuf_get(TAV_EXTENT_PAGE_SIZE, TAV_MEM_IO_ALIGNED_BUFFER);
    if (!buf) {
        log_error("tav_iobuf_get: %s", strerror(ENOMEM));
        return -ENOMEM;
    }
    size_t esize = ext_blkmap_ondisk_size(type);
    for (size_t off = 0; off < TAV_EXTENT_PAGE_SIZE; off += esize)
        ext_blkmap_ondisk_format(type, static_cast<char *>(buf) + off);
    struct iovec iov[TAV_EXTENT_PAGES_PER_BLOCK];
    for (auto &v : iov) {
        v.iov_base = buf;
        v.iov_len = TAV_EXTENT_PAGE_SIZE;
    }
    off_t offset = static_cast<off_t>(pblock * TAV_BLOCK_SIZE);
    int ret = ioengine_co_pwritevn(engine, iov, TAV_EXTENT_PAGES_PER_BLOCK, offset);
    if (ret < 0)
        log_error("co_pwritev: %d(%s), offset: %lu", ret, strerror(-ret), (unsigned long)offset);
    tav_iobuf_put(buf);
    return ret < 0 ? ret : 0;
}

// ---- table and cache --------------------------------------------------------------

void ext_table_init(ext_table_t *table, ioengine *engine, const tav_extent_fops *fops, uint32_t max) {
    assert(engine != nullptr);
    assert(fops && fops->get_extent_blkno && fops->get_extent_type);
    table->engine = engine;
    INIT_LIST_HEAD(&table->lru);
    // max is a target for the number of cached pages, not a hard cap: pinned and dirty pages are
    // never evicted.
    table->max = max;
    table->count = 0;
    table->fops = fops;
    table->flushing_cache = 0;
}

void ext_table_destroy(ext_table_t *table) {
    list_head *pos, *n;
    // Every cached page of every cache on this table must be unpinned by now. Uncached pages are
    // not on the LRU and are not seen here.
    list_for_each_safe(pos, n, &table->lru) {
        ext_page_t *page = list_entry(pos, ext_page_t, entry);
        assert(page->in_use == 0);
        page_destroy(page);
    }
    assert(table->count == 0);
}

void ext_table_set_lru(ext_table_t *table, uint32_t max) {
    // Lowering max prunes at once; raising it evicts nothing.
    table->max = max;
    ext_table_prune(table);
}

void ext_table_prune(ext_table_t *table) {
    // Evicts from the LRU tail, the least recently used end, until count is back at max. Pinned
    // and dirty pages are skipped, so count may stay above max, and nothing is evicted while
    // flushing_cache is set.
    if (table->flushing_cache || table->count <= table->max)
        return;
    list_head *pos = table->lru.prev;
    while (pos != &table->lru && table->count > table->max) {
        // The previous link is saved first because page_destroy unlinks pos.
        list_head *prev = pos->prev;
        ext_page_t *page = list_entry(pos, ext_page_t, entry);
        if (page->in_use == 0 && page->dirty == 0)
            page_destroy(page);
        pos = prev;
    }
}

void ext_table_dump(ext_table_t *table) {
    log_info("extent table: max: %u, count: %u, flushing_cache: %d", table->max, table->count,
             table->flushing_cache);
}

void ext_cache_init(ext_cache_t *cache, ext_table_t *table) {
    cache->table = table;
    cache->root.node = nullptr;
    // status holds the page count and the hit and miss counters.
    cache->status = {};
}

void ext_cache_cleanup(ext_cache_t *cache) {
    // page_destroy erases the page from the tree, so taking the root on each round empties the
    // whole tree.
    while (cache->root.node) {
        ext_page_t *page = page_of_node(cache->root.node);
        assert(page->in_use == 0);
        page_destroy(page);
    }
    assert(cache->status.count == 0);
}

TAV_COROUTINE_FN int ext_cache_flush(ext_cache_t *cache) {
    // Writes every dirty page of this cache. Returns how many were written, 0 when there is
    // nothing to write, or a negative error.
    if (cache->table->count == 0 || cache->status.count == 0)
        return 0;
    // All pages are pinned up front. Writing yields and ext_page_put prunes, so without the pins
    // pages listed here could be freed before their turn.
    uint32_t n = cache->status.count;
    ext_page_t **pages = static_cast<ext_page_t **>(tav_malloc(n * sizeof(*pages), TAV_MEM_OTHER));
    if (!pages)
        return -ENOMEM;
    uint32_t k = 0;
    for (rb_node *node = rb_first(&cache->root); node; node = rb_next(node)) {
        pages[k] = page_of_node(node);
        pages[k]->in_use++;
        k++;
    }
    assert(k == n);
    int ret = 0, written = 0;
    for (uint32_t i = 0; i < n; i++) {
        ext_page_t *page = pages[i];
        // A clean page has nothing to write: it is not even loaded, so that a
        // damaged page nobody changed does not fail the flush.
        if (ret == 0 && page->dirty) {
            int r = ext_page_access(page);
            if (r == 0) {
                r = ext_page_write(page);
                if (r == 0)
                    written++;
            }
            // After the first failure the remaining pages are only unpinned, not written, and the
            // call reports -EIO whatever the underlying error was.
            if (r < 0)
                ret = -EIO;
        }
        ext_page_put(page);
    }
    tav_free(pages);
    return ret < 0 ? ret : written;
}

int ext_cache_is_empty(ext_cache_t *cache) {
    return cache->status.count == 0;
}

ext_type_t ext_cache_blkmap_type(ext_cache_t *cache) {
    return cache->table->fops->get_extent_type(cache);
}

uint32_t ext_cache_max_count(ext_cache_t *cache, uint64_t filesize) {
    // Pages needed to cover filesize bytes, rounded up. With a span of S bytes per page, a size of
    // 2S + 1 needs 3 pages.
    uint64_t span =
        static_cast<uint64_t>(ext_iblocks_per_page(ext_cache_blkmap_type(cache), TAV_EXTENT_PAGE_SIZE)) *
        TAV_BLOCK_SIZE;
    // A size read from the device may be anything: never more pages than a
    // file's extent blocks hold, and no wrap-around.
    uint64_t pages = filesize / span + (filesize % span != 0);
    return static_cast<uint32_t>(
        std::min<uint64_t>(pages, TAV_EXTENT_BLOCKS_PER_FILE * TAV_EXTENT_PAGES_PER_BLOCK));
}

void ext_cache_dump(ext_cache_t *cache) {
    log_info("extent cache: count: %u, hit: %lu, miss: %lu", cache->status.count,
             (unsigned long)cache->status.hit, (unsigned long)cache->status.miss);
    for (rb_node *node = rb_first(&cache->root); node; node = rb_next(node)) {
        ext_page_t *p = page_of_node(node);
        log_info("  page index: %u, phy_addr: %lu, in_use: %u, dirty: %u, state: %d", p->index,
                 (unsigned long)p->phy_addr, p->in_use, p->dirty, (int)p->mbuf.state);
    }
}

int ext_cache_verify(ext_cache_t *cache) {
    // Returns 0 when the tree is a valid red-black tree in index order and its node count matches
    // status.count, otherwise -1.
    if (rb_verify(&cache->root, page_less) < 0)
        return -1;
    uint32_t n = 0;
    for (rb_node *node = rb_first(&cache->root); node; node = rb_next(node))
        n++;
    return n == cache->status.count ? 0 : -1;
}

TAV_COROUTINE_FN int ext_cache_dump_blkmaps(ext_cache_t *cache, uint64_t iblk, char *buf, size_t len,
                                            int whole_page) {
    // Prints into buf either the entries of one logical block or every entry of its page. Returns
    // the characters written, at most len - 1. The page is loaded through the normal cache path
    // and unpinned before returning.
    assert(buf && len > 0);
    buf[0] = '\0';
    ext_page_t *page = nullptr;
    blkmap_t *first = ext_blkmaps_get(cache, iblk, &page);
    if (!first)
        return -errno;
    size_t used = 0;
    uint32_t from, to;
    uint32_t per = entries_per_iblock(page->type);
    if (whole_page) {
        from = 0;
        to = page->count;
    } else {
        // The first entry's slot is its distance from the entry array, counted in strides.
        from = static_cast<uint32_t>(
            (reinterpret_cast<char *>(first) - reinterpret_cast<char *>(page->blkmaps)) / page->stride);
        to = from + per;
    }
    used += snprintf(buf + used, len - used, "page index: %u, phy_addr: %lu, dirty: %u\n", page->index,
                     static_cast<unsigned long>(page->phy_addr), page->dirty);
    // snprintf returns the length it wanted, so used can pass len. Each step checks used < len
    // before writing, and the return value is capped at len - 1.
    for (uint32_t i = from; i < to && used < len; i++) {
        blkmap_t *e = page_entry(page, i);
        used += snprintf(buf + used, len - used,
                         "iblock:%lu islice:%d state:%u pblock:%lu "
                         "pslice:%d bits:",
                         static_cast<unsigned long>(e->iblock), e->islice, e->state,
                         static_cast<unsigned long>(e->pblock), e->pslice);
        for (uint32_t b = 0; b < bitmap_bits(page->type) / 8 && used < len; b++)
            used += snprintf(buf + used, len - used, "%02x", e->bitmaps[b]);
        if (used < len)
            used += snprintf(buf + used, len - used, "\n");
    }
    ext_page_put(page);
    return static_cast<int>(used < len ? used : len - 1);
}

// ---- pages --------------------------------------------------------------------------

TAV_COROUTINE_FN ext_page_t *ext_page_get(ext_cache_t *cache, uint32_t index) {
    return page_get(cache, index, false);
}

TAV_COROUTINE_FN ext_page_t *ext_page_get_nocache(ext_cache_t *cache, uint32_t index) {
    return page_get(cache, index, true);
}

TAV_COROUTINE_FN ext_page_t *ext_page_get_nostd(ext_cache_t *cache, size_t page_size, uint32_t page_index) {
    // Reads one page of any multiple of the standard size and never caches it. The caller must
    // pass a cache with no pages yet. The result is pinned and is freed by its last ext_page_put.
    assert(ext_cache_is_empty(cache));
    ext_page_t *page = page_create(cache, page_size, page_index, true);
    if (!page)
        return nullptr;
    page->in_use++;
    int ret = ext_page_access(page);
    if (ret < 0) {
        log_error("ext_page_access failed: (%d)%s, extent page index: %u, phy_addr: %lu", ret, strerror(-ret),
                  page_index, (unsigned long)page->phy_addr);
        ext_page_put(page);
        errno = -ret;
        return nullptr;
    }
    return page;
}

TAV_COROUTINE_FN int ext_page_access(ext_page_t *page) {
    // Returns mbuf_get's result for the page's mbuf; callers treat a negative value as a failed
    // load.
    return mbuf_get(&page->mbuf);
}

TAV_COROUTINE_FN int ext_page_addressable(ext_cache_t *cache, size_t page_size, uint32_t page_index) {
    // Returns 1 if the page's extent block exists, 0 if it is unallocated or past the file's
    // extent blocks, or a negative error from the lookup. Nothing is read or allocated.
    uint32_t extent_no = page_index / static_cast<uint32_t>(TAV_BLOCK_SIZE / page_size);
    if (extent_no >= TAV_EXTENT_BLOCKS_PER_FILE)
        return 0;
    uint64_t pblk = 0;
    int ret = cache->table->fops->get_extent_blkno(cache, extent_no, &pblk);
    if (ret < 0)
        return ret;
    return pblk != 0;
}

void ext_page_mark_dirty(ext_page_t *page) {
    // dirty counts changes rather than acting as a flag. That lets ext_page_write keep changes
    // made during its write apart from the ones it wrote.
    page->dirty++;
}

TAV_COROUTINE_FN int ext_page_write(ext_page_t *page) {
    if (page->dirty == 0)
        return 0;
    // The count is cleared before the write starts, so changes made while it runs raise it again.
    // On failure the old count is added back, keeping both.
    uint32_t dirty = page->dirty;
    page->dirty = 0;
    // The in-memory entries are the only copy and are changed in place by
    // whoever holds a pin, so there is no private copy that could be stale:
    // no read credential is needed to write them.
    int ret = mbuf_set_unsafe(&page->mbuf);
    log_debug("write extent page %u: %d", page->index, ret);
    if (ret < 0)
        page->dirty += dirty;
    return ret;
}

void ext_page_put(ext_page_t *page) {
    // Drops one pin. A page on the LRU stays cached and may trigger pruning of other pages; a page
    // off the LRU is freed once its last pin goes.
    assert(page->in_use > 0);
    page->in_use--;
    if (list_empty(&page->entry)) {
        if (page->in_use == 0)
            page_destroy(page);
        return;
    }
    ext_table_prune(page->table);
}

ext_cache_t *ext_page_owner(ext_page_t *page) {
    return page->cache;
}

// ---- entries ------------------------------------------------------------------------

TAV_COROUTINE_FN blkmap_t *ext_blkmaps_get(ext_cache_t *cache, uint64_t iblock, ext_page_t **page) {
    // Maps a logical block to the page and slot of its first entry: n = iblock * entries per
    // block, and page = n / entries per page. With a hypothetical 64 entries per page and 4 per
    // block, iblock 40 gives n = 160, page 2, slot 32.
    ext_type_t type = ext_cache_blkmap_type(cache);
    uint64_t n = iblock * entries_per_iblock(type);
    uint64_t index = n / ext_blkmaps_per_page(type, TAV_EXTENT_PAGE_SIZE);
    // Page indexes are 32 bits, so a logical block past that range fails with EFBIG.
    if (index > UINT32_MAX) {
        errno = EFBIG;
        return nullptr;
    }
    ext_page_t *p = ext_page_get(cache, static_cast<uint32_t>(index));
    if (!p)
        return nullptr;
    *page = p;
    // On success the page comes back pinned through page, and the caller must ext_page_put it.
    return ext_page_blkmaps_get(p, iblock);
}

TAV_COROUTINE_FN blkmap_t *ext_blkmap_get(ext_cache_t *cache, uint64_t iblock, int islice,
                                          ext_page_t **page) {
    blkmap_t *first = ext_blkmaps_get(cache, iblock, page);
    return first ? ext_blkmaps_at(first, islice) : nullptr;
}

int ext_page_has_iblock(ext_page_t *page, uint64_t iblock) {
    // Only the first entry of iblock is tested, against this page's range [index * count, index *
    // count + count).
    uint32_t per = entries_per_iblock(page->type);
    uint64_t first = static_cast<uint64_t>(page->index) * page->count;
    uint64_t n = iblock * per;
    return n >= first && n < first + page->count;
}

blkmap_t *ext_page_blkmaps_get(ext_page_t *page, uint64_t iblock) {
    assert(ext_page_has_iblock(page, iblock));
    uint64_t n = iblock * entries_per_iblock(page->type);
    return page_entry(page, static_cast<uint32_t>(n - static_cast<uint64_t>(page->index) * page->count));
}

blkmap_t *ext_page_blkmap_get(ext_page_t *page, uint64_t iblock, int islice) {
    return ext_blkmaps_at(ext_page_blkmaps_get(page, iblock), islice);
}

blkmap_t *ext_page_blkmap_get_index(ext_page_t *page, uint32_t index) {
    return page_entry(page, index);
}

uint64_t ext_page_find_goal(ext_page_t *page, uint64_t iblock) {
    // Suggests a physical block for iblock: one past the first mapped block of the previous
    // logical block, when that block lies in this page and is mapped. A return of 0 means no
    // suggestion.
    if (iblock == 0 || !ext_page_has_iblock(page, iblock - 1))
        return 0;
    blkmap_t *prev = ext_page_blkmaps_get(page, iblock - 1);
    uint64_t pblk = ext_blkmaps_first_pblock(prev);
    return pblk ? pblk + 1 : 0;
}

uint64_t ext_blkmap_get_iblock(const blkmap_t *map) {
    return map->iblock;
}
int ext_blkmap_get_islice(const blkmap_t *map) {
    return map->islice;
}

uint64_t ext_blkmap_get_pblock(const blkmap_t *map) {
    // Unmapped entries, ERROR ones included, read as block 0, which the checks never accept for a
    // mapped entry.
    return map->state == TAV_BLKMAP_STATE_MAPPED ? map->pblock : 0;
}

int ext_blkmap_get_pslice(const blkmap_t *map) {
    return map->state == TAV_BLKMAP_STATE_MAPPED ? map->pslice : -1;
}

uint64_t ext_blkmap_get_lba(const blkmap_t *map) {
    // Byte offset of the entry in the file: iblock * block size, plus islice slices for slice
    // entries.
    uint64_t lba = map->iblock * TAV_BLOCK_SIZE;
    if (map->islice >= 0)
        lba += static_cast<uint64_t>(map->islice) * kSliceSize;
    return lba;
}

int64_t ext_blkmap_get_pba(const blkmap_t *map) {
    // Device byte address of a mapped entry, or -1 when the entry is unmapped.
    if (map->state != TAV_BLKMAP_STATE_MAPPED)
        return -1;
    uint64_t pba = map->pblock * TAV_BLOCK_SIZE;
    if (map->pslice >= 0)
        pba += static_cast<uint64_t>(map->pslice) * kSliceSize;
    return static_cast<int64_t>(pba);
}

blkmap_t *ext_blkmap_to_blkmaps(blkmap_t *map) {
    // Steps back islice strides to slot 0 of the entry's group. Block entries (islice -1) and slot
    // 0 are returned unchanged.
    if (map->islice <= 0)
        return map;
    return reinterpret_cast<blkmap_t *>(reinterpret_cast<char *>(map) -
                                        static_cast<size_t>(map->islice) * map->page->stride);
}

blkmap_t *ext_blkmaps_at(blkmap_t *blkmaps, int islice) {
    // blkmaps must be slot 0 of a group, and slot islice lies islice strides further on. A block
    // map has a single entry, so islice must be 0 or -1.
    if (!is_slice_type(map_type(blkmaps))) {
        assert(islice <= 0);
        return blkmaps;
    }
    assert(islice >= 0 && islice < TAV_SLICES_PER_BLOCK && blkmaps->islice == 0);
    return reinterpret_cast<blkmap_t *>(reinterpret_cast<char *>(blkmaps) +
                                        static_cast<size_t>(islice) * blkmaps->page->stride);
}

uint64_t ext_blkmaps_get_pblock(blkmap_t *blkmaps, int islice) {
    return ext_blkmap_get_pblock(ext_blkmaps_at(blkmaps, islice));
}

int ext_blkmaps_get_pslice(blkmap_t *blkmaps, int islice) {
    return ext_blkmap_get_pslice(ext_blkmaps_at(blkmaps, islice));
}

uint64_t ext_blkmaps_first_pblock(blkmap_t *blkmaps) {
    // Returns the physical block of the first mapped slot, scanning slots in order, or 0 when none
    // is mapped.
    if (!is_slice_type(map_type(blkmaps)))
        return ext_blkmap_get_pblock(blkmaps);
    for (int s = 0; s < TAV_SLICES_PER_BLOCK; s++) {
        uint64_t pblk = ext_blkmaps_get_pblock(blkmaps, s);
        if (pblk)
            return pblk;
    }
    return 0;
}

int ext_blkmaps_pslice_count(blkmap_t *blkmaps) {
    // Counts the mapped slots in the group. A mapped whole-block entry counts as all slices.
    if (!is_slice_type(map_type(blkmaps)))
        return blkmaps->state == TAV_BLKMAP_STATE_MAPPED ? TAV_SLICES_PER_BLOCK : 0;
    int n = 0;
    for (int s = 0; s < TAV_SLICES_PER_BLOCK; s++)
        n += ext_blkmaps_at(blkmaps, s)->state == TAV_BLKMAP_STATE_MAPPED;
    return n;
}

void ext_blkmap_update_pblock(blkmap_t *map, uint64_t pblock, int pslice, blkmap_op_t op) {
    // Single path for every change to an entry's mapping. Each op checks the state it needs and
    // calls the table hooks, then the cached checksum is voided and the page marked dirty.
    ext_page_t *page = map->page;
    const tav_extent_fops *fops = page->table->fops;
    assert(pblock != 0 && pslice < TAV_SLICES_PER_BLOCK);
    assert(is_slice_type(page->type) ? pslice >= 0 : pslice == -1);
    switch (op) {
    case TAV_BLKMAP_OP_SET:
        assert(map->state != TAV_BLKMAP_STATE_MAPPED);
        map->pblock = pblock;
        map->pslice = static_cast<int8_t>(pslice);
        map->state = TAV_BLKMAP_STATE_MAPPED;
        // A freshly mapped block holds nothing written yet: an entry that was
        // only unmapped still carries the bits of its former block.
        memset(map->bitmaps, 0, bitmap_bits(page->type) / 8);
        // The map hook runs after the entry is mapped, so it sees the new block.
        if (fops->block_map_hook)
            fops->block_map_hook(page->cache, map);
        break;
    case TAV_BLKMAP_OP_DELETE:
    case TAV_BLKMAP_OP_UNMAP:
        assert(map->state == TAV_BLKMAP_STATE_MAPPED);
        assert(map->pblock == pblock && map->pslice == pslice);
        // The unmap hook runs while the entry still shows MAPPED with its old block.
        if (fops->block_unmap_hook)
            fops->block_unmap_hook(page->cache, map);
        map->state = TAV_BLKMAP_STATE_DELETED;
        // DELETE forgets the block and its bits. UNMAP keeps pblock, pslice and the bits in the
        // DELETED entry, which is why OP_SET clears the bits again.
        if (op == TAV_BLKMAP_OP_DELETE) {
            map->pblock = 0;
            map->pslice = -1;
            memset(map->bitmaps, 0, bitmap_bits(page->type) / 8);
        }
        break;
    case TAV_BLKMAP_OP_REPLACE:
        assert(map->state == TAV_BLKMAP_STATE_MAPPED);
        // REPLACE moves a mapped entry to another block, keeps its bits and state, and calls no
        // hook.
        map->pblock = pblock;
        map->pslice = static_cast<int8_t>(pslice);
        break;
    default: assert(!"unknown block-map operation");
    }
    map->sum_valid = 0;
    ext_page_mark_dirty(page);
}

void ext_blkmap_set_pblock(blkmap_t *map, uint64_t pblock, int pslice) {
    ext_blkmap_update_pblock(map, pblock, pslice, TAV_BLKMAP_OP_SET);
}
void ext_blkmap_delete_pblock(blkmap_t *map, uint64_t pblock, int pslice) {
    ext_blkmap_update_pblock(map, pblock, pslice, TAV_BLKMAP_OP_DELETE);
}
void ext_blkmap_unmap_pblock(blkmap_t *map, uint64_t pblock, int pslice) {
    ext_blkmap_update_pblock(map, pblock, pslice, TAV_BLKMAP_OP_UNMAP);
}
void ext_blkmap_replace_pblock(blkmap_t *map, uint64_t pblock, int pslice) {
    ext_blkmap_update_pblock(map, pblock, pslice, TAV_BLKMAP_OP_REPLACE);
}

static void check_slice_pair(int islice, int pslice) {
    (void)islice;
    (void)pslice;
    // Slice entries pass both slots as non-negative; whole-block entries pass both as -1.
    assert((islice >= 0 && pslice >= 0) || (islice == -1 && pslice == -1));
}

void ext_blkmaps_set_pblock(blkmap_t *blkmaps, int islice, uint64_t pblock, int pslice) {
    check_slice_pair(islice, pslice);
    ext_blkmap_set_pblock(ext_blkmaps_at(blkmaps, islice), pblock, pslice);
}
void ext_blkmaps_delete_pblock(blkmap_t *blkmaps, int islice, uint64_t pblock, int pslice) {
    check_slice_pair(islice, pslice);
    ext_blkmap_delete_pblock(ext_blkmaps_at(blkmaps, islice), pblock, pslice);
}
void ext_blkmaps_replace_pblock(blkmap_t *blkmaps, int islice, uint64_t pblock, int pslice) {
    check_slice_pair(islice, pslice);
    ext_blkmap_replace_pblock(ext_blkmaps_at(blkmaps, islice), pblock, pslice);
}

void ext_blkmap_set_bits(blkmap_t *map, uint32_t sbit, uint32_t bcnt) {
    update_bits(map, sbit, bcnt, true);
}
void ext_blkmap_clr_bits(blkmap_t *map, uint32_t sbit, uint32_t bcnt) {
    update_bits(map, sbit, bcnt, false);
}
void ext_blkmaps_set_bits(blkmap_t *blkmaps, int islice, uint32_t sbit, uint32_t bcnt) {
    update_bits(ext_blkmaps_at(blkmaps, islice), sbit, bcnt, true);
}
void ext_blkmaps_clr_bits(blkmap_t *blkmaps, int islice, uint32_t sbit, uint32_t bcnt) {
    update_bits(ext_blkmaps_at(blkmaps, islice), sbit, bcnt, false);
}
int ext_blkmap_is_bits_set(const blkmap_t *map, uint32_t sbit, uint32_t bcnt) {
    return bits_all(map, sbit, bcnt, true);
}
int ext_blkmap_is_bits_clr(const blkmap_t *map, uint32_t sbit, uint32_t bcnt) {
    return bits_all(map, sbit, bcnt, false);
}
int ext_blkmaps_is_bits_set(blkmap_t *blkmaps, int islice, uint32_t sbit, uint32_t bcnt) {
    return bits_all(ext_blkmaps_at(blkmaps, islice), sbit, bcnt, true);
}
int ext_blkmaps_is_bits_clr(blkmap_t *blkmaps, int islice, uint32_t sbit, uint32_t bcnt) {
    return bits_all(ext_blkmaps_at(blkmaps, islice), sbit, bcnt, false);
}
int ext_blkmaps_all_bits_clr(blkmap_t *blkmaps, int islice) {
    // Returns true when no bit of the entry's whole bitmap is set.
    blkmap_t *map = ext_blkmaps_at(blkmaps, islice);
    return bits_all(map, 0, bitmap_bits(map_type(map)), false);
}

// ---- request batching -------------------------------------------------------------------

TAV_COROUTINE_FN void ext_page_batch_run(ext_page_t *page, req_t *req, batch_process_fn batch_process,
                                         void *data) {
    // Each page has its own runner, set up in page_create, so requests passed here are batched per
    // page.
    batch_request_run(&page->runner, req, batch_process, data);
}

TAV_COROUTINE_FN void ext_page_batch_run_all(ext_page_t *page, req_t *const *reqs, int n,
                                             batch_process_fn batch_process, void *data) {
    batch_request_run_all(&page->runner, reqs, n, batch_process, data);
}

ext_page_t *ext_page_from_batch(batch_t *runner) {
    // Steps back from the embedded batch runner to its page, for batch callbacks that receive only
    // the runner.
    return reinterpret_cast<ext_page_t *>(reinterpret_cast<char *>(runner) - offsetof(ext_page_t, runner));
}
