// Byte-range lock table: granted tree, interval tree of waiters, oldest-first
// grants with deferred wake-up; the inode range locks on 4 KiB pages.
// Programming errors (misuse of a handle) abort in every build type.
#include <assert.h>

#include "flock.h"

#include <errno.h>
#include <stdio.h>

#include "inode.h"
#include "co_lock.h"
#include "logger.h"

namespace {

// Recovers the handle that embeds a tree node; the const is cast away so one helper serves both
// the read-only walks and the ones that change handles.
inline CoFlockHandle *handle_of(const rb_node *n) {
    return rb_entry(const_cast<rb_node *>(n), CoFlockHandle, node);
}

// Both ranges are inclusive, so [0, 3] and [3, 5] overlap while [0, 3] and [4, 5] do not.
inline bool overlaps(const CoFlockHandle *h, int64_t start, int64_t end) {
    return h->start <= end && start <= h->end;
}

// ---- the interval tree of waiters --------------------------------------------

int64_t subtree_max(const rb_node *n) {
    // A node's max is the largest of its own end and its children's maxima, so it covers the whole
    // subtree only if the children's fields are already correct.
    int64_t m = handle_of(n)->end;
    if (n->left && handle_of(n->left)->max > m)
        m = handle_of(n->left)->max;
    if (n->right && handle_of(n->right)->max > m)
        m = handle_of(n->right)->max;
    return m;
}

// Recomputes max on each node from n up to, but not including, stop, so every ancestor on that
// path ends up exact.
void max_propagate(rb_node *n, rb_node *stop) {
    for (; n != stop; n = n->parent)
        handle_of(n)->max = subtree_max(n);
}

void max_copy(rb_node *old_node, rb_node *new_node) {
    handle_of(new_node)->max = handle_of(old_node)->max;
}

// After a rotation new_node roots the same set of nodes old_node did, so it inherits the old
// maximum; old_node now has a smaller subtree and is recomputed from its new children.
void max_rotate(rb_node *old_node, rb_node *new_node) {
    handle_of(new_node)->max = handle_of(old_node)->max;
    handle_of(old_node)->max = subtree_max(old_node);
}

// The callbacks the augmented insert and erase use to keep every waiter's max exact.
const rb_augment_callbacks kMaxEnd = {max_propagate, max_copy, max_rotate};

// Waiters are ordered by start, then by arrival.
bool waiter_less(const rb_node *a, const rb_node *b) {
    const CoFlockHandle *x = handle_of(a), *y = handle_of(b);
    // block_time breaks ties; each waiter takes a fresh tick, so no two waiters compare equal.
    return x->start < y->start || (x->start == y->start && x->block_time < y->block_time);
}

void waiting_insert(CoFlock *lock, CoFlockHandle *h) {
    rb_node **link = &lock->waiting.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = waiter_less(&h->node, parent) ? &parent->left : &parent->right;
    }
    rb_link_node(&h->node, parent, link);
    // A new leaf's subtree is itself alone; the augmented insert then fixes the maxima of its
    // ancestors.
    h->max = h->end;
    rb_insert_augmented(&h->node, &lock->waiting, &kMaxEnd);
    lock->waiting_count++;
}

void waiting_erase(CoFlock *lock, CoFlockHandle *h) {
    // The augmented erase lowers the ancestors' maxima when the largest end leaves.
    rb_erase_augmented(&h->node, &lock->waiting, &kMaxEnd);
    lock->waiting_count--;
}

// Some waiter overlapping [start, end] that arrived before `before` (any
// waiter when `before` is 0)?
bool older_waiter_overlaps(const rb_node *n, int64_t start, int64_t end, int64_t before) {
    while (n) {
        const CoFlockHandle *h = handle_of(n);
        // Every end in this subtree is below start, so nothing here can overlap.
        if (h->max < start)
            return false;
        if (n->left && older_waiter_overlaps(n->left, start, end, before))
            return true;
        // The left subtree was searched above; h and everything to its right start past end, so
        // none of them can overlap.
        if (h->start > end)
            return false;
        // Ticks count from 1, so before = 0 accepts every waiter, and a waiter passing its own
        // tick excludes itself. Example: A [0,9] tick 1 and B [5,5] tick 2; for B, A overlaps and
        // is older, so B stays blocked.
        if (overlaps(h, start, end) && (before == 0 || h->block_time < before))
            return true;
        // Loops on the right child instead of recursing, so the recursion depth follows left
        // branches only.
        n = n->right;
    }
    return false;
}

