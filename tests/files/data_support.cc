/*
 * Provides the fixture behind the data-path tests: it brings up an instance on a formatted device
 * or volume, optionally routed through the fault engine, and makes files the way creation does. It
 * turns each asynchronous data request into a blocking call that returns the callback's outcome.
 * It also offers probes of internal state: device addresses, segment bitmaps, a cross-check of
 * file references against the zone map, and per-area transfer counts. fds_ maps tags to handles
 * and is shared by create, open, close, start and stop. Because stop leaves the tags in the map, a
 * restart reopens the same files.
 */
#include "data_support.h"

#include <errno.h>
#include <ev.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "fd.h"
#include "data.h"
#include "ioengine.h"
#include "itable.h"
#include "coroutine.h"
#include "memory.h"
#include "zmap.h"

namespace datatest {

using tavtest::CbkResult;
using tavtest::common_cbk;

const char *kind_name(Kind k) {
    // Values outside the three enumerators fall through the switch and return "?".
    switch (k) {
    case Kind::Plain: return "plain";
    case Kind::Compressible: return "compressible";
    case Kind::Bd: return "bd";
    }
    return "?";
}

Buf::Buf(size_t size, uint8_t fill) : p(nullptr), n(size) {
    // A zero size still allocates one byte, so p is never null and free stays valid. Any
    // allocation failure aborts rather than returning a half-built Buf.
    if (posix_memalign(reinterpret_cast<void **>(&p), 4096, size ? size : 1) != 0)
        abort();
    memset(p, fill, n);
}

Buf::~Buf() {
    free(p);
}

Fiemap::Fiemap(uint32_t count, uint64_t start, uint64_t length)
    : mem(sizeof(struct fiemap) + count * sizeof(struct fiemap_extent), 0) {
    fm()->fm_start = start;
    fm()->fm_length = length;
    fm()->fm_extent_count = count;
}

void DataTest::SetUp() {
    InstanceTest::SetUp();
    // A volume also moves raw_base_ to the data start, so raw_read and raw_write address the same
    // bytes the engine sees. A plain device is reformatted only when blocks_ differs from 200.
    if (volume_) {
        tavtest::format_volume(dev_, blocks_);
        raw_base_ = tavtest::kVolumeDataStart;
        setenv("TAV_IOENGINE", "kvol", 1);
    } else if (blocks_ != 200) {
        tavtest::format_device(dev_, blocks_);
    }
    // This step runs after the engine choice above, on purpose. The fault engine records the
    // chosen backend ("kvol" or "libaio") as the one it forwards to, and then takes TAV_IOENGINE
    // for itself.
    if (faulty_) {
        tavtest::fault_engine().reset();
        tavtest::fault_engine().backend = volume_ ? "kvol" : "libaio";
        setenv("TAV_IOENGINE", tavtest::kFaultEngine, 1);
    }
    // start comes last, so both the format and the environment are in place before init reads
    // them.
    start();
}

void DataTest::TearDown() {
    // inst_ stays null when start failed before storing the instance, and then there is nothing to
    // stop.
    if (inst_)
        stop();
    InstanceTest::TearDown();
}

void DataTest::start() {
    CbkResult r;
    ASSERT_EQ(0, init(dev_, O_RDWR, &r));
    ASSERT_EQ(0, r.ret);
    inst_ = r.instance;
    ASSERT_NE(nullptr, inst_);
    // Handles of the previous run are gone: open the same files again.
    std::vector<unsigned char> tags;
    for (auto &kv : fds_)
        tags.push_back(kv.first);
    fds_.clear();
    for (unsigned char tag : tags)
        EXPECT_NE(nullptr, open(tag)) << "file " << static_cast<int>(tag) << " lost across the restart";
}

void DataTest::stop() {
    for (auto &kv : fds_) {
        // A null handle, left by a failed create or open, is skipped but keeps its tag.
        if (!kv.second)
            continue;
        // The fsync runs before the close so that written data reaches the device before fini. The
        // handle is then nulled rather than erased, so start can reopen the same tag.
        EXPECT_EQ(0, fsync(kv.second)) << "file " << static_cast<int>(kv.first);
        EXPECT_EQ(0, tav_close(kv.second));
        kv.second = nullptr;
    }
    fini(inst_);
    inst_ = nullptr;
}

void DataTest::gfid_of(unsigned char tag, unsigned char *gfid) {
    // The tag fills the last byte and the other fifteen are fixed, so each tag maps to its own
    // gfid and the same tag always finds the same file.
    const unsigned char g[16] = {0xda, 0x7a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, tag};
    memcpy(gfid, g, 16);
}

tav_fd *DataTest::create(unsigned char tag, Kind kind) {
    unsigned char g[16];
    gfid_of(tag, g);
    tav_fd *fdp = nullptr;
    // The body runs in a coroutine because the inode calls may block on device I/O. An ASSERT
    // failure inside it returns from the lambda only, leaving fdp null.
    co([&] {
        uint64_t ino;
        ASSERT_EQ(0, tav_super_get_ino(inst_, &ino));
        tav_inode_info *inode = tav_inode_create(&inst_->itable, g, nullptr, nullptr);
        ASSERT_NE(nullptr, inode);
        tav_inode_bind(inode, ino);
        tav_disk_inode *d = &inode->ondisk;
        // INLINE is always set, and BD or COMPRESSIBLE is ORed in according to kind. Plain
        // therefore gets INLINE alone.
        d->i_type = TAV_FILE_TYPE_INLINE | (kind == Kind::Bd ? TAV_FILE_TYPE_BD : 0) |
                    (kind == Kind::Compressible ? TAV_FILE_TYPE_COMPRESSIBLE : 0);
        d->i_blkmap_type = 2;
        d->i_mode = 0100644;
        // The inline buffer is allocated only when the inode does not already have one.
        if (!inode->inline_buffer)
            inode->inline_buffer = tav_calloc(1, TAV_INODE_INLINE_SIZE, TAV_MEM_INODE_INLINE_BUFFER);
        // Linking must return this very inode. A different pointer would mean another inode with
        // the same gfid was already in the table.
        ASSERT_EQ(inode, tav_inode_link_ex(&inst_->itable, inode));
        // The record is written before a handle exists, so a restart right after create finds the
        // file on disk.
        ASSERT_EQ(0, tav_inode_fresh_write(inode));
        fdp = tav_fd_create(inode, O_RDWR);
        // The reference taken by creation is dropped once the handle has been made from the inode.
        tav_inode_unref(inode, "test");
    });
    EXPECT_NE(nullptr, fdp);
    // The tag is recorded even when fdp is null, so stop skips it and start tries to reopen it.
    fds_[tag] = fdp;
    return fdp;
}

tav_fd *DataTest::open(unsigned char tag) {
    unsigned char g[16];
    gfid_of(tag, g);
    tav_fd *fdp = nullptr;
    co([&] {
        // A gfid with no inode in the table returns null and leaves fds_ untouched.
        tav_inode_info *inode = tav_inode_find_get(&inst_->itable, g, 0);
        if (!inode)
            return;
        // A handle is made only when the record reads back without error.
        if (tav_inode_read(inode) == 0)
            fdp = tav_fd_create(inode, O_RDWR);
        tav_inode_unref(inode, "test");
    });
    if (fdp)
        fds_[tag] = fdp;
    return fdp;
}

void DataTest::close(unsigned char tag) {
    // at() throws for an unknown tag, rather than closing a null handle.
    EXPECT_EQ(0, tav_close(fds_.at(tag)));
    fds_.erase(tag);
}

namespace {

int64_t result(int launched, const CbkResult &r) {
    // A negative value from the entry point means the callback never ran, so it is returned as-is.
    if (launched < 0)
        return launched;
    // Exactly one callback per request is expected. On failure the callback's errno is returned
    // negated, so -EIO comes back as -5.
    EXPECT_EQ(1, r.calls);
    return r.ret < 0 ? -static_cast<int64_t>(r.err) : r.ret;
}

} // namespace

// The macro needs a local `r` in scope for `call` to take &r as callback data. It waits only when
// the request was launched (0), and it returns from the enclosing wrapper.
#define RUN(call)                                                                                            \
    do {                                                                                                     \
        CbkResult r;                                                                                         \
        int launched = (call);                                                                               \
        if (launched == 0) {                                                                                 \
            EXPECT_TRUE(wait(&r)) << #call;                                                                  \
        }                                                                                                    \
        return result(launched, r);                                                                          \
    } while (0)

int64_t DataTest::pwrite(tav_fd *f, const void *buf, size_t len, uint64_t off, struct stat *pre,
                         struct stat *post) {
    struct iovec v = {const_cast<void *>(buf), len};
    RUN(tav_pwritev_async(f, &v, 1, (off_t)off, pre, post, common_cbk, &r));
}

int64_t DataTest::pwritev(tav_fd *f, const struct iovec *iov, int cnt, uint64_t off) {
    RUN(tav_pwritev_async(f, iov, cnt, (off_t)off, nullptr, nullptr, common_cbk, &r));
}

int64_t DataTest::pread(tav_fd *f, void *buf, size_t len, uint64_t off, int flags, struct stat *post) {
    struct iovec v = {buf, len};
    RUN(tav_preadv_async_with_flags(f, &v, 1, (off_t)off, nullptr, post, flags, common_cbk, &r));
}

int64_t DataTest::ftruncate(tav_fd *f, uint64_t len, struct stat *pre, struct stat *post) {
    RUN(tav_ftruncate_async(f, (off_t)len, pre, post, common_cbk, &r));
}

int64_t DataTest::fallocate(tav_fd *f, int mode, uint64_t off, uint64_t len, struct stat *pre,
                            struct stat *post) {
    RUN(tav_fallocate_async(f, mode, (off_t)off, len, pre, post, common_cbk, &r));
}

int64_t DataTest::discard(tav_fd *f, uint64_t off, uint64_t len) {
    RUN(tav_discard_async(f, (off_t)off, len, nullptr, nullptr, common_cbk, &r));
}

int64_t DataTest::zerofill(tav_fd *f, int mode, uint64_t off, uint64_t len) {
    RUN(tav_zerofill_async(f, mode, (off_t)off, len, nullptr, nullptr, common_cbk, &r));
}

int64_t DataTest::fiemap(tav_fd *f, struct fiemap *fm) {
    RUN(tav_fiemap_async(f, fm, nullptr, nullptr, common_cbk, &r));
}

int64_t DataTest::lseek(tav_fd *f, int64_t off, int whence) {
    RUN(tav_lseek_async(f, off, whence, common_cbk, &r));
}

int64_t DataTest::fsync(tav_fd *f) {
    RUN(tav_fsync_async(f, 0, common_cbk, &r));
}

int64_t DataTest::statfs(struct statvfs *sv) {
    RUN(tav_statfs_async(inst_, sv, common_cbk, &r));
}

#undef RUN

Bytes DataTest::read_all(tav_fd *f, uint64_t off, size_t len) {
    // The buffer is pre-filled with 0xee, so bytes the read did not fill stand out when compared.
    Buf b(len, 0xee);
    EXPECT_EQ((int64_t)len, pread(f, b.data(), len, off)) << "read at " << off;
    return b.bytes();
}

int DataTest::device_runs(tav_fd *f, uint64_t off, uint64_t len, uint64_t seg) {
    int runs = 1;
    // b walks the segment boundaries strictly inside (off, off+len). For each one, the segment
    // starting there is compared with the device address one segment earlier. Example: off=512
    // KiB, len=2 MiB, seg=1 MiB checks b=1 MiB and b=2 MiB, so the result is 1 to 3.
    for (uint64_t b = (off / seg + 1) * seg; b < off + len; b += seg)
        if (paddr(f, b) != paddr(f, b - seg) + static_cast<int64_t>(seg))
            runs++;
    return runs;
}

int64_t DataTest::paddr(tav_fd *f, uint64_t off) {
    int64_t r = 0;
    // The offset is passed to tav_inode_paddr negated, and the result is returned unchanged.
    co([&] { r = tav_inode_paddr(f->inode, -static_cast<int64_t>(off)); });
    return r;
}

std::vector<bool> DataTest::bits(tav_fd *f, uint64_t seg) {
    std::vector<bool> out;
    co([&] {
        ext_page_t *page = nullptr;
        // The segment map comes with an extent page reference, which is released after the scan.
        blkmap_t *map = tav_segment_map(f->inode, seg, &page);
        ASSERT_NE(nullptr, map);
        // Compressible files use the slice bitmap width and other files the block bitmap width.
        uint32_t n = tav_file_compressible(f->inode) ? TAV_BLKMAP_SLICE_BITMAP_BITS : TAV_BLKMAP_BITMAP_BITS;
        for (uint32_t b = 0; b < n; b++)
            out.push_back(ext_blkmap_get_pblock(map) && ext_blkmap_is_bits_set(map, b, 1));
        ext_page_put(page);
    });
    return out;
}

namespace {

// Collects every (physical block, slice) a file points to, with a label for its owner. ok and why
// keep only the first conflict found.
struct RefWalk {
    tav *inst;
    std::map<std::pair<uint64_t, int>, std::string> refs; // (pblock, pslice or -1) -> owner
    bool ok = true;
    std::string why;
};

void add_ref(RefWalk *w, uint64_t pb, int ps, const std::string &owner) {
    auto key = std::make_pair(pb, ps);
    auto whole = std::make_pair(pb, -1);
    // A slice key is reserved by itself or by its whole block (slice -1), and a whole block
    // conflicts with any of its slices. Example: (100,-1) followed by (100,3) is a duplicate.
    bool dup = w->refs.count(key) || (ps >= 0 && w->refs.count(whole));
    if (ps < 0)
        for (int s = 0; s < TAV_SLICES_PER_BLOCK; s++)
            dup |= w->refs.count(std::make_pair(pb, s)) > 0;
    // Only the first duplicate is reported. Later ones still overwrite the owner but do not
    // replace why.
    if (dup && w->ok) {
        w->ok = false;
        w->why = "block " + std::to_string(pb) + "/" + std::to_string(ps) + " referenced by " + owner +
                 " and " + (w->refs.count(key) ? w->refs[key] : w->refs[whole]);
    }
    w->refs[key] = owner;
}

TAV_COROUTINE_FN int walk_inode(tav_inode_info *inode, void *data) {
    RefWalk *w = static_cast<RefWalk *>(data);
    // Records that fail to read, and inline files, are skipped with 0, so the walk goes on to
    // other inodes.
    if (tav_inode_read(inode) < 0 || tav_file_inline(inode))
        return 0;
    std::string name = "ino " + std::to_string(inode->ondisk.i_no);
    const uint32_t per_block = TAV_EXTENT_PAGES_PER_BLOCK;
    for (uint32_t j = 0; j < TAV_EXTENT_BLOCKS_PER_FILE; j++) {
        uint64_t eb = inode->ondisk.i_extents[j];
        if (!eb)
            continue;
        // The extent block is recorded as a whole-block reference, and then each of its pages is
        // visited. Extent block j owns pages j*per_block up to (j+1)*per_block-1.
        add_ref(w, eb, -1, name + " extent block " + std::to_string(j));
        for (uint32_t p = j * per_block; p < (j + 1) * per_block; p++) {
            ext_page_t *page = ext_page_get(&inode->extent_cache, p);
            // An unreadable extent page marks the check failed and returns -1 for this inode.
            if (!page) {
                w->ok = false;
                w->why = name + ": extent page " + std::to_string(p) + " unreadable";
                return -1;
            }
            for (uint32_t i = 0; i < page->count; i++) {
                blkmap_t *m = ext_page_blkmap_get_index(page, i);
                uint64_t pb = ext_blkmap_get_pblock(m);
                if (pb)
                    add_ref(w, pb, ext_blkmap_get_pslice(m), name + " iblock " + std::to_string(m->iblock));
            }
            ext_page_put(page);
        }
    }
    return 0;
}

} // namespace

void DataTest::check_references() {
    RefWalk w;
    w.inst = inst_;
    co([&] {
        // The walk runs first, so the zone map is checked against the full set of references from
        // all inodes.
        tav_itable_hash_foreach(&inst_->itable, walk_inode, &w);
        for (auto &kv : w.refs) {
            zmap_page_t *zp = nullptr;
            uint64_t pb = kv.first.first;
            // A block the zone map cannot place ends the check at once, since there is no page to
            // test.
            if (zmap_page_from_pblock(&inst_->zmap, pb, &zp) < 0) {
                w.ok = false;
                w.why = "block " + std::to_string(pb) + " outside the zone map (" + kv.second + ")";
                return;
            }
            // The slice (or -1 for a whole block) goes to the zone map page. Any answer other than
            // 1 counts as free.
            int used = zmap_page_test_pblock(zp, pb, kv.first.second);
            zmap_page_put(zp);
            if (used != 1 && w.ok) {
                w.ok = false;
                w.why = "block " + std::to_string(pb) + " referenced by " + kv.second + " but free";
            }
        }
    });
    EXPECT_TRUE(w.ok) << w.why;
}

Bytes DataTest::raw_read(uint64_t off, size_t len) const {
    Bytes b(len);
    // These helpers use the device file directly, outside the instance. Offsets are shifted by
    // raw_base_, which is 0 on a plain device.
    int f = ::open(dev_.c_str(), O_RDONLY);
    EXPECT_GE(f, 0);
    EXPECT_EQ((ssize_t)len, ::pread(f, b.data(), len, (off_t)(raw_base_ + off)));
    ::close(f);
    return b;
}

void DataTest::raw_write(uint64_t off, const Bytes &b) const {
    int f = ::open(dev_.c_str(), O_WRONLY);
    EXPECT_GE(f, 0);
    EXPECT_EQ((ssize_t)b.size(), ::pwrite(f, b.data(), b.size(), (off_t)(raw_base_ + off)));
    ::fsync(f);
    ::close(f);
}

void DataTest::quiet_timers() {
    // Each timer is stopped only if it exists.
    if (inst_->dirty_timer)
        tav_timer_stop(inst_->dirty_timer);
    if (inst_->unlink_timer)
        tav_timer_stop(inst_->unlink_timer);
    if (inst_->compress_timer)
        tav_timer_stop(inst_->compress_timer);
}

DataTest::Io DataTest::io_since(size_t mark) {
    const tav_sb_ondisk *sb = &inst_->sb.tav_disk_sb;
    std::vector<uint64_t> extent_blocks;
    // Only the open files' extent blocks are known here, so transfers to extent blocks of closed
    // files fall into the data counts.
    for (auto &kv : fds_)
        for (int j = 0; j < TAV_EXTENT_BLOCKS_PER_FILE; j++)
            if (kv.second->inode->ondisk.i_extents[j])
                extent_blocks.push_back(kv.second->inode->ondisk.i_extents[j]);
    Io io;
    const auto &t = tavtest::fault_engine().transfers;
    for (size_t i = mark; i < t.size(); i++) {
        // Transfers the fault engine did not forward never reached the device and are not counted.
        if (!t[i].forwarded)
            continue;
        // Areas are told apart by the MiB block of the transfer's start: an offset of 5 MiB + 4096
        // is block 5. The inode and bitmap ranges are tested before the extent blocks, and any
        // other block below s_first_data_block is not counted.
        uint64_t blk = t[i].off / MiB;
        bool ext = std::find(extent_blocks.begin(), extent_blocks.end(), blk) != extent_blocks.end();
        if (blk >= sb->s_first_inode_block && blk < sb->s_first_inode_block + sb->s_inode_blocks) {
            io.inode_writes += t[i].write;
        } else if (blk >= sb->s_first_bitmap_block && blk < sb->s_first_bitmap_block + sb->s_bitmap_blocks) {
            io.zmap_writes += t[i].write;
        } else if (ext) {
            (t[i].write ? io.extent_writes : io.extent_reads)++;
        } else if (blk >= sb->s_first_data_block) {
            (t[i].write ? io.data_writes : io.data_reads)++;
            (t[i].write ? io.data_write_bytes : io.data_read_bytes) += t[i].len;
        }
    }
    return io;
}

uint64_t DataTest::bounces() {
    ioengine_status *s = ioengine_status_get(inst_->engine);
    // Unaligned reads and writes are summed into one count.
    return s->unaligned_read_count + s->unaligned_write_count;
}

std::string engine_test_name(const ::testing::TestParamInfo<tavtest::Backend> &info) {
    return tavtest::backend_name(info.param);
}

int run_crashing_child(const std::function<bool()> &body) {
    // stdio buffers are flushed before the fork so the child does not print the parent's pending
    // output a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child's copy of the default libev loop must be told about the fork before the body
        // uses it.
        ev_loop_fork(EV_DEFAULT);
        bool ok = body();
        fflush(nullptr);
        // _exit skips atexit handlers and static destructors, so the child ends without finishing
        // any state, as in a crash.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    // A normal exit returns its code. A death by signal returns 128 plus the signal number, so
    // SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace datatest
