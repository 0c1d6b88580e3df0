// The asynchronous API: argument checks, stub builders and launch.
//
// Every entry point either returns a negative errno (nothing launched, no
// callback) or 0, after which exactly one callback follows.
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <string.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "fd.h"
#include "handlers.h"
#include "instance.h"
#include "stub.h"
#include "logger.h"
#include "memory.h"

namespace {

// Name checks shared by name-based entry points: the null UUID is never a file.
bool name_ok(const unsigned char *name) {
    // uuid_is_null tests whether all sixteen bytes are zero. Each caller has already rejected a
    // null name pointer before calling this.
    if (uuid_is_null(name)) {
        log_error("name uuid is null");
        return false;
    }
    return true;
}

// The end is computed in 64 bits from an offset the callers have already checked to be
// non-negative. A range ending exactly at TAV_MAX_FILE_SIZE passes; one byte further fails, and
// the caller returns -EFBIG.
bool range_ok(int64_t offset, uint64_t size) {
    uint64_t end = static_cast<uint64_t>(offset) + size;
    if (end > TAV_MAX_FILE_SIZE) {
        log_error("offset(%ld) + size(%lu) = %lu exceeds max file size(%lu)", (long)offset,
                  (unsigned long)size, (unsigned long)end, (unsigned long)TAV_MAX_FILE_SIZE);
        return false;
    }
    return true;
}

// Same rule as range_ok, with the wording used in the space operations' log message.
bool length_range_ok(int64_t offset, uint64_t length) {
    uint64_t end = static_cast<uint64_t>(offset) + length;
    if (end > TAV_MAX_FILE_SIZE) {
        log_error("offset(%ld) + length(%lu) = %lu exceeds max file size(%lu)", (long)offset,
                  (unsigned long)length, (unsigned long)end, (unsigned long)TAV_MAX_FILE_SIZE);
        return false;
    }
    return true;
}

tav *fd_instance(tav_fd *fd) {
    return fd->fs;
}

// Launches a built stub; frees it when no coroutine can be made.
int launch(tav_stub *stub, tav_stub_handler_fn handler) {
    // A null stub means a builder ran out of memory. Entry points can therefore pass a builder's
    // result straight in and still return -ENOMEM without a separate check.
    if (stub == nullptr)
        return -ENOMEM;
    int ret = tav_stub_launch(stub, handler);
    // A stub that failed to launch is freed here, so no callback follows and the caller gets only
    // the negative code.
    if (ret < 0)
        tav_stub_free(stub);
    return ret;
}

tav_stub *stub_by_name(tav *instance, tav_op_t op, const unsigned char *name, void *cbk, void *data) {
    tav_stub *stub = tav_stub_new(instance, op, cbk, data);
    // Copies the 16-byte name into the stub. When allocation fails nothing is copied, and the null
    // stub goes on to launch().
    if (stub)
        memcpy(stub->args.name, name, 16);
    return stub;
}

tav_stub *stub_by_fd(tav_fd *fd, tav_op_t op, void *cbk, void *data) {
    // The instance comes from the descriptor, so descriptor-based operations need no tav argument.
    tav_stub *stub = tav_stub_new(fd_instance(fd), op, cbk, data);
    if (stub)
        stub->args.fd = fd;
    return stub;
}

void set_stats(tav_stub *stub, struct stat *prestat, struct stat *poststat) {
    // The stub keeps the caller's pointers as given; either may be null.
    stub->args.prestat = prestat;
    stub->args.poststat = poststat;
}

// Copies the caller's vector: one element inside the stub, more in an array.
bool copy_iovec(tav_stub *stub, const struct iovec *iov, int count) {
    // A single element is kept inside the stub itself, which saves an allocation. In both cases
    // only the iovec entries are copied, never the data buffers they point to.
    if (count == 1) {
        stub->args.iovec_static = iov[0];
        stub->args.iovec = &stub->args.iovec_static;
    } else {
        // The copy lets the caller reuse its iovec array once the call has returned.
        stub->args.iovec = static_cast<struct iovec *>(
            tav_malloc(sizeof(struct iovec) * static_cast<size_t>(count), TAV_MEM_IOVEC));
        if (stub->args.iovec == nullptr)
            return false;
        memcpy(stub->args.iovec, iov, sizeof(struct iovec) * static_cast<size_t>(count));
    }
    stub->args.iovcnt = count;
    return true;
}

int rw_async(tav_op_t op, tav_fd *fd, const struct iovec *iov, int count, off_t offset, struct stat *prestat,
             struct stat *poststat, int flags, tav_common_cbk_fn cbk, void *data) {
    // Besides null pointers, this rejects a descriptor with no inode, a count of zero or less, and
    // a negative offset. The count check must come before the loop below indexes iov.
    if (!fd || !fd->inode || !iov || count <= 0 || offset < 0 || !cbk) {
        log_error("invaid arguments: fd:%p, iovec:%p, count:%u, offset:%ld, cbk:%p", (void *)fd,
                  (const void *)iov, (unsigned)count, (long)offset, (void *)cbk);
        return -EINVAL;
    }
    size_t size = 0;
    // Entries of length 0 are allowed as long as the sum is positive. Lengths 0 and 4096 give
    // 4096; lengths 0 and 0 fail with -EINVAL.
    for (int i = 0; i < count; i++)
        size += iov[i].iov_len;
    if (size == 0) {
        log_error("size is zero, iovec[0].iov_len: %lu", (unsigned long)iov[0].iov_len);
        return -EINVAL;
    }
    // All checks run before any stub is built, so a rejected call allocates nothing.
    if (!range_ok(offset, size))
        return -EFBIG;
    tav_stub *stub = stub_by_fd(fd, op, reinterpret_cast<void *>(cbk), data);
    if (stub == nullptr)
        return -ENOMEM;
    // The stub has not been launched yet, so it is freed here rather than by launch().
    if (!copy_iovec(stub, iov, count)) {
        tav_stub_free(stub);
        return -ENOMEM;
    }
    stub->args.offset = offset;
    stub->args.size = size;
    stub->args.flags = flags;
    set_stats(stub, prestat, poststat);
    tav_stub_bsrange_update(stub);
    // Only TAV_OP_READ selects the read handler; every other op goes to the write handler.
    return launch(stub, op == TAV_OP_READ ? tav_preadv_handler : tav_pwritev_handler);
}

int open_common(tav *instance, const unsigned char *name, int flags, mode_t mode, xdict *xattr,
                tav_open_cbk_fn cbk, void *data) {
    // Shared by open, create, open-with-dict and tav_create_ex. The xattr dict may be null and is
    // stored in args.other.
    if (!instance || !name || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, cbk:%p", (void *)instance, (const void *)name,
                  (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    // Built through the public helper, so flags and mode are set the same way as for
    // tav_file_is_borrow and tav_get_inode_info.
    tav_stub *stub = tav_stub_for_open(instance, name, flags, mode, reinterpret_cast<void *>(cbk), data);
    if (stub == nullptr)
        return -ENOMEM;
    stub->args.other = xattr;
    return launch(stub, tav_open_handler);
}

// Space operations share their checks: fallocate, zerofill, discard.
int space_async(tav_op_t op, tav_fd *fd, int mode, off_t offset, size_t length, struct stat *prestat,
                struct stat *poststat, tav_common_cbk_fn cbk, void *data, tav_stub_handler_fn handler) {
    // length must be non-zero, and mode is not checked here. Only the fallocate log line includes
    // mode.
    if (!fd || !fd->inode || !cbk || offset < 0 || length == 0) {
        if (op == TAV_OP_FALLOCATE)
            log_error("invaid arguments: fd:%p, mode:%d, offset:%ld, length:%lu, cbk:%p", (void *)fd, mode,
                      (long)offset, (unsigned long)length, (void *)cbk);
        else
            log_error("invaid arguments: fd:%p, offset:%ld, length:%lu, cbk:%p", (void *)fd, (long)offset,
                      (unsigned long)length, (void *)cbk);
        return -EINVAL;
    }
    // Only discard requires both offset and length to be multiples of 4096. Offset 4096 with
    // length 6144 is rejected; with length 8192 it passes.
    if (op == TAV_OP_DISCARD && (static_cast<uint64_t>(offset) % 4096 || length % 4096)) {
        log_error("offset(%ld) or length(%lu) unaligned to %lu", (long)offset, (unsigned long)length, 4096UL);
        return -EINVAL;
    }
    if (!length_range_ok(offset, length))
        return -EFBIG;
    tav_stub *stub = stub_by_fd(fd, op, reinterpret_cast<void *>(cbk), data);
    if (stub == nullptr)
        return -ENOMEM;
    stub->args.mode = static_cast<uint32_t>(mode);
    stub->args.offset = offset;
    stub->args.size = length;
    set_stats(stub, prestat, poststat);
    return launch(stub, handler);
}

// A key must be present and must not be the empty string.
bool key_ok(const char *key) {
    return key != nullptr && key[0] != '\0';
}
// value and size must be given together. (null, 0) and (buffer, n > 0) pass; (null, 5) and
// (buffer, 0) fail.
bool both_or_none(const void *value, size_t size) {
    return (value == nullptr) == (size == 0);
}

} // namespace

tav_stub *tav_stub_for_open(tav *instance, const unsigned char *name, int flags, mode_t mode, void *cbk,
                            void *data) {
    // Also used with flags and mode 0 by calls that only look a file up.
    tav_stub *stub = stub_by_name(instance, TAV_OP_OPEN, name, cbk, data);
    if (stub) {
        stub->args.flags = flags;
        stub->args.mode = mode;
    }
    return stub;
}

extern "C" {

int tav_statfs_async(tav *instance, struct statvfs *stbuf, tav_statfs_cbk_fn cbk, void *data) {
    if (!instance || !stbuf || !cbk) {
        log_error("invaid arguments: tav:%p, statvfs:%p, cbk:%p", (void *)instance, (void *)stbuf,
                  (void *)cbk);
        return -EINVAL;
    }
    // launch() handles a null stub, so no separate check is needed here.
    tav_stub *stub = tav_stub_new(instance, TAV_OP_STATFS, (void *)cbk, data);
    if (stub)
        stub->args.statvfs = stbuf;
    return launch(stub, tav_statfs_handler);
}

int tav_open_async(tav *instance, const unsigned char *name, int flags, mode_t mode, tav_open_cbk_fn cbk,
                   void *data) {
    return open_common(instance, name, flags, mode, nullptr, cbk, data);
}

int tav_create_async(tav *instance, const unsigned char *name, int flags, mode_t mode, tav_open_cbk_fn cbk,
                     void *data) {
    // The caller's flags gain O_CREAT | O_EXCL; everything else passes through open_common
    // unchanged.
    return open_common(instance, name, flags | O_CREAT | O_EXCL, mode, nullptr, cbk, data);
}

int tav_open_with_dict_async(tav *instance, const unsigned char *name, int flags, mode_t mode, xdict *xattr,
                             tav_open_cbk_fn cbk, void *data) {
    return open_common(instance, name, flags, mode, xattr, cbk, data);
}

// The physical range must start and end on TAV_BLOCK_SIZE boundaries and, like realsize, stay
// within TAV_MAX_FILE_SIZE. Both phylen and realsize must be non-zero, and the name must pass the
// same checks as an ordinary create.
int tav_create_ex(tav *instance, const unsigned char *name, off_t phyoff, size_t phylen, size_t realsize,
                  int flags, mode_t mode, uint32_t type, tav_open_cbk_fn cbk, void *data) {
    // A file can map at most 256 GiB: a longer range or size could not be
    // laid out in its extent blocks.
    if (!instance || !name || !cbk || phylen == 0 || realsize == 0 || phyoff < 0 ||
        (uint64_t)phyoff % TAV_BLOCK_SIZE || phylen % TAV_BLOCK_SIZE || phylen > TAV_MAX_FILE_SIZE ||
        realsize > TAV_MAX_FILE_SIZE) {
        log_error("invaid arguments: tav:%p, name:%p, phyoff:%ld, phylen:%lu, realsize:%lu, "
                  "cbk:%p",
                  (void *)instance, (const void *)name, (long)phyoff, (unsigned long)phylen,
                  (unsigned long)realsize, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    // The byte offset becomes a block number. Blocks before the superblock's first data block are
    // refused with -EINVAL, before anything is allocated.
    uint64_t pblock = (uint64_t)phyoff / TAV_BLOCK_SIZE;
    if (pblock < instance->sb.tav_disk_sb.s_first_data_block)
        return -EINVAL;
    // The caller's callback and data travel in ctx: the open runs with tav_create_ex_cbk as its
    // callback and ctx as its data.
    create_ex_info *ctx = static_cast<create_ex_info *>(tav_calloc(1, sizeof(*ctx), TAV_MEM_OTHER));
    if (ctx == nullptr)
        return -ENOMEM;
    *ctx = {pblock, (uint32_t)(phylen / TAV_BLOCK_SIZE), realsize, type, instance, cbk, data};
    int ret = open_common(instance, name, flags | O_CREAT | O_EXCL, mode, nullptr, tav_create_ex_cbk, ctx);
    // Nothing was launched, so ctx is freed here. After a successful launch, ctx is not freed here
    // and stays with tav_create_ex_cbk.
    if (ret < 0)
        tav_free(ctx);
    return ret;
}

int tav_unlink_async(tav *instance, const unsigned char *name, tav_unlink_cbk_fn cbk, void *data) {
    if (!instance || !name || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, cbk:%p", (void *)instance, (const void *)name,
                  (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    // Unlink needs nothing but the name; launch() reports a failed allocation.
    return launch(stub_by_name(instance, TAV_OP_UNLINK, name, (void *)cbk, data), tav_unlink_handler);
}

// getattr by name and fgetattr by descriptor share tav_getattr_handler but use different op codes.
int tav_getattr_async(tav *instance, const unsigned char *name, struct stat *stbuf, tav_getattr_cbk_fn cbk,
                      void *data) {
    if (!instance || !name || !stbuf || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, stat:%p, cbk:%p", (void *)instance, (const void *)name,
                  (void *)stbuf, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = stub_by_name(instance, TAV_OP_GETATTR, name, (void *)cbk, data);
    if (stub)
        stub->args.stat = stbuf;
    return launch(stub, tav_getattr_handler);
}

int tav_fgetattr_async(tav_fd *fd, struct stat *stbuf, tav_getattr_cbk_fn cbk, void *data) {
    // Unlike reads and writes, this does not check fd->inode.
    if (!fd || !stbuf || !cbk) {
        log_error("invaid arguments: fd:%p, stat:%p, cbk:%p", (void *)fd, (void *)stbuf, (void *)cbk);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FGETATTR, (void *)cbk, data);
    if (stub)
        stub->args.stat = stbuf;
    return launch(stub, tav_getattr_handler);
}

int tav_setattr_async(tav *instance, const unsigned char *name, struct stat *stbuf, int valid,
                      struct stat *prestat, struct stat *poststat, tav_setattr_cbk_fn cbk, void *data) {
    // valid must be non-zero. The stat buffer and the pre/post stat pointers are stored only when
    // the stub exists.
    if (!instance || !name || !stbuf || !cbk || valid == 0) {
        log_error("invaid arguments: tav:%p, name:%p, stat:%p, valid:0x%x, cbk:%p", (void *)instance,
                  (const void *)name, (void *)stbuf, valid, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = stub_by_name(instance, TAV_OP_SETATTR, name, (void *)cbk, data);
    if (stub) {
        stub->args.stat = stbuf;
        stub->args.valid = valid;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_setattr_handler);
}

int tav_fsetattr_async(tav_fd *fd, struct stat *stbuf, int valid, struct stat *prestat, struct stat *poststat,
                       tav_setattr_cbk_fn cbk, void *data) {
    if (!fd || !stbuf || !cbk || valid == 0) {
        log_error("invaid arguments: fd:%p, stat:%p, valid:0x%x, cbk:%p", (void *)fd, (void *)stbuf, valid,
                  (void *)cbk);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FSETATTR, (void *)cbk, data);
    if (stub) {
        stub->args.stat = stbuf;
        stub->args.valid = valid;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_setattr_handler);
}

int tav_getxattr_async(tav *instance, const unsigned char *name, const char *key, void *value, size_t size,
                       tav_getxattr_cbk_fn cbk, void *data) {
    // Applies the same buffer rule as the other get calls: no value without size, and no size
    // without value.
    if (!instance || !name || !cbk || !key_ok(key) || !both_or_none(value, size)) {
        log_error("invaid arguments: tav:%p, name:%p, key:%p, value:%p, size:%lu, cbk:%p", (void *)instance,
                  (const void *)name, (const void *)key, value, (unsigned long)size, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = stub_by_name(instance, TAV_OP_GETXATTR, name, (void *)cbk, data);
    if (stub) {
        stub->args.key = key;
        stub->args.value = value;
        stub->args.size = size;
    }
    return launch(stub, tav_getxattr_handler);
}

// Descriptor form of getxattr, with the same key and buffer rules and the same handler.
int tav_fgetxattr_async(tav_fd *fd, const char *key, void *value, size_t size, tav_getxattr_cbk_fn cbk,
                        void *data) {
    if (!fd || !cbk || !key_ok(key) || !both_or_none(value, size)) {
        log_error("invaid arguments: fd:%p, key:%p, value:%p, size:%lu, cbk:%p", (void *)fd,
                  (const void *)key, value, (unsigned long)size, (void *)cbk);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FGETXATTR, (void *)cbk, data);
    if (stub) {
        stub->args.key = key;
        stub->args.value = value;
        stub->args.size = size;
    }
    return launch(stub, tav_getxattr_handler);
}

int tav_setxattr_async(tav *instance, const unsigned char *name, const char *key, const void *value,
                       size_t size, int syncflag, struct stat *prestat, struct stat *poststat,
                       tav_setxattr_cbk_fn cbk, void *data) {
    // Unlike getxattr, a value is required and its size must be positive. syncflag travels in
    // args.flags.
    if (!instance || !name || !cbk || !key_ok(key) || !value || size == 0) {
        log_error("invaid arguments: tav:%p, name:%p, key:%p, value:%p, size:%lu, cbk:%p", (void *)instance,
                  (const void *)name, (const void *)key, value, (unsigned long)size, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = stub_by_name(instance, TAV_OP_SETXATTR, name, (void *)cbk, data);
    if (stub) {
        stub->args.key = key;
        // args.value is the same field the get calls fill with a writable buffer, so the const is
        // cast away here.
        stub->args.value = const_cast<void *>(value);
        stub->args.size = size;
        stub->args.flags = syncflag;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_setxattr_handler);
}

int tav_fsetxattr_async(tav_fd *fd, const char *key, const void *value, size_t size, int syncflag,
                        struct stat *prestat, struct stat *poststat, tav_setxattr_cbk_fn cbk, void *data) {
    // Descriptor form of setxattr; fd->inode is not checked.
    if (!fd || !cbk || !key_ok(key) || !value || size == 0) {
        log_error("invaid arguments: fd:%p, key:%p, value:%p, size:%lu, cbk:%p", (void *)fd,
                  (const void *)key, value, (unsigned long)size, (void *)cbk);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FSETXATTR, (void *)cbk, data);
    if (stub) {
        stub->args.key = key;
        stub->args.value = const_cast<void *>(value);
        stub->args.size = size;
        stub->args.flags = syncflag;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_setxattr_handler);
}

int tav_setxattr_with_dict_async(tav *instance, const unsigned char *name, xdict *xattr, int syncflag,
                                 struct stat *prestat, struct stat *poststat, tav_setxattr_cbk_fn cbk,
                                 void *data) {
    if (!instance || !name || !xattr || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, xattr:%p, cbk:%p", (void *)instance, (const void *)name,
                  (void *)xattr, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    // Uses the same op code as tav_setxattr_async; only the handler differs, and the dict travels
    // in args.other instead of a key and value.
    tav_stub *stub = stub_by_name(instance, TAV_OP_SETXATTR, name, (void *)cbk, data);
    if (stub) {
        stub->args.other = xattr;
        stub->args.flags = syncflag;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_setxattr_with_dict_handler);
}

int tav_fsetxattr_with_dict_async(tav_fd *fd, xdict *xattr, int syncflag, struct stat *prestat,
                                  struct stat *poststat, tav_setxattr_cbk_fn cbk, void *data) {
    if (!fd || !xattr || !cbk) {
        log_error("invaid arguments: fd:%p, xattr:%p, cbk:%p", (void *)fd, (void *)xattr, (void *)cbk);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FSETXATTR, (void *)cbk, data);
    // Descriptor form of the dict setter, with the same op code as tav_fsetxattr_async.
    if (stub) {
        stub->args.other = xattr;
        stub->args.flags = syncflag;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_setxattr_with_dict_handler);
}

int tav_getxattr_with_dict_async(tav *instance, const unsigned char *name, xdict *xattr,
                                 tav_getxattr_cbk_fn cbk, void *data) {
    if (!instance || !name || !xattr || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, xattr:%p, cbk:%p", (void *)instance, (const void *)name,
                  (void *)xattr, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    // The dict takes the place of key, value and size.
    tav_stub *stub = stub_by_name(instance, TAV_OP_GETXATTR, name, (void *)cbk, data);
    if (stub)
        stub->args.other = xattr;
    return launch(stub, tav_getxattr_with_dict_handler);
}

int tav_fgetxattr_with_dict_async(tav_fd *fd, xdict *xattr, tav_getxattr_cbk_fn cbk, void *data) {
    if (!fd || !xattr || !cbk) {
        log_error("invaid arguments: fd:%p, xattr:%p, cbk:%p", (void *)fd, (void *)xattr, (void *)cbk);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FGETXATTR, (void *)cbk, data);
    if (stub)
        stub->args.other = xattr;
    return launch(stub, tav_getxattr_with_dict_handler);
}

int tav_removexattr_async(tav *instance, const unsigned char *name, const char *key, int syncflag,
                          struct stat *prestat, struct stat *poststat, tav_removexattr_cbk_fn cbk,
                          void *data) {
    // Remove takes no value; syncflag travels in args.flags, as for the setters.
    if (!instance || !name || !cbk || !key_ok(key)) {
        log_error("invaid arguments: tav:%p, name:%p, key:%p, cbk:%p", (void *)instance, (const void *)name,
                  (const void *)key, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = stub_by_name(instance, TAV_OP_REMOVEXATTR, name, (void *)cbk, data);
    if (stub) {
        stub->args.key = key;
        stub->args.flags = syncflag;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_removexattr_handler);
}

int tav_fremovexattr_async(tav_fd *fd, const char *key, int syncflag, struct stat *prestat,
                           struct stat *poststat, tav_removexattr_cbk_fn cbk, void *data) {
    if (!fd || !cbk || !key_ok(key)) {
        log_error("invaid arguments: fd:%p, key:%p, cbk:%p", (void *)fd, (const void *)key, (void *)cbk);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FREMOVEXATTR, (void *)cbk, data);
    if (stub) {
        stub->args.key = key;
        stub->args.flags = syncflag;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_removexattr_handler);
}

int tav_listxattr_async(tav *instance, const unsigned char *name, void *value, size_t size,
                        tav_listxattr_cbk_fn cbk, void *data) {
    // Same buffer rule as getxattr, but no key, since the whole list is asked for.
    if (!instance || !name || !cbk || !both_or_none(value, size)) {
        log_error("invaid arguments: tav:%p, name:%p, value:%p, size:%lu, cbk:%p", (void *)instance,
                  (const void *)name, value, (unsigned long)size, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = stub_by_name(instance, TAV_OP_LISTXATTR, name, (void *)cbk, data);
    if (stub) {
        stub->args.value = value;
        stub->args.size = size;
    }
    return launch(stub, tav_listxattr_handler);
}

int tav_flistxattr_async(tav_fd *fd, void *value, size_t size, tav_listxattr_cbk_fn cbk, void *data) {
    if (!fd || !cbk || !both_or_none(value, size)) {
        log_error("invaid arguments: fd:%p, value:%p, size:%lu, cbk:%p", (void *)fd, value,
                  (unsigned long)size, (void *)cbk);
        return -EINVAL;
    }
    // Descriptor form of listxattr, with the same buffer rule.
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FLISTXATTR, (void *)cbk, data);
    if (stub) {
        stub->args.value = value;
        stub->args.size = size;
    }
    return launch(stub, tav_listxattr_handler);
}

int tav_list_file(tav *instance, tav_listfile_filter_fn fn, tav_listfile_cbk_fn cbk, int flag, void *data) {
    // Without a filter the walk would have nothing to call.
    if (!instance || !cbk || !fn)
        return -EINVAL;
    tav_stub *stub = tav_stub_new(instance, TAV_OP_LISTFILE, (void *)cbk, data);
    if (stub) {
        // The filter function travels as a plain pointer in args.other, and the flag travels in
        // args.flags.
        stub->args.other = (void *)fn;
        stub->args.flags = flag;
    }
    return launch(stub, tav_listfile_handler);
}

int tav_set_iolog(tav *instance, int priv_iolog, tav_setiolog_cbk_fn cbk, void *data) {
    if (!instance || !cbk)
        return -EINVAL;
    tav_stub *stub = tav_stub_new(instance, TAV_OP_SETIOLOG, (void *)cbk, data);
    // priv_iolog is stored on the stub itself, not in args.
    if (stub)
        stub->priv_iolog = priv_iolog;
    return launch(stub, tav_setiolog_handler);
}

int tav_file_is_borrow(tav *instance, const unsigned char *name, tav_common_cbk_fn cbk, void *data) {
    if (!instance || !name || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, cbk:%p", (void *)instance, (const void *)name,
                  (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    // Built like an open with flags and mode 0, but given its own handler.
    return launch(tav_stub_for_open(instance, name, 0, 0, (void *)cbk, data), tav_file_is_borrow_handler);
}

int tav_get_inode_info(tav *instance, const unsigned char *name, const char *key, void *value, size_t size,
                       tav_common_cbk_fn cbk, void *data) {
    // key and value must be present; size is not checked here, so zero is accepted.
    if (!key || !value || !instance || !name || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, key:%p, value:%p, cbk:%p", (void *)instance,
                  (const void *)name, (const void *)key, value, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = tav_stub_for_open(instance, name, 0, 0, (void *)cbk, data);
    if (stub) {
        stub->args.key = key;
        stub->args.value = value;
        stub->args.size = size;
    }
    return launch(stub, tav_get_inode_info_handler);
}

int tav_preadv_async(tav_fd *fd, const struct iovec *iov, int count, off_t offset, struct stat *prestat,
                     struct stat *poststat, tav_preadv_cbk_fn cbk, void *data) {
    // Plain reads pass flags 0; only tav_preadv_async_with_flags forwards caller flags.
    return rw_async(TAV_OP_READ, fd, iov, count, offset, prestat, poststat, 0, cbk, data);
}

int tav_preadv_async_with_flags(tav_fd *fd, const struct iovec *iov, int count, off_t offset,
                                struct stat *prestat, struct stat *poststat, int flags, tav_preadv_cbk_fn cbk,
                                void *data) {
    return rw_async(TAV_OP_READ, fd, iov, count, offset, prestat, poststat, flags, cbk, data);
}

int tav_pwritev_async(tav_fd *fd, const struct iovec *iov, int count, off_t offset, struct stat *prestat,
                      struct stat *poststat, tav_pwritev_cbk_fn cbk, void *data) {
    // Writes always pass flags 0.
    return rw_async(TAV_OP_WRITE, fd, iov, count, offset, prestat, poststat, 0, cbk, data);
}

int tav_truncate_async(tav *instance, const unsigned char *name, off_t length, struct stat *prestat,
                       struct stat *poststat, tav_truncate_cbk_fn cbk, void *data) {
    // Negative lengths are rejected first, so the cast in the size check below cannot wrap.
    if (!instance || !name || !cbk || length < 0) {
        log_error("invaid arguments: tav:%p, name:%p, len:%ld, cbk:%p", (void *)instance, (const void *)name,
                  (long)length, (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    if ((uint64_t)length > TAV_MAX_FILE_SIZE) {
        log_error("length(%ld) exceeds max file size(%lu)", (long)length, (unsigned long)TAV_MAX_FILE_SIZE);
        return -EFBIG;
    }
    tav_stub *stub = stub_by_name(instance, TAV_OP_TRUNCATE, name, (void *)cbk, data);
    if (stub) {
        // The new length travels in args.offset.
        stub->args.offset = length;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_truncate_handler);
}

int tav_ftruncate_async(tav_fd *fd, off_t length, struct stat *prestat, struct stat *poststat,
                        tav_truncate_cbk_fn cbk, void *data) {
    // Unlike the by-name form, this also requires the descriptor to have an inode.
    if (!fd || !fd->inode || !cbk || length < 0) {
        log_error("invaid arguments: fd:%p, len:%ld, cbk:%p", (void *)fd, (long)length, (void *)cbk);
        return -EINVAL;
    }
    if ((uint64_t)length > TAV_MAX_FILE_SIZE) {
        log_error("length(%ld) exceeds max file size(%lu)", (long)length, (unsigned long)TAV_MAX_FILE_SIZE);
        return -EFBIG;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FTRUNCATE, (void *)cbk, data);
    if (stub) {
        stub->args.offset = length;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_truncate_handler);
}

int tav_fallocate_async(tav_fd *fd, int mode, off_t offset, size_t length, struct stat *prestat,
                        struct stat *poststat, tav_fallocate_cbk_fn cbk, void *data) {
    // The three space operations share space_async. They differ only in op and handler; discard
    // also uses mode 0 and the 4096 alignment rule.
    return space_async(TAV_OP_FALLOCATE, fd, mode, offset, length, prestat, poststat, cbk, data,
                       tav_fallocate_handler);
}

int tav_discard_async(tav_fd *fd, off_t offset, size_t length, struct stat *prestat, struct stat *poststat,
                      tav_discard_cbk_fn cbk, void *data) {
    return space_async(TAV_OP_DISCARD, fd, 0, offset, length, prestat, poststat, cbk, data,
                       tav_discard_handler);
}

int tav_zerofill_async(tav_fd *fd, int mode, off_t offset, size_t length, struct stat *prestat,
                       struct stat *poststat, tav_zerofill_cbk_fn cbk, void *data) {
    return space_async(TAV_OP_ZEROFILL, fd, mode, offset, length, prestat, poststat, cbk, data,
                       tav_zerofill_handler);
}

int tav_fiemap_async(tav_fd *fd, struct fiemap *fieinfo, struct stat *prestat, struct stat *poststat,
                     tav_fiemap_cbk_fn cbk, void *data) {
    // There is no range check here. The range comes from fieinfo's fm_start and fm_length, and
    // fieinfo itself is passed in args.other.
    if (!fd || !fd->inode || !cbk || !fieinfo) {
        log_error("invaid arguments: fd:%p, cbk:%p, fieinfo:%p", (void *)fd, (void *)cbk, (void *)fieinfo);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FIEMAP, (void *)cbk, data);
    if (stub) {
        // fm_start is an unsigned 64-bit value stored as int64_t.
        stub->args.offset = (int64_t)fieinfo->fm_start;
        stub->args.size = fieinfo->fm_length;
        stub->args.other = fieinfo;
        set_stats(stub, prestat, poststat);
    }
    return launch(stub, tav_fiemap_handler);
}

int tav_lseek_async(tav_fd *fd, off_t offset, int whence, tav_lseek_cbk_fn cbk, void *data) {
    // Only SEEK_DATA and SEEK_HOLE are accepted; whence travels in args.flags.
    if (!fd || !fd->inode || !cbk || (whence != SEEK_DATA && whence != SEEK_HOLE)) {
        log_error("invaid arguments: fd:%p, whence:%d, cbk:%p", (void *)fd, whence, (void *)cbk);
        return -EINVAL;
    }
    // A negative offset gets -ENXIO rather than -EINVAL.
    if (offset < 0) {
        log_error("offset(%ld) before the start of the file", (long)offset);
        return -ENXIO;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_LSEEK, (void *)cbk, data);
    if (stub) {
        stub->args.offset = offset;
        stub->args.flags = whence;
    }
    return launch(stub, tav_lseek_handler);
}

int tav_sync_async(tav *instance, const unsigned char *name, int flags, tav_sync_cbk_fn cbk, void *data) {
    if (!instance || !name || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, cbk:%p", (void *)instance, (const void *)name,
                  (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = stub_by_name(instance, TAV_OP_SYNC, name, (void *)cbk, data);
    // flags are passed through unchecked.
    if (stub)
        stub->args.flags = flags;
    return launch(stub, tav_sync_handler);
}

int tav_fsync_async(tav_fd *fd, int flags, tav_sync_cbk_fn cbk, void *data) {
    if (!fd || !cbk) {
        log_error("invaid arguments: fd:%p, cbk:%p", (void *)fd, (void *)cbk);
        return -EINVAL;
    }
    tav_stub *stub = stub_by_fd(fd, TAV_OP_FSYNC, (void *)cbk, data);
    // Descriptor form of sync; only fd and cbk are checked.
    if (stub)
        stub->args.flags = flags;
    return launch(stub, tav_sync_handler);
}

int tav_compress_async(tav *instance, const unsigned char *name, tav_compress_cbk_fn cbk, void *data) {
    if (!instance || !name || !cbk) {
        log_error("invaid arguments: tav:%p, name:%p, cbk:%p", (void *)instance, (const void *)name,
                  (void *)cbk);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    // Compress needs only the name.
    return launch(stub_by_name(instance, TAV_OP_COMPRESS, name, (void *)cbk, data), tav_compress_handler);
}

int tav_statex_async(tav *instance, const unsigned char *name, tav_statex *statex, tav_statex_cbk_fn cbk,
                     void *data) {
    if (!instance || !name || !cbk || !statex) {
        log_error("invaid arguments: tav:%p, name:%p, cbk:%p, statex:%p", (void *)instance,
                  (const void *)name, (void *)cbk, (void *)statex);
        return -EINVAL;
    }
    if (!name_ok(name))
        return -EINVAL;
    tav_stub *stub = stub_by_name(instance, TAV_OP_STATEX, name, (void *)cbk, data);
    // The caller's statex buffer travels in args.other.
    if (stub)
        stub->args.other = statex;
    return launch(stub, tav_statex_handler);
}

int tav_expand_async(tav *instance, size_t length, tav_expand_cbk_fn cbk, void *data) {
    if (!instance || !cbk) {
        log_error("invaid arguments: tav:%p, cbk:%p", (void *)instance, (void *)cbk);
        return -EINVAL;
    }
    // length is not checked; it travels in args.size.
    tav_stub *stub = tav_stub_new(instance, TAV_OP_EXPAND, (void *)cbk, data);
    if (stub)
        stub->args.size = length;
    return launch(stub, tav_expand_handler);
}

} // extern "C"
