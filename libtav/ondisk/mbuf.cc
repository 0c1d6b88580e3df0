// Metadata buffer state machine: load on demand, share, write back.
#include "mbuf.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include "ioengine.h"
#include "logger.h"
#include "memory.h"

namespace {

// Waits out a transfer in flight on the buffer.
TAV_COROUTINE_FN void wait_syncing(mbuf *mb) {
    // Loops rather than waiting once: a woken waiter may find that another coroutine has already
    // begun the next transfer.
    while (mb->state == MBUF_STATE_SYNCING)
        co_queue_wait(&mb->waitq);
}

// Common exit: release the transfer buffer and let the next waiter in.
void finish(mbuf *mb, void *iobuf) {
    if (iobuf)
        tav_iobuf_put(iobuf);
    // Every exit path ends here, so one queued coroutine is woken; skipping it would leave the
    // waiters asleep after this transfer.
    co_queue_next(&mb->waitq);
}

} // namespace

int mbuf_init(mbuf *mb, struct ioengine *engine, const void *srcbuf, size_t size, const mbuf_fops_t *fops) {
    assert(size != 0 && size % 4096 == 0);
    assert(engine != nullptr);
    assert(fops && fops->get_offset && fops->serialize && fops->unserialize);
    mb->engine = engine;
    mb->fops = fops;
    mb->size = size;
    mb->writes_started = 0;
    mb->writes_done = 0;
    mb->writing = 0;
    mb->changed_during_write = 0;
    co_queue_init(&mb->waitq);
    if (srcbuf == nullptr) {
        mb->state = MBUF_STATE_STALE;
        return 0;
    }
    int ret = fops->unserialize(mb, srcbuf, size);
    // A failed unserialise leaves the buffer NULL and returns the error; any later get on it then
    // fails its assertion.
    mb->state = ret < 0 ? MBUF_STATE_NULL : MBUF_STATE_UPTODAY;
    return ret < 0 ? ret : 0;
}

void mbuf_fini(mbuf *mb) {
    mb->state = MBUF_STATE_NULL;
}

TAV_COROUTINE_FN int mbuf_get_slow(mbuf *mb) {
    assert(mb->state != MBUF_STATE_NULL);
    wait_syncing(mb);
    void *buf = nullptr;
    int ret = 0;
    if (mb->state == MBUF_STATE_STALE) {
        buf = tav_iobuf_get(mb->size, TAV_MEM_MBUF_ALIGNED_BUFFER);
        if (buf == nullptr) {
            log_error("tav_iobuf_get: %s", strerror(ENOMEM));
            finish(mb, nullptr);
            return -ENOMEM;
        }
        // SYNCING is set before the read yields, so other callers queue in wait_syncing instead of
        // starting a second transfer.
        mb->state = MBUF_STATE_SYNCING;
        off_t off = mb->fops->get_offset(mb, 0);
        if (ioengine_co_preadn(mb->engine, buf, mb->size, off) < 0) {
            // A read or check failure leaves the buffer STALE, so the next get reads the device
            // again.
            mb->state = MBUF_STATE_STALE;
            ret = -EIO;
        } else {
            ret = mb->fops->unserialize(mb, buf, mb->size);
            mb->state = ret < 0 ? MBUF_STATE_STALE : MBUF_STATE_UPTODAY;
        }
    }
    // The credential is registered only for a loaded record, so after a failure mbuf_set aborts on
    // its credential check.
    if (mb->state == MBUF_STATE_UPTODAY)
        coroutine_cred_register(coroutine_self(), reinterpret_cast<unsigned long>(mb));
    finish(mb, buf);
    return ret;
}

TAV_COROUTINE_FN int mbuf_set_unsafe(mbuf *mb) {
    assert(mb->state != MBUF_STATE_NULL);
    // Taken before waiting. Example: writes_started is 3 here; write 4 then begins and completes
    // meanwhile and sets writes_done to 4, which is above 3, so this call returns 0.
    const uint64_t begun_before = mb->writes_started;
    wait_syncing(mb);
    if (mb->writes_done > begun_before) {
        // Another waiter's write serialised the record after this call's
        // changes were made, and it is on the device.
        finish(mb, nullptr);
        return 0;
    }
    void *buf = tav_iobuf_get(mb->size, TAV_MEM_MBUF_ALIGNED_BUFFER);
    if (buf == nullptr) {
        log_error("tav_iobuf_get: %s", strerror(ENOMEM));
        finish(mb, nullptr);
        return -ENOMEM;
    }
    mb->state = MBUF_STATE_SYNCING;
    mb->writing = 1;
    // Cleared for this write; mbuf_get_to_change sets it for callers that arrive while this write
    // is in flight.
    mb->changed_during_write = 0;
    const uint64_t number = ++mb->writes_started;
    // The offset is asked for before serialising, so an owner that changes the record inside
    // get_offset has that change in the image.
    off_t off = mb->fops->get_offset(mb, 1);
    int ret = mb->fops->serialize(mb, buf, mb->size);
    if (ret == 0 && ioengine_co_pwriten(mb->engine, buf, mb->size, off) < 0)
        ret = -EIO;
    if (ret < 0) {
        mb->state = mb->changed_during_write ? MBUF_STATE_UPTODAY : MBUF_STATE_STALE;
    } else {
        mb->state = MBUF_STATE_UPTODAY;
        mb->writes_done = number;
        ret = 0;
    }
    mb->writing = 0;
    finish(mb, buf);
    return ret;
}

TAV_COROUTINE_FN int mbuf_set(mbuf *mb) {
    assert(mb->state != MBUF_STATE_STALE);
    assert(coroutine_cred_verify(coroutine_self(), (unsigned long)mb));
    return mbuf_set_unsafe(mb);
}
