// tav_standalone's command line, FUSE session and event loop: see daemon.h.
#include "daemon.h"

#include <errno.h>
#include <ev.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "evdriver.h"
#include "iobuf.h"
#include "receive.h"
#include "replier.h"
#include "standalone.h"

namespace {

enum { KEY_HELP };

#define TAV_OPT(t, p, v)                                                                                     \
    { t, offsetof(struct tav_config, p), v }

const struct fuse_opt tav_opts[] = {
    TAV_OPT("-p %s", path, 0),
    TAV_OPT("--path %s", path, 0),
    TAV_OPT("--path=%s", path, 0),
    TAV_OPT("-i %s", ioengine, 0),
    TAV_OPT("--ioengine %s", ioengine, 0),
    TAV_OPT("--ioengine=%s", ioengine, 0),
    TAV_OPT("-r", readonly, 1),
    TAV_OPT("readonly", readonly, 1),
    TAV_OPT("debug", debug, 1),
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    FUSE_OPT_END,
};

const char kUsage[] = "usage: %s -i <ioengine> -p <path> [options] mountpoint\n";
const char kOptions[] = "\nTAV options:\n"
                        "    -i, --ioengine=NAME    set tav ioengine\n"
                        "    -p, --path=PATH        set tav device path\n"
                        "    -o readonly            run tav with readonly mode\n"
                        "    -o debug               print tav log to stderr\n"
                        "\n";

int tav_opt_proc(void *, const char *, int key, struct fuse_args *outargs) {
    if (key == KEY_HELP) {
        fprintf(stderr, kUsage, outargs->argv[0]);
        fputs(kOptions, stderr);
        fuse_opt_add_arg(outargs, "-h");
        return 0;
    }
    return 1;
}

// The requests queued on the session descriptor, up to a bound per event:
// a busy daemon then reads what piled up while it worked without a poll per
// request, and the library's completions still get their turn.
constexpr int kRequestsPerEvent = 16;

int fuse_event_handler(int, int, void *priv, int poll_in, int, int poll_err) {
    struct fuse_session *se = static_cast<struct fuse_session *>(priv);
    int res = 0;
    if (fuse_session_exited(se)) {
        res = -1;
    } else if (poll_err) {
        fprintf(stderr, "poll error\n");
        res = -1;
    } else if (poll_in) {
        for (int i = 0; i < kRequestsPerEvent && !fuse_session_exited(se) && standalone_reading(); i++) {
            res = receive_request(se);
            if (res <= 0)
                break;
        }
    }
    if (res < 0)
        standalone_shutdown();
    return 0;
}

// libfuse's signal handlers only mark the session exited, which the loop
// would notice at the next request only; these watchers end the daemon at
// once.  They do not keep the loop alive.
struct fuse_session *s_signal_session;

void stop_signal_cb(struct ev_loop *, ev_signal *, int) {
    fuse_session_exit(s_signal_session);
    standalone_shutdown();
}

// Going to the background before anything is opened: the loop, the
// instance's AIO context and the mount must belong to the process that
// serves them.  The first process waits until the daemon reports that the
// mount serves (status 0) or that it could not start (its status, the
// reason already printed on the terminal they share), and exits with that
// status; a daemon that dies before reporting is a failure too.
struct Background {
    int report_fd = -1; // the daemon's end of the pipe; -1 in the foreground
};

// In the first process: never returns.  In the daemon: returns with
// b->report_fd set.
void go_background(Background *b) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fprintf(stderr, "tav: cannot go to the background: pipe: %s\n", strerror(errno));
        exit(1);
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "tav: cannot go to the background: fork: %s\n", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        close(p[1]);
        unsigned char status = 1;
        ssize_t n;
        while ((n = read(p[0], &status, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) {
            fprintf(stderr, "tav: the daemon ended before the mount served\n");
            status = 1;
        }
        _exit(status);
    }
    close(p[0]);
    b->report_fd = p[1];
    if (setsid() < 0)
        fprintf(stderr, "tav: setsid: %s\n", strerror(errno));
}

// Tells the first process how the start ended; once the mount serves, the
// daemon lets go of the terminal and of any pipe (a caller reading its
// output until the end would wait for the daemon's exit).  Output sent to a
// regular file stays there, so that "-o debug 2>LOG" keeps the log.
void report_start(Background *b, int status) {
    if (b->report_fd < 0)
        return;
    unsigned char c = static_cast<unsigned char>(status);
    ssize_t n;
    while ((n = write(b->report_fd, &c, 1)) < 0 && errno == EINTR) {
    }
    close(b->report_fd);
    b->report_fd = -1;
    if (status != 0)
        return;
    if (chdir("/") != 0) {
        // Nothing depends on the working directory any more.
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0)
        return;
    for (int fd = 0; fd <= 2; fd++) {
        struct stat st;
        if (fd == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            dup2(null_fd, fd);
    }
    if (null_fd > 2)
        close(null_fd);
}

} // namespace

int tav_standalone_main(int argc, char **argv) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    struct tav_config config = {};
    struct fuse_cmdline_opts opts = {};
    struct fuse_session *se = nullptr;
    Background bg;
    int status = 1;
    int mounted = 0, handlers = 0, signals = 0;
    struct ev_loop *loop = nullptr;
    ev_signal sig_watchers[3];
    static const int stop_signals[3] = {SIGINT, SIGTERM, SIGHUP};
    ev_driver *driver = nullptr;