// Links onto `out` every waiter lying entirely inside [lo, hi].
void collect_inside(const rb_node *n, int64_t lo, int64_t hi, list_head *out) {
    while (n) {
        CoFlockHandle *h = handle_of(n);
        if (h->max < lo)
            return;
        if (n->left)
            collect_inside(n->left, lo, hi, out);
        if (h->start > hi)
            return;
        // wakeup_entry is free to use here: entries are initialized in fill and re-initialized as
        // they leave the candidate list.
        if (h->start >= lo && h->end <= hi)
            list_add_tail(&h->wakeup_entry, out);
        n = n->right;
    }
}

// Sorts a list of handles by arrival, oldest first (merge sort: stable, no
// allocation, n log n for however many waiters an unlock frees).
void sort_by_arrival(list_head *head) {
    list_head *first = head->next;
    // Zero or one entries are already sorted, which ends the recursion.
    if (first == head || first->next == head)
        return;
    list_head a, b;
    INIT_LIST_HEAD(&a);
    INIT_LIST_HEAD(&b);
    bool to_a = true;
    while (!list_empty(head)) {
        // Deals entries onto the two halves in turn, so their sizes differ by at most one.
        list_move_tail(head->next, to_a ? &a : &b);
        to_a = !to_a;
    }
    sort_by_arrival(&a);
    sort_by_arrival(&b);
    while (!list_empty(&a) && !list_empty(&b)) {
        CoFlockHandle *x = list_entry(a.next, CoFlockHandle, wakeup_entry);
        CoFlockHandle *y = list_entry(b.next, CoFlockHandle, wakeup_entry);
        // Taking from a on equal ticks keeps the merge stable.
        list_move_tail(x->block_time <= y->block_time ? a.next : b.next, head);
    }
    // Whatever remains in one half is sorted and no older than anything already moved.
    while (!list_empty(&a))
        list_move_tail(a.next, head);
    while (!list_empty(&b))
        list_move_tail(b.next, head);
}

// ---- the granted tree ---------------------------------------------------------

// Inserts unless some granted handle overlaps; nothing changes on failure.
bool granted_insert(CoFlock *lock, CoFlockHandle *h) {
    // Nothing is linked until the descent finds an empty slot, so a conflict met on the way leaves
    // the tree untouched.
    rb_node **link = &lock->granted.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        const CoFlockHandle *g = handle_of(parent);
        // Granted ranges never overlap, so a disjoint h lies wholly left or right of each node,
        // and position alone orders the tree; any other case is an overlap.
        if (h->end < g->start)
            link = &parent->left;
        else if (g->end < h->start)
            link = &parent->right;
        else
            return false;
    }
    rb_link_node(&h->node, parent, link);
    rb_insert_color(&h->node, &lock->granted);
    lock->granted_count++;
    // The flag co_flock_lock's wait loop polls.
    h->granted = true;
    return true;
}

// The same single descent as granted_insert: the granted ranges are disjoint, so any overlapping
// node lies on this path.
bool granted_overlaps(const CoFlock *lock, int64_t start, int64_t end) {
    const rb_node *n = lock->granted.node;
    while (n) {
        const CoFlockHandle *g = handle_of(n);
        if (end < g->start)
            n = n->left;
        else if (g->end < start)
            n = n->right;
        else
            return true;
    }
    return false;
}

bool granted_less(const rb_node *a, const rb_node *b) {
    // Strict order for rb_verify: it holds only when a ends before b starts, so any overlap among
    // granted handles fails the check.
    return handle_of(a)->end < handle_of(b)->start;
}

void fill(CoFlock *lock, int64_t start, int64_t len, CoFlockHandle *h) {
    assert(len > 0 && start >= 0);
    assert(in_coroutine());
    // A cleared node marks the handle as in no tree; unlock asserts the opposite.
    rb_clear_node(&h->node);
    INIT_LIST_HEAD(&h->wakeup_entry);
    h->lock = lock;
    h->holder = coroutine_self();
    h->start = start;
    // Inclusive end: start 8, len 4 covers units 8 to 11.
    h->end = start + len - 1;
    h->max = h->end;
    // 0 until the handle waits; no waiter ever gets tick 0.
    h->block_time = 0;
    h->granted = false;
}

