/*
 * Keeps the superblock of a tav instance: it computes and checks the on-disk geometry, formats a
 * device, loads the record and writes it back through an mbuf, and hands out inode numbers. The
 * record lives in two page copies, A and B, and a write goes to the copy whose parity matches the
 * generation; sb_get_offset bumps the generation only after a successful write, so a failed write
 * never touches the other copy. tav_sb_load checks both copies, keeps the newer one, and leaves
 * the mbuf STALE so the first tav_sb_read loads it through sb_mbuf_fops. A change runs
 * tav_sb_read, then edits, then tav_sb_write, with no yield in between, as mbuf_set requires.
 * Inode numbers come from the bitmap in tav_ino_ctx, and their groups are formatted on demand and
 * counted in s_inode_active_group.
 */
#include "super.h"

#include <assert.h>
#include <errno.h>
#include <md5.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "clock.h"
#include "bitarray.h"
#include "checksum.h"
#include "logger.h"
#include "memory.h"
#include "xdict.h"
#include "zmap.h"

namespace {

uint64_t now_ns() {
    return tav_realtime_ns();
}

uint64_t div_round_up(uint64_t a, uint64_t b) {
    // Rounds the quotient up: 10 and 4 give 2 plus 1 for the remainder, which is 3, while 8 and 4
    // stay 2.
    return a / b + (a % b != 0);
}

/* Page checksum: bytes 8..4095, everything after the checksum field. */
uint64_t sb_page_checksum(const void *page) {
    // Skips the first eight bytes because tav_sb_page_encode stores the sum there, at the start of
    // the page, after computing it.
    return xxhash_64(static_cast<const uint8_t *>(page) + sizeof(uint64_t),
                     TAV_SB_PAGE_SIZE - sizeof(uint64_t));
}

tav_sb_info *sb_from_mbuf(mbuf *mb) {
    // Recovers the enclosing tav_sb_info by subtracting the member offset, so it is valid only for
    // the mbuf embedded in a tav_sb_info, which is where tav_sb_load installs sb_mbuf_fops.
    return reinterpret_cast<tav_sb_info *>(reinterpret_cast<char *>(mb) - offsetof(tav_sb_info, mbuf));
}

/* Copy selection by generation; see the header. */
off_t sb_get_offset(mbuf *mb, int is_write) {
    tav_sb_info *sb = sb_from_mbuf(mb);
    meta_head *h = &sb->tav_disk_sb.s_header;
    // A write bumps the generation only when the previous write succeeded (last_errno 0); a retry
    // after a failure keeps the generation and so writes the same copy again, leaving the other
    // copy intact.
    if (is_write && sb->last_errno == 0)
        h->generation++;
    const uint64_t gen = h->generation;
    uint64_t g;
    if (is_write) {
        g = gen;
    } else {
        // A read after a failed write takes the other parity. Example: a write bumps generation 4
        // to 5 and targets copy B; if it fails, the read uses 6, which is even, so copy A, which
        // still holds 4, and unserialising that copy restores 4 in memory.
        g = sb->last_errno == 0 ? gen : gen + 1;
    }
    log_trace("%s generation:%ld, last_errno:%d", is_write ? "write" : "read", static_cast<long>(gen),
              sb->last_errno);
    // Odd generations go to copy B and even ones to copy A; format writes generation 0 to both
    // copies.
    return (g & 1) ? TAV_SB_COPY_B_OFFSET : TAV_SB_COPY_A_OFFSET;
}

int sb_serialize(mbuf *mb, void *buffer, size_t size) {
    (void)size;
    // Encodes the whole page, checksum included, and always returns 0.
    tav_sb_page_encode(&sb_from_mbuf(mb)->tav_disk_sb, buffer);
    return 0;
}

/* A copy is taken only when it is legal and its geometry is possible on
 * the device as it is now (a volume may have grown since the start): a copy
 * that fails either is never trusted, nor written back. */
int sb_unserialize_into(ioengine *engine, tav_sb_ondisk *dsb, const void *buffer) {
    // Header, state and checksum are checked first, so the layout check below reads its figures
    // only from a page that passed them.
    if (tav_sb_is_legal(buffer) != 0)
        return -1;
    ioengine_statdev dev = {};
    // The device size is asked for at each load, so a copy is judged against the device as it is
    // now.
    int ret = ioengine_statdev_get(engine, &dev);
    if (ret < 0) {
        log_error("tav_sb: device size unknown: %d(%s)", ret, strerror(-ret));
        return -1;
    }
    if (tav_sb_check_layout(static_cast<const tav_sb_ondisk *>(buffer), dev.phy_length / TAV_BLOCK_SIZE,
                            true) != 0)
        return -1;
    // The record is copied only after every check has passed, so a rejected page leaves dsb
    // unchanged.
    memcpy(dsb, buffer, sizeof(*dsb));
    return 0;
}

int sb_unserialize(mbuf *mb, const void *buffer, size_t size) {
    (void)size;
    return sb_unserialize_into(mb->engine, &sb_from_mbuf(mb)->tav_disk_sb, buffer);
}

const mbuf_fops_t sb_mbuf_fops = {
    .get_offset = sb_get_offset,
    .serialize = sb_serialize,
    .unserialize = sb_unserialize,
};

/* The first check a superblock page fails, in the order of tav_sb_is_legal,
 * with the value it found (NONE: legal). */
enum class sb_fault { NONE, MAGIC, VERSION, LENGTH, TYPE, STATE, CHECKSUM };

// Stops at the first failing check and puts the offending field in *value; MAGIC and CHECKSUM
// leave it 0.
sb_fault sb_first_fault(const void *page, uint64_t *value) {
    const tav_sb_ondisk *dsb = static_cast<const tav_sb_ondisk *>(page);
    const meta_head *h = &dsb->s_header;
    *value = 0;
    if (memcmp(h->magic, TAV_SB_MAGIC, 7) != 0)
        return sb_fault::MAGIC;
    if (h->version != TAV_SB_VERSION_1 && h->version != TAV_SB_VERSION_2 &&
        h->version != TAV_SB_VERSION_UPGRADING) {
        *value = h->version;
        return sb_fault::VERSION;
    }
    if (h->length != TAV_SB_LENGTH) {
        *value = h->length;
        return sb_fault::LENGTH;
    }
    if (h->type != TAV_META_SUPER) {
        *value = h->type;
        return sb_fault::TYPE;
    }
    if (dsb->s_state != TAV_STAT_STOPPED && dsb->s_state != TAV_STAT_RUNNING) {
        *value = dsb->s_state;
        return sb_fault::STATE;
    }
    // The checksum is checked last, so a page with a bad header is reported for that header rather
    // than as a checksum mismatch.
    if (h->checksum != sb_page_checksum(page))
        return sb_fault::CHECKSUM;
    return sb_fault::NONE;
}

// Returns 0 for a legal page and 1 otherwise; it logs the reason and dumps the record only when
// verbose is set.
int sb_check(const void *page, bool verbose) {
    const tav_sb_ondisk *dsb = static_cast<const tav_sb_ondisk *>(page);
    uint64_t v;
    const sb_fault fault = sb_first_fault(page, &v);
    if (fault == sb_fault::NONE)
        return 0;
    if (verbose) {
        switch (fault) {
        case sb_fault::MAGIC: log_error("tav_sb: invalid magic: %.8s", dsb->s_header.magic); break;
        case sb_fault::VERSION: log_error("tav_sb: invalid version: %lu", v); break;
        case sb_fault::LENGTH: log_error("tav_sb: invalid length: %lu", v); break;
        case sb_fault::TYPE: log_error("tav_sb: invalid type: %lu", v); break;
        case sb_fault::STATE: log_error("tav_sb: state is illegal: %lu", v); break;
        case sb_fault::CHECKSUM: log_error("tav_sb: checksum failed"); break;
        case sb_fault::NONE: break;
        }
        tav_sb_dump_record("tav_sb check failed", dsb);
    }
    return 1;
}

const char *errstr(int err) {
    // Accepts an errno of either sign, because callers pass negative return values.
    return strerror(err < 0 ? -err : err);
}

TAV_COROUTINE_FN int write_block_image(ioengine *engine, const void *buf, blkno_t blk) {
    // Turns the block number into a byte offset by shifting, and writes exactly one block.
    return ioengine_co_pwriten(engine, buf, TAV_BLOCK_SIZE, static_cast<off_t>(blk << TAV_BLOCK_SHIFT));
}

void log_time_field(const char *name, uint64_t ns) {
    // Splits the nanosecond count into whole seconds and the remainder for time2str_nsec.
    log_info("%-22s%s", name,
             time2str_nsec(static_cast<long>(ns / 1000000000ULL), static_cast<long>(ns % 1000000000ULL)));
}

} // namespace

