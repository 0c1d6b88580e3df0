// tav_demo: a short tour of the library on its own libev loop.
//
// It makes a volume on a sparse image file, formats an instance on it, starts
// the instance through tav_init_async, sends a few requests through the
// asynchronous API and finishes the instance.  Requests whose handlers are
// not part of the library yet complete with ENOSYS, and the demo says so.
#include <ev.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "evdriver.h"
#include "inode.h"
#include "ioengine.h"
#include "kvol.h"
#include "super.h"
#include "tav.h"
#include "coroutine.h"
#include "logger.h"
#include "memory.h"

namespace {

// Filled in by the callbacks below and polled by run(): done turns true once the request
// completed; a negative ret means failure, with err holding the errno. Only init_cbk sets instance
// and only open_cbk sets fd.
struct Result {
    bool done = false;
    int64_t ret = 0;
    uint32_t err = 0;
    tav *instance = nullptr;
    tav_fd *fd = nullptr;
};

// Shared completion for requests that return only a status; the typed callbacks call it first and
// then store their extra result.
void common_cbk(int64_t ret, uint32_t err, void *data) {
    Result *r = static_cast<Result *>(data);
    r->done = true;
    r->ret = ret;
    r->err = err;
}

// The instance handed over here is what main uses for every later request, so it is only
// meaningful when ret is not negative.
void init_cbk(ssize_t ret, uint32_t err, void *data, tav *instance) {
    common_cbk(ret, err, data);
    static_cast<Result *>(data)->instance = instance;
}

void open_cbk(int64_t ret, uint32_t err, void *data, tav_fd *fd) {
    common_cbk(ret, err, data);
    static_cast<Result *>(data)->fd = fd;
}

// Turns one asynchronous request into a blocking step: the loop runs one iteration at a time and
// this returns only after the request's callback set done.
void run(Result *r) {
    struct ev_loop *loop = static_cast<struct ev_loop *>(evdriver_env()->handle);
    while (!r->done)
        ev_run(loop, EVRUN_ONCE);
}

// The text lives in one static buffer, so each call overwrites the previous result; every printf
// below uses it once. A result of 0 prints "ok (0)"; ENOSYS adds the note that the handler is not
// in the library.
const char *outcome(const Result &r) {
    static char buf[128];
    if (r.ret >= 0)
        snprintf(buf, sizeof(buf), "ok (%ld)", static_cast<long>(r.ret));
    else
        snprintf(buf, sizeof(buf), "%s%s", strerror(static_cast<int>(r.err)),
                 r.err == ENOSYS ? " - not part of the library yet" : "");
    return buf;
}

// Carries the format arguments into the coroutine and its status back out; done is what the loop
// in make_instance waits for.
struct FormatJob {
    tav_sb_format_args args;
    int ret = -1;
    bool done = false;
};

// Makes the volume and formats the instance on its address space.
bool make_instance(const std::string &path) {
    // O_TRUNC empties any earlier image, and ftruncate then makes it sparse at 2LL << 30 bytes,
    // that is 2 GiB.
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    if (fd < 0 || ftruncate(fd, 2LL << 30) < 0) {
        perror(path.c_str());
        return false;
    }
    close(fd);
    // The first field is the force flag, as in tav_mkfs, so a volume left on the image by an
    // earlier run is overwritten.
    kvol_mkfs_param_t vp = {1, 0, path.c_str()};
    if (kvol_mkfs(&vp) != 0) {
        fprintf(stderr, "kvol_mkfs failed\n");
        return false;
    }
    // The buffer pool and the default engine exist only for the format; they are closed again
    // below, before tav_init_async opens the device itself.
    tav_iobuf_pool_init();
    if (ioengine_default_init(evdriver_env(), "kvol", path.c_str(), O_RDWR) < 0)
        return false;
    ioengine_statdev st;
    ioengine_statdev_get(ioengine_get_default(), &st);
    FormatJob job;
    // The block count is the volume's address space in MiB: a phy_length of 1 GiB, 1073741824
    // bytes, shifted right by 20 gives 1024 blocks.
    job.args = {st.phy_length >> 20, 1, path.c_str()};
    // The format runs in a coroutine, and the loop below drives its I/O until the coroutine marks
    // the job done.
    coroutine_enter(coroutine_create(
        [](void *p) {
            FormatJob *j = static_cast<FormatJob *>(p);
            ioengine *engine = ioengine_get_default();
            j->ret = tav_sb_format_instance(engine, &j->args, tav_inode_format_on, engine);
            j->done = true;
        },
        &job));
    struct ev_loop *loop = static_cast<struct ev_loop *>(evdriver_env()->handle);
    while (!job.done)
        ev_run(loop, EVRUN_ONCE);
    ioengine_default_fini();
    tav_iobuf_pool_fini();
    printf("formatted a %lu MiB instance on a volume in %s\n",
           static_cast<unsigned long>(job.args.blocks_count), path.c_str());
    return job.ret == 0;
}

void usage(FILE *out) {
    fputs("usage: tav_demo [IMAGE]\n"
          "\n"
          "Makes a volume on the sparse image file IMAGE (default: /var/tmp/tav_demo.img,\n"
          "removed afterwards), formats an instance on it and sends it a few requests.\n"
          "\n"
          "Options:\n"
          "  -h, --help     show this message\n"
          "      --version  show the version\n",
          out);
}

} // namespace

