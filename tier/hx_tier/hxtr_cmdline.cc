/*
 * Turns hx_tier's argv into one hxtr_params_t and releases it again. hxtr_prepare_param resets the
 * parameters to their sentinels and runs getopt_long over the options, mapping the -c word to a
 * command through s_cmd_names. It then opens the device, reads its super block unless -v was
 * given, and opens the -o file. Once option parsing has begun, each failure goes through
 * hxtr_release_param, which closes the fd and output stream, frees the super block copy and
 * filter.id, and resets those fields. hxtr_parse_filter fills the filter from -g text, and
 * hxtr_cmd_name maps a command value back to its word.
 */
#include "hxtr_cmdline.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hxtr_format.h"
#include "hxtr_io.h"
#include "hxtr_log.h"

namespace {

// Indexed by hxtr_cmd_t, so entry order must follow the enum; a null entry gives a command no -c
// word, so cmd_from_word never returns it and hxtr_cmd_name reports "unknown".
const char *const s_cmd_names[HXTR_CMD_MAXVALUE] = {
    "dump_super",    // HXTR_CMD_DUMP_SUPER
    "dump_brick",    // HXTR_CMD_DUMP_BRICK
    "dump_inode",    // HXTR_CMD_DUMP_INODE
    "dump_extent",   // HXTR_CMD_DUMP_EXTENT
    "dump_shard",    // HXTR_CMD_DUMP_SHARD
    "dump_hot",      // HXTR_CMD_DUMP_HOT_TABLE
    nullptr,         // HXTR_CMD_RESTORE_BRICK: no command word
    nullptr,         // HXTR_CMD_RESTORE_INODE
    nullptr,         // HXTR_CMD_RESTORE_EXTENT
    "repair_super",  // HXTR_CMD_REPAIR_SUPER
    "repair_brick",  // HXTR_CMD_REPAIR_BRICK
    "repair_inode",  // HXTR_CMD_REPAIR_INODE
    "repair_extent", // HXTR_CMD_REPAIR_EXTENT
    "repair_shard",  // HXTR_CMD_REPAIR_SHARD
    "repair_hot",    // HXTR_CMD_REPAIR_HOT_TABLE
    "convert_super", // HXTR_CMD_CONVERT_SUPER
};

hxtr_cmd_t cmd_from_word(const char *word) {
    // Linear search over the named entries; an unmatched word gives HXTR_CMD_UNKNOWN, which the -c
    // handler turns into -EINVAL.
    for (int i = 0; i < HXTR_CMD_MAXVALUE; i++)
        if (s_cmd_names[i] != nullptr && strcmp(s_cmd_names[i], word) == 0)
            return static_cast<hxtr_cmd_t>(i);
    return HXTR_CMD_UNKNOWN;
}

// A whole int32 in any base strtol auto-detects ("12", "0x1f", "017").
bool parse_int(const char *text, int32_t *out) {
    // Empty text is rejected up front, since strtol would read "" as 0.
    if (text == nullptr || *text == '\0')
        return false;
    char *end;
    // errno is cleared because strtol only sets it on overflow; *end refuses trailing text such as
    // "12x", the range test refuses values that fit a long but not int32, and "017" reads as 15.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Keeps null strings out of %s in the log calls.
const char *or_empty(const char *s) {
    return s != nullptr ? s : "";
}

// The short optstring in parse_options mirrors this table; "version" requires an argument here
// because a lone --version is handled before parsing.
const struct option s_long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"force", no_argument, nullptr, 'F'},
    {"debug", no_argument, nullptr, 'D'},
    {"cmd", required_argument, nullptr, 'c'},
    {"path", required_argument, nullptr, 'p'},
    {"no", required_argument, nullptr, 'n'},
    {"repair_conf", required_argument, nullptr, 'f'},
    {"version", required_argument, nullptr, 'v'},
    {"output", required_argument, nullptr, 'o'},
    {"filter", required_argument, nullptr, 'g'},
    // The long form takes an argument, which is ignored; -y takes none.
    {"commit", required_argument, nullptr, 'y'},
    {"log-file", required_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};

int parse_options(hxtr_params_t *p, int argc, char **argv) {
    const char *prog = argv[0];
    optind = 0; // full reset of getopt's state
    opterr = 0; // every option error is reported below, once
    int c;
    // Set by a case that rejects its argument and checked after the switch, so all of them share
    // one message while optarg still points at the refused text.
    const char *refused = nullptr; // the option whose argument was refused
    while ((c = getopt_long(argc, argv, "hFDc:p:n:f:v:o:g:yl:", s_long_options, nullptr)) != -1) {
        switch (c) {
        // Help prints to stdout and ends parsing at once, ignoring any later options.
        case 'h': hxtr_usage(stdout, prog); return HXTR_PREPARE_EXIT;
        case 'F': p->force = 1; break;
        case 'D': hxtr_log_set_debug(1); break;
        case 'c':
            p->cmd = cmd_from_word(optarg);
            if (p->cmd == HXTR_CMD_UNKNOWN) {
                hxtr_err("unkown cmd <%s>. <%s -h> for help", optarg, prog);
                return -EINVAL;
            }
            break;
        case 'p': p->dev_path = optarg; break;
        case 'n':
            // Accepts -1 (all) and any non-negative number; -2 or less, or text that is not a
            // whole int32, is refused.
            if (!parse_int(optarg, &p->meta_no) || p->meta_no < -1)
                refused = "no";
            break;
        case 'f': p->repair_conf = optarg; break;
        case 'v':
            if (!parse_int(optarg, &p->spec_ver))
                refused = "version";
            // Any -v makes hxtr_prepare_param skip reading the super block.
            p->ver_given = 1;
            break;
        case 'o': p->out_path = optarg; break;
        case 'g':
            // hxtr_parse_filter may already have stored keys before the one it refused.
            if (hxtr_parse_filter(optarg, &p->filter) < 0)
                refused = "filter";
            break;
        case 'y': p->commit = 1; break;
        case 'l': {
            // The log file opens while parsing, so a failure here returns -EINVAL before later
            // options are seen.
            int ret = hxtr_log_open(optarg);
            if (ret < 0) {
                hxtr_err("cannot open log file %s, error:%s", optarg, strerror(-ret));
                return -EINVAL;
            }
            break;
        }
        default:
            // getopt_long returns '?' for an option it cannot accept; with opterr cleared it
            // prints nothing, so the message comes from optopt when that names a character, else
            // from the word just consumed.
            if (optopt != 0)
                hxtr_err("unrecognize option '-%c'. <%s -h> for help", optopt, prog);
            else
                hxtr_err("unrecognize option '%s'. <%s -h> for help", argv[optind - 1], prog);
            hxtr_usage(stderr, prog);
            return -EINVAL;
        }
        if (refused != nullptr) {
            hxtr_err("invalid %s <%s>. <%s -h> for help", refused, optarg, prog);
            return -EINVAL;
        }
    }
    return 0;
}

int read_super(hxtr_params_t *p) {
    int err;
    // The block is stored in p->sb before the read, so hxtr_release_param frees it on this and
    // every later failure.
    void *sb = hxtr_alloc_block(HXTR_BLOCK_SIZE, &err);
    if (sb == nullptr) {
        hxtr_err("posix memalign failed:%d", err);
        return -ENOMEM;
    }
    p->sb = sb;
    // A short read fails too; only a negative n carries an error number, so strerror(0) is printed
    // otherwise.
    ssize_t n = hxtr_pread(p->fd, sb, HXTR_BLOCK_SIZE, HXTR_SB_OFFSET);
    if (n != HXTR_BLOCK_SIZE) {
        hxtr_err("read super failed. path:%s, ret: %d, errno: %s", p->dev_path, static_cast<int>(n),
                 strerror(n < 0 ? static_cast<int>(-n) : 0));
        return -EIO;
    }
    return 0;
}

} // namespace

