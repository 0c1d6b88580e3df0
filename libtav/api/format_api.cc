// The calls of tav_format.h: the layout and the probe compute from the
// format's own rules; each asynchronous call runs one coroutine on the
// caller's loop, with this thread's default engine open on the device for
// the coroutine's lifetime, and calls back after everything it opened is
// closed again.
#include "tav_format.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "instance.h"
#include "kvol.h"
#include "request_log.h"
#include "inode.h"
#include "ioengine.h"
#include "progress.h"
#include "super.h"
#include "upgrade.h"
#include "coroutine.h"
#include "logger.h"
#include "memory.h"

namespace {

// Picks which do_* function job_entry runs for the job.
enum class Action { FORMAT, GET_VERSION, UPGRADE, RESTORE };

// start copies the job to the heap and job_entry frees it before the callback; the pointers are
// copied, not the strings they point to, so they must stay valid until the callback runs.
struct format_job {
    Action action;
    ev_driver *driver;
    const char *engine;
    const char *path;
    const char *backup;
    uint64_t blocks, groups; /* FORMAT */
    uint64_t *version;       /* GET_VERSION */
    tav_common_cbk_fn cbk;
    void *data;
};

/* The device through this thread's default engine, and its superblock;
 * both released on every path. */
class Device {
public:
    Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    // The superblock is destroyed before the engine is closed; each step runs only if its matching
    // open or load succeeded, so a partly set-up Device can be destroyed on any error path.
    ~Device() {
        if (sb_loaded_)
            tav_sb_destroy(&sb_);
        if (opened_)
            ioengine_default_fini();
    }
    /* 0, or -EINVAL when the engine cannot open the device. */
    int open(const format_job *j, int oflag) {
        if (ioengine_default_init(j->driver, j->engine, j->path, oflag) < 0)
            return -EINVAL;
        opened_ = true;
        return 0;
    }
    // If the load fails, opened_ is already true, so the destructor still closes the engine;
    // sb_loaded_ is set only on success, so a failed load is never destroyed.
    TAV_COROUTINE_FN int open_and_load(const format_job *j, int oflag) {
        if (open(j, oflag) < 0) {
            log_error("invalid source path: %s", j->path);
            return -EINVAL;
        }
        int ret = tav_sb_load(&sb_, ioengine_get_default());
        if (ret < 0) {
            log_error("load super block failed: %d", ret);
            return ret;
        }
        sb_loaded_ = true;
        return 0;
    }
    tav_sb_info *sb() { return &sb_; }
    // Meaningful only after open_and_load succeeded; before that it reads the zeroed superblock.
    uint64_t version() const { return sb_.tav_disk_sb.s_header.version; }

private:
    tav_sb_info sb_ = {};
    bool opened_ = false;
    bool sb_loaded_ = false;
};

/* The device's lock file, held while the job changes the device, so that
 * no instance starts on it meanwhile (and the job waits for none); removed
 * again when the job is done, as an instance removes its own. */
class DeviceLock {
public:
    DeviceLock() = default;
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;
    ~DeviceLock() {
        // Nothing was stored, so there is no lock file of this job's to remove.
        if (fd_ < 0)
            return;
        // The lock path is rebuilt from the same spelling that take used, and the file is unlinked
        // while its descriptor is still open, so the lock is held until the file is gone.
        if (tav_lock_path(path_, lockpath_, sizeof(lockpath_)) == 0)
            unlink(lockpath_);
        close(fd_);
    }
    int take(const char *path) {
        path_ = path;
        return tav_device_lock(path, &fd_);
    }

private:
    int fd_ = -1;
    const char *path_ = nullptr;
    // Filled only in the destructor, to name the file to unlink.
    char lockpath_[PATH_MAX + 64];
};

TAV_COROUTINE_FN int do_format(format_job *j) {
    // The lock is taken before the device is opened, and the locals are destroyed in reverse
    // order, so the engine is closed before the lock file is removed.
    DeviceLock lock;
    int ret = lock.take(j->path);
    if (ret < 0) {
        log_error("%s is in use: its instance lock is held by another process", j->path);
        return ret;
    }
    Device dev;
    ret = dev.open(j, O_RDWR);
    if (ret < 0) {
        log_error("cannot open %s with ioengine %s", j->path, j->engine);
        return ret;
    }
    // Only the layout fields that tav_format_layout_of validated in tav_format_async reach the
    // format.
    const tav_sb_format_args args = {j->blocks, j->groups, j->path};
    ioengine *engine = ioengine_get_default();
    // Inode group 0 is formatted by the inode module, as every later group is.
    return tav_sb_format_instance(engine, &args, tav_inode_format_on, engine);
}

TAV_COROUTINE_FN int do_get_version(format_job *j) {
    // Takes no lock and opens read-only, because it only reads the superblock header.
    Device dev;
    int ret = dev.open_and_load(j, O_RDONLY);
    if (ret < 0)
        return ret;
    *j->version = dev.version();
    if (dev.version() == TAV_SB_VERSION_2)
        log_info("tav has been upgraded, do nothing");
    return 0;
}

TAV_COROUTINE_FN int do_upgrade(format_job *j) {
    DeviceLock lock;
    int ret = lock.take(j->path);
    if (ret < 0)
        return ret;
    Device dev;
    ret = dev.open_and_load(j, O_RDWR);
    if (ret < 0)
        return ret;
    // An upgraded device returns success and is left unchanged; an interrupted upgrade is refused
    // with -EAGAIN, so restore must run before another upgrade.
    if (dev.version() == TAV_SB_VERSION_2) {
        log_info("tav has been upgraded, do nothing");
        return 0;
    }
    if (dev.version() == TAV_SB_VERSION_UPGRADING) {
        log_error("last upgrade was interrupted, run resotre first");
        return -EAGAIN;
    }
    ret = tav_upgrade_run(j->driver, dev.sb(), j->backup, TAV_UPGRADE_TOOL);
    if (ret == 0)
        log_info("tav upgrade succeed");
    return ret;
}

// Restore runs on any version, including version 2, after a warning.
TAV_COROUTINE_FN int do_restore(format_job *j) {
    DeviceLock lock;
    int ret = lock.take(j->path);
    if (ret < 0)
        return ret;
    Device dev;
    ret = dev.open_and_load(j, O_RDWR);
    if (ret < 0)
        return ret;
    if (dev.version() == TAV_SB_VERSION_2)
        log_warn("restoring a version 2 device: blocks allocated since the backup was taken become free");
    // The zmap is restored from the backup first, and the superblock is reset to version 1 only if
    // that succeeds; a failed zmap restore leaves the version unchanged.
    ret = tav_upgrade_restore_zmap(j->driver, dev.sb(), j->backup, TAV_UPGRADE_TOOL);
    if (ret < 0) {
        log_error("restore zmap from %s failed: %d", j->backup, ret);
        return ret;
    }
    ret = tav_upgrade_update_super(dev.sb(), TAV_SB_VERSION_1);
    if (ret < 0) {
        log_error("restore TAV version to %d failed: %d", 1, ret);
        return ret;
    }
    log_info("tav restore succeed");
    return 0;
}

// Runs as the coroutine started by start; by the time a do_* function returns, its Device and
// DeviceLock have already been destroyed.
void job_entry(void *opaque) {
    format_job *j = static_cast<format_job *>(opaque);
    int ret = 0;
    switch (j->action) {
    case Action::FORMAT: ret = do_format(j); break;
    case Action::GET_VERSION: ret = do_get_version(j); break;
    case Action::UPGRADE: ret = do_upgrade(j); break;
    case Action::RESTORE: ret = do_restore(j); break;
    }
    // The callback and its data are saved before the job is freed, and the iobuf pool is finalised
    // before the callback, so the callback runs after the job's memory and pool are released.
    const tav_common_cbk_fn cbk = j->cbk;
    void *data = j->data;
    tav_free(j);
    tav_iobuf_pool_fini();
    // Errors are reported like the data handlers report theirs: -EAGAIN becomes (-1, EAGAIN), and
    // success becomes (0, 0).
    if (ret < 0)
        cbk(-1, static_cast<uint32_t>(-ret), data);
    else
        cbk(0, 0, data);
}

int start(const format_job &proto) {
    if (proto.driver == nullptr || proto.engine == nullptr || proto.path == nullptr || proto.cbk == nullptr)
        return -EINVAL;
    // A job is refused with -EBUSY while this thread's default engine is set, so a second job
    // cannot start while another one holds the engine.
    if (ioengine_get_default() != nullptr)
        return -EBUSY;
    format_job *j = static_cast<format_job *>(tav_calloc(1, sizeof(format_job), TAV_MEM_OTHER));
    if (j == nullptr)
        return -ENOMEM;
    *j = proto;
    // If the coroutine cannot be created, the job is freed before the iobuf pool is ever
    // initialised, so nothing needs to be finalised.
    Coroutine *co = coroutine_create(job_entry, j);
    if (co == nullptr) {
        tav_free(j);
        return -ENOMEM;
    }
    tav_iobuf_pool_init();
    coroutine_enter(co);
    return 0;
}

/* ---- instance locks and diagnosis ----------------------------------------- */

/* The process that holds a flock on the file (st_dev, st_ino), as
 * /proc/locks lists it: its pid, or 0 when the list names none. */
pid_t flock_holder(const struct stat &st) {
    // Any failure to read the list yields 0, which the caller reports as "another process".
    FILE *f = fopen("/proc/locks", "re");
    if (f == nullptr)
        return 0;
    pid_t found = 0;
    char line[256];
    // The scan stops at the first line that names a holder.
    while (found == 0 && fgets(line, sizeof(line), f) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
        // carries "->" and holds nothing.
        char kind[16], mode[16], access[16];
        long pid;
        unsigned maj, min;
        unsigned long ino;
        // A line must yield all 7 fields to count; device numbers are hex, so "08:01:5678" in the
        // example gives major 8, minor 1 and inode 5678.
        if (strstr(line, "->") != nullptr ||
            sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &maj, &min, &ino) != 7)
            continue;
        if (strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
            ino == st.st_ino && pid > 0)
            found = static_cast<pid_t>(pid);
    }
    fclose(f);
    return found;
}

