// Read replies sent from a thread of their own.
//
// A read's reply copies its data from the daemon's buffer into the reader's
// pages inside the kernel, and that copy (with the pinning of both sides'
// pages) is most of what a large read costs the daemon.  Made on the loop
// thread it would serialise with everything else the loop does; here one
// worker thread sends the replies while the loop goes on, and hands each job
// back to the loop thread (through an ev_async watcher) once its reply is
// sent, so that whatever the job's owner frees is freed where it was made.
//
// replier_start, replier_send and replier_stop are called on the loop thread
// only.  libfuse lets any thread answer a request; each request is answered
// once, by whoever holds it.
#ifndef TAV_STANDALONE_REPLIER_H
#define TAV_STANDALONE_REPLIER_H

#include <stddef.h>

#include "standalone.h"

struct ev_loop;

// One reply to send: the request (answered by the replier), the data (kept
// alive by the owner until `done`), its length.  Embedded in the owner's
// record.
typedef struct replier_job {
    fuse_req_t req;
    const void *buf;
    size_t len;
    struct replier_job *next;
} replier_job;

// Starts the worker; `done` is called on the loop thread for each job whose
// reply was sent.  Without a worker (it could not be started, or after
// replier_stop) replier_send answers at once and calls `done` itself.
// 0, or a negative errno when the worker could not be started.
int replier_start(struct ev_loop *loop, void (*done)(replier_job *job));
// Queues the job's reply.  REQUIRES: replier_start was called.
void replier_send(replier_job *job);
// Sends what is queued, ends the worker and calls `done` for every job not
// yet handed back.  Safe to call more than once.
void replier_stop(void);

#endif
