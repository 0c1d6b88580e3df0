// Opening and closing a volume, mapping descriptors, address lookup.
#include "kvol_volume.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kvol_log.h"
#include "kvol_meta.h"

namespace {

// Default queue bound, copied into each volume when it opens. kvol_test_set_aio_max changes it, so
// volumes already open keep the value they started with.
uint32_t g_aio_max = KVOL_AIO_MAX;
// Floor for the io_setup retry loop. At 128 an EAGAIN still halves the depth to 64; at 64 the loop
// stops and the EAGAIN fails the open.
constexpr uint32_t kMinAioMax = 64;

// Monotonic, so the open time logged at the end is not disturbed by changes to the wall clock.
double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Works on a volume at any stage of a failed open as well as on a finished one. Fields not yet set
// are still null or -1 from kvol_calloc and the first assignments, and each step skips them.
void release(kvol_t *kvol) {
    kvol_cache_drain(kvol);
    if (kvol->aio_ctx != nullptr)
        io_destroy(kvol->aio_ctx);
    if (kvol->mappings != nullptr) {
        for (uint32_t j = 0; j < kvol->table_length; j++) {
            kvol_mapping_t *m = kvol->mappings[j];
            if (m == nullptr)
                continue;
            // Runs while kvol->fd is still set and open. Mapping 0, which shares that descriptor,
            // is only detached here, and the descriptor is closed once, below.
            kvol_mapping_close(kvol, m);
            free(m->path);
            free(m);
        }
        free(kvol->mappings);
    }
    for (auto &l : kvol->listeners)
        free(l.path);
    free(kvol->correct_mappings);
    free(kvol->bmpblks);
    free(kvol->buff);
    if (kvol->fd >= 0) {
        // Only non-read-only opens took the lock, so only they release it. openflags holds the
        // caller's mode, not the O_RDWR used for a write-only open.
        if ((kvol->openflags & O_ACCMODE) != O_RDONLY)
            flock(kvol->fd, LOCK_UN);
        close(kvol->fd);
    }
    free(kvol);
}

} // namespace

void kvol_test_set_aio_max(uint32_t max) {
    g_aio_max = max == 0 ? KVOL_AIO_MAX : max;
}

// Seconds, truncated to 32 bits. kvol_mapping_open compares this value with ts_failed to skip a
// retry within the same second.
uint32_t kvol_now(void) {
    return static_cast<uint32_t>(time(nullptr));
}

void *kvol_calloc(size_t size) {
    void *p = calloc(1, size);
    if (p == nullptr)
        kvol_log_alert("kvol malloc size=%zu", size);
    return p;
}

// Every cached object starts with this header; the caller's memory follows
// at a 16-byte boundary.
struct kvol_cache_obj {
    // The free-list link and the class share the first 8 bytes, since an object is either kept in
    // the cache or handed out, never both.
    union {
        kvol_cache_obj *next; // while kept in the cache
        uint64_t cls;         // while handed out: its class, or kUncached
    };
    uint64_t pad;
};
static_assert(sizeof(kvol_cache_obj) == 16);

namespace {

// Class given to an object too large for any class. kvol_cache_free hands such objects straight
// back to malloc.
constexpr uint64_t kUncached = ~0ull;

} // namespace

