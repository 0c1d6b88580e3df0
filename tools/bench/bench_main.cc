// tav_bench: command line, the interleaved schedule of runs, and the tables.
//
// Exit status: 0 when every run completed, 1 when setup or a request failed,
// 2 for a bad command line, 130 when interrupted.  Files made by the program
// are removed on every one of these paths.
#include <ev.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench.h"
#include "evdriver.h"
#include "ioengine.h"
#include "kvol.h"
#include "logger.h"
#include "memory.h"

using namespace bench;

namespace {

// Turns the command line into a Config, lays out the target, and can fill it once. For each
// workload it then runs every chosen side for a number of rounds, alternating their order, and
// prints one line per run, the medians per side and the ratios to side A, ending with a summary
// table. Bench holds the state that all sides and workloads share: the Target with its descriptor,
// engines and placement, the FileSide of side F, and the Config. The calls must come in this
// order: layout, target_open, the optional volume, files_open, the fill, then the workloads. main
// closes the files, the target and the buffer pool after run_all on every path, whatever run_all
// returned.
constexpr uint64_t kMiB = 1ull << 20;
// Upper bound for --depth, checked in parse_args and quoted in its error message.
constexpr int kMaxDepth = 1024;
// Upper bound for --bs (64 MiB); parse_args also requires a nonzero multiple of 4096.
constexpr size_t kMaxBlock = 64ull << 20;

// The standard matrix: overwrites and reads of written data, then first
// writes that allocate (on side F; the other sides overwrite).
const Workload kStandard[] = {
    {"randread-4k-qd1", 4096, 1, false, true},
    {"randwrite-4k-qd1", 4096, 1, true, true},
    {"randread-4k-qd32", 4096, 32, false, true},
    {"randwrite-4k-qd32", 4096, 32, true, true},
    {"write-1m-qd8", kMiB, 8, true, false},
    {"read-1m-qd8", kMiB, 8, false, false},
    {"allocwrite-4k-qd32", 4096, 32, true, true, -1, true},
    {"allocwrite-1m-qd8", kMiB, 8, true, false, -1, true},
};

// Printed to stdout by --help, and to stderr after the error line when an option is unknown or
// lacks its argument.
const char kUsage[] = "usage: tav_bench [options]\n"
                      "Runs each workload on several sides, interleaved, and compares them with A:\n"
                      "  A  raw libaio, batched: the requests ready in one loop pass go to the kernel\n"
                      "     8 to an io_submit, as the engines send theirs (--submit-group),\n"
                      "     completions harvested in batches; no library, the reference\n"
                      "  R  raw libaio, one request per io_submit\n"
                      "  B  the \"libaio\" I/O engine: one coroutine per request in flight, one libev loop\n"
                      "  C  the \"kvol\" I/O engine on a volume over a 2 GiB sparse file (--kvol)\n"
                      "  F  the file API (tav_preadv_async/tav_pwritev_async) on files of an instance\n"
                      "     formatted at the front of the target, on the same libev loop\n"
                      "\n"
                      "Workloads (default: all of them, in this order):\n"
                      "  randread-4k-qd1 randwrite-4k-qd1 randread-4k-qd32 randwrite-4k-qd32\n"
                      "  write-1m-qd8 read-1m-qd8 allocwrite-4k-qd32 allocwrite-1m-qd8\n"
                      "  (allocwrite: first writes; on side F every run writes emptied files, each\n"
                      "  offset once, and ends when the files are full)\n"
                      "  --workload LIST   comma-separated names from the list above\n"
                      "  --rw MODE         one workload of your own: read, write, rw (mixed), randread,\n"
                      "                    randwrite or randrw\n"
                      "  --bs SIZE         its block size, a multiple of 4k (default 4k)\n"
                      "  --depth N         its queue depth, 1..1024 (default 1)\n"
                      "  --rwmix N         reads in percent of a mixed workload (default 50)\n"
                      "  --precondition P  its writes: overwrite (of written data, default) or alloc\n"
                      "                    (first writes into unallocated space, side F)\n"
                      "\n"
                      "Side F:\n"
                      "  --files N         files the requests are spread over, 1..64 (default 1)\n"
                      "  --kind KIND       ordinary (default) or compressible files\n"
                      "\n"
                      "Runs:\n"
                      "  --runs N          timed runs of each side per workload (default 5)\n"
                      "  --time SEC        seconds per run (default 2)\n"
                      "  --count N         requests per run instead of a time limit\n"
                      "  --warmup SEC      one untimed run of each side first (default 0.5; 0: none)\n"
                      "  --seed N          offsets of random workloads (default 1); each round uses\n"
                      "                    seed + round on every side\n"
                      "  --submit-group N  requests per io_submit of side A (default 8; 0: every\n"
                      "                    ready request in one call)\n"
                      "  --spin NS         sides A and R spend NS nanoseconds of CPU on every\n"
                      "                    completed request (default 0): how much the device's\n"
                      "                    rate depends on the CPU time per request\n"
                      "  --sides LIST      sides to run, e.g. ABF, ARBCF, F (default ABF, ABCF with\n"
                      "                    --kvol; F on a --path only when listed here)\n"
                      "  --quick           3 runs of 0.1 s over at most 64 MiB without warm-up: seconds\n"
                      "                    in all\n"
                      "\n"
                      "Target:\n"
                      "  --dir DIR         where the test file and the volume file go (default /var/tmp);\n"
                      "                    both are removed at the end\n"
                      "  --size SIZE       bytes of the target the requests cover, whole MiB (default 1g;\n"
                      "                    with --path the path's length, at most 1g; 64m with --quick);\n"
                      "                    with side F the instance comes first and the raw and engine\n"
                      "                    sides use the bytes after it\n"
                      "  --path PATH       an existing file or block device instead of a test file\n"
                      "  --overwrite       allow writes to --path (its data is destroyed)\n"
                      "  --no-fill         do not write the region before the runs (reads of\n"
                      "                    preallocated, unwritten blocks never reach the device)\n"
                      "  --kvol            add side C\n"
                      "\n"
                      "SIZE takes a k, m or g suffix (powers of 1024).  Per run the program prints\n"
                      "IOPS, MiB/s, mean and 99th-percentile latency (not with --count: such runs\n"
                      "read no clock per request) and CPU time per request (getrusage); per\n"
                      "workload the medians and the ratios of every side to A.\n";

// Defaults apply unless parse_args overrides them; --quick changes runs, seconds and warmup only
// when those were not given explicitly, and always lowers size_cap.
struct Config {
    std::vector<Workload> workloads;
    int runs = 5;
    double seconds = 2.0;
    // 0 means runs end on the time limit; otherwise it is passed as the request count of Limits
    // {seconds, count}.
    uint64_t count = 0;
    double warmup = 0.5;
    uint64_t seed = 1;
    // Left empty by the command line unless --sides was given; parse_args then fills in the
    // default set of letters.
    std::string sides;
    std::string dir = "/var/tmp";
    uint64_t size = 0; // 0: the whole test file, or --path's length up to size_cap
    // Used when size is 0: the test file's region, or the most of --path's length that is used;
    // parse_args lowers it to 64 MiB under --quick.
    uint64_t size_cap = 1ull << 30;
    std::string path;
    bool overwrite = false;
    bool fill = true;
    bool kvol = false;
    int files = 1;
    bool compressible = false;
    // 0 is accepted (0..1024) and is passed to raw_run unchanged for side A; side R always passes
    // 1.
    int submit_group = IOENGINE_SUBMIT_GROUP;
    uint64_t spin_ns = 0;
};

// Prints one line with a single string argument substituted into fmt, then the hint; returns 2 so
// each caller can return it directly as parse_args' bad-command-line result.
int usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "tav_bench: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\nTry 'tav_bench --help'.\n");
    return 2;
}