/* 1 when the instance lock of the path spelled `spelling` is held, with the
 * reason in `buf`; 0 when it is free or its file does not exist; -errno when
 * the lock file exists but cannot be opened. */
int lock_held(const char *spelling, const char *as, char *buf, size_t len) {
    char lockpath[PATH_MAX + 64];
    // A failure to build the lock path is returned unchanged as a negative value.
    int ret = tav_lock_path(spelling, lockpath, sizeof(lockpath));
    if (ret < 0)
        return ret;
    // Opened without O_CREAT: a lock file that is not there is not held,
    // and this check must never leave one behind.
    int fd = open(lockpath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -errno;
    // Getting the lock means no one holds it, so it is released at once; EWOULDBLOCK means it is
    // held; any other error is returned as -errno.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        close(fd);
        return 0;
    }
    if (errno != EWOULDBLOCK) {
        int err = errno;
        close(fd);
        return -err;
    }
    struct stat st;
    // Finding the pid is best effort: if fstat fails or no holder is found, the text says "another
    // process".
    pid_t pid = fstat(fd, &st) == 0 ? flock_holder(st) : 0;
    close(fd);
    std::string holder = "another process";
    if (pid > 0) {
        holder = "process " + std::to_string(pid);
        char comm_path[64], comm[64] = "";
        snprintf(comm_path, sizeof(comm_path), "/proc/%d/comm", static_cast<int>(pid));
        // The command name is read from /proc with its newline removed and is added only when it
        // is not empty, giving text such as "process 1234 (name)".
        if (FILE *f = fopen(comm_path, "re")) {
            if (fgets(comm, sizeof(comm), f) != nullptr) {
                comm[strcspn(comm, "\n")] = '\0';
                if (comm[0] != '\0')
                    holder += std::string(" (") + comm + ")";
            }
            fclose(f);
        }
    }
    // as is set only when the lock was found through the canonical spelling, so the message shows
    // which name was checked.
    if (as != nullptr)
        snprintf(buf, len, "its instance lock %s (as %s) is held by %s", lockpath, as, holder.c_str());
    else
        snprintf(buf, len, "its instance lock %s is held by %s", lockpath, holder.c_str());
    return 1;
}