// Grants at once unless a waiter or a granted handle overlaps.
bool try_grant(CoFlock *lock, CoFlockHandle *h) {
    // With no waiters none can be overtaken, so the waiter search is skipped too.
    if (lock->granted.node == nullptr && lock->waiting.node == nullptr) {
        // An idle lock, the common case: the handle becomes the only node
        // of the granted tree (a root is black).
        rb_link_node(&h->node, nullptr, &lock->granted.node);
        h->node.red = 0;
        lock->granted_count = 1;
        h->granted = true;
        return true;
    }
    // Any overlapping waiter blocks the request, since a new request is younger than every waiter.
    if (older_waiter_overlaps(lock->waiting.node, h->start, h->end, 0))
        return false;
    return granted_insert(lock, h);
}

void dump_tree(const rb_node *n, int level) {
    if (!n)
        return;
    dump_tree(n->left, level + 1);
    const CoFlockHandle *h = handle_of(n);
    // In-order walk: ranges print left to right, indented two spaces per depth.
    printf("%*s[%lu-%lu]\n", 2 * level, "", static_cast<unsigned long>(h->start),
           static_cast<unsigned long>(h->end));
    dump_tree(n->right, level + 1);
}

bool waiting_max_exact(const rb_node *n, int64_t *max) {
    if (!n)
        return true;
    int64_t l = INT64_MIN, r = INT64_MIN;
    // The children's maxima start at INT64_MIN so an absent child never raises m.
    if (!waiting_max_exact(n->left, &l) || !waiting_max_exact(n->right, &r))
        return false;
    const CoFlockHandle *h = handle_of(n);
    int64_t m = h->end;
    if (l > m)
        m = l;
    if (r > m)
        m = r;
    *max = m;
    // Besides an exact max, no handle in the waiting tree may be flagged granted.
    return h->max == m && !h->granted;
}

// Page range of bytes [offset, offset + size).
void page_range(uint64_t offset, uint64_t size, int64_t *first, int64_t *len) {
    assert(size > 0);
    // First and last page touched; with 4096-byte pages, offset 4000 and size 200 give pages 0 and
    // 1, so len is 2.
    uint64_t f = offset / TAV_UNIT_SIZE;
    uint64_t l = (offset + size - 1) / TAV_UNIT_SIZE;
    *first = static_cast<int64_t>(f);
    *len = static_cast<int64_t>(l - f + 1);
}

} // namespace

void co_flock_init(CoFlock *lock) {
    lock->granted.node = nullptr;
    lock->waiting.node = nullptr;
    lock->granted_count = 0;
    lock->waiting_count = 0;
    // tick is pre-incremented, so the first waiter gets 1.
    lock->tick = 0;
}

TAV_COROUTINE_FN void co_flock_lock(CoFlock *lock, int64_t start, int64_t len, CoFlockHandle *handle) {
    fill(lock, start, len, handle);
    if (try_grant(lock, handle))
        return;
    // Only a blocked request takes a tick, so order among waiters is the order in which they
    // blocked.
    handle->block_time = ++lock->tick;
    waiting_insert(lock, handle);
    // Only an unlock grants the handle and then wakes the holder; anything
    // else that enters this coroutine finds it still waiting.
    while (!handle->granted)
        coroutine_yield();
}

int co_flock_trylock(CoFlock *lock, int64_t start, int64_t len, CoFlockHandle *handle) {
    fill(lock, start, len, handle);
    // On failure the node stays cleared from fill, so the handle is in no tree.
    return try_grant(lock, handle) ? 0 : -EAGAIN;
}