void *kvol_cache_alloc(kvol_t *kvol, size_t size) {
    kvol_obj_cache &c = kvol->cache;
    uint64_t cls = 0;
    // Picks the smallest class whose block, less the 16-byte header, holds size. For 600 bytes,
    // class 0 gives 512 - 16 = 496, which is too small, and class 1 gives 1008, so cls = 1. Above
    // 65520 bytes the loop ends at KVOL_CACHE_CLASSES, which means uncached.
    while (cls < KVOL_CACHE_CLASSES &&
           (size_t(1) << (cls + KVOL_CACHE_MIN_SHIFT)) - sizeof(kvol_cache_obj) < size)
        cls++;
    kvol_cache_obj *o;
    if (cls < KVOL_CACHE_CLASSES && c.free[cls] != nullptr) {
        o = c.free[cls];
        c.free[cls] = o->next;
        c.count[cls]--;
    } else {
        // A classed object always gets its whole class block, so it can later serve any size in
        // that class. An uncached one gets exactly the header plus size.
        size_t total = cls < KVOL_CACHE_CLASSES ? size_t(1) << (cls + KVOL_CACHE_MIN_SHIFT)
                                                : sizeof(kvol_cache_obj) + size;
        o = static_cast<kvol_cache_obj *>(malloc(total));
        if (o == nullptr) {
            kvol_log_alert("kvol malloc size=%zu", total);
            return nullptr;
        }
        c.fresh++;
        if (cls >= KVOL_CACHE_CLASSES)
            cls = kUncached;
    }
    // Written after the pop, so it overwrites the free-list link that shared these bytes.
    o->cls = cls;
    // Reused blocks are zeroed again, but only up to the requested size, not the rest of the
    // block.
    memset(o + 1, 0, size);
    return o + 1;
}

void kvol_cache_free(kvol_t *kvol, void *p) {
    if (p == nullptr)
        return;
    kvol_obj_cache &c = kvol->cache;
    // The header sits immediately before the pointer that kvol_cache_alloc handed out, so p must
    // come from that function.
    kvol_cache_obj *o = static_cast<kvol_cache_obj *>(p) - 1;
    uint64_t cls = o->cls;
    // An object is kept only while its class would then hold at most 1 MiB. For class 7 (64 KiB
    // blocks), sixteen kept objects make exactly 1 MiB and are allowed, and a seventeenth is
    // freed. Class 0 keeps up to 2048.
    if (cls == kUncached ||
        (uint64_t(c.count[cls]) + 1) << (cls + KVOL_CACHE_MIN_SHIFT) > KVOL_CACHE_CLASS_BYTES) {
        free(o);
        return;
    }
    o->next = c.free[cls];
    c.free[cls] = o;
    c.count[cls]++;
}

// Frees only the objects kept in the free lists. Objects still handed out are not tracked here and
// stay with their users.
void kvol_cache_drain(kvol_t *kvol) {
    kvol_obj_cache &c = kvol->cache;
    for (int cls = 0; cls < KVOL_CACHE_CLASSES; cls++) {
        while (c.free[cls] != nullptr) {
            kvol_cache_obj *o = c.free[cls];
            c.free[cls] = o->next;
            free(o);
        }
        c.count[cls] = 0;
    }
}

void *kvol_aligned_alloc(size_t size) {
    void *p = nullptr;
    // posix_memalign reports failure through its return value, not errno. The 4096 alignment suits
    // descriptors opened with O_DIRECT.
    if (posix_memalign(&p, 4096, size) != 0) {
        kvol_log_alert("kvol malloc size=%zu", size);
        return nullptr;
    }
    memset(p, 0, size);
    return p;
}

char *kvol_strdup(const char *s) {
    char *p = strdup(s);
    if (p == nullptr)
        kvol_log_alert("kvol malloc size=%zu", strlen(s) + 1);
    return p;
}

bool kvol_range_valid(const kvol_t *kvol, uint64_t offset, uint64_t size) {
    uint64_t total = kvol->sb.sb_va_len_total;
    // Written as size <= total - offset so that offset + size cannot overflow. With total 100,
    // offset 90 and size 20, the test 20 <= 10 fails and the range is rejected. An empty range is
    // never valid.
    return size > 0 && offset < total && size <= total - offset;
}

namespace {

// Releases a volume that failed to open and reports why through errno.
kvol_t *open_failed(kvol_t *kvol, int err) {
    // errno is set after release() so that the frees and closes inside it cannot overwrite the
    // reason.
    if (kvol != nullptr)
        release(kvol);
    errno = err;
    return nullptr;
}

} // namespace