    (void)fuse_opt_parse(&args, &config, tav_opts, tav_opt_proc);

    if (fuse_parse_cmdline(&args, &opts) != 0)
        goto out;
    if (opts.show_help) {
        fuse_cmdline_help();
        fuse_lowlevel_help();
        status = 0;
        goto out;
    }
    if (opts.show_version) {
        printf("tav_standalone (tav) %s\n", TAV_VERSION_TEXT);
        printf("FUSE library version %s\n", fuse_pkgversion());
        fuse_lowlevel_version();
        status = 0;
        goto out;
    }
    if (opts.mountpoint == nullptr) {
        fprintf(stderr, kUsage, argv[0]);
        fprintf(stderr, "error: no mountpoint given\n");
        goto out;
    }
    if (config.path == nullptr || config.ioengine == nullptr) {
        fprintf(stderr, kUsage, argv[0]);
        fprintf(stderr, "tav: path or ioengine not given\n");
        goto out;
    }
    // A read-only instance is also mounted read-only, so that the kernel
    // refuses changes (EROFS) before they reach the daemon.
    if (config.readonly && fuse_opt_add_arg(&args, "-oro") != 0)
        goto out;

    se = fuse_session_new(&args, &s_tav_ops, sizeof(s_tav_ops), &config);
    if (se == nullptr)
        goto out;
    if (!opts.foreground)
        go_background(&bg);

    // The loop is made in the process that runs it.
    driver = evdriver_env();
    config.driver = driver;
    loop = static_cast<struct ev_loop *>(driver->handle);
    if (fuse_set_signal_handlers(se) != 0)
        goto out;
    handlers = 1;
    // A stop signal ends the daemon at once, also while the instance starts
    // (it is then finished again); the watchers do not keep the loop alive.
    s_signal_session = se;
    for (int i = 0; i < 3; i++) {
        ev_signal_init(&sig_watchers[i], stop_signal_cb, stop_signals[i]);
        ev_signal_start(loop, &sig_watchers[i]);
        ev_unref(loop);
    }
    signals = 1;

    // The instance serves before the mount appears: a program that sees the
    // mount may use it at once.
    if (standalone_start_instance(&config) < 0)
        goto out;
    if (fuse_session_mount(se, opts.mountpoint) != 0) {
        fprintf(stderr, "tav: cannot mount %s at %s\n", config.path, opts.mountpoint);
        goto finish;
    }
    mounted = 1;
    if (int r = replier_start(loop, standalone_reply_sent); r < 0)
        fprintf(stderr, "tav: reply thread not started (%s): replies are sent by the loop\n", strerror(-r));
    {
        int fd = fuse_session_fd(se);
        // The loop reads the requests queued when the descriptor says there
        // are some, until none is left (or the kernel withdrew one): the
        // read that finds nothing must not block.
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
            fprintf(stderr, "fcntl %d: %s\n", fd, strerror(errno));
            goto finish;
        }
        int ret = driver->ev_register(driver->handle, fd, fuse_event_handler, se, 1, 0);
        if (ret < 0) {
            fprintf(stderr, "ev_register %d failed: %d\n", fd, ret);
            goto finish;
        }
        standalone_set_session(se, &config, 1);
    }
    report_start(&bg, 0);

    ev_run(loop, 0);
    standalone_stop_reading();
    status = standalone_exit_status();
    goto out;

finish:
    // The instance started but the mount could not serve it: it is finished
    // cleanly (its superblock marked stopped) before the daemon exits.
    standalone_shutdown();
    ev_run(loop, 0);
    status = 1;

out:
    if (signals) {
        for (int i = 0; i < 3; i++) {
            ev_ref(loop);
            ev_signal_stop(loop, &sig_watchers[i]);
        }
    }
    report_start(&bg, status);
    replier_stop(); // every reply sent and its context freed before the session goes
    if (mounted)
        fuse_session_unmount(se);
    if (handlers)
        fuse_remove_signal_handlers(se);
    if (se != nullptr)
        fuse_session_destroy(se);
    free(opts.mountpoint);
    fuse_opt_free_args(&args);
    free(config.path);
    free(config.ioengine);
    daemon_iobuf_release();
    receive_release();
    return status;
}