/* ---- layout and format --------------------------------------------------- */

void tav_sb_geometry_of(uint64_t blocks_count, uint64_t inode_max_group, tav_sb_geometry *geo) {
    assert(inode_max_group >= 1 && inode_max_group <= TAV_SB_INODE_MAX_GROUPS);
    // Zone-map pages needed for blocks_count at TAV_ZMAP_PAGE_BITMAP_SIZE blocks per page, rounded
    // up.
    uint64_t pages = div_round_up(blocks_count, TAV_ZMAP_PAGE_BITMAP_SIZE);
    geo->inode_max_count = TAV_SB_INODE_PER_GROUP * inode_max_group;
    geo->inode_blocks = geo->inode_max_count * TAV_INODE_PAGESIZE * 2 / TAV_BLOCK_SIZE;
    geo->first_bitmap_block = TAV_SB_FIRST_INODE_BLOCK + geo->inode_blocks;
    geo->bitmap_blocks =
        std::max<uint64_t>(TAV_SB_MIN_BITMAP_BLOCKS, div_round_up(pages, TAV_ZMAP_PAGE_PER_BLOCK));
    // The +1 leaves one block between the map and the data area; tav_sb_format writes the backup
    // block image there, at first_data_block - 1.
    geo->first_data_block = geo->first_bitmap_block + geo->bitmap_blocks + 1;
}

uint64_t tav_sb_blocks_covered(uint64_t bitmap_blocks) {
    const uint64_t per_block = TAV_ZMAP_PAGE_PER_BLOCK * TAV_ZMAP_PAGE_BITMAP_SIZE;
    // Saturates at UINT64_MAX instead of wrapping, so a very large s_bitmap_blocks counts as
    // covering every block instead of a few.
    return bitmap_blocks > UINT64_MAX / per_block ? UINT64_MAX : bitmap_blocks * per_block;
}

/* 0 when the geometry is possible on the device; else 1 with the first
 * figure that is not, as "<field>=<value>, expected <what>", in `why`. */