int say(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats into buf, truncated to len, and always returns 1, so callers can return it directly as
// "a reason was written".
int say(char *buf, size_t len, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, len, fmt, ap);
    va_end(ap);
    return 1;
}

/* The size of a regular file or block device opened as `fd`; -errno. */
int64_t device_bytes(int fd, const struct stat &st) {
    // A regular file's size comes from stat; any other file, which the callers only reach with a
    // block device, is sized with the BLKGETSIZE64 ioctl.
    if (S_ISREG(st.st_mode))
        return st.st_size;
    uint64_t size = 0;
    if (ioctl(fd, BLKGETSIZE64, &size) < 0)
        return -errno;
    return static_cast<int64_t>(size);
}

/* Both superblock copies and the address space they came from. */
struct sb_pages {
    uint8_t *buf = nullptr; /* copy A, then copy B; 4096-aligned */
    // The size of the device or volume, not of buf; explain_pages checks it before it trusts that
    // the pages were read.
    uint64_t bytes = 0;
    sb_pages() = default;
    sb_pages(const sb_pages &) = delete;
    sb_pages &operator=(const sb_pages &) = delete;
    ~sb_pages() { free(buf); }
    // Allocates one buffer for both copies, aligned to 4096 bytes; the destructor frees it on
    // every path.
    bool alloc() {
        void *p = nullptr;
        if (posix_memalign(&p, 4096, 2 * TAV_SB_PAGE_SIZE) != 0)
            return false;
        buf = static_cast<uint8_t *>(p);
        return true;
    }
};