kvol_t *kvol_open_volume(const char *path, int flags, bool with_aio) {
    double start = now_ms();
    kvol_logging_init();
    if (path == nullptr)
        return open_failed(nullptr, EINVAL);
    // Only the three plain access modes are accepted, so any extra bit such as O_CREAT makes the
    // call fail with EINVAL.
    if (flags != O_RDONLY && flags != O_WRONLY && flags != O_RDWR) {
        kvol_log_error("init kvol error flags=%o path=%s", flags, path);
        return open_failed(nullptr, EINVAL);
    }
    auto *kvol = static_cast<kvol_t *>(kvol_calloc(sizeof(kvol_t)));
    if (kvol == nullptr)
        return open_failed(nullptr, ENOMEM);
    // Set before the first failure path so that release() never closes descriptor 0 left over from
    // calloc.
    kvol->fd = -1;
    kvol->evfd = -1;
    kvol->openflags = flags;
    kvol->aio_max = g_aio_max;
    kvol->max_continuous_error = 10;
    kvol_list_init(&kvol->pending_io);
    kvol_list_init(&kvol->running_io);
    kvol_list_init(&kvol->blocking_io);
    kvol_list_init(&kvol->failed_io);
    for (auto &l : kvol->listeners)
        l.fd = -1;
    size_t len = strlen(path);
    kvol->buff = static_cast<unsigned char *>(kvol_aligned_alloc(KVOL_SCRATCH_SIZE));
    // The path must fit together with its terminating NUL, so it can be at most 255 characters.
    if (kvol->buff == nullptr || len >= sizeof(kvol->path)) {
        kvol_log_error("init kvol error buf_size=%d path=%s,size=%zu", int(sizeof(kvol->path)), path, len);
        return open_failed(kvol, kvol->buff == nullptr ? ENOMEM : ENAMETOOLONG);
    }
    memcpy(kvol->path, path, len + 1);

    // The volume reads its own metadata whatever the caller asked for: a
    // write-only open gets a read-write descriptor (and the writer's lock).
    int oflags = flags == O_WRONLY ? O_RDWR : flags;
    struct stat st;
    // O_DIRECT is requested only for block devices and regular files. If stat fails, the open
    // below reports the real error.
    if (stat(path, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)))
        oflags |= O_DIRECT;
    kvol->fd = open(path, oflags | O_CLOEXEC);
    if (kvol->fd < 0) {
        int err = errno;
        kvol_log_error("open %s flag=%o error: %s", path, oflags, strerror(err));
        return open_failed(kvol, err);
    }
    // LOCK_NB makes a second writer fail at once with EWOULDBLOCK instead of waiting for the first
    // one to close.
    if (flags != O_RDONLY && flock(kvol->fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        kvol_log_error("kvol try lock fail path %s errno=%s", path, strerror(err));
        close(kvol->fd); // never locked: nothing to release
        kvol->fd = -1;
        return open_failed(kvol, err);
    }
    // Metadata that is unreadable, damaged or impossible: an I/O error for
    // the caller, the details in the volume's log.  The superblock is
    // written back (its available length made to follow the bitmap) only
    // once its lengths agree with the address map, so that a damaged copy
    // never becomes the source of a write over the good one.
    if (kvol_load_super(kvol) < 0 || kvol_load_btbmp(kvol) < 0 || kvol_load_addressmap(kvol) < 0 ||
        kvol_check_va_lengths(kvol) < 0 || kvol_reconcile_avail(kvol) < 0)
        return open_failed(kvol, EIO);
    if (with_aio) {
        // The AIO contexts of all processes share one system-wide limit
        // (fs.aio-max-nr): when it is reached, a smaller queue still works,
        // with more requests waiting on the blocking list.
        int ret;
        // io_setup returns a negative errno rather than setting errno. Each EAGAIN halves the
        // depth, so one open may try 16384, 8192 and so on down to 64.
        while ((ret = io_setup(static_cast<int>(kvol->aio_max), &kvol->aio_ctx)) == -EAGAIN &&
               kvol->aio_max > kMinAioMax) {
            kvol_log_warn("io_setup %u failed path=%s: %s, trying %u", kvol->aio_max, path, strerror(-ret),
                          kvol->aio_max / 2);
            kvol->aio_max /= 2;
        }
        // Reached both for errors other than EAGAIN and for EAGAIN at the floor. aio_ctx is
        // cleared so that release() does not destroy a context that was never set up.
        if (ret < 0) {
            kvol->aio_ctx = nullptr;
            kvol_log_error("io_setup %u failed path=%s: %s", kvol->aio_max, path, strerror(-ret));
            return open_failed(kvol, -ret);
        }
    }
    kvol_log_info("kvol init successed use time=%f", now_ms() - start);
    return kvol;
}

