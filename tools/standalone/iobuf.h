// Aligned data buffers of the daemon, kept for reuse.
//
// Reads and writes move their data through 4096-aligned buffers (the
// library's aligned path takes them as they are).  A buffer freed after each
// request would come back as fresh pages for the next one: page faults, and
// the kernel's slow path to pin pages for direct I/O and for the FUSE copy.
// Buffers are therefore kept in power-of-two classes from 4 KiB to 1 MiB and
// handed out again; larger ones go straight back to the system.  Only the
// daemon's loop thread calls these.
#ifndef TAV_STANDALONE_IOBUF_H
#define TAV_STANDALONE_IOBUF_H

#include <stddef.h>

// A buffer of at least `size` bytes (at least one page), 4096-aligned; its
// capacity in *cap, to be handed back with it.  Null when memory runs out.
void *daemon_iobuf_get(size_t size, size_t *cap);
// Takes the buffer back (null is ignored): kept while its class holds fewer
// than the limit and the pool fewer bytes than its budget, else freed.
void daemon_iobuf_put(void *buf, size_t cap);
// Frees every kept buffer.
void daemon_iobuf_release(void);
// Buffers kept now, and their bytes.
size_t daemon_iobuf_kept(size_t *bytes);

#endif