/* The instance's reasons from the copies: 1 with text, 0 when startable. */
int explain_pages(const char *path, const sb_pages &pages, char *buf, size_t len) {
    // The bound matches the one the readers check before reading, so pages that were never read
    // are never explained.
    if (pages.bytes < TAV_SB_COPY_B_OFFSET + TAV_SB_PAGE_SIZE)
        return say(buf, len, "%s is too small to hold a tav instance (%lu bytes)", path, pages.bytes);
    char why[512];
    // Any result other than 1 from tav_sb_explain is treated as startable; its reason is cut to
    // 512 bytes before the path is put in front of it.
    if (tav_sb_explain(pages.buf, pages.buf + TAV_SB_PAGE_SIZE, pages.bytes, why, sizeof(why)) == 1)
        return say(buf, len, "%s %s", path, why);
    return 0;
}

int diagnose_raw(const char *path, const struct stat &st, char *buf, size_t len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A path that cannot be opened or sized is reported as a reason (1), not as an error; only a
    // failed allocation returns -ENOMEM.
    if (fd < 0)
        return say(buf, len, "%s: %s", path, strerror(errno));
    sb_pages pages;
    int64_t bytes = device_bytes(fd, st);
    if (bytes < 0) {
        close(fd);
        return say(buf, len, "%s: cannot read its size: %s", path, strerror(static_cast<int>(-bytes)));
    }
    pages.bytes = static_cast<uint64_t>(bytes);
    if (!pages.alloc()) {
        close(fd);
        return -ENOMEM;
    }
    int ret = 0;
    if (pages.bytes >= TAV_SB_COPY_B_OFFSET + TAV_SB_PAGE_SIZE) {
        const off_t offs[2] = {TAV_SB_COPY_A_OFFSET, TAV_SB_COPY_B_OFFSET};
        // Stops at the first failed or short read and reports it as the reason; a device too small
        // for both copies skips the reads and is reported by explain_pages.
        for (int i = 0; i < 2 && ret == 0; i++) {
            ssize_t n = pread(fd, pages.buf + i * TAV_SB_PAGE_SIZE, TAV_SB_PAGE_SIZE, offs[i]);
            if (n != static_cast<ssize_t>(TAV_SB_PAGE_SIZE))
                ret = say(buf, len, "%s: cannot read the superblock at 0x%lx: %s", path,
                          static_cast<unsigned long>(offs[i]), n < 0 ? strerror(errno) : "short read");
        }
    }
    close(fd);
    return ret != 0 ? ret : explain_pages(path, pages, buf, len);
}