// Requires a leading digit, which rejects the sign and leading blanks that strtoull would
// otherwise take, and requires the whole string to be consumed; *out is left untouched on failure.
bool parse_u64(const char *s, uint64_t *out) {
    if (s == nullptr || *s < '0' || *s > '9')
        return false;
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

// A decimal number with at most one suffix letter, in powers of 1024: "4k" gives 4 << 10 = 4096,
// "1g" gives 1 << 30; "4kb" fails because end[1] is not the terminator.
bool parse_size(const char *s, uint64_t *out) {
    if (s == nullptr || *s < '0' || *s > '9')
        return false;
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0)
        return false;
    unsigned shift = 0;
    if (*end != '\0') {
        switch (*end) {
        case 'k':
        case 'K': shift = 10; break;
        case 'm':
        case 'M': shift = 20; break;
        case 'g':
        case 'G': shift = 30; break;
        default: return false;
        }
        if (end[1] != '\0')
            return false;
    }
    // Rejects values whose shift would lose high bits: with 'g' the number may be at most
    // UINT64_MAX >> 30.
    if (v > (UINT64_MAX >> shift))
        return false;
    *out = (uint64_t)v << shift;
    return true;
}

// Accepts 0 to 86400; the test !(v >= 0) also rejects NaN, and "1e-3" is accepted because strtod
// reads exponents.
bool parse_seconds(const char *s, double *out) {
    if (s == nullptr || *s == '\0')
        return false;
    char *end;
    errno = 0;
    double v = strtod(s, &end);
    if (errno != 0 || *end != '\0' || !(v >= 0) || v > 86400)
        return false;
    *out = v;
    return true;
}