extern "C" {

KVOL_API kvol_t *kvol_init(const char *path, int flags) {
    return kvol_open_volume(path, flags, true);
}

KVOL_API void kvol_fini(kvol_t *kvol) {
    if (kvol == nullptr)
        return;
    // Every request must have completed before closing. release() walks none of the request lists,
    // so requests still on them would be left behind.
    assert(kvol->aio_depth == 0 && kvol_list_empty(&kvol->pending_io) && kvol_list_empty(&kvol->running_io) &&
           kvol_list_empty(&kvol->blocking_io) && kvol_list_empty(&kvol->failed_io));
    release(kvol);
}

KVOL_API int kvol_stat(kvol_t *kvol, kvol_stat_t *stat) {
    if (kvol == nullptr || stat == nullptr)
        return -EINVAL;
    stat->va_total = kvol->sb.sb_va_len_total;
    stat->va_avail = kvol->sb.sb_va_len_avail;
    stat->va_native = 0;
    // Sums the lengths of mappings without KVOL_ATTR_FOREIGN. Empty mappings have length 0 and add
    // nothing.
    for (uint32_t j = 0; j < kvol->table_length; j++) {
        const kvol_mapping_t *m = kvol->mappings[j];
        if (!(m->attribute & KVOL_ATTR_FOREIGN))
            stat->va_native += m->va_length;
    }
    stat->btbmp_gran = kvol->sb.sb_btbmp_gran;
    stat->phy_blksz = kvol->sb.sb_phy_blksz;
    return 0;
}

KVOL_API int kvol_get_kvol_uuid(kvol_t *kvol, unsigned char uuid[16]) {
    if (kvol == nullptr || uuid == nullptr)
        return -EINVAL;
    memcpy(uuid, kvol->sb.sb_uuid, 16);
    return 0;
}

KVOL_API int kvol_lookup_mapping(kvol_t *kvol, uint64_t va) {
    // These preconditions are only asserted. kvol_find_mapping checks them again and returns -1
    // when they fail.
    assert(kvol != nullptr && va < kvol->sb.sb_va_len_total && kvol->correct_table_length > 0);
    return kvol_find_mapping(kvol, va);
}

} // extern "C"

int kvol_find_mapping(const kvol_t *kvol, uint64_t va) {
    if (va >= kvol->sb.sb_va_len_total || kvol->correct_table_length == 0)
        return -1;
    // The entry with the greatest start <= va is the only candidate.
    uint32_t lo = 0, hi = kvol->correct_table_length;
    // Binary search that keeps correct_mappings[lo].va_start <= va, or lo = 0. With starts 0, 100
    // and 250, lengths 100, 150 and 50, and va 260: mid 1 moves lo to 1, mid 2 moves lo to 2, and
    // 260 - 250 = 10 < 50, so that entry's index is returned.
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (kvol->correct_mappings[mid].va_start <= va)
            lo = mid;
        else
            hi = mid;
    }
    const kvol_correct_mapping_t &c = kvol->correct_mappings[lo];
    // A va before the first entry leaves lo at 0 with a larger start. A va past the end of its
    // candidate lies in a gap. Both yield -1.
    if (va < c.va_start || va - c.va_start >= c.va_length)
        return -1;
    return static_cast<int>(c.mapings_index);
}