int diagnose_volume(const char *path, char *buf, size_t len) {
    // errno is cleared first, so a failure that sets no errno is treated as EIO, which is taken to
    // mean the path holds no volume.
    errno = 0;
    kvol_t *vol = kvol_init(path, O_RDONLY);
    if (vol == nullptr) {
        const int err = errno != 0 ? errno : EIO;
        if (err != EIO)
            return say(buf, len, "engine kvol: %s: %s", path, strerror(err));
        // In that case the raw superblock is probed, to point out that a tav instance there needs
        // the libaio engine.
        if (tav_format_probe(path) == 1)
            return say(buf, len, "engine kvol: %s holds no volume (it holds a tav instance: use engine libaio)",
                       path);
        return say(buf, len, "engine kvol: %s holds no volume", path);
    }
    sb_pages pages;
    kvol_stat_t st;
    // A failed stat or allocation is returned as a negative value, unlike a read failure, which
    // becomes a reason.
    int ret = kvol_stat(vol, &st);
    if (ret == 0 && !pages.alloc())
        ret = -ENOMEM;
    if (ret < 0) {
        kvol_fini(vol);
        return ret;
    }
    pages.bytes = st.va_total;
    if (pages.bytes >= TAV_SB_COPY_B_OFFSET + TAV_SB_PAGE_SIZE) {
        const off_t offs[2] = {TAV_SB_COPY_A_OFFSET, TAV_SB_COPY_B_OFFSET};
        for (int i = 0; i < 2 && ret == 0; i++) {
            struct iovec iov = {pages.buf + i * TAV_SB_PAGE_SIZE, TAV_SB_PAGE_SIZE};
            // kvol_preadv reports errors as a negated errno, so -n is passed to strerror.
            ssize_t n = kvol_preadv(vol, &iov, 1, offs[i]);
            if (n != static_cast<ssize_t>(TAV_SB_PAGE_SIZE))
                ret = say(buf, len, "engine kvol: %s: cannot read the superblock at 0x%lx: %s", path,
                          static_cast<unsigned long>(offs[i]),
                          n < 0 ? strerror(static_cast<int>(-n)) : "short read");
        }
    }
    kvol_fini(vol);
    return ret != 0 ? ret : explain_pages(path, pages, buf, len);
}

} // namespace

int tav_format_lock_holder(const char *path, char *buf, size_t len) {
    // Returns 1 with text when held, 0 when free, or a negative errno; the text is cleared
    // whenever the result is not 1.
    if (path == nullptr || buf == nullptr || len == 0)
        return -EINVAL;
    buf[0] = '\0';
    // A held lock or an error found through the path as given ends the check before the canonical
    // name is tried.
    int ret = lock_held(path, nullptr, buf, len);
    if (ret != 0)
        return ret;
    // An instance locks the path as it was given to it: a start through
    // the canonical name is found here too.
    char canonical[PATH_MAX];
    // If realpath fails, or gives the same spelling back, the second check is skipped.
    if (realpath(path, canonical) != nullptr && strcmp(canonical, path) != 0)
        ret = lock_held(canonical, canonical, buf, len);
    if (ret <= 0)
        buf[0] = '\0';
    return ret;
}