static int sb_layout_fault(const tav_sb_ondisk *dsb, uint64_t device_blocks, char *why, size_t whylen) {
    const char *field = nullptr;
    uint64_t value = 0;
    char expected[96];
    // Each recorder stores the field, its value and the expected figure, then returns false, so
    // `return want(...)` both records the fault and ends check().
    auto want = [&](const char *f, uint64_t v, uint64_t exp) {
        field = f;
        value = v;
        snprintf(expected, sizeof(expected), "%lu", exp);
        return false;
    };
    auto want_range = [&](const char *f, uint64_t v, uint64_t lo, uint64_t hi) {
        field = f;
        value = v;
        snprintf(expected, sizeof(expected), "%lu..%lu", lo, hi);
        return false;
    };
    // Each figure is checked before anything computed from it is trusted.
    auto check = [&]() {
        if (dsb->s_block_size != TAV_BLOCK_SIZE)
            return want("s_block_size", dsb->s_block_size, TAV_BLOCK_SIZE);
        if (dsb->s_first_inode_block != TAV_SB_FIRST_INODE_BLOCK)
            return want("s_first_inode_block", dsb->s_first_inode_block, TAV_SB_FIRST_INODE_BLOCK);
        if (dsb->s_inode_size != TAV_INODE_PAGESIZE)
            return want("s_inode_size", dsb->s_inode_size, TAV_INODE_PAGESIZE);
        if (dsb->s_inode_per_group != TAV_SB_INODE_PER_GROUP)
            return want("s_inode_per_group", dsb->s_inode_per_group, TAV_SB_INODE_PER_GROUP);
        if (dsb->s_inode_max_group < 1 || dsb->s_inode_max_group > TAV_SB_INODE_MAX_GROUPS)
            return want_range("s_inode_max_group", dsb->s_inode_max_group, 1, TAV_SB_INODE_MAX_GROUPS);
        // The upper bound is s_inode_max_group, which the line above has already range-checked.
        if (dsb->s_inode_active_group < 1 || dsb->s_inode_active_group > dsb->s_inode_max_group)
            return want_range("s_inode_active_group", dsb->s_inode_active_group, 1, dsb->s_inode_max_group);
        tav_sb_geometry geo;
        // The geometry is recomputed from the record's own blocks count and group count, both of
        // them already checked, and compared figure by figure.
        tav_sb_geometry_of(dsb->s_blocks_count, dsb->s_inode_max_group, &geo);
        if (dsb->s_inode_max_count != geo.inode_max_count)
            return want("s_inode_max_count", dsb->s_inode_max_count, geo.inode_max_count);
        if (dsb->s_inode_blocks != geo.inode_blocks)
            return want("s_inode_blocks", dsb->s_inode_blocks, geo.inode_blocks);
        if (dsb->s_first_bitmap_block != geo.first_bitmap_block)
            return want("s_first_bitmap_block", dsb->s_first_bitmap_block, geo.first_bitmap_block);
        // A record may not claim more blocks than the device has now; the message gives the legal
        // range, from one past the first data block up to the device size.
        if (dsb->s_blocks_count > device_blocks)
            return want_range("s_blocks_count", dsb->s_blocks_count, geo.first_data_block + 1, device_blocks);
        // An expansion grows s_blocks_count only within what the zone map
        // made at format time describes; the map never moves or shrinks.
        if (dsb->s_bitmap_blocks < TAV_SB_MIN_BITMAP_BLOCKS ||
            tav_sb_blocks_covered(dsb->s_bitmap_blocks) < dsb->s_blocks_count ||
            dsb->s_bitmap_blocks >= device_blocks)
            return want_range("s_bitmap_blocks", dsb->s_bitmap_blocks, geo.bitmap_blocks, device_blocks - 1);
        // The data area must begin one block after the map the record declares, not the map its
        // blocks count would need now. Example: geo.first_bitmap_block 100 and s_bitmap_blocks 8
        // give first_data 109.
        uint64_t first_data = geo.first_bitmap_block + dsb->s_bitmap_blocks + 1;
        // A zone map larger than the format's figure is legal only in front
        // of the data area: one that would run into it names the map.
        if (dsb->s_bitmap_blocks > geo.bitmap_blocks && first_data > dsb->s_first_data_block &&
            dsb->s_first_data_block >= geo.first_data_block)
            return want_range("s_bitmap_blocks", dsb->s_bitmap_blocks, geo.bitmap_blocks,
                              dsb->s_first_data_block - geo.first_bitmap_block - 1);
        // Also reached when the declared map is no larger than the format figure, ends before
        // s_first_data_block, or s_first_data_block lies below geo.first_data_block; in each of
        // these cases a mismatch is reported against the data start.
        if (dsb->s_first_data_block != first_data)
            return want("s_first_data_block", dsb->s_first_data_block, first_data);
        // At least one data block must follow the start of the data area.
        if (dsb->s_blocks_count <= first_data)
            return want_range("s_blocks_count", dsb->s_blocks_count, first_data + 1, device_blocks);
        return true;
    };
    if (check())
        return 0;
    // Puts together "<field>=<value>, expected <what>" from what the failing recorder stored.
    snprintf(why, whylen, "%s=%lu, expected %s", field, value, expected);
    return 1;
}

int tav_sb_check_layout(const tav_sb_ondisk *dsb, uint64_t device_blocks, bool verbose) {
    char why[160];
    // The reason is built even when verbose is off, but it is logged only when verbose is on.
    if (sb_layout_fault(dsb, device_blocks, why, sizeof(why)) == 0)
        return 0;
    if (verbose) {
        log_error("tav_sb: invalid geometry: %s", why);
        tav_sb_dump_record("tav_sb check failed", dsb);
    }
    return 1;
}

