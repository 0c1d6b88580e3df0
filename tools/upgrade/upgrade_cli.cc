// tav_upgrade: options, then one of the library's three actions
// (tav_format.h) on libev's default loop, run until it calls back.
#include "upgrade_cli.h"

#include <errno.h>
#include <ev.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "evdriver.h"
#include "tav_format.h"

namespace {

enum opt_action {
    OPT_ACTION_NONE = 0,
    OPT_ACTION_GET_VERSION = 1,
    OPT_ACTION_UPGRADE = 2,
    OPT_ACTION_RESTORE = 3,
};

struct options {
    opt_action action = OPT_ACTION_NONE;
    const char *engine = nullptr;
    const char *path = nullptr;
    const char *backup = nullptr;
    int debug = 0;
};

// Shared by main and action_cbk. main's loop runs until done is set, and result ends up 0 or a
// negative errno.
struct job {
    options opt;
    uint64_t version = 0;
    int result = 0;
    bool done = false;
};

void usage(const char *prog) {
    fprintf(stderr,
            "usage: %s -i <ioengine> -p <path> -a <upgrade|restore> -b <backup>\n\nOptions:\n"
            "  -i, --ioengine=NAME    tav ioengine: libaio or kvol\n"
            "  -p, --path=NAME        tav device path\n"
            "  -a, --action=NAME      action: upgrade or restore or get_version\n"
            "  -b, --backup=NAME      zmap backup path\n"
            "  -d, --debug            show debug message\n"
            "  -h, --help             show this message\n",
            prog);
}

/* 1: go on; otherwise the result to exit with. */
int parse(int argc, char **argv, options *o) {
    static const struct option longopts[] = {
        {"ioengine", required_argument, nullptr, 'i'},
        {"path", required_argument, nullptr, 'p'},
        {"action", required_argument, nullptr, 'a'},
        {"backup", required_argument, nullptr, 'b'},
        {"debug", no_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt keeps its position in globals, so optind is reset to let parsing start from argv[1]
    // on any call.
    optind = 1;
    int c;
    // getopt_long_only also accepts long names after a single dash, such as -path. 'V' is missing
    // from the short string, so version output is reached only through --version or -version.
    while ((c = getopt_long_only(argc, argv, "i:p:a:b:dh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'i': o->engine = optarg; break;
        case 'p': o->path = optarg; break;
        case 'b': o->backup = optarg; break;
        case 'd': o->debug = 1; break;
        case 'a':
            if (strcmp(optarg, "upgrade") == 0) {
                o->action = OPT_ACTION_UPGRADE;
            } else if (strcmp(optarg, "restore") == 0) {
                o->action = OPT_ACTION_RESTORE;
            } else if (strcmp(optarg, "get_version") == 0) {
                o->action = OPT_ACTION_GET_VERSION;
            } else {
                fprintf(stderr, "invalid action: %s\n", optarg);
                return -EINVAL;
            }
            break;
        // Help and version return 0, so main exits with success without starting any action.
        case 'h': usage(argv[0]); return 0;
        case 'V': printf("tav_upgrade (tav) %s\n", TAV_VERSION_TEXT); return 0;
        default:
            // An unknown option or one without its argument: nothing was
            // done, which must not look like success to a script.
            usage(argv[0]);
            return -EINVAL;
        }
    }
    // Only the first missing option is reported: engine, then path, then backup. For example, "-a
    // get_version -i libaio -p DEV" passes with no -b, while an omitted -a still requires -b.
    const char *missing = nullptr;
    if (o->engine == nullptr)
        missing = "ioengine";
    else if (o->path == nullptr)
        missing = "path";
    else if (o->backup == nullptr && o->action != OPT_ACTION_GET_VERSION)
        missing = "backup path";
    if (missing) {
        fprintf(stderr, "invalid argument: %s not provided\n", missing);
        usage(argv[0]);
        return -EINVAL;
    }
    return 1;
}

/* The progress of long steps, on the operator's terminal. */
void print_progress(void *, const char *what, uint64_t done, uint64_t total) {
    // A zero total shows 100%. For example, done 3 of total 12 gives 300/12 = 25%.
    unsigned pct = total ? static_cast<unsigned>(done * 100 / total) : 100;
    fprintf(stderr, "tav_upgrade: %s %lu/%lu (%u%%)\n", what, done, total, pct);
}

void action_cbk(int64_t op_ret, uint32_t op_errno, void *data) {
    job *j = static_cast<job *>(data);
    // A negative op_ret becomes the negated op_errno, so op_errno EIO yields -EIO. Any op_ret of 0
    // or more counts as success.
    j->result = op_ret < 0 ? -static_cast<int>(op_errno) : 0;
    j->done = true;
}

// A negative return means the action never started and no callback will come, so main must not
// wait for one.
int start_action(job *j, ev_driver *driver) {
    const options &o = j->opt;
    switch (o.action) {
    case OPT_ACTION_GET_VERSION:
        return tav_upgrade_get_version_async(driver, o.engine, o.path, &j->version, action_cbk, j);
    case OPT_ACTION_UPGRADE: return tav_upgrade_async(driver, o.engine, o.path, o.backup, action_cbk, j);
    case OPT_ACTION_RESTORE:
        return tav_upgrade_restore_async(driver, o.engine, o.path, o.backup, action_cbk, j);
    case OPT_ACTION_NONE: break;
    }
    return -EINVAL;
}

/* Before the failure line: what is wrong with the device, in words a user
 * can act on, when the device is the cause (in use, or no instance). */
void explain_failure(const job &j) {
    char why[1024];
    // EWOULDBLOCK means the device's lock is held. The holder is described only when
    // tav_format_lock_holder returns 1, which means it filled why. Every other failure goes to
    // tav_format_diagnose instead.
    if (j.result == -EWOULDBLOCK) {
        if (tav_format_lock_holder(j.opt.path, why, sizeof(why)) == 1)
            fprintf(stderr, "tav_upgrade: %s is in use: %s\n", j.opt.path, why);
        return;
    }
    if (tav_format_diagnose(j.opt.engine, j.opt.path, why, sizeof(why)) == 1)
        fprintf(stderr, "tav_upgrade: %s\n", why);
}

const char *action_name(opt_action a) {
    switch (a) {
    case OPT_ACTION_GET_VERSION: return "get_version";
    case OPT_ACTION_UPGRADE: return "upgrade";
    case OPT_ACTION_RESTORE: return "restore";
    default: return "none";
    }
}

} // namespace

int tav_upgrade_cli_main(int argc, char **argv) {
    // The environment's log setting is applied first, so that -d can override it after parsing.
    tav_format_set_log(TAV_FORMAT_LOG_ENV);
    job j;
    int ret = parse(argc, argv, &j.opt);
    if (ret != 1)
        return ret;
    if (j.opt.debug)
        tav_format_set_log(TAV_FORMAT_LOG_DEBUG);
    // parse does not require -a, so a run without it is rejected here, after the missing-option
    // checks.
    if (j.opt.action == OPT_ACTION_NONE) {
        fprintf(stderr, "invalid action: %d\n", j.opt.action);
        return -EINVAL;
    }

    ev_driver *driver = evdriver_env();
    // Progress output is enabled only while the action runs and is cleared before the result is
    // printed.
    tav_format_set_progress(print_progress, nullptr);
    ret = start_action(&j, driver);
    if (ret < 0) {
        j.result = ret;
    } else {
        struct ev_loop *loop = static_cast<struct ev_loop *>(driver->handle);
        // Runs one loop iteration at a time until action_cbk sets done, because other watchers on
        // the default loop could otherwise keep ev_run going.
        while (!j.done)
            ev_run(loop, EVRUN_ONCE);
    }
    tav_format_set_progress(nullptr, nullptr);
    if (j.result == 0 && j.opt.action == OPT_ACTION_GET_VERSION) {
        // The version is printed with no newline and flushed, so a script capturing stdout gets
        // exactly the number.
        printf("%lu", j.version);
        fflush(stdout);
    }
    if (j.result < 0) {
        explain_failure(j);
        fprintf(stderr, "tav_upgrade: %s of %s failed: %d(%s)\n", action_name(j.opt.action), j.opt.path,
                j.result, strerror(-j.result));
    }
    // Returns 0 or a negative errno. Turning it into a process exit code is left to the caller.
    return j.result;
}