int tav_format_diagnose(const char *ioengine, const char *path, char *buf, size_t len) {
    if (ioengine == nullptr || path == nullptr || buf == nullptr || len == 0)
        return -EINVAL;
    buf[0] = '\0';
    // Only the kvol and libaio engines can be diagnosed; any other name is -EINVAL.
    const bool volume = strcmp(ioengine, "kvol") == 0;
    if (!volume && strcmp(ioengine, "libaio") != 0)
        return -EINVAL;
    struct stat st;
    // A missing path or a wrong file type is a reason (1), not an error.
    if (stat(path, &st) != 0)
        return say(buf, len, "%s: %s", path, strerror(errno));
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return say(buf, len, "%s is neither a regular file nor a block device", path);
    int ret = volume ? diagnose_volume(path, buf, len) : diagnose_raw(path, st, buf, len);
    if (ret <= 0)
        buf[0] = '\0';
    return ret;
}

int tav_format_set_log(int mode) {
    switch (mode) {
    // The environment mode only initialises logging; errors mode sends error-level output to
    // stderr; debug mode initialises from the environment and then sets all levels and stdout.
    case TAV_FORMAT_LOG_ENV: tav_logging_init(); return 0;
    case TAV_FORMAT_LOG_ERRORS:
        logger_set_target(LOG_TARGET_STDERR, nullptr);
        logger_set_loglevel(LOG_LEVEL_ERROR);
        return 0;
    case TAV_FORMAT_LOG_DEBUG:
        tav_logging_init();
        logger_set_loglevel(LOG_LEVEL_ALL);
        logger_set_target(LOG_TARGET_STDOUT, nullptr);
        return 0;
    default: return -EINVAL;
    }
}

void tav_format_set_progress(tav_format_progress_fn fn, void *priv) {
    tav_progress_set_sink(fn, priv);
}

int tav_ioengine_available(const char *name) {
    // Returns 1 only for a non-empty name whose plugin is registered, and 0 otherwise.
    return name != nullptr && *name != '\0' && ioengine_plugin_find(name) != nullptr;
}

int tav_format_layout_of(const char *path, uint64_t blocks, uint64_t inode_groups,
                         tav_format_layout *layout) {
    // The group count must be between 1 and the superblock maximum, which the assert below keeps
    // equal to the public maximum.
    if (path == nullptr || layout == nullptr || blocks == 0 || inode_groups < 1 ||
        inode_groups > TAV_SB_INODE_MAX_GROUPS)
        return -EINVAL;
    static_assert(TAV_FORMAT_MAX_INODE_GROUPS == TAV_SB_INODE_MAX_GROUPS);
    tav_sb_ondisk d = {};
    d.s_blocks_count = blocks;
    d.s_inode_max_group = inode_groups;
    // Computes the default layout from the block and group counts alone.
    tav_sb_fill_default(&d);
    int ret = 0;
    // If the metadata reaches the end of the device, the layout is still filled in for the caller,
    // but -ENOSPC is returned and the uuid is left zeroed.
    if (d.s_blocks_count <= d.s_first_data_block) {
        ret = -ENOSPC;
    } else {
        /* What a start accepts, checked with the start's own rule. */
        const tav_sb_format_args args = {blocks, inode_groups, path};
        // A layout that fails the check or the build returns -EINVAL without writing to *layout.
        if (tav_sb_check_layout(&d, blocks, false) != 0 || tav_sb_build(&args, 0, &d) != 0)
            return -EINVAL;
    }
    *layout = {};
    layout->blocks_count = d.s_blocks_count;
    layout->inode_groups = d.s_inode_max_group;
    layout->inode_per_group = d.s_inode_per_group;
    layout->first_inode_block = d.s_first_inode_block;
    layout->inode_blocks = d.s_inode_blocks;
    layout->first_bitmap_block = d.s_first_bitmap_block;
    layout->bitmap_blocks = d.s_bitmap_blocks;
    // The zmap needs TAV_ZMAP_PAGE_PER_BLOCK pages for each bitmap block.
    layout->zmap_pages = d.s_bitmap_blocks * TAV_ZMAP_PAGE_PER_BLOCK;
    layout->first_data_block = d.s_first_data_block;
    if (ret == 0)
        memcpy(layout->uuid, d.s_uuid, sizeof(layout->uuid));
    return ret;
}