int tav_sb_explain(const void *copy_a, const void *copy_b, uint64_t device_bytes, char *out, size_t len) {
    // Leaves `out` empty for the case where both copies are good.
    if (len > 0)
        out[0] = '\0';
    // What is wrong with each copy, in the user's words ("" when it is good).
    char why[2][192];
    const void *pages[2] = {copy_a, copy_b};
    bool magic[2];
    for (int i = 0; i < 2; i++) {
        uint64_t v;
        const sb_fault fault = sb_first_fault(pages[i], &v);
        // magic[i] is true for every fault except MAGIC, and also for a good copy.
        magic[i] = fault != sb_fault::MAGIC;
        switch (fault) {
        case sb_fault::MAGIC: snprintf(why[i], sizeof(why[i]), "no superblock magic"); break;
        case sb_fault::VERSION: snprintf(why[i], sizeof(why[i]), "unknown format version %lu", v); break;
        case sb_fault::LENGTH: snprintf(why[i], sizeof(why[i]), "record length %lu instead of %d", v,
                                        static_cast<int>(TAV_SB_LENGTH)); break;
        case sb_fault::TYPE: snprintf(why[i], sizeof(why[i]), "record type %lu instead of %d", v,
                                      static_cast<int>(TAV_META_SUPER)); break;
        case sb_fault::STATE: snprintf(why[i], sizeof(why[i]), "impossible state %lu", v); break;
        case sb_fault::CHECKSUM: snprintf(why[i], sizeof(why[i]), "checksum mismatch"); break;
        // A page that passes its header checks still counts as bad if its geometry does not fit
        // the device; only a page that also passes that check leaves why[i] empty.
        case sb_fault::NONE: {
            char layout[160];
            if (sb_layout_fault(static_cast<const tav_sb_ondisk *>(pages[i]), device_bytes / TAV_BLOCK_SIZE,
                                layout, sizeof(layout)) != 0)
                snprintf(why[i], sizeof(why[i]), "geometry %s (a device of %lu bytes)", layout, device_bytes);
            else
                why[i][0] = '\0';
            break;
        }
        }
    }
    // Both copies are good: returns 0 with `out` empty.
    if (why[0][0] == '\0' && why[1][0] == '\0')
        return 0;
    // Neither copy carries the magic, so the device is reported as holding no instance at all, and
    // only copy A's offset is named.
    if (!magic[0] && !magic[1]) {
        snprintf(out, len, "holds no tav instance: no superblock magic at 0x%x", TAV_SB_COPY_A_OFFSET);
    } else if (strcmp(why[0], why[1]) == 0) {
        snprintf(out, len, "holds no valid tav superblock: %s at 0x%x and 0x%x", why[0], TAV_SB_COPY_A_OFFSET,
                 TAV_SB_COPY_B_OFFSET);
    } else if (why[0][0] != '\0' && why[1][0] != '\0') {
        snprintf(out, len, "holds no valid tav superblock: %s at 0x%x, %s at 0x%x", why[0],
                 TAV_SB_COPY_A_OFFSET, why[1], TAV_SB_COPY_B_OFFSET);
    } else {
        // Only one copy is bad in this branch, and only its reason and offset are reported.
        const int i = why[0][0] != '\0' ? 0 : 1;
        snprintf(out, len, "holds no valid tav superblock: %s at 0x%x", why[i],
                 i == 0 ? TAV_SB_COPY_A_OFFSET : TAV_SB_COPY_B_OFFSET);
    }
    return 1;
}

// Needs s_blocks_count and s_inode_max_group already set in dsb, because the geometry is derived
// from them; every layout figure is overwritten, while the uuid and timestamps are left untouched.
void tav_sb_fill_default(tav_sb_ondisk *dsb) {
    meta_head *h = &dsb->s_header;
    memset(h, 0, sizeof(*h));
    memcpy(h->magic, TAV_SB_MAGIC, sizeof(TAV_SB_MAGIC)); /* with its zero byte */
    h->version = TAV_SB_VERSION_2;
    // Generation 0 is even, so the first write after a load bumps it to 1 and goes to copy B.
    h->generation = 0;
    h->length = TAV_SB_LENGTH;
    h->type = TAV_META_SUPER;

    tav_sb_geometry geo;
    tav_sb_geometry_of(dsb->s_blocks_count, dsb->s_inode_max_group, &geo);
    dsb->s_state = TAV_STAT_STOPPED;
    dsb->s_block_size = TAV_BLOCK_SIZE;
    dsb->s_first_inode_block = TAV_SB_FIRST_INODE_BLOCK;
    dsb->s_inode_size = TAV_INODE_PAGESIZE;
    dsb->s_inode_per_group = TAV_SB_INODE_PER_GROUP;
    dsb->s_inode_max_count = geo.inode_max_count;
    dsb->s_inode_blocks = geo.inode_blocks;
    dsb->s_first_bitmap_block = geo.first_bitmap_block;
    dsb->s_bitmap_blocks = geo.bitmap_blocks;
    dsb->s_first_data_block = geo.first_data_block;
    dsb->s_inode_active_group = 1;
    dsb->s_fsck_interval = TAV_SB_FSCK_INTERVAL;
    dsb->s_crash_count = 0;
    dsb->s_crash_limit = TAV_SB_CRASH_LIMIT;
}

// Checks only what the format arguments control: the group range, and that blocks_count leaves at
// least one data block. Either failure is logged and returns -EINVAL.
int tav_sb_check_geometry(const tav_sb_ondisk *dsb) {
    if (dsb->s_inode_max_group < 1 || dsb->s_inode_max_group > TAV_SB_INODE_MAX_GROUPS) {
        log_error("format inode max group must be between 1 and %llu, got %lu", TAV_SB_INODE_MAX_GROUPS,
                  dsb->s_inode_max_group);
        return -EINVAL;
    }
    if (dsb->s_blocks_count <= dsb->s_first_data_block) {
        log_error("format file min blocks_count is : %lu. format blocks count:%lu",
                  dsb->s_first_data_block + 1, dsb->s_blocks_count);
        return -EINVAL;
    }
    return 0;
}