const char *hxtr_cmd_name(int cmd) {
    // Out-of-range values and the restore commands, which have no word, come out as "unknown".
    if (cmd < 0 || cmd >= HXTR_CMD_MAXVALUE || s_cmd_names[cmd] == nullptr)
        return "unknown";
    return s_cmd_names[cmd];
}

void hxtr_usage(FILE *fp, const char *prog) {
    fprintf(fp, "usage: %s -p <path> -c <command> [options]\n", prog);
    fputs("--help        | -h show help info\n", fp);
    fputs("--cmd         | -c sub command. dump|repair\n", fp);
    fputs("--path        | -p tcache device path, such as /dev/xxx/xxx-tcache\n", fp);
    fputs("--no          | -n number of repair info\n", fp);
    fputs("--repair_conf | -f json file with the repairing meta info\n", fp);
    fputs("--version     | -v tier version, only use in super-block repair\n", fp);
    fputs("--output      | -o output file for dump command\n", fp);
    fputs("--filter      | -g filter for dump command, such as -g 'use=1'\n", fp);
    fputs("--log-file    | -l log file\n", fp);
    fputs("--debug       | -D enable debug mode\n", fp);
    fputs("\n", fp);
    fputs("'dump' command(s): -c [dump_super|dump_brick|dump_inode|dump_extent|dump_shard|dump_hot] "
          "[-n no|-g filter] [-o file]\n",
          fp);
    fputs("\n", fp);
    fputs("  'filter' option minimized the dump output when [-n no] not specified, support filter "
          "key(s) are:\n",
          fp);
    fputs("    use=[0|1]; filter used or not used meta, default action is dump all of them\n", fp);
    fputs("    owner=no; filter meta by its parent, such as filter 'inode' by brick no\n", fp);
    fputs("    id=str; filter meta by 'id' string, such as gfid or brickid\n", fp);
    fputs("    error=[0|1]; filter meta by dump state. 'error=1' means only dump the meta which read "
          "error or check error\n",
          fp);
    fputs("\n", fp);
    fputs("Examples:\n", fp);
    fprintf(fp, "%s -p /dev/xxx -c dump_super\n", prog);
    fprintf(fp, "%s -p /dev/xxx -c dump_brick  [-n b_no  | -g 'id=brickid'] [-o file]\n", prog);
    fprintf(fp, "%s -p /dev/xxx -c dump_inode  [-n i_no  | -g 'owner=b_no'] [-o file]\n", prog);
    fprintf(fp, "%s -p /dev/xxx -c dump_extent [-n te_no | -g 'use=1']      [-o file]\n", prog);
    fputs("\n", fp);
    fputs("'repair' command(s): -c [repair_super|convert_super|repair_brick|repair_inode|"
          "repair_extent] [-v tier_ver] [-f conf] [-y]\n",
          fp);
    fputs("Examples:\n", fp);
    fprintf(fp, "%s -p /dev/xxx -c repair_super -v 2 -f xxxx.json [-y]\n", prog);
    fprintf(fp, "%s -p /dev/xxx -c repair_brick -f xxxx.json [-y]\n", prog);
}