int tav_format_probe(const char *path) {
    if (path == nullptr)
        return -EINVAL;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // Returns 1 if either copy is legal, 0 if neither is, and -errno when the path cannot be
    // opened.
    uint8_t *page = static_cast<uint8_t *>(tav_malloc(TAV_SB_PAGE_SIZE, TAV_MEM_OTHER));
    if (page == nullptr) {
        close(fd);
        return -ENOMEM;
    }
    int found = 0;
    const off_t copies[] = {TAV_SB_COPY_A_OFFSET, TAV_SB_COPY_B_OFFSET};
    for (off_t off : copies) {
        // Both copies are checked without stopping early; a short read counts as no copy.
        if (pread(fd, page, TAV_SB_PAGE_SIZE, off) == static_cast<ssize_t>(TAV_SB_PAGE_SIZE) &&
            tav_sb_is_legal_quiet(page) == 0)
            found = 1;
    }
    tav_free(page);
    close(fd);
    return found;
}

int tav_format_async(ev_driver *driver, const char *ioengine, const char *path, uint64_t blocks,
                     uint64_t inode_groups, tav_common_cbk_fn cbk, void *data) {
    tav_format_layout layout;
    // Every layout failure, including -ENOSPC, becomes -EINVAL before any job or engine is
    // started.
    if (tav_format_layout_of(path, blocks, inode_groups, &layout) != 0)
        return -EINVAL;
    format_job j = {};
    j.action = Action::FORMAT;
    j.driver = driver;
    j.engine = ioengine;
    j.path = path;
    j.blocks = blocks;
    j.groups = inode_groups;
    j.cbk = cbk;
    j.data = data;
    return start(j);
}

int tav_upgrade_get_version_async(ev_driver *driver, const char *ioengine, const char *path,
                                  uint64_t *version, tav_common_cbk_fn cbk, void *data) {
    // The version is written by the job before the callback runs, so it must stay valid until
    // then.
    if (version == nullptr)
        return -EINVAL;
    format_job j = {};
    j.action = Action::GET_VERSION;
    j.driver = driver;
    j.engine = ioengine;
    j.path = path;
    j.version = version;
    j.cbk = cbk;
    j.data = data;
    return start(j);
}

int tav_upgrade_async(ev_driver *driver, const char *ioengine, const char *path, const char *backup_path,
                      tav_common_cbk_fn cbk, void *data) {
    // The backup path is required and must stay valid until the callback runs.
    if (backup_path == nullptr)
        return -EINVAL;
    format_job j = {};
    j.action = Action::UPGRADE;
    j.driver = driver;
    j.engine = ioengine;
    j.path = path;
    j.backup = backup_path;
    j.cbk = cbk;
    j.data = data;
    return start(j);
}

int tav_upgrade_restore_async(ev_driver *driver, const char *ioengine, const char *path,
                              const char *backup_path, tav_common_cbk_fn cbk, void *data) {
    // The same backup requirement applies to restore, which reads the zmap back from this file.
    if (backup_path == nullptr)
        return -EINVAL;
    format_job j = {};
    j.action = Action::RESTORE;
    j.driver = driver;
    j.engine = ioengine;
    j.path = path;
    j.backup = backup_path;
    j.cbk = cbk;
    j.data = data;
    return start(j);
}