int tav_sb_build(const tav_sb_format_args *args, uint64_t now, tav_sb_ondisk *dsb) {
    // Zeroed before any check, so the caller's record is defined on every return.
    memset(dsb, 0, sizeof(*dsb));
    if (args == nullptr || args->path == nullptr || args->blocks_count == 0) {
        log_error("format arguments incomplete: blocks count and path are required");
        return -EINVAL;
    }
    dsb->s_blocks_count = args->blocks_count;
    dsb->s_inode_max_group = args->inode_max_group;
    /* Checked before the derived fields are trusted: a group count out of
     * range would overflow the inode area into the zone map. */
    if (args->inode_max_group < 1 || args->inode_max_group > TAV_SB_INODE_MAX_GROUPS)
        return tav_sb_check_geometry(dsb);
    tav_sb_fill_default(dsb);
    int ret = tav_sb_check_geometry(dsb);
    if (ret < 0)
        return ret;

    MD5_CTX ctx;
    MD5Init(&ctx);
    // The uuid is the MD5 of the path string, so formatting the same path again gives the same
    // uuid.
    MD5Update(&ctx, reinterpret_cast<const uint8_t *>(args->path), strlen(args->path));
    MD5Final(dsb->s_uuid, &ctx);
    // All three timestamps take the single `now` passed in, so a fresh record has them equal.
    dsb->s_ts_modify = now;
    dsb->s_ts_fsck = now;
    dsb->s_ts_format = now;
    return 0;
}

void tav_sb_page_encode(tav_sb_ondisk *dsb, void *page) {
    // The whole page is zeroed, so the bytes past the record are zero and enter the checksum as
    // zeros.
    memset(page, 0, TAV_SB_PAGE_SIZE);
    memcpy(page, dsb, sizeof(*dsb));
    uint64_t sum = sb_page_checksum(page);
    memcpy(page, &sum, sizeof(sum));
    // The in-memory record gets the same checksum, so it matches the page just encoded.
    dsb->s_header.checksum = sum;
}

int tav_sb_is_legal(const void *page) {
    return sb_check(page, true);
}
int tav_sb_is_legal_quiet(const void *page) {
    return sb_check(page, false);
}

TAV_COROUTINE_FN int tav_sb_format(ioengine *engine, const tav_sb_format_args *args) {
    tav_sb_ondisk dsb;
    int ret = tav_sb_build(args, now_ns(), &dsb);
    if (ret < 0)
        return ret;
    // A start accepts only blocks the device has: a larger count would be
    // formatted and then refused.
    ioengine_statdev dev = {};
    ret = ioengine_statdev_get(engine, &dev);
    if (ret < 0)
        return ret;
    // The same limit tav_sb_check_layout applies at load, checked here so that the format fails
    // before any write.
    if (dsb.s_blocks_count > dev.phy_length / TAV_BLOCK_SIZE) {
        log_error("format blocks count:%lu exceeds the device: %lu blocks", dsb.s_blocks_count,
                  (unsigned long)(dev.phy_length / TAV_BLOCK_SIZE));
        return -EINVAL;
    }

    uint8_t *buf = static_cast<uint8_t *>(tav_iobuf_get(TAV_BLOCK_SIZE, TAV_MEM_IO_ALIGNED_BUFFER));
    if (buf == nullptr) {
        log_error("out of memory, PAGESIZE:%d, len:%d", TAV_SB_PAGE_SIZE, static_cast<int>(TAV_BLOCK_SIZE));
        return -ENOMEM;
    }
    memset(buf, 0, TAV_BLOCK_SIZE);
    // Both copies go into one block image at their own offsets and carry the same generation 0;
    // the rest of the block stays zero.
    tav_sb_page_encode(&dsb, buf + TAV_SB_COPY_A_OFFSET);
    tav_sb_page_encode(&dsb, buf + TAV_SB_COPY_B_OFFSET);

    // Block 0 is written first; the same image is written to the backup block only if that
    // succeeded, and the first error is returned.
    ret = write_block_image(engine, buf, 0);
    if (ret < 0) {
        log_error("write super block failed: %d(%s)", ret, errstr(ret));
    } else {
        // The backup block is the one-block gap just before the data area.
        blkno_t backup = dsb.s_first_data_block - 1;
        ret = write_block_image(engine, buf, backup);
        if (ret < 0)
            log_error("write super backup block(offset: %lu) failed: %d(%s)", backup, ret, errstr(ret));
    }
    tav_iobuf_put(buf);
    return ret;
}

TAV_COROUTINE_FN int tav_sb_format(ioengine *engine, const xdict *dic) {
    tav_sb_format_args args = {};
    // All three keys are required; a missing key gives -EINVAL before any I/O.
    if (xdict_get_uint64(dic, "s_blocks_count", &args.blocks_count) < 0 ||
        xdict_get_uint64(dic, "s_inode_max_group", &args.inode_max_group) < 0 ||
        (args.path = xdict_get_str(dic, "path")) == nullptr) {
        log_error("format arguments incomplete: s_blocks_count, s_inode_max_group and path are required");
        return -EINVAL;
    }
    return tav_sb_format(engine, &args);
}

