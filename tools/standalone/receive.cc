// Reading FUSE requests so that a write's payload lands page-aligned.
#include "receive.h"

#include <errno.h>
#include <linux/fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

namespace {

constexpr size_t kPage = 4096;
// A write request is the request header, the write arguments and the
// payload: reading it this far into a page-aligned buffer puts the payload
// on the next page boundary.
constexpr size_t kLead = kPage - sizeof(struct fuse_in_header) - sizeof(struct fuse_write_in);
// What one read asks for: the largest payload and a page for the headers of
// any request (the kernel fails a request that does not fit the read).
constexpr size_t kReadSize = RECEIVE_MAX_WRITE + kPage;
constexpr size_t kBufSize = (kLead + kReadSize + kPage - 1) / kPage * kPage;
// Buffers kept for reads: as many as large writes are usually in flight.
constexpr size_t kKeep = 16;

void *g_kept[kKeep];
size_t g_nkept;
void *g_current; // the buffer of the request being processed, until taken

void *buffer_get() {
    if (g_nkept > 0)
        return g_kept[--g_nkept];
    void *p = nullptr;
    return posix_memalign(&p, kPage, kBufSize) == 0 ? p : nullptr;
}

} // namespace

int receive_request(struct fuse_session *se) {
    char *buf = static_cast<char *>(buffer_get());
    if (buf == nullptr) {
        fprintf(stderr, "tav: no memory for a request buffer\n");
        return 0; // the request stays in the kernel; the next event tries again
    }
    ssize_t n;
    do {
        n = read(fuse_session_fd(se), buf + kLead, kReadSize);
    } while (n < 0 && errno == EINTR);
    int ret = 0;
    if (n < 0) {
        int err = errno;
        if (err == ENODEV) {
            fuse_session_exit(se); // unmounted
            ret = -1;
        } else if (err != EAGAIN && err != ENOENT) {
            fprintf(stderr, "tav: reading the fuse device: %s\n", strerror(err));
            ret = -1;
        }
    } else if (n == 0) {
        ret = -1;
    } else if (static_cast<size_t>(n) < sizeof(struct fuse_in_header)) {
        fprintf(stderr, "tav: short read on the fuse device (%zd bytes)\n", n);
        ret = -1;
    } else {
        struct fuse_buf fb = {};
        fb.size = static_cast<size_t>(n);
        fb.mem = buf + kLead;
        g_current = buf;
        fuse_session_process_buf(se, &fb);
        ret = 1;
        buf = static_cast<char *>(g_current); // null when a handler took it
        g_current = nullptr;
    }
    receive_put(buf);
    return ret;
}

void *receive_take(void) {
    void *buf = g_current;
    g_current = nullptr;
    return buf;
}

void receive_put(void *buf) {
    if (buf == nullptr)
        return;
    if (g_nkept < kKeep)
        g_kept[g_nkept++] = buf;
    else
        free(buf);
}

void receive_release(void) {
    while (g_nkept > 0)
        free(g_kept[--g_nkept]);
}
