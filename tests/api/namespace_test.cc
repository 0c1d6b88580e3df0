// Files by name on a running instance, on both engines: open and create,
// handles, unlink, attributes, the listing, the borrow query, inode
// information, expansion, and what survives a restart.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <array>
#include <set>

#include "file_api.h"
#include "fd.h"
#include "instance.h"
#include "ioengine.h"
#include "support/bytes.h"
#include "support/fault_engine.h"
#include "bitarray.h"
#include "xattr.h"

namespace {

// A file name as a set key.
std::array<unsigned char, 16> uuid_key(const unsigned char *name) {
    // Copies the 16 name bytes so names can be compared and kept in a std::set.
    std::array<unsigned char, 16> k;
    memcpy(k.data(), name, k.size());
    return k;
}

using filetest::FileApi;
using filetest::gfid;
using filetest::Gfid;
using tavtest::CbkResult;
using tavtest::common_cbk;
using tavtest::open_cbk;

// The copy of a slot a load would use: the larger generation, B on a tie.
const uint8_t *newest(const std::vector<uint8_t> &slot) {
    // The slot's two 4096-byte copies sit back to back, each with its generation at byte 24. With
    // generations 3 and 3 the strict comparison picks B; only A at 4 against B at 3 picks A.
    const uint8_t *a = slot.data(), *b = a + 4096;
    return tavtest::get64(a + 24) > tavtest::get64(b + 24) ? a : b;
}

// Parameterised by engine name through the instantiation below. FileApi supplies the running
// instance inst_ and helpers such as create, open, make and restart.
class Namespace : public FileApi {};

TEST_P(Namespace, OpenAndCreateByName) {
    Gfid a = gfid(1), b = gfid(2);
    struct Case {
        const char *what;
        Gfid name;
        int flags;
        uint32_t err; // 0: a handle
    } cases[] = {
        {"open of an unknown name", a, O_RDWR, ENOENT},
        {"create", a, O_RDWR | O_CREAT | O_EXCL, 0},
        {"exclusive create of an existing name", a, O_RDWR | O_CREAT | O_EXCL, EEXIST},
        {"open with O_CREAT of an existing name", a, O_RDWR | O_CREAT, 0},
        {"plain open", a, O_RDONLY, 0},
        {"open with O_CREAT of a new name creates it", b, O_RDWR | O_CREAT, 0},
    };
    // The cases run in order on one instance: the exclusive create fails only because the case
    // before it created a.
    for (const auto &c : cases) {
        CbkResult r = open(c.name, c.flags);
        EXPECT_EQ(1, r.calls) << c.what;
        if (c.err) {
            EXPECT_EQ(-1, r.ret) << c.what;
            EXPECT_EQ(c.err, r.err) << c.what;
            EXPECT_EQ(nullptr, r.fd) << c.what;
            continue;
        }
        // A successful case must give a handle that points at the inode found by name and keeps
        // only the flag bits inside TAV_OPEN_FLAGS_MASK.
        ASSERT_EQ(0, r.ret) << c.what << ": " << r.err;
        ASSERT_NE(nullptr, r.fd) << c.what;
        EXPECT_EQ(inode(c.name), r.fd->inode) << c.what;
        EXPECT_EQ(c.flags & TAV_OPEN_FLAGS_MASK, r.fd->flags) << c.what;
        EXPECT_EQ(0, tav_close(r.fd));
    }
    EXPECT_TRUE(log_contains("inode not found"));
    EXPECT_TRUE(log_contains("file create: 0(Success) ino:"));
    // Two files exist, a and b; the failed opens added nothing.
    EXPECT_EQ(2u, inst_->itable.inode_count);
    EXPECT_EQ(0u, inst_->status.fd_cnt);
    // Closing a null handle is refused.
    EXPECT_EQ(-EINVAL, tav_close(nullptr));
}

TEST_P(Namespace, CreationFlagsGiveTheFileKind) {
    struct Case {
        int flags;
        mode_t mode;
        uint64_t type;
        uint64_t statex;
    } cases[] = {
        {O_RDWR, 0644, TAV_FILE_TYPE_INLINE | TAV_FILE_TYPE_COMPRESSIBLE, TAV_STATEX_UNCOMPRESSED},
        {O_RDWR | TAV_FLAG_BD, 0600, TAV_FILE_TYPE_INLINE | TAV_FILE_TYPE_BD | TAV_FILE_TYPE_COMPRESSIBLE,
         TAV_STATEX_UNCOMPRESSED},
        {O_RDWR | TAV_FLAG_UNCOMPRESSIBLE, S_IFDIR | 0755, TAV_FILE_TYPE_INLINE, TAV_STATEX_UNCOMPRESSED},
        {O_WRONLY | TAV_FLAG_COMPRESSED, 04711, TAV_FILE_TYPE_INLINE | TAV_FILE_TYPE_COMPRESSIBLE,
         TAV_STATEX_COMPRESSED},
    };
    // Each case creates a new name, from gfid(10) onward.
    uint32_t n = 10;
    for (const auto &c : cases) {
        Gfid g = gfid(n++);
        tav_fd *fd = create(g, c.flags, c.mode);
        ASSERT_NE(nullptr, fd);
        const tav_disk_inode &d = fd->inode->ondisk;
        EXPECT_EQ(c.type, d.i_type) << std::hex << c.flags;
        EXPECT_EQ(c.statex, d.i_statex);
        // Only files created as compressed get the compact block map.
        EXPECT_EQ(c.statex == TAV_STATEX_COMPRESSED ? TAV_BLKMAP_MODE_COMPACT : TAV_BLKMAP_MODE_NORMAL,
                  fd->inode->blkmap_mode);
        // The stored flags add O_CREAT and O_EXCL to the caller's flags and keep the low 28 bits.
        // The file-kind bits stay on the inode, not on the handle.
        EXPECT_EQ((uint64_t)((c.flags | O_CREAT | O_EXCL) & 0x0fffffff), d.i_flags);
        EXPECT_EQ(0, fd->flags & ~0x0fffffff) << "the handle keeps no file-kind bits";
        // Only the permission bits 07777 survive, and the file is always regular: S_IFDIR | 0755
        // is stored as S_IFREG | 0755, while 04711 keeps its set-user-ID bit.
        EXPECT_EQ((uint64_t)((c.mode & 07777) | S_IFREG), d.i_mode);
        EXPECT_EQ(2u, d.i_blkmap_type);

        // On the device: copy A holds the record (generation 1, NORMAL, the
        // name), copy B the default page of a formatted slot.
        std::vector<uint8_t> slot = raw_slot(d.i_no);
        // raw_slot reads both 4096-byte copies of the inode's slot straight from the device.
        const uint8_t *a = slot.data(), *b = slot.data() + 4096;
        // Copy A starts with a checksum of its other 4088 bytes, followed by the magic at 8. The
        // generation is at 24, the number at 48, the state at 56, the name at 64 and the type at
        // 80.
        EXPECT_EQ(0, memcmp(a + 8, "_TAVINO_", 8));
        EXPECT_EQ(tavtest::xxh64_1011(a + 8, 4088), tavtest::get64(a));
        EXPECT_EQ(1u, tavtest::get64(a + 24)) << "generation";
        EXPECT_EQ(d.i_no, tavtest::get64(a + 48));
        EXPECT_EQ((uint64_t)TAV_I_NORMAL, tavtest::get64(a + 56));
        EXPECT_EQ(0, memcmp(a + 64, g.b, 16));
        EXPECT_EQ(c.type, tavtest::get64(a + 80));
        // The create has not written copy B: it still holds the formatted default page, in state
        // INIT with a valid checksum.
        EXPECT_EQ((uint64_t)TAV_I_INIT, tavtest::get64(b + 56));
        EXPECT_EQ(tavtest::xxh64_1011(b + 8, 4088), tavtest::get64(b));
        EXPECT_EQ(0, tav_close(fd));
    }
}

TEST_P(Namespace, CreateAndOpenWithCreatRacingOnOneName) {
    Gfid g = gfid(3);
    // Baseline, so the count shows exactly one new file.
    uint32_t files = inst_->itable.inode_count;
    CbkResult c, o, x;
    // Launched back to back: the create yields while it takes a number and
    // writes the inode; the open finds the file being created and waits.
    ASSERT_EQ(0, tav_create_async(inst_, g.b, O_RDWR, 0644, open_cbk, &c));
    ASSERT_EQ(0, tav_open_async(inst_, g.b, O_RDWR | O_CREAT, 0644, open_cbk, &o));
    // A second create of the same name, issued before the first finishes, fails with EEXIST.
    ASSERT_EQ(0, tav_create_async(inst_, g.b, O_RDWR, 0644, open_cbk, &x));
    ASSERT_TRUE(tavtest::run_until([&] { return c.called && o.called && x.called; }));
    ASSERT_EQ(0, c.ret);
    ASSERT_EQ(0, o.ret) << o.err;
    EXPECT_EQ(-1, x.ret);
    EXPECT_EQ((uint32_t)EEXIST, x.err);
    EXPECT_EQ(c.fd->inode, o.fd->inode) << "one file, both callers see it";
    EXPECT_EQ(files + 1, inst_->itable.inode_count);
    int count = -1;
    // tav_get_open_count is synchronous and must run in a coroutine; both handles are counted.
    in_coroutine([&] { count = tav_get_open_count(inst_, g.b); });
    EXPECT_EQ(2, count);
    tav_close(c.fd);
    tav_close(o.fd);
}

TEST_P(Namespace, AFileBeingCreatedIsNotSeenByOtherRequests) {
    Gfid g = gfid(4);
    CbkResult c, plain, attr;
    struct stat st;
    ASSERT_EQ(0, tav_create_async(inst_, g.b, O_RDWR, 0644, open_cbk, &c));
    // The create is still writing its inode when the next two requests arrive, and they must not
    // see the half-made file.
    ASSERT_FALSE(c.called) << "the create waits for its write";
    ASSERT_EQ(0, tav_open_async(inst_, g.b, O_RDWR, 0, open_cbk, &plain));
    ASSERT_EQ(0, tav_getattr_async(inst_, g.b, &st, common_cbk, &attr));
    ASSERT_TRUE(tavtest::run_until([&] { return c.called && plain.called && attr.called; }));
    EXPECT_EQ(0, c.ret);
    EXPECT_EQ((uint32_t)ENOENT, plain.err);
    EXPECT_EQ((uint32_t)ENOENT, attr.err);
    tav_close(c.fd);
}

TEST_P(Namespace, RunningRequestKeepsItsHandleAlive) {
    Gfid g = gfid(5);
    tav_fd *fd = create(g);
    ASSERT_NE(nullptr, fd);
    CbkResult r;
    struct stat st;
    const char v[] = "value";
    // The attribute set keeps its own reference to the handle while it waits for the inode write.
    ASSERT_EQ(0, tav_fsetxattr_async(fd, "user.k", v, sizeof(v), 0, nullptr, &st, common_cbk, &r));
    ASSERT_FALSE(r.called) << "the set waits for its inode write";
    // Closing drops only the caller's reference, so fd_cnt stays at 1 until the request completes.
    EXPECT_EQ(0, tav_close(fd)) << "close while the request runs";
    EXPECT_EQ(1u, inst_->status.fd_cnt);
    ASSERT_TRUE(wait(&r));
    EXPECT_EQ(0, r.ret);
    EXPECT_EQ(0u, inst_->status.fd_cnt) << "the request's reference was the last";
    EXPECT_EQ(0u, inode(g)->fd_cnt);
}

TEST_P(Namespace, FilesSurviveARestart) {
    Gfid a = gfid(6), b = gfid(7);
    // make creates and closes each file. One is a block device and one uncompressible, so both
    // kinds can be checked after the restart.
    make(a, O_RDWR | TAV_FLAG_BD);
    make(b, O_RDWR | TAV_FLAG_UNCOMPRESSIBLE);
    uint64_t ino_a = inode(a)->ondisk.i_no, ino_b = inode(b)->ondisk.i_no;
    EXPECT_NE(ino_a, ino_b);
    // restart stops the instance and starts it again on the same device.
    restart();
    ASSERT_NE(nullptr, inode(a));
    EXPECT_EQ(ino_a, inode(a)->ondisk.i_no);
    EXPECT_EQ(ino_b, inode(b)->ondisk.i_no);
    EXPECT_TRUE(inode(a)->ondisk.i_type & TAV_FILE_TYPE_BD);
    EXPECT_FALSE(inode(b)->ondisk.i_type & TAV_FILE_TYPE_COMPRESSIBLE);
    CbkResult r = open(a, O_RDWR);
    ASSERT_EQ(0, r.ret);
    tav_close(r.fd);
    // Numbers in use are not handed out again.
    tav_fd *c = create(gfid(8));
    ASSERT_NE(nullptr, c);
    EXPECT_NE(ino_a, c->inode->ondisk.i_no);
    EXPECT_NE(ino_b, c->inode->ondisk.i_no);
    tav_close(c);
}

TEST_P(Namespace, UnlinkLeavesOpenHandlesWorkingUntilClosed) {
    Gfid g = gfid(20);
    tav_fd *fd = create(g);
    ASSERT_NE(nullptr, fd);
    tav_inode_info *old = fd->inode;
    uint64_t ino = old->ondisk.i_no;
    struct statvfs before;
    // Free counts before the unlink, compared at the end.
    ASSERT_EQ(0, statfs(&before).ret);

    // gfid(21) was never created.
    EXPECT_EQ((uint32_t)ENOENT, unlink(gfid(21)).err) << "unknown name";
    CbkResult r = unlink(g);
    ASSERT_EQ(0, r.ret) << "a file with open handles can be unlinked";
    EXPECT_TRUE(log_contains("unlink: 0(Success)"));
    EXPECT_EQ((uint64_t)TAV_I_UNLINK, old->ondisk.i_state);
    // The unlinked file, still held by a handle, waits on the vacant list.
    EXPECT_EQ(1u, inst_->itable.vacant_inode_count);
    EXPECT_EQ((uint64_t)TAV_I_UNLINK, tavtest::get64(newest(raw_slot(ino)) + 56)) << "on the device";

    // The name is gone ...
    struct stat st;
    // Every lookup by name fails: unlink, getattr and open.
    EXPECT_EQ((uint32_t)ENOENT, unlink(g).err);
    EXPECT_EQ((uint32_t)ENOENT, getattr(g, &st).err);
    EXPECT_EQ((uint32_t)ENOENT, open(g, O_RDWR).err);
    // ... the handle still works ...
    CbkResult fa;
    ASSERT_TRUE(call(&fa, [&](CbkResult *res) { return tav_fgetattr_async(fd, &st, common_cbk, res); }));
    EXPECT_EQ(0, fa.ret);
    EXPECT_EQ(ino, (uint64_t)st.st_ino);
    CbkResult fx;
    ASSERT_TRUE(call(&fx, [&](CbkResult *res) {
        return tav_fsetxattr_async(fd, "user.a", "v", 1, 0, nullptr, nullptr, common_cbk, res);
    }));
    EXPECT_EQ(0, fx.ret);
    // ... and the name can be taken by a new file meanwhile.
    tav_fd *again = create(g);
    ASSERT_NE(nullptr, again);
    // The new file gets its own inode and number while fd still holds the old one.
    EXPECT_NE(old, again->inode);
    EXPECT_NE(ino, again->inode->ondisk.i_no);
    tav_close(again);
    // The replacement is unlinked at once; the checks below follow only the original number ino.
    ASSERT_EQ(0, unlink(g).ret);

    // Nothing is released while the handle is open; closing hands the file
    // to the unlink timer, whose pass frees its number.
    unlink_pass();
    EXPECT_TRUE(bmap_is_bit_set(inst_->imap, ino));
    EXPECT_EQ(0, tav_close(fd));
    // The close moves the file off the vacant list.
    EXPECT_EQ(0u, inst_->itable.vacant_inode_count);
    // The next pass frees the number and writes FREE into the newest copy of its slot.
    unlink_pass();
    EXPECT_FALSE(bmap_is_bit_set(inst_->imap, ino));
    EXPECT_EQ((uint64_t)TAV_I_FREE, tavtest::get64(newest(raw_slot(ino)) + 56));
    struct statvfs after;
    ASSERT_EQ(0, statfs(&after).ret);
    // There is one more free inode than before, and the free block count is unchanged.
    EXPECT_EQ(before.f_ffree + 1, after.f_ffree);
    EXPECT_EQ(before.f_bfree, after.f_bfree);
}

TEST_P(Namespace, AFileBeingUnlinkedIsRefused) {
    Gfid g = gfid(22);
    make(g);
    CbkResult u, attr, op;
    struct stat st;
    // The unlink has marked the inode and is waiting for its write when getattr and open arrive.
    ASSERT_EQ(0, tav_unlink_async(inst_, g.b, common_cbk, &u));
    ASSERT_FALSE(u.called) << "the unlink waits for its inode write";
    ASSERT_EQ(0, tav_getattr_async(inst_, g.b, &st, common_cbk, &attr));
    ASSERT_EQ(0, tav_open_async(inst_, g.b, O_RDWR | O_CREAT, 0644, open_cbk, &op));
    ASSERT_TRUE(tavtest::run_until([&] { return u.called && attr.called && op.called; }));
    EXPECT_EQ(0, u.ret);
    // getattr finds a state other than NORMAL and answers EACCES, logging the state.
    EXPECT_EQ((uint32_t)EACCES, attr.err);
    EXPECT_TRUE(log_contains("inode state(0) is not NORMAL"));
    // The open with O_CREAT waits until the unlink completes, then reports ENOENT instead of
    // creating the file.
    EXPECT_EQ((uint32_t)ENOENT, op.err) << "the open waited for the unlink";
    EXPECT_EQ((uint32_t)ENOENT, getattr(g, &st).err);
}

TEST_P(Namespace, SetAttributesByMask) {
    Gfid g = gfid(23);
    tav_fd *fd = create(g, O_RDWR, 0640);
    ASSERT_NE(nullptr, fd);
    struct Case {
        const char *what;
        int valid;
        struct stat in;
        bool by_handle;
    };
    // Builds a zeroed stat and lets a captureless lambda fill the fields one case needs.
    auto with = [](void (*fill)(struct stat *)) {
        struct stat s = {};
        fill(&s);
        return s;
    };
    // The cases run in order on one file, each compared against the attributes the previous one
    // left, alternating between setting by name and by handle. Bits outside the known mask change
    // nothing but ctime.
    const Case cases[] = {
        {"uid", TAV_SET_ATTR_UID, with([](struct stat *s) { s->st_uid = 1234; }), false},
        {"mode, made regular", TAV_SET_ATTR_MODE, with([](struct stat *s) { s->st_mode = S_IFDIR | 0700; }),
         true},
        {"gid", TAV_SET_ATTR_GID, with([](struct stat *s) { s->st_gid = 99; }), false},
        {"atime", TAV_SET_ATTR_ATIME, with([](struct stat *s) {
             s->st_atim = {100, 5};
         }),
         true},
        {"mtime", TAV_SET_ATTR_MTIME, with([](struct stat *s) {
             s->st_mtim = {200, 7};
         }),
         false},
        {"ctime given", TAV_SET_ATTR_CTIME | TAV_SET_ATTR_GID, with([](struct stat *s) {
             s->st_ctim = {300, 0}, s->st_gid = 7;
         }),
         true},
        {"unknown bits only", 0x8 | 0x80, with([](struct stat *s) { s->st_uid = 1; }), false},
        {"a time before the epoch", TAV_SET_ATTR_ATIME, with([](struct stat *s) {
             s->st_atim = {-5, 0};
         }),
         true},
    };
    // pre and post must equal what getattr returns before and after the set, byte for byte.
    for (const auto &c : cases) {
        struct stat was, pre, post, now;
        ASSERT_EQ(0, getattr(g, &was).ret);
        struct stat in = c.in;
        // Taken before the call, so a ctime set to the current time is at least t0.
        uint64_t t0 = tavtest::now_ns();
        CbkResult r;
        ASSERT_TRUE(call(&r, [&](CbkResult *res) {
            return c.by_handle ? tav_fsetattr_async(fd, &in, c.valid, &pre, &post, common_cbk, res)
                               : tav_setattr_async(inst_, g.b, &in, c.valid, &pre, &post, common_cbk, res);
        }));
        ASSERT_EQ(0, r.ret) << c.what;
        ASSERT_EQ(0, getattr(g, &now).ret);
        EXPECT_EQ(0, memcmp(&was, &pre, sizeof(was))) << c.what;
        EXPECT_EQ(0, memcmp(&now, &post, sizeof(now))) << c.what;
        struct stat want = was;
        if (c.valid & TAV_SET_ATTR_UID)
            want.st_uid = in.st_uid;
        if (c.valid & TAV_SET_ATTR_GID)
            want.st_gid = in.st_gid;
        if (c.valid & TAV_SET_ATTR_MODE)
            want.st_mode = S_IFREG | (in.st_mode & 07777);
        if (c.valid & TAV_SET_ATTR_ATIME)
            want.st_atim = in.st_atim.tv_sec < 0 ? timespec{0, 0} : in.st_atim;
        if (c.valid & TAV_SET_ATTR_MTIME)
            want.st_mtim = in.st_mtim;
        EXPECT_EQ(want.st_uid, now.st_uid) << c.what;
        EXPECT_EQ(want.st_gid, now.st_gid) << c.what;
        EXPECT_EQ(want.st_mode, now.st_mode) << c.what;
        EXPECT_EQ(want.st_atim.tv_sec, now.st_atim.tv_sec) << c.what;
        EXPECT_EQ(want.st_atim.tv_nsec, now.st_atim.tv_nsec) << c.what;
        EXPECT_EQ(want.st_mtim.tv_sec, now.st_mtim.tv_sec) << c.what;
        EXPECT_EQ(want.st_mtim.tv_nsec, now.st_mtim.tv_nsec) << c.what;
        // ctime in nanoseconds: the case that sets {300, 0} gives 300 * 10^9 = 300000000000.
        uint64_t ctime = static_cast<uint64_t>(now.st_ctim.tv_sec) * 1000000000ull +
                         static_cast<uint64_t>(now.st_ctim.tv_nsec);
        if (c.valid & TAV_SET_ATTR_CTIME) {
            EXPECT_EQ(300000000000ull, ctime) << c.what;
        } else {
            EXPECT_GE(ctime, t0) << c.what << ": ctime becomes now";
        }
    }
    struct stat last;
    ASSERT_EQ(0, getattr(g, &last).ret);
    tav_close(fd);
    // The attributes after the last case are read, the instance is restarted, and they are read
    // again; both reads must match exactly.
    restart();
    struct stat back;
    ASSERT_EQ(0, getattr(g, &back).ret);
    EXPECT_EQ(0, memcmp(&last, &back, sizeof(last))) << "the attributes reach the device";
}

TEST_P(Namespace, GetAttributesRepairsTheBlockDeviceKind) {
    Gfid g = gfid(24);
    make(g);
    // A dictionary set carries the key without the repair a single set does.
    xdict *d = xdict_new();
    // Setting this key through a dictionary leaves i_type without the block-device bit until the
    // next getattr.
    xdict_set(d, "user.tav.bd", "1", 1);
    CbkResult r;
    ASSERT_TRUE(call(&r, [&](CbkResult *res) {
        return tav_setxattr_with_dict_async(inst_, g.b, d, 0, nullptr, nullptr, common_cbk, res);
    }));
    xdict_destroy(d);
    ASSERT_EQ(0, r.ret);
    EXPECT_FALSE(inode(g)->ondisk.i_type & TAV_FILE_TYPE_BD);
    struct stat st;
    // getattr finds the key without the bit, sets TAV_FILE_TYPE_BD and logs it. The check after
    // the restart shows it was written.
    ASSERT_EQ(0, getattr(g, &st).ret);
    EXPECT_TRUE(inode(g)->ondisk.i_type & TAV_FILE_TYPE_BD);
    EXPECT_TRUE(log_contains("fix inode bd type"));
    restart();
    EXPECT_TRUE(inode(g)->ondisk.i_type & TAV_FILE_TYPE_BD) << "the repair was written";
}

TEST_P(Namespace, CompressionStateQuery) {
    Gfid g = gfid(25);
    make(g, O_RDWR | TAV_FLAG_COMPRESSED);
    tav_statex sx = {};
    CbkResult r;
    // A file that has never been written reports no slices.
    ASSERT_TRUE(call(&r, [&](CbkResult *res) { return tav_statex_async(inst_, g.b, &sx, common_cbk, res); }));
    ASSERT_EQ(0, r.ret);
    EXPECT_EQ(0u, sx.slices);
    EXPECT_EQ(131072u, sx.slice_size);
    EXPECT_EQ((uint32_t)(TAV_FILE_TYPE_INLINE | TAV_FILE_TYPE_COMPRESSIBLE), sx.type);
    EXPECT_EQ((uint32_t)TAV_STATEX_COMPRESSED, sx.statex);
    tav_statex sync = {};
    int ret = -1;
    // tav_statex_get is the synchronous form and must run in a coroutine; it must fill an
    // identical structure.
    in_coroutine([&] { ret = tav_statex_get(inst_, g.b, &sync); });
    EXPECT_EQ(0, ret);
    EXPECT_EQ(0, memcmp(&sx, &sync, sizeof(sx)));
    CbkResult missing;
    ASSERT_TRUE(call(
        &missing, [&](CbkResult *res) { return tav_statex_async(inst_, gfid(26).b, &sx, common_cbk, res); }));
    EXPECT_EQ((uint32_t)ENOENT, missing.err);
}

// State shared by list_filter and listing_cbk for one listing run.
struct Listing {
    std::set<std::array<unsigned char, 16>> names;
    int calls = 0;
    int result = 0;                                  // what the filter returns
    std::function<int(tav *, unsigned char *)> also; // extra work inside the filter
};

// Runs once per listed file. It records the name and runs the optional extra work; a negative
// result from that work wins, otherwise it returns l->result.
int list_filter(tav *inst, unsigned char *name, void *data) {
    Listing *l = static_cast<Listing *>(data);
    l->calls++;
    l->names.insert(uuid_key(name));
    int r = l->also ? l->also(inst, name) : 0;
    return r < 0 ? r : l->result;
}

void listing_cbk(int64_t op_ret, uint32_t op_errno, void *data) {
    Listing *l = static_cast<Listing *>(data);
    // The completion turns calls into -1 - calls so the waiter can tell completion from progress:
    // 5 filter calls become -6, and none becomes -1.
    l->result = op_ret < 0 ? -static_cast<int>(op_errno) : 0;
    l->calls = -l->calls - 1; // marks the callback; -1 - calls
}

TEST_P(Namespace, ListingWithFilterAndFlags) {
    // Starts a listing, turns the loop until the completion marks calls negative, then restores
    // the plain call count.
    auto list = [&](int flag, Listing *l) {
        ASSERT_EQ(0, tav_list_file(inst_, list_filter, listing_cbk, flag, l));
        ASSERT_TRUE(tavtest::run_until([&] { return l->calls < 0; }));
        l->calls = -l->calls - 1;
    };
    Listing empty;
    // With no files yet, the filter never runs and the listing succeeds.
    list(TAV_LIST_ALL_FILE, &empty);
    EXPECT_EQ(0, empty.calls);
    EXPECT_EQ(0, empty.result);

    std::set<std::array<unsigned char, 16>> all, closed;
    std::vector<tav_fd *> open_fds;
    for (uint32_t i = 0; i < 5; i++) {
        Gfid g = gfid(30 + i);
        all.insert(uuid_key(g.b));
        tav_fd *fd = create(g);
        // The first two files stay open and the other three are closed, so TAV_LIST_UNOPEN should
        // list exactly those three.
        if (i < 2) {
            open_fds.push_back(fd);
        } else {
            closed.insert(uuid_key(g.b));
            tav_close(fd);
        }
    }
    struct Case {
        const char *what;
        int flag;
        int filter_result;
        std::set<std::array<unsigned char, 16>> *want; // null: only the count
        int calls;
        int result;
    } cases[] = {
        {"all files", TAV_LIST_ALL_FILE, 0, &all, 5, 0},
        {"files without handles", TAV_LIST_UNOPEN, 0, &closed, 3, 0},
        {"a failing filter stops the walk", TAV_LIST_ALL_FILE, -EIO, nullptr, 1, -EIO},
    };
    for (const auto &c : cases) {
        Listing l;
        // The filter result seeds l.result. A negative one ends the walk after the first file and
        // becomes the listing's result.
        l.result = c.filter_result;
        list(c.flag, &l);
        EXPECT_EQ(c.calls, l.calls) << c.what;
        EXPECT_EQ(c.result, l.result) << c.what;
        if (c.want) {
            EXPECT_EQ(*c.want, l.names) << c.what;
        }
    }
    EXPECT_TRUE(log_contains("listfile: -1(Input/output error)"));

    // The filter runs in the request's coroutine: the synchronous helpers
    // work there, and what it does to its name does not rename the file.
    Listing l;
    std::set<uint64_t> inos;
    // The filter calls the synchronous getattr inside the request's coroutine, then overwrites its
    // name buffer. The names checked below must still find their files.
    l.also = [&](tav *inst, unsigned char *name) {
        struct stat st;
        int r = tav_getattr(inst, name, &st);
        inos.insert(st.st_ino);
        memset(name, 0xee, 16);
        return r;
    };
    list(TAV_LIST_ALL_FILE, &l);
    EXPECT_EQ(0, l.result);
    // Five distinct inode numbers, one per file.
    EXPECT_EQ(5u, inos.size());
    for (const auto &n : all) {
        Gfid g;
        memcpy(g.b, n.data(), 16);
        EXPECT_NE(nullptr, inode(g)) << "names unchanged";
    }
    for (tav_fd *fd : open_fds)
        tav_close(fd);
    // A listing without a filter is refused at once.
    EXPECT_EQ(-EINVAL, tav_list_file(inst_, nullptr, listing_cbk, 0, &l)) << "no filter";
}

TEST_P(Namespace, ListingSurvivesFilesUnlinkedWhileTheFilterWaits) {
    // Names that share a hash bucket, so that the walk's next inode is one
    // the filter removes; and a few elsewhere.
    std::vector<Gfid> names;
    // Collects names from gfid(1000) onward whose hash lands in the same bucket as gfid(1000),
    // until four are found, gfid(1000) first.
    uint32_t bucket = tav_gfid_hash(gfid(1000).b) % INODE_HASHTABLE_LEN;
    for (uint32_t n = 1000; names.size() < 4; n++)
        if (tav_gfid_hash(gfid(n).b) % INODE_HASHTABLE_LEN == bucket)
            names.push_back(gfid(n));
    // Three more names, in whatever buckets they hash to.
    for (uint32_t n = 40; n < 43; n++)
        names.push_back(gfid(n));
    for (const Gfid &g : names)
        make(g);
    // The first call unlinks every other file and waits for those unlinks
    // (a helper reading an inode whose write is in flight yields); the walk
    // must then skip what is gone.
    std::vector<CbkResult> unlinks(names.size());
    // Counts and names are recorded by list_filter as usual; the work below runs on the first call
    // only.
    Listing l;
    l.also = [&](tav *inst, unsigned char *name) {
        if (l.calls != 1)
            return 0;
        // Unlinks every file except the one being listed.
        for (size_t i = 0; i < names.size(); i++)
            if (memcmp(names[i].b, name, 16) != 0) {
                EXPECT_EQ(0, tav_unlink_async(inst, names[i].b, common_cbk, &unlinks[i]));
            }
        // Reading each of the other files keeps the filter waiting until their unlinks have
        // written.
        for (size_t i = 0; i < names.size(); i++) {
            struct stat st;
            if (memcmp(names[i].b, name, 16) != 0)
                tav_getattr(inst, names[i].b, &st);
        }
        return 0;
    };
    ASSERT_EQ(0, tav_list_file(inst_, list_filter, listing_cbk, TAV_LIST_ALL_FILE, &l));
    ASSERT_TRUE(tavtest::run_until([&] { return l.calls < 0; }));
    l.calls = -l.calls - 1;
    EXPECT_EQ(0, l.result);
    // The walk skips the six files unlinked during the first call.
    EXPECT_EQ(1, l.calls) << "files unlinked before their turn are not listed";
    // Only the listed file remains.
    EXPECT_EQ(1u, inst_->itable.inode_count);
}

TEST_P(Namespace, BorrowQueryOfOrdinaryAndUnknownFiles) {
    Gfid g = gfid(50);
    make(g);
    const struct {
        Gfid name;
        int64_t ret;
        uint32_t err;
    } cases[] = {{g, -1, 0}, {gfid(51), -1, ENOENT}};
    // An ordinary file answers -1 with no errno; an unknown name answers -1 with ENOENT. The
    // pre-mapped borrowed file below answers 0.
    for (const auto &c : cases) {
        CbkResult r;
        ASSERT_TRUE(
            call(&r, [&](CbkResult *res) { return tav_file_is_borrow(inst_, c.name.b, common_cbk, res); }));
        EXPECT_EQ(c.ret, r.ret);
        EXPECT_EQ(c.err, r.err);
    }
}

TEST_P(Namespace, InodeInformationByKey) {
    Gfid g = gfid(52);
    make(g, O_RDWR | TAV_FLAG_BD);
    struct stat in = {};
    in.st_uid = 4321;
    // Only the UID is set, so i_gid stays 0.
    ASSERT_EQ(0, setattr(g, &in, TAV_SET_ATTR_UID).ret);
    const tav_disk_inode &d = inode(g)->ondisk;
    struct Case {
        const char *key;
        size_t size;
        Gfid name;
        uint32_t err;
        uint64_t want;
    } cases[] = {
        {"i_uid", 8, g, 0, 4321},
        {"i_type", 8, g, 0, d.i_type},
        {"i_state", 8, g, 0, TAV_I_NORMAL},
        {"i_size", 8, g, 0, 0},
        {"i_no", 16, g, 0, d.i_no},
        {"i_mode", 8, g, 0, d.i_mode},
        {"i_gid", 8, g, 0, 0},
        {"i_blocks", 8, g, 0, 0},
        {"i_flags", 8, g, 0, d.i_flags},
        {"lba_start", 8, g, 0, 0},
        {"lba_len", 8, g, 0, 0},
        {"i_size", 4, g, EINVAL, 0},
        {"i_nope", 8, g, ENODATA, 0},
        {"i_size", 8, gfid(53), ENOENT, 0},
    };
    // buf is filled with 0xab so untouched bytes show. Each key copies 8 bytes even into the
    // 16-byte buffer, and a 4-byte buffer is refused with EINVAL. An unknown key gives ENODATA, an
    // unknown name ENOENT.
    for (const auto &c : cases) {
        uint8_t buf[16];
        memset(buf, 0xab, sizeof(buf));
        CbkResult r;
        ASSERT_TRUE(call(&r, [&](CbkResult *res) {
            return tav_get_inode_info(inst_, c.name.b, c.key, buf, c.size, common_cbk, res);
        }));
        EXPECT_EQ(c.err ? -1 : 0, r.ret) << c.key;
        EXPECT_EQ(c.err, r.err) << c.key;
        if (!c.err) {
            EXPECT_EQ(c.want, tavtest::get64(buf)) << c.key;
            EXPECT_EQ(0xab, buf[8]) << c.key << ": 8 bytes copied";
        }
    }
    // The refused 4-byte case logs the size it needed.
    EXPECT_TRUE(log_contains("buffer(4) is smaller than needed(8)"));
}

TEST_P(Namespace, ManyFilesCreatedListedAndUnlinkedWithRequestsInFlight) {
    constexpr uint32_t kFiles = 64;
    struct statvfs fresh;
    ASSERT_EQ(0, statfs(&fresh).ret);
    std::vector<CbkResult> made(kFiles);
    // All 64 creates are issued before the loop turns, so they are all in flight together.
    for (uint32_t i = 0; i < kFiles; i++)
        ASSERT_EQ(0, tav_create_async(inst_, gfid(100 + i).b, O_RDWR, 0600, open_cbk, &made[i]));
    ASSERT_TRUE(tavtest::run_until([&] {
        for (auto &m : made)
            if (!m.called)
                return false;
        return true;
    }));
    std::set<uint64_t> inos;
    for (auto &m : made) {
        ASSERT_EQ(0, m.ret);
        inos.insert(m.fd->inode->ondisk.i_no);
        tav_close(m.fd);
    }
    // Every create got its own number.
    EXPECT_EQ(kFiles, inos.size()) << "every file has its own number";

    // A listing, a getattr and an unlink of every file, all at once.
    Listing l;
    std::vector<CbkResult> attrs(kFiles), gone(kFiles);
    std::vector<struct stat> st(kFiles);
    // The listing, 64 getattrs and 64 unlinks are all started before the loop runs.
    ASSERT_EQ(0, tav_list_file(inst_, list_filter, listing_cbk, TAV_LIST_ALL_FILE, &l));
    for (uint32_t i = 0; i < kFiles; i++) {
        ASSERT_EQ(0, tav_getattr_async(inst_, gfid(100 + i).b, &st[i], common_cbk, &attrs[i]));
        ASSERT_EQ(0, tav_unlink_async(inst_, gfid(100 + i).b, common_cbk, &gone[i]));
    }
    ASSERT_TRUE(tavtest::run_until([&] {
        for (uint32_t i = 0; i < kFiles; i++)
            if (!attrs[i].called || !gone[i].called)
                return false;
        return l.calls < 0;
    }));
    for (uint32_t i = 0; i < kFiles; i++) {
        EXPECT_EQ(0, gone[i].ret) << i;
        // A getattr that succeeds reports one of the created numbers. One that fails may only have
        // met an unlink in progress.
        if (attrs[i].ret == 0) {
            EXPECT_TRUE(inos.count(st[i].st_ino)) << i;
        } else {
            EXPECT_EQ((uint32_t)EACCES, attrs[i].err) << "only an unlink in progress refuses: " << i;
        }
    }
    // Every file is gone, and no request is left running.
    EXPECT_EQ(0u, inst_->itable.inode_count);
    EXPECT_TRUE(tav_running_io_empty(inst_));
    // One timer pass frees the numbers. After the restart the free counts must equal the fresh
    // instance's, and no created number's bit is set.
    unlink_pass();
    restart();
    struct statvfs end;
    ASSERT_EQ(0, statfs(&end).ret);
    EXPECT_EQ(fresh.f_ffree, end.f_ffree);
    EXPECT_EQ(fresh.f_bfree, end.f_bfree);
    EXPECT_EQ(0u, inst_->itable.inode_count);
    for (uint64_t ino : inos)
        EXPECT_FALSE(bmap_is_bit_set(inst_->imap, ino)) << ino;
}

TEST_P(Namespace, ADamagedFileIsRefusedUntilCreatedAgain) {
    Gfid g = gfid(60);
    make(g);
    uint64_t ino = inode(g)->ondisk.i_no;
    // The instance is stopped so the device can be altered, and inst_ is cleared since the
    // instance is gone.
    fini(inst_);
    inst_ = nullptr;
    // Copy B (the formatted default page) loses its checksum: one good copy
    // is left, and the file comes up damaged.
    {
        int fd = ::open(dev_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint8_t byte = 0x55;
        // Slots of 8192 bytes start one MiB past raw_base_, with copy B in their second 4096
        // bytes; this overwrites byte 600 of copy B. For ino 3 the offset is raw_base_ + 1048576 +
        // 24576 + 4096 + 600.
        ASSERT_EQ(1, pwrite(fd, &byte, 1, (off_t)(raw_base_ + 1048576 + ino * 8192 + 4096 + 600)));
        ::close(fd);
    }
    // Loads the instance again. The file is kept in state ERROR and counted as damaged.
    start();
    ASSERT_NE(nullptr, inode(g));
    ASSERT_EQ((uint64_t)TAV_I_ERROR, inode(g)->ondisk.i_state);
    EXPECT_EQ(1u, inst_->itable.error_inode_count);

    struct stat st;
    uint8_t buf[8];
    const struct {
        const char *what;
        std::function<int(CbkResult *)> call;
        uint32_t err;
    } cases[] = {
        {"open", [&](CbkResult *r) { return tav_open_async(inst_, g.b, O_RDWR, 0, open_cbk, r); }, ENOENT},
        {"getattr", [&](CbkResult *r) { return tav_getattr_async(inst_, g.b, &st, common_cbk, r); }, EIO},
        {"setxattr",
         [&](CbkResult *r) {
             return tav_setxattr_async(inst_, g.b, "user.k", "v", 1, 0, nullptr, nullptr, common_cbk, r);
         },
         EIO},
        {"unlink", [&](CbkResult *r) { return tav_unlink_async(inst_, g.b, common_cbk, r); }, EIO},
        {"borrow query", [&](CbkResult *r) { return tav_file_is_borrow(inst_, g.b, common_cbk, r); }, EIO},
        {"inode information",
         [&](CbkResult *r) { return tav_get_inode_info(inst_, g.b, "i_no", buf, 8, common_cbk, r); }, EIO},
    };
    // Every request on the damaged file fails through its callback: open as if the name were
    // absent, the others with EIO.
    for (const auto &c : cases) {
        CbkResult r;
        ASSERT_TRUE(call(&r, c.call)) << c.what;
        EXPECT_EQ(-1, r.ret) << c.what;
        EXPECT_EQ(c.err, r.err) << c.what;
    }
    Listing l;
    ASSERT_EQ(0, tav_list_file(inst_, list_filter, listing_cbk, TAV_LIST_ALL_FILE, &l));
    ASSERT_TRUE(tavtest::run_until([&] { return l.calls < 0; }));
    // -1 means the filter was never called.
    EXPECT_EQ(-1, l.calls) << "the damaged file is not listed";

    // Creating the name again replaces the damaged file.
    tav_fd *fd = create(g);
    // The create replaced the damaged file, and the restart shows the new record was written.
    ASSERT_NE(nullptr, fd);
    EXPECT_EQ((uint64_t)TAV_I_NORMAL, fd->inode->ondisk.i_state);
    EXPECT_EQ(0u, inst_->itable.error_inode_count);
    tav_close(fd);
    restart();
    EXPECT_EQ((uint64_t)TAV_I_NORMAL, inode(g)->ondisk.i_state);
    EXPECT_EQ(0u, inst_->itable.error_inode_count);
    EXPECT_EQ(1u, inst_->itable.inode_count);
}

TEST_P(Namespace, PreMappedCreateArgumentsAreCheckedBeforeLaunch) {
    // Offsets and lengths are in bytes and must be whole 1 MiB blocks at or past the data area;
    // ok_off is the block after s_first_data_block.
    const uint64_t MiB = 1048576, first = inst_->sb.tav_disk_sb.s_first_data_block;
    const off_t ok_off = static_cast<off_t>((first + 1) * MiB);
    const struct {
        const char *what;
        off_t phyoff;
        size_t phylen, realsize;
        bool cbk;
    } cases[] = {
        {"offset not a multiple of 1 MiB", ok_off + 4096, MiB, MiB, true},
        {"length not a multiple of 1 MiB", ok_off, MiB + 512, MiB, true},
        {"no length", ok_off, 0, MiB, true},
        {"no size", ok_off, MiB, 0, true},
        {"no callback", ok_off, MiB, MiB, false},
        {"negative offset", -static_cast<off_t>(MiB), MiB, MiB, true},
        {"below the data area", static_cast<off_t>((first - 1) * MiB), MiB, MiB, true},
        {"longer than a file can be", ok_off, TAV_MAX_FILE_SIZE + MiB, MiB, true},
        {"larger than a file can be", ok_off, MiB, TAV_MAX_FILE_SIZE + 1, true},
    };
    // Each bad argument is rejected synchronously with -EINVAL and no callback, and no file is
    // created.
    for (const auto &c : cases) {
        CbkResult r;
        EXPECT_EQ(-EINVAL, tav_create_ex(inst_, gfid(70).b, c.phyoff, c.phylen, c.realsize, O_RDWR, 0644, 0,
                                         c.cbk ? open_cbk : nullptr, &r))
            << c.what;
        EXPECT_FALSE(r.called) << c.what;
    }
    EXPECT_EQ(nullptr, inode(gfid(70)));
    EXPECT_EQ(-EINVAL, tav_create_ex(inst_, Gfid{}.b, ok_off, MiB, MiB, O_RDWR, 0644, 0, open_cbk, nullptr));
}

TEST_P(Namespace, PreMappedCreateLaysTheFileOverItsRange) {
    const uint64_t MiB = 1048576;
    // size is 5 bytes short of 16 MiB (16777211 bytes), so the stored size need not fill the last
    // block.
    const uint64_t pblock = first_granule(), count = 16, size = count * MiB - 5;
    struct statvfs fresh;
    ASSERT_EQ(0, statfs(&fresh).ret);
    Gfid g = gfid(71);
    // pblock and count are in blocks, as the stored lba_start and lba_len show.
    CbkResult r = create_ex(g, pblock, count, size, TAV_FILE_TYPE_BORROW);
    ASSERT_EQ(0, r.ret) << r.err;
    ASSERT_NE(nullptr, r.fd);
    EXPECT_TRUE(log_contains("file create_ex: 0(Success) ino:"));
    const tav_disk_inode &d = r.fd->inode->ondisk;
    // A pre-mapped file is a legacy block-device file with no inline buffer, and its range is
    // recorded in i_legacy.
    EXPECT_EQ((uint64_t)(TAV_FILE_TYPE_LEGACY | TAV_FILE_TYPE_BD | TAV_FILE_TYPE_BORROW), d.i_type);
    EXPECT_EQ(pblock, d.i_legacy.lba_start);
    EXPECT_EQ(count, d.i_legacy.lba_len);
    EXPECT_EQ(size, d.i_size);
    EXPECT_EQ(count, d.i_blocks);
    ASSERT_NE(0u, d.i_extents[0]);
    EXPECT_EQ(nullptr, r.fd->inode->inline_buffer);
    uint64_t extent = d.i_extents[0];
    tav_close(r.fd);

    // The block maps on the device: block i maps pblock + i, every unit written.
    {
        int fd = ::open(dev_.c_str(), O_RDONLY);
        std::vector<uint8_t> page(8192);
        // i_extents[0] is a block number, so the block maps start at byte raw_base_ + extent *
        // MiB.
        ASSERT_EQ(8192, pread(fd, page.data(), page.size(), (off_t)(raw_base_ + extent * MiB)));
        ::close(fd);
        // Entries are 64 bytes each. The loop reads one entry past the range, which must still be
        // INIT.
        for (uint64_t i = 0; i < count + 1; i++) {
            const uint8_t *e = page.data() + i * 64;
            EXPECT_EQ(0, memcmp(e, "_blkmap_", 8)) << i;
            // Each entry has a magic, a 32-bit checksum at 8 over the 52 bytes from 12, the state
            // at 12 and the physical block at 16. Bytes 32 to 63 are all 0xff for each mapped
            // block.
            EXPECT_EQ((uint32_t)tavtest::xxh64_1011(e + 12, 52), tavtest::get32(e + 8)) << i;
            if (i == count) {
                EXPECT_EQ((uint32_t)TAV_BLKMAP_STATE_INIT, tavtest::get32(e + 12)) << "past the range";
                continue;
            }
            EXPECT_EQ((uint32_t)TAV_BLKMAP_STATE_MAPPED, tavtest::get32(e + 12)) << i;
            EXPECT_EQ(pblock + i, tavtest::get64(e + 16)) << i;
            EXPECT_EQ(std::vector<uint8_t>(32, 0xff), std::vector<uint8_t>(e + 32, e + 64)) << i;
        }
    }
    struct statvfs used;
    ASSERT_EQ(0, statfs(&used).ret);
    EXPECT_EQ(fresh.f_bfree - count - 1, used.f_bfree) << "the range and one extent block";

    CbkResult borrow;
    ASSERT_TRUE(
        call(&borrow, [&](CbkResult *res) { return tav_file_is_borrow(inst_, g.b, common_cbk, res); }));
    EXPECT_EQ(0, borrow.ret);
    EXPECT_EQ(0u, borrow.err);

    // A range already in use: the file is made, the layout fails, the
    // caller gets the handle to close.
    CbkResult clash = create_ex(gfid(72), pblock + 1, count, size);
    // Starting one block into the first file's range, the file is created but the layout fails.
    // The callback gets -1 and EFAULT along with a handle the caller must close.
    EXPECT_EQ(-1, clash.ret);
    EXPECT_EQ((uint32_t)EFAULT, clash.err);
    EXPECT_TRUE(log_contains("alloc blocks manual failed pblock:"));
    ASSERT_NE(nullptr, clash.fd);
    tav_close(clash.fd);
    // An existing name fails with EEXIST.
    EXPECT_EQ((uint32_t)EEXIST, create_ex(g, pblock + 10, count, size).err);

    restart();
    struct stat st;
    ASSERT_EQ(0, getattr(g, &st).ret);
    EXPECT_EQ((off_t)size, st.st_size);
    // st_blocks counts 512-byte units, so 16 blocks of 1 MiB are 16 * 2048 = 32768.
    EXPECT_EQ((blkcnt_t)(count * 2048), st.st_blocks);
    EXPECT_EQ(pblock, inode(g)->ondisk.i_legacy.lba_start);

    // Unlinking both files and the unlink timer's pass give every block back.
    EXPECT_EQ(0, unlink(g).ret);
    EXPECT_EQ(0, unlink(gfid(72)).ret);
    // The pass reports count + 1 = 17 here; afterwards the free counts match the fresh instance.
    EXPECT_EQ(count + 1, unlink_pass());
    struct statvfs end;
    ASSERT_EQ(0, statfs(&end).ret);
    EXPECT_EQ(fresh.f_bfree, end.f_bfree);
    EXPECT_EQ(fresh.f_ffree, end.f_ffree);
}

TEST_P(Namespace, EverythingSurvivesRestartsAndUnlinkingGivesEveryBlockBack) {
    const uint64_t MiB = 1048576;
    // Not kept across restarts: each start has its own superblock record.
    auto data_blocks = [&] {
        // Read through inst_ each time, so it follows the current instance after each restart.
        return inst_->sb.tav_disk_sb.s_blocks_count - inst_->sb.tav_disk_sb.s_first_data_block;
    };
    Gfid a = gfid(90), b = gfid(91), c = gfid(92), d = gfid(93), e = gfid(94);
    make(a, O_RDWR | TAV_FLAG_BD);
    make(b, O_RDWR | TAV_FLAG_UNCOMPRESSIBLE);
    struct stat in = {};
    in.st_uid = 7;
    ASSERT_EQ(0, setattr(b, &in, TAV_SET_ATTR_UID).ret);
    // A pre-mapped 16-block file starting at the first granule.
    CbkResult r = create_ex(c, first_granule(), 16, 16 * MiB);
    ASSERT_EQ(0, r.ret);
    tav_close(r.fd);
    make(d);
    // One attribute is set plainly and the other with TAV_XATTR_SYNC_DELAYED; both must read back
    // after the restart.
    for (int flag : {0, TAV_XATTR_SYNC_DELAYED}) {
        std::string key = "user.k" + std::to_string(flag);
        ASSERT_TRUE(call(&r, [&](CbkResult *res) {
            return tav_setxattr_async(inst_, d.b, key.c_str(), "v", 1, flag, nullptr, nullptr, common_cbk,
                                      res);
        }));
        ASSERT_EQ(0, r.ret);
    }
    make(e);
    // e is unlinked before the restart and must stay gone.
    ASSERT_EQ(0, unlink(e).ret);
    restart();
    struct stat st;
    ASSERT_EQ(0, getattr(a, &st).ret);
    EXPECT_TRUE(inode(a)->ondisk.i_type & TAV_FILE_TYPE_BD);
    ASSERT_EQ(0, getattr(b, &st).ret);
    EXPECT_EQ(7u, st.st_uid);
    ASSERT_EQ(0, getattr(c, &st).ret);
    EXPECT_EQ(16 * 2048, st.st_blocks);
    ssize_t got[2] = {-1, -1};
    in_coroutine([&] {
        // getxattr with a null buffer and size 0 returns the value length, which is 1 for "v".
        got[0] = tav_getxattr(inst_, d.b, "user.k0", nullptr, 0);
        got[1] = tav_getxattr(inst_, d.b, "user.k3", nullptr, 0);
    });
    EXPECT_EQ(1, got[0]);
    EXPECT_EQ(1, got[1]) << "the delayed set was written at the stop";
    EXPECT_EQ((uint32_t)ENOENT, getattr(e, &st).err);
    // a, b, c and d remain.
    EXPECT_EQ(4u, inst_->itable.inode_count);

    // This time the unlink timer frees the files on its own, without unlink_pass.
    for (const Gfid &g : {a, b, c, d})
        ASSERT_EQ(0, unlink(g).ret);
    // The unlink timer's own pass, within a few of its 1-second ticks.
    ASSERT_TRUE(tavtest::run_until([&] { return list_empty(&inst_->itable.unlink_list); }, 10));
    struct statvfs end;
    ASSERT_EQ(0, statfs(&end).ret);
    // With every file gone, all data blocks and all inode numbers are free, both before and after
    // another restart.
    EXPECT_EQ(data_blocks(), end.f_bfree) << "every block is free";
    EXPECT_EQ(end.f_files, end.f_ffree);
    restart();
    ASSERT_EQ(0, statfs(&end).ret);
    EXPECT_EQ(data_blocks(), end.f_bfree);
    EXPECT_EQ(end.f_files, end.f_ffree);
    EXPECT_EQ(0u, inst_->itable.inode_count);
}

INSTANTIATE_TEST_SUITE_P(Engines, Namespace, ::testing::Values("libaio", "kvol"),
                         [](const auto &info) { return std::string(info.param); });

// Expansion over a device that has grown: the file is made larger, the
// volume was formatted over part of its space.
class Expand : public FileApi {
protected:
    // Grows the device under a started instance; for the file engine the image is extended after
    // the base SetUp.
    void SetUp() override {
        // Assigned before the base SetUp runs.
        volume_blocks_ = 1024;
        FileApi::SetUp();
        if (std::string(GetParam()) == "libaio") {
            // The image grows to 300 MiB, so the device is larger than the superblock's block
            // count.
            ASSERT_EQ(0, truncate(dev_.c_str(), 300 << 20));
        }
    }
    // Issues an expansion to length bytes and waits for its result.
    CbkResult expand(uint64_t length) {
        CbkResult r;
        call(&r, [&](CbkResult *res) { return tav_expand_async(inst_, length, common_cbk, res); });
        return r;
    }
};

TEST_P(Expand, UpToTheDeviceAndNeverDown) {
    const uint64_t MiB = 1048576;
    // A reference into the live superblock, so each case sees the count the previous case left.
    tav_sb_ondisk &sb = inst_->sb.tav_disk_sb;
    const uint64_t blocks = sb.s_blocks_count;
    ioengine_statdev dev;
    ASSERT_EQ(0, ioengine_statdev_get(inst_->engine, &dev));
    const uint64_t device_blocks = dev.phy_length / MiB;
    // At least two spare blocks, which the cases below need.
    ASSERT_GT(device_blocks, blocks + 1);
    struct statvfs before;
    ASSERT_EQ(0, statfs(&before).ret);
    uint64_t generation = sb.s_header.generation;

    const struct {
        const char *what;
        uint64_t length;
        uint32_t err;
        uint64_t blocks;
        const char *log;
    } cases[] = {
        {"to the current size", blocks * MiB, 0, blocks, "is equal to original blocks"},
        {"down", (blocks - 1) * MiB, EINVAL, blocks, "is smaller than original blocks"},
        {"past the device", (device_blocks + 1) * MiB, EINVAL, blocks, "is larger than physical disk size"},
        {"up, to whole blocks", (blocks + 1) * MiB + 4095, 0, blocks + 1, "expand: 0(Success)"},
        {"to the device (length 0)", 0, 0, device_blocks, "target size set to"},
    };
    // The cases run in order. (blocks + 1) * MiB + 4095 rounds down to blocks + 1, and length 0
    // means the whole device. A case that leaves the size alone must not write the superblock.
    for (const auto &c : cases) {
        CbkResult r = expand(c.length);
        EXPECT_EQ(c.err ? -1 : 0, r.ret) << c.what;
        EXPECT_EQ(c.err, r.err) << c.what;
        EXPECT_EQ(c.blocks, sb.s_blocks_count) << c.what;
        EXPECT_TRUE(log_contains(c.log)) << c.what;
        if (c.blocks == blocks) {
            EXPECT_EQ(generation, sb.s_header.generation) << c.what << ": nothing written";
        }
    }
    struct statvfs after;
    ASSERT_EQ(0, statfs(&after).ret);
    // The free count grows by every block added.
    EXPECT_EQ(before.f_bfree + (device_blocks - blocks), after.f_bfree);
    // The zone map hands out the new blocks at once, without a restart.
    CbkResult now = create_ex(gfid(81), (device_blocks - 32) / 16 * 16, 16, MiB);
    // (device_blocks - 32) / 16 * 16 rounds down to a multiple of 16: with 300 device blocks it is
    // 256, so blocks 256 to 271 are mapped.
    EXPECT_EQ(0, now.ret) << now.err;
    if (now.fd) {
        tav_close(now.fd);
    }
    restart();
    EXPECT_EQ(device_blocks, inst_->sb.tav_disk_sb.s_blocks_count);
    // The new blocks can be handed out.
    CbkResult r = create_ex(gfid(80), (device_blocks - 16) / 16 * 16, 16, MiB);
    // With 300 device blocks, (300 - 16) / 16 * 16 = 272, so blocks 272 to 287 are mapped.
    EXPECT_EQ(0, r.ret) << r.err;
    if (r.fd) {
        tav_close(r.fd);
    }
}

TEST_P(Expand, NeverPastWhatTheZoneMapDescribes) {
    // The zone map of this format describes far more blocks than a test
    // device holds; one that describes only 4080 blocks cannot take more.
    if (std::string(GetParam()) == "kvol")
        GTEST_SKIP() << "needs a device of more than 4080 MiB; the test volume has 2048";
    const uint64_t MiB = 1048576;
    // The image grows to 5 GiB.
    ASSERT_EQ(0, truncate(dev_.c_str(), 5ll << 30));
    // page_count is cut to 1 only for the two calls and restored before the checks. Per the
    // expected log, one page describes 4080 blocks, so 4081 is refused and 4080 accepted.
    uint32_t pages = inst_->zmap.page_count;
    inst_->zmap.page_count = 1;
    CbkResult past = expand(4081 * MiB), all = expand(4080 * MiB);
    inst_->zmap.page_count = pages;
    EXPECT_EQ((uint32_t)EINVAL, past.err);
    EXPECT_TRUE(log_contains("target blocks(4081) is more than the zone map describes(4080)"));
    EXPECT_EQ(0, all.ret) << "as much as it describes";
}

INSTANTIATE_TEST_SUITE_P(Engines, Expand, ::testing::Values("libaio", "kvol"),
                         [](const auto &info) { return std::string(info.param); });

// A create whose inode write fails leaves nothing behind, and an open that
// waited for it reports the name as absent.
class NamespaceFaults : public FileApi {
protected:
    void SetUp() override {
        // Set before the base SetUp runs.
        faults_ = true;
        FileApi::SetUp();
    }
};

TEST_P(NamespaceFaults, FailedCreateLeavesNoFileAndFreesItsNumber) {
    Gfid g = gfid(9);
    uint32_t files = inst_->itable.inode_count;
    // The create formats the new slot (and yields meanwhile), then writes
    // the record: that second write to the inode area fails.
    tavtest::fault_engine().fail_writes(1048576, 1024ull * 1048576, 1, EIO, 1);
    CbkResult c, o;
    ASSERT_EQ(0, tav_create_async(inst_, g.b, O_RDWR, 0644, open_cbk, &c));
    // Issued while the create is pending. The open waits for it and, when the create fails,
    // reports ENOENT instead of creating the file itself.
    ASSERT_EQ(0, tav_open_async(inst_, g.b, O_RDWR | O_CREAT, 0644, open_cbk, &o));
    ASSERT_TRUE(tavtest::run_until([&] { return c.called && o.called; }));
    EXPECT_EQ(-1, c.ret);
    EXPECT_EQ((uint32_t)EIO, c.err);
    EXPECT_EQ(nullptr, c.fd);
    EXPECT_EQ(-1, o.ret);
    EXPECT_EQ((uint32_t)ENOENT, o.err) << "the waiting open sees the failed create";
    EXPECT_TRUE(log_contains("inode write failed"));
    EXPECT_TRUE(log_contains("file create: -1(Input/output error)"));
    // The failed create leaves the file count, the vacant list and the handle count as they were.
    EXPECT_EQ(files, inst_->itable.inode_count);
    EXPECT_EQ(nullptr, inode(g));
    EXPECT_EQ(0u, inst_->itable.vacant_inode_count);
    EXPECT_EQ(0u, inst_->status.fd_cnt);
    // The name and the number are free again.
    tav_fd *fd = create(g);
    ASSERT_NE(nullptr, fd);
    uint64_t ino = fd->inode->ondisk.i_no;
    tav_close(fd);
    CbkResult r = unlink(g);
    EXPECT_EQ(0, r.ret);
    // After the unlink and a timer pass the number is free, so the next create must receive the
    // same one.
    unlink_pass();
    fd = create(gfid(10));
    ASSERT_NE(nullptr, fd);
    EXPECT_EQ(ino, fd->inode->ondisk.i_no) << "only one number was ever taken";
    tav_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Engines, NamespaceFaults, ::testing::Values("libaio", "kvol"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
