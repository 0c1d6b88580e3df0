// Read replies sent from a thread of their own: see replier.h.
#include "replier.h"

#include <assert.h>
#include <errno.h>
#include <ev.h>
#include <pthread.h>

namespace {

// Shared by the loop thread and the worker. The lock guards head, tail, sent and stopping. loop,
// done, thread and running are written only on the loop thread, while no worker is running.
struct Replier {
    struct ev_loop *loop = nullptr;
    void (*done)(replier_job *) = nullptr;
    bool running = false; // the worker exists
    bool stopping = false;
    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    // head and tail form a FIFO that replier_send appends to and the worker empties in one go.
    replier_job *head = nullptr, *tail = nullptr; // queued, in order
    // Each finished batch is pushed onto the front of this list whole, so jobs stay in order
    // within a batch but newer batches come first.
    replier_job *sent = nullptr;                  // replied, for the loop thread
    ev_async async;
};

Replier g;

void send_reply(replier_job *job) {
    fuse_reply_buf(job->req, static_cast<const char *>(job->buf), job->len);
    // Clearing req marks the request as answered, so nothing holding the job answers it a second
    // time.
    job->req = nullptr;
}

// Hands every sent job back to its owner (loop thread).
void hand_back() {
    pthread_mutex_lock(&g.lock);
    replier_job *list = g.sent;
    g.sent = nullptr;
    pthread_mutex_unlock(&g.lock);
    while (list != nullptr) {
        replier_job *next = list->next;
        g.done(list);
        list = next;
    }
}

// Runs on the loop thread. libev may merge several ev_async_send calls into one callback, so
// hand_back drains everything sent so far, not just one batch.
void async_cb(struct ev_loop *, ev_async *, int) {
    hand_back();
}

void *worker(void *) {
    pthread_mutex_lock(&g.lock);
    for (;;) {
        while (g.head == nullptr && !g.stopping)
            pthread_cond_wait(&g.wake, &g.lock);
        if (g.head == nullptr)
            break; // stopping, and nothing left to send
        // Takes the whole queue and drops the lock while sending, so replier_send can keep queuing
        // during the slow kernel copies.
        replier_job *batch = g.head;
        g.head = g.tail = nullptr;
        pthread_mutex_unlock(&g.lock);
        replier_job *last = batch;
        for (replier_job *j = batch; j != nullptr; j = j->next) {
            send_reply(j);
            last = j;
        }
        pthread_mutex_lock(&g.lock);
        last->next = g.sent;
        g.sent = batch;
        // Wakes the loop thread so that done runs there for each job in the batch.
        ev_async_send(g.loop, &g.async);
    }
    pthread_mutex_unlock(&g.lock);
    return nullptr;
}

} // namespace

int replier_start(struct ev_loop *loop, void (*done)(replier_job *job)) {
    assert(loop != nullptr && done != nullptr && !g.running);
    g.loop = loop;
    g.done = done;
    g.stopping = false;
    ev_async_init(&g.async, async_cb);
    ev_async_start(loop, &g.async);
    // The loop's ev_run can still return while the worker idles. ev_ref must come before
    // ev_async_stop, both here and in replier_stop, to restore the loop's count.
    ev_unref(loop); // the watcher alone does not keep the loop running
    int ret = pthread_create(&g.thread, nullptr, worker, nullptr);
    if (ret != 0) {
        ev_ref(loop);
        ev_async_stop(loop, &g.async);
        return -ret;
    }
    g.running = true;
    return 0;
}

void replier_send(replier_job *job) {
    assert(g.done != nullptr);
    job->next = nullptr;
    // With no worker, the reply is sent and done is called right here on the loop thread.
    if (!g.running) {
        send_reply(job);
        g.done(job);
        return;
    }
    pthread_mutex_lock(&g.lock);
    if (g.tail != nullptr)
        g.tail->next = job;
    else
        g.head = job;
    g.tail = job;
    pthread_cond_signal(&g.wake);
    pthread_mutex_unlock(&g.lock);
}

void replier_stop(void) {
    if (!g.running)
        return;
    pthread_mutex_lock(&g.lock);
    g.stopping = true;
    pthread_cond_signal(&g.wake);
    pthread_mutex_unlock(&g.lock);
    // The worker exits only once head is empty, so joining it also waits for every queued reply to
    // be sent.
    pthread_join(g.thread, nullptr);
    g.running = false;
    ev_ref(g.loop);
    ev_async_stop(g.loop, &g.async);
    // The loop may never run async_cb for the last batch, so it is handed back here directly.
    hand_back();
}
