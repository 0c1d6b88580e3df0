// Shared by the engine suites: an engine closed by a coroutine that the
// engine's own completion handler resumed.
#ifndef TAV_TESTS_ENGINE_CLOSE_H
#define TAV_TESTS_ENGINE_CLOSE_H

#include "ioengine.h"
#include "support/loop.h"

namespace tavtest {

// Reads one block at `offset` in a coroutine and closes *e from it once the
// read completes, as an instance ending from its last request's callback
// does; true when that happened.  *e is null afterwards.
inline bool close_from_resumed_coroutine(ioengine **e, off_t offset) {
    alignas(4096) static char buf[4096];
    struct Arg {
        ioengine **e;
        off_t offset;
        bool closed;
    } arg = {e, offset, false};
    coroutine_enter(coroutine_create(
        [](void *p) {
            Arg *a = static_cast<Arg *>(p);
            if (ioengine_co_pread(*a->e, buf, 4096, a->offset) == 4096) {
                ioengine_fini(*a->e);
                *a->e = nullptr;
                a->closed = true;
            }
        },
        &arg));
    return run_until([&] { return arg.closed; });
}

} // namespace tavtest

#endif