TAV_COROUTINE_FN int tav_sb_format_instance(ioengine *engine, const tav_sb_format_args *args,
                                            tav_inode_format_fn inode_format, void *priv) {
    tav_sb_ondisk dsb;
    // Built only for its layout figures, with timestamp 0; tav_sb_format builds the record again
    // with the current time.
    int ret = tav_sb_build(args, 0, &dsb);
    if (ret < 0)
        return ret;
    // The zone map and inode group 0 are formatted first, so a failure in either returns before
    // any superblock is written.
    ret = zmap_blocks_format(engine, dsb.s_first_bitmap_block, dsb.s_bitmap_blocks);
    if (ret < 0) {
        log_error("format zmap failed: %d(%s)", ret, errstr(ret));
        return ret;
    }
    // Group 0 takes s_inode_per_group / TAV_INODE_SLOTS_PER_BLOCK blocks from the first inode
    // block, the same count sb_format_groups_upto uses for later groups.
    ret = inode_format(priv, dsb.s_first_inode_block, dsb.s_inode_per_group / TAV_INODE_SLOTS_PER_BLOCK);
    if (ret < 0) {
        log_error("format inode group 0 failed: %d(%s)", ret, errstr(ret));
        return ret;
    }
    return tav_sb_format(engine, args);
}

/* ---- the in-memory superblock -------------------------------------------- */

/* After a failed load: one line that says, in the user's words, why the
 * device cannot start ("PATH holds no tav instance: ..."), beside the
 * lines of the step that failed.  `pages` holds both copies when `read`. */
static void sb_log_refusal(ioengine *engine, const uint8_t *pages, bool read) {
    ioengine_statdev dev = {};
    // Says nothing if the device size cannot be read.
    if (ioengine_statdev_get(engine, &dev) < 0)
        return;
    const char *path = ioengine_get_path(engine);
    if (path == nullptr)
        path = "the device";
    // A device that ends before the end of copy B cannot hold both copies, and only that is
    // reported.
    if (dev.phy_length < TAV_SB_COPY_B_OFFSET + TAV_SB_PAGE_SIZE) {
        log_error("%s is too small to hold a tav instance (%lu bytes)", path, dev.phy_length);
        return;
    }
    char why[512];
    // Only the unserialise steps pass read as true; after a failed read the buffer may be
    // incomplete, so no explanation is tried.
    if (read && tav_sb_explain(pages, pages + TAV_SB_PAGE_SIZE, dev.phy_length, why, sizeof(why)) == 1)
        log_error("%s %s", path, why);
}

TAV_COROUTINE_FN int tav_sb_load(tav_sb_info *sb, ioengine *engine) {
    // One buffer holds copy A in its first page and copy B in its second, which is the layout
    // tav_sb_explain expects.
    uint8_t *buf = static_cast<uint8_t *>(tav_iobuf_get(2 * TAV_SB_PAGE_SIZE, TAV_MEM_IO_ALIGNED_BUFFER));
    if (buf == nullptr) {
        log_error("tav_iobuf_get: %s", strerror(ENOMEM));
        return -ENOMEM;
    }
    tav_sb_ondisk a, b;
    int ret = ioengine_co_preadn(engine, buf, TAV_SB_PAGE_SIZE, TAV_SB_COPY_A_OFFSET);
    if (ret < 0) {
        log_error("read super block A failed: %d(%s)", ret, errstr(ret));
        sb_log_refusal(engine, buf, false);
        goto out;
    }
    ret = ioengine_co_preadn(engine, buf + TAV_SB_PAGE_SIZE, TAV_SB_PAGE_SIZE, TAV_SB_COPY_B_OFFSET);
    if (ret < 0) {
        log_error("read super block B failed: %d(%s)", ret, errstr(ret));
        sb_log_refusal(engine, buf, false);
        goto out;
    }
    // Both copies must pass every check; if either one fails, the load is refused.
    ret = sb_unserialize_into(engine, &a, buf);
    if (ret < 0) {
        log_error("init super block A failed: %d(%s)", ret, errstr(ret));
        sb_log_refusal(engine, buf, true);
        goto out;
    }
    ret = sb_unserialize_into(engine, &b, buf + TAV_SB_PAGE_SIZE);
    if (ret < 0) {
        log_error("init super block B failed: %d(%s)", ret, errstr(ret));
        sb_log_refusal(engine, buf, true);
        goto out;
    }
    // The copy with the higher generation wins, and copy A is taken on a tie.
    sb->tav_disk_sb = b.s_header.generation > a.s_header.generation ? b : a;
    // With last_errno 0, the first read uses the generation's own parity, which is the copy just
    // chosen, and the first write bumps the generation.
    sb->last_errno = 0;
    sb->engine = engine;
    // No source image is given, so the mbuf starts STALE and the first tav_sb_read reads the
    // chosen copy from the device again through sb_get_offset.
    ret = mbuf_init(&sb->mbuf, engine, nullptr, TAV_SB_PAGE_SIZE, &sb_mbuf_fops);
    if (ret < 0)
        log_error("super block init failed: %d(%s)\n", ret, errstr(ret));
out:
    tav_iobuf_put(buf);
    return ret;
}

TAV_COROUTINE_FN int tav_sb_read(tav_sb_info *sb) {
    // last_errno is cleared only after a successful get, so a failed get keeps the fallback to the
    // other copy for the next reload.
    int ret = mbuf_get(&sb->mbuf);
    if (ret == 0)
        sb->last_errno = 0;
    return ret;
}