void co_flock_unlock(CoFlockHandle *handle) {
    assert(in_coroutine());
    assert(handle->granted && !rb_node_empty(&handle->node));
    CoFlock *lock = handle->lock;
    // The gap the release opens between the granted neighbours; only waiters
    // need it, so without them the neighbours are not looked up.
    int64_t gap_start = 0, gap_end = INT64_MAX;
    // A childless root is the only granted handle, so no neighbour search or rebalancing is
    // needed.
    if (lock->granted.node == &handle->node && !handle->node.left && !handle->node.right) {
        // The only granted handle: the tree becomes empty.
        lock->granted.node = nullptr;
        rb_clear_node(&handle->node);
    } else {
        if (lock->waiting_count != 0) {
            // The neighbours bound the gap; a missing one leaves that side open. Releasing [10,19]
            // between [0,4] and [30,39] opens [5,29].
            const rb_node *prev = rb_prev(&handle->node);
            const rb_node *next = rb_next(&handle->node);
            if (prev)
                gap_start = handle_of(prev)->end + 1;
            if (next)
                gap_end = handle_of(next)->start - 1;
        }
        // Neighbours are looked up before the erase, while the node still sits between them.
        rb_erase(&handle->node, &lock->granted);
    }
    lock->granted_count--;
    // Cleared before returning so the handle can be locked again.
    handle->granted = false;
    if (lock->waiting_count == 0)
        return;

    list_head cands;
    INIT_LIST_HEAD(&cands);
    // A waiter reaching past the gap overlaps a remaining neighbour, so only waiters wholly inside
    // can be granted.
    collect_inside(lock->waiting.node, gap_start, gap_end, &cands);
    // Oldest first, so of two candidates that overlap each other the older is granted.
    sort_by_arrival(&cands);
    while (!list_empty(&cands)) {
        CoFlockHandle *w = list_first_entry(&cands, CoFlockHandle, wakeup_entry);
        list_del_init(&w->wakeup_entry);
        // A skipped candidate stays waiting. A candidate granted earlier in this pass is now in
        // the granted tree, so a younger overlapping candidate fails here.
        if (older_waiter_overlaps(lock->waiting.node, w->start, w->end, w->block_time) ||
            granted_overlaps(lock, w->start, w->end))
            continue;
        // Erased before the insert because the one node field serves both trees.
        waiting_erase(lock, w);
        bool ok = granted_insert(lock, w);
        // Cannot fail: the check above ruled out any granted overlap.
        assert(ok);
        (void)ok;
        // Only queued: the holder runs once the unlocking coroutine yields or ends, and then finds
        // granted set.
        co_queue_wakeup_add(w->holder);
    }
}

void co_flock_dump(CoFlock *lock) {
    printf("CoFlock granted(%u):\n", lock->granted_count);
    dump_tree(lock->granted.node, 0);
    printf("CoFlock waiting(%u):\n", lock->waiting_count);
    dump_tree(lock->waiting.node, 0);
    fflush(stdout);
}

int co_flock_verify(CoFlock *lock) {
    if (rb_verify(&lock->granted, granted_less) < 0 || rb_verify(&lock->waiting, waiter_less) < 0)
        return -1;
    uint32_t n = 0;
    // Each node in the granted tree must carry the flag; n counts them against granted_count.
    for (const rb_node *g = rb_first(&lock->granted); g; g = rb_next(g), n++)
        if (!handle_of(g)->granted)
            return -1;
    if (n != lock->granted_count)
        return -1;
    n = 0;
    for (const rb_node *w = rb_first(&lock->waiting); w; w = rb_next(w))
        n++;
    if (n != lock->waiting_count)
        return -1;
    int64_t max;
    // Walks the whole waiting tree bottom-up, comparing each stored max with one recomputed from
    // its children.
    return waiting_max_exact(lock->waiting.node, &max) ? 0 : -1;
}

TAV_COROUTINE_FN void tav_inode_range_lock(tav_inode_info *inode, uint64_t offset, uint64_t size,
                                           CoFlockHandle *handle) {
    int64_t first, len;
    // Locks pages, not bytes: two byte ranges that share any page conflict.
    page_range(offset, size, &first, &len);
    log_trace("range_lock %p [%lu, %lu]", (void *)handle, (unsigned long)first,
              (unsigned long)(first + len - 1));
    co_flock_lock(&inode->flock, first, len, handle);
}

int tav_inode_range_trylock(tav_inode_info *inode, uint64_t offset, uint64_t size, CoFlockHandle *handle) {
    int64_t first, len;
    page_range(offset, size, &first, &len);
    log_trace("range_trylock %p [%lu, %lu]", (void *)handle, (unsigned long)first,
              (unsigned long)(first + len - 1));
    return co_flock_trylock(&inode->flock, first, len, handle);
}

void tav_inode_range_unlock(CoFlockHandle *handle) {
    log_trace("range_unlock %p", (void *)handle);
    co_flock_unlock(handle);
}