// Builds the size part of a workload name: 1048576 gives "1m" and 4096 gives "4k"; a block size
// that is a multiple of 4096 but not of 1 MiB, such as 12288, gives "12k".
std::string size_name(uint64_t bytes) {
    if (bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + "m";
    return std::to_string(bytes / 1024) + "k";
}

// 0: run; 1: help or the version was printed; 2: bad command line.
int parse_args(int argc, char **argv, Config *cfg) {
    // The codes start at 256 so that none can equal a character value or the '?' that getopt_long
    // returns for errors.
    enum {
        OPT_WORKLOAD = 256,
        OPT_RW,
        OPT_BS,
        OPT_DEPTH,
        OPT_RUNS,
        OPT_TIME,
        OPT_COUNT,
        OPT_WARMUP,
        OPT_SEED,
        OPT_SIDES,
        OPT_QUICK,
        OPT_DIR,
        OPT_SIZE,
        OPT_PATH,
        OPT_OVERWRITE,
        OPT_NOFILL,
        OPT_KVOL,
        OPT_RWMIX,
        OPT_PRECOND,
        OPT_FILES,
        OPT_KIND,
        OPT_GROUP,
        OPT_SPIN,
        OPT_HELP,
        OPT_VERSION,
    };
    static const struct option opts[] = {
        {"workload", required_argument, nullptr, OPT_WORKLOAD},
        {"rw", required_argument, nullptr, OPT_RW},
        {"bs", required_argument, nullptr, OPT_BS},
        {"depth", required_argument, nullptr, OPT_DEPTH},
        {"runs", required_argument, nullptr, OPT_RUNS},
        {"time", required_argument, nullptr, OPT_TIME},
        {"count", required_argument, nullptr, OPT_COUNT},
        {"warmup", required_argument, nullptr, OPT_WARMUP},
        {"seed", required_argument, nullptr, OPT_SEED},
        {"sides", required_argument, nullptr, OPT_SIDES},
        {"quick", no_argument, nullptr, OPT_QUICK},
        {"dir", required_argument, nullptr, OPT_DIR},
        {"size", required_argument, nullptr, OPT_SIZE},
        {"path", required_argument, nullptr, OPT_PATH},
        {"overwrite", no_argument, nullptr, OPT_OVERWRITE},
        {"no-fill", no_argument, nullptr, OPT_NOFILL},
        {"kvol", no_argument, nullptr, OPT_KVOL},
        {"rwmix", required_argument, nullptr, OPT_RWMIX},
        {"precondition", required_argument, nullptr, OPT_PRECOND},
        {"files", required_argument, nullptr, OPT_FILES},
        {"kind", required_argument, nullptr, OPT_KIND},
        {"submit-group", required_argument, nullptr, OPT_GROUP},
        {"spin", required_argument, nullptr, OPT_SPIN},
        {"help", no_argument, nullptr, OPT_HELP},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // These hold the --rw workload's settings until all options are read, because --quick and the
    // checks that tie options together need the whole command line first.
    std::string workload_list, rw, precond;
    uint64_t bs = 4096, depth = 1, v, rwmix = 50;
    // The have_ flags record explicit options, so --quick defaults never override them, and
    // options that describe a --rw workload can be rejected when --rw is absent.
    bool quick = false, have_runs = false, have_time = false, have_warmup = false;
    bool have_bs = false, have_depth = false, have_workload = false, have_rwmix = false;
    // Silences getopt_long's own messages; the default case below reports the error in this
    // program's format.
    opterr = 0;
    int c;
    // The empty short-option string means only the long options of the table are accepted.
    while ((c = getopt_long(argc, argv, "", opts, nullptr)) != -1) {
        switch (c) {
        case OPT_WORKLOAD:
            workload_list = optarg;
            have_workload = true;
            break;
        case OPT_RW: rw = optarg; break;
        case OPT_BS:
            if (!parse_size(optarg, &bs) || bs == 0 || bs % 4096 != 0 || bs > kMaxBlock)
                return usage_error("--bs %s: a multiple of 4k up to 64m", optarg);
            have_bs = true;
            break;
        case OPT_DEPTH:
            if (!parse_u64(optarg, &depth) || depth < 1 || depth > kMaxDepth)
                return usage_error("--depth %s: 1 to 1024", optarg);
            have_depth = true;
            break;
        case OPT_RUNS:
            if (!parse_u64(optarg, &v) || v < 1 || v > 1000)
                return usage_error("--runs %s: 1 to 1000", optarg);
            cfg->runs = (int)v;
            have_runs = true;
            break;
        case OPT_TIME:
            if (!parse_seconds(optarg, &cfg->seconds) || cfg->seconds <= 0)
                return usage_error("--time %s: seconds, more than 0", optarg);
            have_time = true;
            break;
        case OPT_COUNT:
            if (!parse_u64(optarg, &cfg->count) || cfg->count == 0)
                return usage_error("--count %s: a number of requests, at least 1", optarg);
            break;
        case OPT_WARMUP:
            if (!parse_seconds(optarg, &cfg->warmup))
                return usage_error("--warmup %s: seconds", optarg);
            have_warmup = true;
            break;
        case OPT_SEED:
            if (!parse_u64(optarg, &cfg->seed))
                return usage_error("--seed %s: a number", optarg);
            break;
        case OPT_GROUP:
            if (!parse_u64(optarg, &v) || v > 1024)
                return usage_error("--submit-group %s: 0 to 1024", optarg);
            cfg->submit_group = (int)v;
            break;
        case OPT_SPIN:
            if (!parse_u64(optarg, &cfg->spin_ns) || cfg->spin_ns > 1000000)
                return usage_error("--spin %s: nanoseconds, 0 to 1000000", optarg);
            break;
        case OPT_SIDES: cfg->sides = optarg; break;
        case OPT_QUICK: quick = true; break;
        case OPT_DIR: cfg->dir = optarg; break;
        case OPT_SIZE:
            if (!parse_size(optarg, &cfg->size) || cfg->size == 0 || cfg->size % kMiB != 0)
                return usage_error("--size %s: a whole number of MiB", optarg);
            break;
        case OPT_PATH: cfg->path = optarg; break;
        case OPT_OVERWRITE: cfg->overwrite = true; break;
        case OPT_NOFILL: cfg->fill = false; break;
        case OPT_KVOL: cfg->kvol = true; break;
        case OPT_RWMIX:
            if (!parse_u64(optarg, &rwmix) || rwmix > 100)
                return usage_error("--rwmix %s: 0 to 100", optarg);
            have_rwmix = true;
            break;
        case OPT_PRECOND:
            precond = optarg;
            if (precond != "overwrite" && precond != "alloc")
                return usage_error("--precondition %s: overwrite or alloc", optarg);
            break;
        case OPT_FILES:
            if (!parse_u64(optarg, &v) || v < 1 || v > 64)
                return usage_error("--files %s: 1 to 64", optarg);
            cfg->files = (int)v;
            break;
        case OPT_KIND:
            if (strcmp(optarg, "ordinary") != 0 && strcmp(optarg, "compressible") != 0)
                return usage_error("--kind %s: ordinary or compressible", optarg);
            cfg->compressible = strcmp(optarg, "compressible") == 0;
            break;
        case OPT_HELP: fputs(kUsage, stdout); return 1;
        case OPT_VERSION: printf("tav_bench (tav) %s\n", TAV_VERSION_TEXT); return 1;
        default: {
            // The reason first (callers read the first line), then the usage.
            int r = usage_error("unknown or incomplete option %s", argv[optind - 1]);
            fputs(kUsage, stderr);
            return r;
        }
        }
    }
    if (optind < argc)
        return usage_error("unexpected argument %s", argv[optind]);

    if (quick) {
        if (!have_runs)
            cfg->runs = 3;
        if (!have_time)
            cfg->seconds = 0.1;
        if (!have_warmup)
            cfg->warmup = 0;
        cfg->size_cap = 64 * kMiB;
    }
    // Without --path or --size the test file's region is size_cap; with --path, size stays 0 so
    // that layout derives the region from the path's length.
    if (cfg->path.empty() && cfg->size == 0)
        cfg->size = cfg->size_cap;

    // Builds one workload from --rw, e.g. "--rw randrw --bs 8k --depth 4 --rwmix 70" gives random,
    // not write, read_pct 70 and the name "randrw-8k-qd4-r70".
    if (!rw.empty()) {
        if (have_workload)
            return usage_error("%s", "--rw and --workload exclude each other");
        Workload w;
        w.random = rw == "randread" || rw == "randwrite" || rw == "randrw";
        w.write = rw == "write" || rw == "randwrite";
        const bool mixed = rw == "rw" || rw == "randrw";
        // Every mode other than the five named forms must be exactly "read"; any other word falls
        // through to this error.
        if (!w.random && !w.write && !mixed && rw != "read")
            return usage_error("--rw %s: read, write, rw, randread, randwrite or randrw", rw.c_str());
        if (have_rwmix && !mixed)
            return usage_error("%s", "--rwmix describes a mixed workload (--rw rw or randrw)");
        // read_pct -1 marks a workload that is not mixed; other code tests read_pct >= 0 for mixed
        // workloads.
        w.read_pct = mixed ? (int)rwmix : -1;
        w.alloc = precond == "alloc";
        // alloc is accepted only with "write" or "randwrite", the only modes that set write
        // without being mixed.
        if (w.alloc && (!w.write || mixed))
            return usage_error("%s", "--precondition alloc describes a workload of writes");
        w.bs = bs;
        w.depth = (int)depth;
        // Names follow kStandard's pattern: "--rw write --bs 1m --depth 8 --precondition alloc"
        // gives "allocwrite-1m-qd8".
        w.name = (w.alloc ? "alloc" : "") + rw + "-" + size_name(bs) + "-qd" + std::to_string(depth);
        if (mixed)
            w.name += "-r" + std::to_string(rwmix);
        cfg->workloads.push_back(w);
    } else if (have_bs || have_depth || have_rwmix || !precond.empty()) {
        return usage_error("%s", "--bs, --depth, --rwmix and --precondition describe a workload of --rw");
    } else if (!have_workload) {
        cfg->workloads.assign(std::begin(kStandard), std::end(kStandard));
    } else {
        // Splits the list on commas and looks each name up in kStandard; duplicates are kept and
        // run again, and an empty name, as after a trailing comma, is reported as unknown.
        size_t pos = 0;
        // pos may equal the size so that a list ending in a comma still yields its empty last name
        // for the lookup to reject.
        while (pos <= workload_list.size()) {
            size_t comma = workload_list.find(',', pos);
            std::string name =
                workload_list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            const Workload *found = nullptr;
            for (const Workload &w : kStandard)
                if (w.name == name)
                    found = &w;
            if (found == nullptr)
                return usage_error("unknown workload \"%s\"", name.c_str());
            cfg->workloads.push_back(*found);
            if (comma == std::string::npos)
                break;
            pos = comma + 1;
        }
    }

    // A caller's --path without --overwrite admits no write, whether from a workload or from
    // formatting side F.
    const bool read_only_path = !cfg->path.empty() && !cfg->overwrite;
    // The default is A and B, plus C with --kvol, plus F only when the target is a test file made
    // here.
    if (cfg->sides.empty())
        // Side F formats an instance on the target: on a caller's --path
        // only when asked for by --sides.
        cfg->sides = std::string("AB") + (cfg->kvol ? "C" : "") + (cfg->path.empty() ? "F" : "");
    // Each letter must be one of ARBCF and occur first at its own index, so duplicates fail: in
    // "ABA", find('A') returns 0 when i is 2.
    for (size_t i = 0; i < cfg->sides.size(); i++) {
        char s = cfg->sides[i];
        if (strchr("ARBCF", s) == nullptr || s == '\0' || cfg->sides.find(s) != i)
            return usage_error("--sides %s: each of the letters A, R, B, C and F at most once",
                               cfg->sides.c_str());
    }
    // Listing C in --sides turns on the volume even without --kvol.
    if (cfg->sides.find('C') != std::string::npos)
        cfg->kvol = true;

    if (read_only_path) {
        for (const Workload &w : cfg->workloads)
            if (w.write || w.read_pct >= 0)
                return usage_error("workload %s would overwrite --path; pass --overwrite to "
                                   "allow it",
                                   w.name.c_str());
        if (cfg->sides.find('F') != std::string::npos)
            return usage_error("%s", "side F formats an instance on --path; pass --overwrite to allow it");
    }
    return 0;
}

// Pairs a side letter with the label printed in the run and summary tables.
struct Side {
    char letter;
    const char *label;
};

const Side kSides[] = {{'A', "A raw"}, {'R', "R raw1"}, {'B', "B libaio"}, {'C', "C kvol"}, {'F', "F files"}};

// Linear lookup in kSides by letter.
const Side &side_of(char letter) {
    for (const Side &s : kSides)
        if (s.letter == letter)
            return s;
    abort(); // parse_args admits only these letters
}

// State shared by every side and workload: the target, side F's files, and the Config that
// run_side reads.
struct Bench {
    Target t;
    FileSide files;
    const Config *cfg; // side A's submission group, the raw sides' spin
};

// Dispatches one run to the side's code path. p is non-null only when place_raw_sides found side
// F's data, and A, R and B then use those device bytes. R is side A with one request per
// io_submit. C always uses its volume from offset 0 with no pieces.
int run_side(Bench *b, char side, const Workload &w, const Limits &lim, uint64_t seed, const Buffers &bufs,
             RunStats *st) {
    const Target &t = b->t;
    const Pieces *p = t.on_files.at.empty() ? nullptr : &t.on_files;
    switch (side) {
    case 'A':
        return raw_run(t.fd, b->cfg->submit_group, b->cfg->spin_ns, w, t.base, t.region, p, lim, seed, bufs,
                       st);
    case 'R': return raw_run(t.fd, 1, b->cfg->spin_ns, w, t.base, t.region, p, lim, seed, bufs, st);
    case 'B': return engine_run(t.libaio, w, t.base, t.region, p, lim, seed, bufs, st);
    case 'C': return engine_run(t.kvol, w, 0, t.region, nullptr, lim, seed, bufs, st);
    // Only 'F' reaches this case, because parse_args admits no other letters.
    default: return files_run(&b->files, w, lim, seed, bufs, st);
    }
}

// 0, or reports the failure on stderr and returns 1.
int check_run(char side, const Workload &w, const char *when, int ret, const RunStats &st) {
    if (ret < 0) {
        fprintf(stderr, "tav_bench: %s of side %c on %s cannot start: %s\n", when, side, w.name.c_str(),
                strerror(-ret));
        return 1;
    }
    if (st.err != 0) {
        fprintf(stderr,
                "tav_bench: %s of side %c on %s failed: %s (request at offset %llu returned "
                "%ld)\n",
                when, side, w.name.c_str(), strerror(st.err), (unsigned long long)st.err_offset,
                st.err_result);
        return 1;
    }
    if (st.bounced != 0) {
        fprintf(stderr,
                "tav_bench: %s of side %c on %s: %llu requests left the aligned path of the "
                "engine\n",
                when, side, w.name.c_str(), (unsigned long long)st.bounced);
        return 1;
    }
    return 0;
}

// A run with no wall time yields 0 instead of dividing by zero; mibs below does the same.
double iops(const RunStats &s) {
    return s.wall_s > 0 ? (double)s.requests / s.wall_s : 0;
}
double mibs(const RunStats &s) {
    return s.wall_s > 0 ? (double)s.bytes / s.wall_s / kMiB : 0;
}
// CPU microseconds per request: 0.5 s of CPU over 100000 requests gives 5 us; 0 when the run
// completed no requests.
double cpu_us(const RunStats &s) {
    return s.requests > 0 ? s.cpu_s * 1e6 / (double)s.requests : 0;
}

// Takes a copy, so the caller's order is kept. An even count averages the middle pair, so {3, 1,
// 4, 2} gives 2.5; an empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns 0 when the reference is not positive, so a side A with no throughput prints 0 instead of
// inf.
double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

// The medians of one side over all its rounds; each field is a separate median, taken over all
// runs.
struct SideSummary {
    char letter;
    double iops, mibs, lat_us, p99_us, cpu_us;
};

struct WorkloadSummary {
    std::string name;
    std::vector<SideSummary> sides;
};

// Prints the first line of /proc/loadavg, or nothing after the colon when the file cannot be read.
void print_loadavg(const char *when) {
    char buf[128] = "";
    FILE *f = fopen("/proc/loadavg", "r");
    if (f) {
        if (fgets(buf, sizeof(buf), f) == nullptr)
            buf[0] = '\0';
        fclose(f);
    }
    // Cuts the trailing newline; on an empty buffer strcspn returns 0, which is harmless.
    buf[strcspn(buf, "\n")] = '\0';
    printf("load average %s: %s\n", when, buf);
}

// The region is written once before the runs, so that reads reach the device
// and writes overwrite allocated blocks on every side alike.
int fill(const Config &cfg, const Target &t) {
    // A sequential write of 1 MiB blocks at depth 4; the count limit of region / 1 MiB writes each
    // MiB once with no time limit, so a 1 GiB region takes 1024 requests.
    const Workload w = {"fill", kMiB, 4, true, false};
    const Limits lim = {0, t.region / kMiB};
    Buffers bufs;
    if (buffers_alloc(&bufs, w.depth, w.bs) < 0)
        return 1;
    RunStats st;
    // The raw region after the instance is filled once when any of A, R or B will run, with
    // submission group 0 and no pieces.
    if (cfg.sides.find_first_of("ARB") != std::string::npos) {
        printf("filling %llu MiB of %s\n", (unsigned long long)(t.region / kMiB), t.path.c_str());
        int r = raw_run(t.fd, 0, 0, w, t.base, t.region, nullptr, lim, cfg.seed, bufs, &st);
        if (check_run('A', w, "the fill", r, st) || g_interrupted)
            return 1;
    }
    // The volume has its own region, so side C needs its own fill.
    if (t.kvol) {
        printf("filling %llu MiB of the volume on %s\n", (unsigned long long)(t.region / kMiB),
               t.vol_path.c_str());
        int r = engine_run(t.kvol, w, 0, t.region, nullptr, lim, cfg.seed, bufs, &st);
        if (check_run('C', w, "the fill", r, st) || g_interrupted)
            return 1;
    }
    return 0;
}

void print_ratio(char side, const std::vector<RunStats> &runs, const std::vector<RunStats> &base,
                 const SideSummary &s, const SideSummary &a) {
    // Pairs round i of this side with round i of A: both used the same seed and ran in the same
    // round.
    std::vector<double> per_round;
    for (size_t i = 0; i < runs.size() && i < base.size(); i++)
        per_round.push_back(ratio(iops(runs[i]), iops(base[i])));
    // Besides the ratio of medians, the spread of per-round ratios shows how stable the comparison
    // is.
    double lo = *std::min_element(per_round.begin(), per_round.end());
    double hi = *std::max_element(per_round.begin(), per_round.end());
    printf("ratio %c/A: IOPS %.3f  MiB/s %.3f  cpu/req %.3f  (IOPS per round: median %.3f, "
           "range %.3f..%.3f)\n",
           side, ratio(s.iops, a.iops), ratio(s.mibs, a.mibs), ratio(s.cpu_us, a.cpu_us), median(per_round),
           lo, hi);
    if (side == 'F') {
        // What the file API sends to the device for each request: 1 read or
        // 1 write is the data alone, the rest is metadata.
        std::vector<double> rd, wr;
        for (const RunStats &r : runs) {
            // A run with no requests divides by 1, so its transfer counts appear as totals instead
            // of causing a division by zero.
            double n = r.requests ? static_cast<double>(r.requests) : 1;
            rd.push_back(static_cast<double>(r.dev_reads) / n);
            wr.push_back(static_cast<double>(r.dev_writes) / n);
        }
        printf("device transfers per request of F (medians): reads %.3f  writes %.3f\n", median(rd),
               median(wr));
    }
}

void print_run_line(const char *round, const char *label, double io, double mb, double lat, double p99,
                    double cpu) {
    // The widths match the header printed in run_workload and are reused for the median lines.
    printf("%-6s %-9s %12.0f %10.1f %9.1f %9.1f %11.2f\n", round, label, io, mb, lat, p99, cpu);
}

// Sides A, R and B run on the very device bytes that hold side F's data:
// the regions of a virtual or loop device can differ in speed by a third,
// more than the library costs, so a ratio must not depend on where each
// side happens to lie.  They keep their own region after the instance for
// first writes (side F frees and allocates its blocks run by run, so its
// metadata may come to lie there), for block sizes that do not divide
// side F's segments, and when side F's data cannot be looked up.
void place_raw_sides(const Config &cfg, Bench *b, const Workload &w) {
    // Recomputed before every workload, because both the workload's block size and side F's data
    // placement can change the answer.
    Target *t = &b->t;
    Pieces found;
    // Every piece must lie in the instance, below the sides' own region.
    const bool on_files = !w.alloc && files_data_pieces(&b->files, &found) == 0 && found.unit % w.bs == 0 &&
                          std::all_of(found.at.begin(), found.at.end(), [&](uint64_t at) {
                              return at % 4096 == 0 && at + found.unit <= t->base;
                          });
    // An unusable lookup leaves on_files empty, and run_side then passes no pieces to the raw and
    // engine sides.
    if (!on_files)
        found = Pieces();
    // The placement message is printed only when it changes from the previous workload.
    const bool same = found.at == t->on_files.at;
    t->on_files = std::move(found);
    if (same || cfg.sides.find_first_of("ARB") == std::string::npos)
        return;
    if (on_files) {
        // Counts stretches of adjacent pieces: pieces at 0, 1 and 2 MiB with a 1 MiB unit form 1
        // run; pieces at 0, 1 and 5 MiB form 2.
        size_t runs = 1;
        for (size_t i = 1; i < t->on_files.at.size(); i++)
            runs += t->on_files.at[i] != t->on_files.at[i - 1] + t->on_files.unit;
        printf("sides A, R and B use the device bytes of side F's data: %zu run%s from offset %llu MiB\n",
               runs, runs == 1 ? "" : "s", (unsigned long long)(t->on_files.at[0] / kMiB));
    } else {
        printf("sides A, R and B use their own bytes, from offset %llu MiB\n",
               (unsigned long long)(t->base / kMiB));
    }
}

// Side F's files hold data before a workload that reads them or overwrites
// them; first writes empty them run by run themselves.
int prepare_files(const Config &cfg, Bench *b, const Workload &w) {
    if (cfg.sides.find('F') == std::string::npos)
        return 0;
    // First writes need no fill, because side F empties its files itself; the placement is still
    // recomputed, and with w.alloc it falls back to the sides' own region.
    if (w.alloc) {
        place_raw_sides(cfg, b, w);
        return 0;
    }
    // The files are filled only while the written flag is clear; the first workload that reads or
    // overwrites them triggers the fill.
    if (!b->files.written) {
        printf("filling %d file%s of %llu MiB in the instance\n", b->files.nfiles,
               b->files.nfiles == 1 ? "" : "s", (unsigned long long)(b->files.file_size / kMiB));
        if (files_fill(&b->files, cfg.seed) < 0)
            return 1;
    }
    place_raw_sides(cfg, b, w);
    return 0;
}

// Checks that the block size fits, allocates one set of buffers for all sides, prepares side F,
// runs the warm-up and then the timed rounds, and finally prints medians and ratios. On success it
// fills sum, which run_all keeps for the summary.
int run_workload(const Config &cfg, Bench *b, const Workload &w, WorkloadSummary *sum) {
    const Target &t = b->t;
    // A block must fit both the shared region and, with side F, one file's share of it.
    if (w.bs > t.region || (cfg.sides.find('F') != std::string::npos && w.bs > b->files.file_size)) {
        fprintf(stderr, "tav_bench: %s: block size %zu exceeds the region of %llu bytes%s\n", w.name.c_str(),
                w.bs, (unsigned long long)t.region, cfg.files > 1 ? " or a file's share of it" : "");
        return 1;
    }
    Buffers bufs;
    if (buffers_alloc(&bufs, w.depth, w.bs) < 0) {
        fprintf(stderr, "tav_bench: out of memory for %d buffers of %zu bytes\n", w.depth, w.bs);
        return 1;
    }
    if (prepare_files(cfg, b, w) != 0)
        return 1;
    const Limits lim = {cfg.seconds, cfg.count};
    printf("\n== %s: %s%s %s of %zu KiB, depth %d, %d runs of ", w.name.c_str(),
           w.random ? "random" : "sequential", w.alloc ? " first" : "",
           w.read_pct >= 0 ? "reads and writes"
           : w.write       ? "writes"
                           : "reads",
           w.bs / 1024, w.depth, cfg.runs);
    if (cfg.count)
        printf("%llu requests", (unsigned long long)cfg.count);
    else
        printf("%.2f s", cfg.seconds);
    printf(" over %llu MiB\n", (unsigned long long)(t.region / kMiB));
    if (w.read_pct >= 0)
        printf("mix: %d%% reads\n", w.read_pct);

    RunStats st;
    // The warm-up uses seed - 1, which differs from every timed round's seed + round (round >= 1);
    // with seed 0 it wraps around to UINT64_MAX as an unsigned value.
    if (cfg.warmup > 0) {
        const Limits wl = {cfg.warmup, 0};
        for (char side : cfg.sides) {
            int r = run_side(b, side, w, wl, cfg.seed - 1, bufs, &st);
            if (check_run(side, w, "the warm-up", r, st) || g_interrupted)
                return 1;
        }
    }

    // Results are kept by the side's position in cfg.sides, not by the order it ran in, so the
    // medians and ratios line up with the letters.
    std::vector<std::vector<RunStats>> runs(cfg.sides.size());
    printf("%-6s %-9s %12s %10s %9s %9s %11s\n", "round", "side", "IOPS", "MiB/s", "lat us", "p99 us",
           "cpu us/req");
    // Even rounds run the sides in reverse order (A B F, F B A, A B F, ...):
    // a device that speeds up or slows down in the course of a round then
    // favours no side, which a fixed order would do every round alike.
    const size_t nsides = cfg.sides.size();
    for (int round = 1; round <= cfg.runs; round++) {
        for (size_t k = 0; k < nsides; k++) {
            // With sides "ABF", round 1 runs A, B, F and round 2 runs F, B, A.
            const size_t i = round % 2 == 1 ? k : nsides - 1 - k;
            char side = cfg.sides[i];
            // Every side in a round gets the same seed, so random workloads hit the same offsets
            // on each side.
            int r = run_side(b, side, w, lim, cfg.seed + (uint64_t)round, bufs, &st);
            char when[32];
            snprintf(when, sizeof(when), "run %d", round);
            if (check_run(side, w, when, r, st) || g_interrupted)
                return 1;
            // A run is stored only after check_run accepts it; a failed run ends the workload.
            runs[i].push_back(st);
            print_run_line(std::to_string(round).c_str(), side_of(side).label, iops(st), mibs(st),
                           st.lat.mean_us(), st.lat.quantile_us(0.99), cpu_us(st));
        }
    }

    sum->name = w.name;
    // Each metric's median is taken on its own, so one median line can combine values from
    // different rounds.
    for (size_t i = 0; i < cfg.sides.size(); i++) {
        std::vector<double> a, m, l, p, c;
        for (const RunStats &s : runs[i]) {
            a.push_back(iops(s));
            m.push_back(mibs(s));
            l.push_back(s.lat.mean_us());
            p.push_back(s.lat.quantile_us(0.99));
            c.push_back(cpu_us(s));
        }
        sum->sides.push_back({cfg.sides[i], median(a), median(m), median(l), median(p), median(c)});
        print_run_line("median", side_of(cfg.sides[i]).label, median(a), median(m), median(l), median(p),
                       median(c));
    }
    // Ratios are printed only when A is among the sides; without A only the medians appear.
    size_t ai = cfg.sides.find('A');
    if (ai != std::string::npos)
        for (size_t i = 0; i < cfg.sides.size(); i++)
            if (i != ai)
                print_ratio(cfg.sides[i], runs[i], runs[ai], sum->sides[i], sum->sides[ai]);
    return 0;
}

// Prints one row per side per workload, with the workload name on the first row only; the ratio
// columns appear only on rows other than A, and only when A ran.
void print_summary(const Config &cfg, const std::vector<WorkloadSummary> &all) {
    printf("\n== summary: medians of %d runs; ratios to side A\n", cfg.runs);
    printf("%-19s %-9s %12s %10s %9s %9s %11s %7s %7s\n", "workload", "side", "IOPS", "MiB/s", "lat us",
           "p99 us", "cpu us/req", "IOPS/A", "cpu/A");
    for (const WorkloadSummary &ws : all) {
        const SideSummary *a = nullptr;
        for (const SideSummary &s : ws.sides)
            if (s.letter == 'A')
                a = &s;
        bool first = true;
        for (const SideSummary &s : ws.sides) {
            printf("%-19s %-9s %12.0f %10.1f %9.1f %9.1f %11.2f", first ? ws.name.c_str() : "",
                   side_of(s.letter).label, s.iops, s.mibs, s.lat_us, s.p99_us, s.cpu_us);
            if (a && &s != a)
                printf(" %7.3f %7.3f", ratio(s.iops, a->iops), ratio(s.cpu_us, a->cpu_us));
            printf("\n");
            first = false;
        }
    }
}

// With side F the target holds the instance first and the region of the
// other sides after it; the region is whole MiB per file.
int layout(const Config &cfg, Bench *b) {
    Target *t = &b->t;
    const bool with_files = cfg.sides.find('F') != std::string::npos;
    // With side F the region is a whole number of MiB per file: 3 files give a 3 MiB unit, so a
    // 1000 MiB size becomes 999 MiB, or 333 MiB per file.
    const uint64_t unit = with_files ? (uint64_t)cfg.files * kMiB : kMiB;
    if (cfg.path.empty()) {
        uint64_t region = cfg.size / unit * unit;
        if (region == 0) {
            fprintf(stderr, "tav_bench: --size is less than 1 MiB per file\n");
            return -EINVAL;
        }
        // The instance in front takes files_instance_blocks(region) MiB, and the other sides'
        // region starts right after it.
        uint64_t base = with_files ? files_instance_blocks(region) * kMiB : 0;
        // The test file holds the instance and the region together.
        int r = target_create_file(t, cfg.dir, base + region);
        if (r < 0)
            return r;
        t->base = base;
        t->region = region;
        return 0;
    }
    // After this call t->region holds the path's usable length, which the code below reads as the
    // length before replacing it.
    int r = target_use_path(t, cfg.path, 0, UINT64_MAX, cfg.overwrite);
    if (r < 0)
        return r;
    const uint64_t length = t->region;
    uint64_t region = cfg.size ? cfg.size : std::min(length, cfg.size_cap);
    region = region / unit * unit;
    uint64_t base = with_files ? files_instance_blocks(region) * kMiB : 0;
    // Without --size the region shrinks until the instance fits in front.
    while (cfg.size == 0 && region > 0 && base + region > length) {
        region = (region - std::max(unit, region / 32)) / unit * unit;
        base = with_files ? files_instance_blocks(region) * kMiB : 0;
    }
    if (region == 0 || base + region > length) {
        fprintf(stderr, "tav_bench: %s holds %llu bytes, fewer than the %llu needed\n", cfg.path.c_str(),
                (unsigned long long)length, (unsigned long long)(base + (region ? region : unit)));
        return -EINVAL;
    }
    t->base = base;
    t->region = region;
    return 0;
}

// Returns 0 when all workloads completed, 1 on a setup or run failure, and 130 when an interrupted
// fill or workload stopped the program.
int run_all(const Config &cfg, Bench *b) {
    Target *t = &b->t;
    if (layout(cfg, b) < 0)
        return 1;
    if (target_open(t) < 0)
        return 1;
    if (cfg.kvol && target_make_volume(t, cfg.dir) < 0)
        return 1;
    printf("target: %s (%s, %llu MiB used from offset %llu MiB, engine block size %zu)\n", t->path.c_str(),
           t->is_blockdev ? "block device" : "regular file", (unsigned long long)(t->region / kMiB),
           (unsigned long long)(t->base / kMiB), ioengine_get_blksz(t->libaio));
    if (t->kvol)
        printf("volume: %s (engine block size %zu)\n", t->vol_path.c_str(), ioengine_get_blksz(t->kvol));
    if (cfg.sides.find('F') != std::string::npos) {
        // Each file gets an equal share; it is whole MiB because layout rounded the region to
        // files × 1 MiB.
        const uint64_t fsize = t->region / (uint64_t)cfg.files;
        if (files_open(&b->files, t->path, t->base / kMiB, cfg.files, fsize, cfg.compressible) < 0)
            return 1;
        printf("instance: %llu MiB at the front of %s, %d %s file%s of %llu MiB\n",
               (unsigned long long)(t->base / kMiB), t->path.c_str(), cfg.files,
               cfg.compressible ? "compressible" : "ordinary", cfg.files == 1 ? "" : "s",
               (unsigned long long)(fsize / kMiB));
    }
    printf("sides: %s; %ld cpus\n", cfg.sides.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    print_loadavg("at start");
    // A target opened read-only is not filled, and the program says so instead of failing.
    if (cfg.fill && t->writable) {
        if (fill(cfg, *t) != 0)
            return g_interrupted ? 130 : 1;
    } else if (cfg.fill) {
        printf("not filled: %s is used read-only\n", t->path.c_str());
    }

    std::vector<WorkloadSummary> all;
    for (const Workload &w : cfg.workloads) {
        WorkloadSummary sum;
        // The first failing workload ends the program without a summary.
        if (run_workload(cfg, b, w, &sum) != 0)
            return g_interrupted ? 130 : 1;
        all.push_back(sum);
    }
    print_summary(cfg, all);
    print_loadavg("at end");
    return 0;
}

// Only sets the flag, which the code checks after each run, during the fill and in main.
void on_signal(int) {
    g_interrupted = 1;
}

} // namespace

int main(int argc, char **argv) {
    // Line buffering makes each table line appear as soon as it is printed, even through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Config cfg;
    int r = parse_args(argc, argv, &cfg);
    // parse_args returns 1 after printing help or the version, which is a successful exit; 2 is a
    // bad command line.
    if (r != 0)
        return r == 1 ? 0 : 2;

    // Library logging: warnings and worse to stderr, and kvol errors only, to stdout.
    logger_set_target(LOG_TARGET_STDERR, nullptr);
    logger_set_loglevel(LOG_LEVEL_WARNING);
    kvol_logger_target(KVOL_LOG_TARGET_STDOUT);
    kvol_logger_level(KVOL_LOG_LEVEL_ERROR);
    // The buffer pool must exist before any run and is released only after the files and the
    // target are closed.
    tav_iobuf_pool_init();

    // No SA_RESTART: a blocked io_getevents returns and the run drains.  A
    // reader that goes away (`| head`) ends the run the same way, so the
    // files made here are removed then too.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGPIPE sets the flag instead of killing the process, so the cleanup below still removes the
    // files.
    sigaction(SIGPIPE, &sa, nullptr);

    Bench b;
    b.cfg = &cfg;
    int rc = run_all(cfg, &b);
    // Runs on every path after parsing, whether run_all succeeded, failed early or was
    // interrupted.
    files_close(&b.files);
    target_close(&b.t);
    tav_iobuf_pool_fini();
    // An interruption overrides run_all's status, so the exit status is 130 even when a run also
    // failed.
    if (g_interrupted) {
        fprintf(stderr, "tav_bench: interrupted\n");
        return 130;
    }
    return rc;
}