TAV_COROUTINE_FN int tav_sb_write(tav_sb_info *sb) {
    // Stamped before mbuf_set serialises the record, so the new time is in the image.
    sb->tav_disk_sb.s_ts_modify = now_ns();
    int ret = mbuf_set(&sb->mbuf);
    // Stores 0 or the error; a nonzero value makes the next get_offset keep the generation for a
    // retry and read from the other copy.
    sb->last_errno = ret;
    return ret;
}

TAV_COROUTINE_FN int tav_sb_flush(tav_sb_info *sb) {
    // Two rounds: when each set issues its own write, the generation is bumped twice and the
    // record lands in both copies. Example: generation 4 goes to B as 5, then to A as 6.
    for (int i = 0; i < 2; i++) {
        int ret = tav_sb_read(sb);
        if (ret == 0)
            ret = tav_sb_write(sb);
        if (ret != 0) {
            log_error("flush super failed");
            return ret;
        }
    }
    return 0;
}

TAV_COROUTINE_FN int tav_sb_mark_running(tav_sb_info *sb) {
    int ret = tav_sb_read(sb);
    if (ret < 0)
        return ret;
    // A record that is already RUNNING at start means the previous run never reached
    // tav_sb_mark_stopped, and it is counted as a crash.
    if (sb->tav_disk_sb.s_state == TAV_STAT_RUNNING)
        sb->tav_disk_sb.s_crash_count++;
    else
        sb->tav_disk_sb.s_state = TAV_STAT_RUNNING;
    return tav_sb_write(sb);
}

TAV_COROUTINE_FN int tav_sb_mark_stopped(tav_sb_info *sb) {
    int ret = tav_sb_read(sb);
    if (ret < 0)
        return ret;
    // Read first, then changed and written with no yield in between, as mbuf_set requires.
    sb->tav_disk_sb.s_state = TAV_STAT_STOPPED;
    return tav_sb_write(sb);
}

void tav_sb_destroy(tav_sb_info *sb) {
    // Only marks the mbuf NULL; the record in sb stays as it is.
    mbuf_fini(&sb->mbuf);
}

void tav_sb_dump_record(const char *title, const tav_sb_ondisk *dsb) {
    const meta_head *h = &dsb->s_header;
    char uuid[33];
    // Each of the 16 uuid bytes becomes two hex digits, and the 33-byte buffer holds 32 digits
    // plus the terminating zero.
    for (int i = 0; i < 16; i++)
        snprintf(uuid + 2 * i, 3, "%02x", dsb->s_uuid[i]);

    log_info("[==]%s", title);
    log_info("[====================head=====================");
    log_info("%-22s%lu", "checksum:", h->checksum);
    log_info("%-22s%.8s", "magic:", h->magic);
    log_info("%-22s%lu", "version:", h->version);
    log_info("%-22s%lu", "generation:", h->generation);
    log_info("%-22s%lu", "length:", h->length);
    log_info("%-22s%u", "type:", h->type);
    log_info("[====================data=====================");
    log_info("%-22s%s", "s_uuid:", uuid);
    log_info("%-22s%lu", "s_state:", dsb->s_state);
    log_info("%-22s%lu", "s_block_size:", dsb->s_block_size);
    log_info("%-22s%lu", "s_blocks_count:", dsb->s_blocks_count);
    log_info("%-22s%lu", "s_first_inode_block:", dsb->s_first_inode_block);
    log_info("%-22s%lu", "s_inode_blocks:", dsb->s_inode_blocks);
    log_info("%-22s%lu", "s_first_bitmap_block:", dsb->s_first_bitmap_block);
    log_info("%-22s%lu", "s_bitmap_blocks:", dsb->s_bitmap_blocks);
    log_info("%-22s%lu", "s_first_data_block:", dsb->s_first_data_block);
    log_info("%-22s%lu", "s_inode_max_count:", dsb->s_inode_max_count);
    log_info("%-22s%lu", "s_inode_size:", dsb->s_inode_size);
    log_info("%-22s%lu", "s_inode_per_group:", dsb->s_inode_per_group);
    log_info("%-22s%lu", "s_inode_active_group:", dsb->s_inode_active_group);
    log_info("%-22s%lu", "s_inode_max_group:", dsb->s_inode_max_group);
    log_time_field("s_ts_modify:", dsb->s_ts_modify);
    log_time_field("s_ts_fsck:", dsb->s_ts_fsck);
    log_time_field("s_ts_format:", dsb->s_ts_format);
    log_info("%-22s%lu", "s_fsck_interval:", dsb->s_fsck_interval);
    log_info("%-22s%lu", "s_crash_count:", dsb->s_crash_count);
    log_info("%-22s%lu", "s_crash_limit:", dsb->s_crash_limit);
    log_info("[====================end=====================");
}

void tav_sb_dump(const char *title, const tav_sb_info *sb) {
    tav_sb_dump_record(title, &sb->tav_disk_sb);
}