int kvol_build_correct_mappings(kvol_t *kvol) {
    // The one spare entry keeps the allocation above zero bytes when table_length is 0.
    auto *cm = static_cast<kvol_correct_mapping_t *>(
        kvol_calloc((kvol->table_length + 1) * sizeof(kvol_correct_mapping_t)));
    // Allocation failure is reported as -EINVAL, the only error this function returns.
    if (cm == nullptr)
        return -EINVAL;
    uint32_t n = 0;
    for (uint32_t j = 0; j < kvol->table_length; j++) {
        const kvol_mapping_t *m = kvol->mappings[j];
        if (kvol_mapping_empty(m))
            continue;
        // Contiguity is checked only against the immediately preceding index, and only when that
        // entry is non-empty, so an empty entry between two mappings ends the check. For example,
        // prev starting at 0 with length 100 requires m->va_start to be 100; a start of 120 fails.
        if (j > 0) {
            const kvol_mapping_t *prev = kvol->mappings[j - 1];
            if (!kvol_mapping_empty(prev) && prev->va_start + prev->va_length != m->va_start) {
                kvol_log_error("kvol path %s check address collision address=%lu length=%zu index=%u",
                               kvol->path, m->va_start, static_cast<size_t>(m->va_length), j);
                free(cm);
                return -EINVAL;
            }
        }
        cm[n].va_start = m->va_start;
        cm[n].va_length = m->va_length;
        cm[n].mapings_index = j;
        n++;
    }
    // The previous table is replaced only on success; on failure it stays in place.
    free(kvol->correct_mappings);
    kvol->correct_mappings = cm;
    kvol->correct_table_length = n;
    return 0;
}

int kvol_mapping_open(kvol_t *kvol, kvol_mapping_t *m) {
    if (m->fd >= 0)
        return 0;
    if (m->index == 0 && kvol->fd >= 0) {
        m->fd = kvol->fd; // mapping 0 lives on the volume device
        return 0;
    }
    if (m->path == nullptr) {
        kvol_log_error("bad mapping, path is NULL");
        return -EINVAL;
    }
    uint32_t now = kvol_now();
    // Only foreign mappings honour the one-second back-off; other mappings retry on every call.
    if ((m->attribute & KVOL_ATTR_FOREIGN) && m->ts_failed == now)
        return -EAGAIN;
    // Always read-write, whatever mode the volume itself was opened with.
    int flags = O_RDWR | O_CLOEXEC;
    if (m->attribute & KVOL_ATTR_ODIRECT) {
        flags |= O_DIRECT;
        kvol_log_info("open device/file %s with flag O_DIRECT.\n", m->path);
    }
    if (m->attribute & KVOL_ATTR_IFREG) {
        // With O_DSYNC, each write to a regular-file backing reaches stable storage before it
        // completes.
        flags |= O_DSYNC;
        kvol_log_info("open device/file %s with flag O_DSYNC.\n", m->path);
    }
    int fd = open(m->path, flags);
    if (fd < 0) {
        int err = errno;
        // Recorded for every failure, though only foreign mappings consult it.
        m->ts_failed = now;
        kvol_log_error("open device/file %s failed, errno %d, flags %x", m->path, err, flags);
        // Diagnostic only. err was saved first, so access() cannot change the returned code.
        if (access(m->path, R_OK | W_OK) != 0)
            kvol_log_error("open device/file %s failed, can not access.", m->path);
        return -err;
    }
    // A success clears the back-off.
    m->ts_failed = 0;
    m->fd = fd;
    kvol_log_info("open device/file %s, fd: %d success.", m->path, fd);
    return 0;
}

void kvol_mapping_close(kvol_t *kvol, kvol_mapping_t *m) {
    if (m->fd >= 0 && m->fd != kvol->fd)
        close(m->fd);
    m->fd = -1;
}
