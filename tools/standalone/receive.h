// Reading FUSE requests into buffers that a large write's payload can be
// sent from without a copy.
//
// libfuse reads every request to the start of its buffer, so a write's
// payload, behind the request header and the write arguments, is never
// page-aligned and had to be copied into an aligned buffer before the
// library could send it to the device.  The daemon therefore reads each
// request itself, at the offset of its buffer that puts a write's payload
// on a page boundary, and lets libfuse process it from there.  A handler
// that keeps using the payload after it returns takes the buffer
// (receive_take) and hands it back when done (receive_put); a buffer nobody
// took is read into again.  Only the daemon's loop thread calls these.
#ifndef TAV_STANDALONE_RECEIVE_H
#define TAV_STANDALONE_RECEIVE_H

#include <stddef.h>

struct fuse_session;

/* Largest write payload the kernel may send: the session asks for it at
 * init (conn->max_write), and every receive buffer holds it. */
#define RECEIVE_MAX_WRITE (1024u * 1024)

/* Reads one request from the session's descriptor (non-blocking) and has
 * libfuse process it.  1 when a request was processed; 0 when there was
 * none to read (nothing queued, an interrupted read, or a request the
 * kernel withdrew); -1 when the session ended (unmounted, or the descriptor
 * failed): the daemon then shuts down. */
int receive_request(struct fuse_session *se);

/* The buffer of the request being processed, now the caller's, or null when
 * there is none (not inside receive_request) or it was already taken. */
void *receive_take(void);
/* Hands a taken buffer back (null is ignored); kept for later reads up to a
 * small number, else freed. */
void receive_put(void *buf);
/* Frees the buffers kept for reads. */
void receive_release(void);

#endif