int tav_sb_statfs(const tav_sb_info *sb, ioengine *engine, uint64_t zmap_alloc_blocks, uint64_t inode_count,
                  struct statvfs *st) {
    const tav_sb_ondisk *dsb = &sb->tav_disk_sb;
    ioengine_statdev dev = {};
    int ret = ioengine_statdev_get(engine, &dev);
    if (ret < 0)
        return ret;
    memset(st, 0, sizeof(*st));
    st->f_bsize = TAV_BLOCK_SIZE;
    st->f_frsize = TAV_BLOCK_SIZE;
    // The total comes from the device's available length, not from s_blocks_count.
    st->f_blocks = dev.phy_avail_length / TAV_BLOCK_SIZE;
    /* Clamped: blocks marked in use for bad tracks count as allocated and
     * must never make the free figure wrap around. */
    uint64_t data_blocks =
        dsb->s_blocks_count > dsb->s_first_data_block ? dsb->s_blocks_count - dsb->s_first_data_block : 0;
    // Free data blocks are the blocks past s_first_data_block minus those the zone map has
    // allocated, and the result is clamped at 0.
    st->f_bfree = st->f_bavail = data_blocks > zmap_alloc_blocks ? data_blocks - zmap_alloc_blocks : 0;
    // Never more free blocks than the device has.
    if (st->f_bfree > st->f_blocks)
        st->f_bfree = st->f_bavail = st->f_blocks;
    st->f_files = dsb->s_inode_max_count;
    st->f_ffree = st->f_favail =
        dsb->s_inode_max_count > inode_count ? dsb->s_inode_max_count - inode_count : 0;
    st->f_namemax = 16;
    return 0;
}

/* ---- inode numbers ------------------------------------------------------- */

namespace {

/* Formats every group from the first unformatted one up to the group holding
 * `ino` and counts them in the superblock. */
TAV_COROUTINE_FN int sb_format_groups_upto(const tav_ino_ctx *ctx, uint64_t ino) {
    tav_sb_info *sb = ctx->sb;
    const tav_sb_ondisk *dsb = &sb->tav_disk_sb;
    const uint64_t per_group = dsb->s_inode_per_group;
    // Example: with 1024 slots per group, ino 2500 gives target 2, so with one active group,
    // groups 1 and 2 are formatted in turn.
    const uint64_t target = ino / per_group;

    // dsb points into sb, so the loop condition sees the count that each write updated.
    while (dsb->s_inode_active_group <= target) {
        uint64_t group = dsb->s_inode_active_group;
        uint64_t first = group * per_group;
        // Block of the group's first slot: slot index over slots per block, offset from the first
        // inode block.
        blkno_t ibegin = dsb->s_first_inode_block + first / TAV_INODE_SLOTS_PER_BLOCK;
        uint64_t count = per_group / TAV_INODE_SLOTS_PER_BLOCK;
        log_trace("bit_id:%d ibegin: %d :format_count :%d", static_cast<int>(ino), static_cast<int>(ibegin),
                  static_cast<int>(count));
        // The group is formatted before it is counted, so the superblock never counts a group
        // whose format failed.
        int ret = ctx->inode_format(ctx->inode_format_priv, ibegin, count);
        if (ret < 0) {
            log_error("format inode group %lu failed: %d(%s)", group, ret, errstr(ret));
            return -EIO;
        }
        // The read comes after the yield in inode_format and registers the credential that
        // mbuf_set needs; nothing between this read and the write yields.
        if (tav_sb_read(sb) < 0) {
            log_error("read super failed");
            return -EIO;
        }
        uint64_t counted = sb->tav_disk_sb.s_inode_active_group;
        // max keeps a count that another writer raised meanwhile from being lowered.
        sb->tav_disk_sb.s_inode_active_group = std::max(counted, group + 1);
        if (tav_sb_write(sb) < 0) {
            // After a failed write the in-memory count is restored, so a later call formats and
            // counts this group again.
            sb->tav_disk_sb.s_inode_active_group = counted;
            log_error("write super failed");
            return -EIO;
        }
    }
    return 0;
}

} // namespace

TAV_COROUTINE_FN int tav_sb_get_ino(const tav_ino_ctx *ctx, uint64_t *ino) {
    // The lock serialises callers of this function, so two of them cannot format the same groups
    // or take the same bit.
    CoMutexGuard guard(ctx->format_lock);
    const tav_sb_ondisk *dsb = &ctx->sb->tav_disk_sb;
    // Capped by the bitmap's size as well as by the superblock's slot count.
    const uint64_t max = std::min<uint64_t>(dsb->s_inode_max_count, ctx->imap_bits);
    // Slots in the formatted groups, capped at max.
    const uint64_t active = std::min(dsb->s_inode_active_group * dsb->s_inode_per_group, max);
    const uint64_t last = std::min(*ctx->last_ino, active);
    uint64_t bit;

    // Search order: from the last number handed out up to the end of the formatted slots, then
    // from 0 up to that point, and only then beyond the formatted groups.
    int ret = bmap_bit_find_clr(ctx->imap, last, active, &bit);
    if (ret < 0)
        ret = bmap_bit_find_clr(ctx->imap, 0, last, &bit);
    if (ret < 0) {
        ret = bmap_bit_find_clr(ctx->imap, active, max, &bit);
        if (ret < 0) {
            log_warn("can not get inode unmber this is no space for create new file");
            return -ENOSPC;
        }
        /* Beyond the formatted groups: the slot has never been written, so
         * its group must be formatted before the number can be used. */
        ret = sb_format_groups_upto(ctx, bit);
        if (ret < 0)
            return ret;
    }
    // The bit is set only after any needed formatting has succeeded, so a failure leaves the bit
    // free.
    bmap_bit_set(ctx->imap, bit);
    *ctx->last_ino = bit;
    *ino = bit;
    return 0;
}

int tav_sb_put_ino(const tav_ino_ctx *ctx, uint64_t ino) {
    // Rejects a number outside the bitmap and one that is already free, so a double put gives
    // -EINVAL; last_ino is left unchanged.
    if (ino >= ctx->imap_bits || bmap_is_bit_clr(ctx->imap, ino)) {
        log_error("put inode number %lu: not in use (bitmap size %lu)", ino, ctx->imap_bits);
        return -EINVAL;
    }
    bmap_bit_clr(ctx->imap, ino);
    return 0;
}
