// Request batching.  The checks are programming-error assertions, kept in
// every build type.
#include <assert.h>

#include "batch.h"

void batch_runner_init(batch_t *runner) {
    co_queue_init(&runner->queue_co);
    INIT_LIST_HEAD(&runner->queue_wait);
    INIT_LIST_HEAD(&runner->queue_done);
    runner->running = 0;
    runner->passes = 0;
    runner->expected = 0;
    runner->settled = 0;
    runner->gather_until = 0;
    co_queue_init(&runner->gather_co);
}

void batch_expect(batch_t *runner) {
    runner->expected++;
}

void batch_settle(batch_t *runner) {
    assert(runner->expected > 0);
    runner->expected--;
    runner->settled++;
    // Wakes the gathering process once settlements reach the target batch_gather set.
    if (runner->settled >= runner->gather_until)
        co_queue_next(&runner->gather_co);
}

TAV_COROUTINE_FN void batch_gather(batch_t *runner) {
    assert(runner->running);
    if (runner->expected == 0)
        return;
    // The target is a snapshot: with settled 10 and expected 3, the process waits until settled
    // reaches 13. Later announcements raise expected but not the target.
    runner->gather_until = runner->settled + static_cast<uint64_t>(runner->expected);
    while (runner->settled < runner->gather_until)
        co_queue_wait(&runner->gather_co);
}

TAV_COROUTINE_FN void batch_request_run(batch_t *runner, req_t *req, batch_process_fn batch_process,
                                        void *data) {
    batch_request_run_all(runner, &req, 1, batch_process, data);
}

TAV_COROUTINE_FN void batch_request_run_all(batch_t *runner, req_t *const *reqs, int count,
                                            batch_process_fn batch_process, void *data) {
    assert(count >= 1);
    for (int i = 0; i < count; i++) {
        // Requests enter queue_wait in the given order.
        reqs[i]->done = 0;
        list_add_tail(&reqs[i]->list, &runner->queue_wait);
    }
    for (;;) {
        int i = 0;
        while (i < count && reqs[i]->done)
            i++;
        if (i == count) {
            for (i = 0; i < count; i++)
                list_del_init(&reqs[i]->list);
            // Wakes one waiter, which then finds its own requests done or becomes the next runner.
            co_queue_next(&runner->queue_co);
            return;
        }
        // Another coroutine is running a batch, so this one waits for it.
        if (runner->running) {
            co_queue_wait(&runner->queue_co);
            continue;
        }
        runner->running = 1;
        runner->passes++;
        list_head out;
        INIT_LIST_HEAD(&out);
        // The process may take only part of queue_wait. The rest, possibly including the caller's
        // own requests, stay for a later pass of this loop.
        int n = batch_process(runner, &runner->queue_wait, &out, data);
        assert(n >= 1);
        int moved = 0;
        while (!list_empty(&out)) {
            req_t *r = list_entry(out.next, req_t, list);
            // `done` lets each waiting owner see, once woken, that its request was served.
            r->done = 1;
            list_move_tail(&r->list, &runner->queue_done);
            moved++;
        }
        assert(moved == n);
        (void)moved;
        runner->running = 0;
    }
}