int hxtr_parse_filter(const char *text, hxtr_filter_t *filter) {
    // Walks comma-separated segments and skips any without '=', so "use=1,,owner=3" sets use to 1
    // and owner to 3.
    const char *p = text;
    while (*p != '\0') {
        const char *end = strchr(p, ',');
        const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        const char *eq = static_cast<const char *>(memchr(p, '=', len));
        if (eq != nullptr) {
            const size_t klen = eq - p;
            // The value is copied into a terminated buffer for parse_int and strdup; 255 bytes is
            // the longest value accepted, anything longer gives -EINVAL.
            char value[256];
            const size_t vlen = len - klen - 1;
            if (vlen >= sizeof(value))
                return -EINVAL;
            memcpy(value, eq + 1, vlen);
            value[vlen] = '\0';
            int32_t *num = nullptr;
            // Keys are matched by length and bytes, so "user=1" matches no key and is ignored
            // rather than read as "use".
            if (klen == 3 && memcmp(p, "use", 3) == 0)
                num = &filter->use;
            else if (klen == 5 && memcmp(p, "owner", 5) == 0)
                num = &filter->owner;
            else if (klen == 5 && memcmp(p, "error", 5) == 0)
                num = &filter->error;
            if (num != nullptr) {
                if (!parse_int(value, num))
                    return -EINVAL;
            } else if (klen == 2 && memcmp(p, "id", 2) == 0) {
                // A repeated id= replaces and frees the earlier copy; filter.id is owned by the
                // parameters.
                char *id = strdup(value);
                if (id == nullptr)
                    return -ENOMEM;
                free(filter->id);
                filter->id = id;
            }
        }
        // Without a further comma this was the last segment; a trailing comma instead ends the
        // loop at the terminator.
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return 0;
}

int hxtr_prepare_param(hxtr_params_t *p, int argc, char **argv) {
    *p = hxtr_params_t{};
    // After zeroing, the sentinels: no fd, unknown command, all records, filter keys unset, output
    // to stdout.
    p->fd = -1;
    p->cmd = HXTR_CMD_UNKNOWN;
    p->meta_no = -1;
    p->filter.use = -1;
    p->filter.owner = -1;
    p->filter.error = -1;
    p->out_fp = stdout;

    const char *prog = argv[0];
    // No arguments prints the usage and exits 0 through HXTR_PREPARE_EXIT.
    if (argc <= 1) {
        hxtr_usage(stdout, prog);
        return HXTR_PREPARE_EXIT;
    }
    // --version names the tier version when it has its argument (-v 2,
    // --version 2); alone it asks for the program's own version.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("hx_tier (tav) %s\n", TAV_VERSION_TEXT);
        return HXTR_PREPARE_EXIT;
    }
    int ret = parse_options(p, argc, argv);
    if (ret != 0) {
        // parse_options may have strdup'd filter.id, so even a parsing failure goes through
        // release.
        hxtr_release_param(p);
        return ret;
    }
    if (p->cmd == HXTR_CMD_UNKNOWN || p->dev_path == nullptr) {
        hxtr_err("cmd and dev path must be specified. <%s -h> for help", prog);
        hxtr_release_param(p);
        return -EINVAL;
    }
    // Read-write only with -y; O_DIRECT reads need an aligned buffer, which read_super takes from
    // hxtr_alloc_block.
    p->fd = open(p->dev_path, (p->commit ? O_RDWR : O_RDONLY) | O_DIRECT);
    if (p->fd < 0) {
        hxtr_err("open %s failed. errno: %s", p->dev_path, strerror(errno));
        hxtr_release_param(p);
        return -EIO;
    }
    // With -v the version comes from the command line and sb stays null.
    if (!p->ver_given && (ret = read_super(p)) < 0) {
        hxtr_release_param(p);
        return ret;
    }
    if (p->out_path != nullptr) {
        p->out_fp = fopen(p->out_path, "w");
        if (p->out_fp == nullptr) {
            // out_fp goes back to stdout so hxtr_release_param flushes standard output, as it does
            // when no -o was given.
            p->out_fp = stdout;
            hxtr_err("open path %s failed:%s", p->out_path, strerror(errno));
            hxtr_release_param(p);
            return -EINVAL;
        }
    }
    hxtr_dbg("dev:%s, cmd:%s, spec_ver:%d, meta_no:%d repair_conf:%s, out_path:%s, filter: use=%d, "
             "error=%d, owner_no=%d, id=%s",
             p->dev_path, hxtr_cmd_name(p->cmd), p->spec_ver, p->meta_no, or_empty(p->repair_conf),
             or_empty(p->out_path), p->filter.use, p->filter.error, p->filter.owner, or_empty(p->filter.id));
    return 0;
}

int hxtr_release_param(hxtr_params_t *p) {
    int ret = 0;
    // Each resource is closed or freed and its field reset, so a second call finds nothing left to
    // close but standard output to flush.
    if (p->fd >= 0)
        close(p->fd);
    p->fd = -1;
    if (p->out_fp != nullptr && p->out_fp != stdout) {
        // fclose flushes buffered dump output, so a write error can first surface here and becomes
        // -EIO.
        if (fclose(p->out_fp) != 0) {
            hxtr_err("write output %s failed:%s", or_empty(p->out_path), strerror(errno));
            ret = -EIO;
        }
    } else if (fflush(stdout) != 0 || ferror(stdout)) {
        hxtr_err("write output failed:%s", strerror(errno));
        ret = -EIO;
    }
    p->out_fp = nullptr;
    free(p->sb);
    p->sb = nullptr;
    free(p->filter.id);
    p->filter.id = nullptr;
    return ret;
}