int main(int argc, char **argv) {
    static const struct option opts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // Only -h has a short form; --version is reached only by its long name and maps to 'V'.
    while ((c = getopt_long(argc, argv, "h", opts, nullptr)) != -1) {
        switch (c) {
        case 'h': usage(stdout); return 0;
        case 'V': printf("tav_demo (tav) %s\n", TAV_VERSION_TEXT); return 0;
        default: usage(stderr); return 2;
        }
    }
    // The image is the one operand; an option it does not know was refused
    // above rather than taken for a file name.
    if (argc - optind > 1) {
        usage(stderr);
        return 2;
    }
    // With no operand the default image is used, and it is removed again at the end.
    const bool own_image = optind == argc;
    // Line buffering makes each result line appear as soon as it is printed, between the library's
    // warnings on stderr.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    logger_set_target(LOG_TARGET_STDERR, nullptr);
    logger_set_loglevel(LOG_LEVEL_WARNING);
    kvol_logger_level(KVOL_LOG_LEVEL_ERROR);
    std::string path = own_image ? "/var/tmp/tav_demo.img" : argv[optind];
    if (!make_instance(path))
        return 1;

    // Overwrite is 0, so values already in the caller's environment take precedence over these.
    setenv("TAV_LOG_TARGET", "STDERR", 0);
    setenv("TAV_LOG_LEVEL", "WARNING", 0);
    Result init;
    // A nonzero return means the request was not queued and no callback will come, so the loop is
    // not run.
    if (tav_init_async(evdriver_env(), path.c_str(), O_RDWR, init_cbk, &init) != 0)
        return 1;
    run(&init);
    printf("tav_init_async: %s\n", outcome(init));
    if (init.ret < 0)
        return 1;
    tav *fs = init.instance;

    struct statvfs st;
    Result statfs;
    tav_statfs_async(fs, &st, common_cbk, &statfs);
    run(&statfs);
    printf("tav_statfs_async: %s: %lu of %lu blocks of 1 MiB free, %lu files possible\n", outcome(statfs),
           static_cast<unsigned long>(st.f_bfree), static_cast<unsigned long>(st.f_blocks),
           static_cast<unsigned long>(st.f_files));

    // One 16-byte name identifies the file for create, setxattr, sync and unlink alike.
    const unsigned char name[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Result create;
    tav_create_async(fs, name, O_RDWR, 0644, open_cbk, &create);
    run(&create);
    printf("tav_create_async: %s\n", outcome(create));

    const char value[] = "demo";
    Result setx;
    // sizeof(value) counts the terminating NUL, so five bytes are stored.
    tav_setxattr_async(fs, name, "user.demo", value, sizeof(value), 0, nullptr, nullptr, common_cbk, &setx);
    run(&setx);
    printf("tav_setxattr_async: %s\n", outcome(setx));

    struct stat attr;
    Result getattr;
    // Uses the handle that open_cbk stored from the create request.
    tav_fgetattr_async(create.fd, &attr, common_cbk, &getattr);
    run(&getattr);
    printf("tav_fgetattr_async: %s: inode %lu, mode %o, size %ld\n", outcome(getattr),
           static_cast<unsigned long>(attr.st_ino), static_cast<unsigned>(attr.st_mode),
           static_cast<long>(attr.st_size));

    Result sync;
    tav_sync_async(fs, name, 0, common_cbk, &sync);
    run(&sync);
    printf("tav_sync_async: %s\n", outcome(sync));

    // Every handle is closed before the instance is finished.
    if (create.fd)
        tav_close(create.fd);
    Result unlink_file;
    // Runs after the handle was closed, so only the name still refers to the file.
    tav_unlink_async(fs, name, common_cbk, &unlink_file);
    run(&unlink_file);
    printf("tav_unlink_async: %s\n", outcome(unlink_file));

    Result fini;
    // Finishing is asynchronous too; the image is removed only after its callback ran.
    tav_fini(fs, common_cbk, &fini);
    run(&fini);
    printf("tav_fini: %s\n", outcome(fini));
    if (own_image)
        unlink(path.c_str());
    return 0;
}
