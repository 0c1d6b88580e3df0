// tav_standalone on a real mount: the namespace by UUID names, the answers
// the daemon gives to bad names and requests, what survives a remount, the
// read-only mount, the ways the daemon ends, and its refusals to start.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mount_fixture.h"

namespace {

using tavtest::Backend;
using tavtest::new_uuid;
using tavtest::ProcessResult;
using tavtest::read_text;

// Collects every name the listing returns, "." and ".." included, so tests can compare it with an
// exact set. A directory that cannot be opened records a failure and yields an empty set, so the
// comparison that follows fails too rather than the test crashing on a null DIR.
std::set<std::string> list_dir(const std::string &path) {
    std::set<std::string> names;
    DIR *d = opendir(path.c_str());
    EXPECT_NE(nullptr, d) << path << ": " << strerror(errno);
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d))
        names.insert(e->d_name);
    closedir(d);
    return names;
}

// errno of a call that must fail; 0 when it succeeded.
int err_of(int ret) {
    // Reads errno only when the call reported failure, so a success gives 0 even if errno still
    // holds an older value. Callers cast the ssize_t results of getxattr and listxattr to int only
    // so that this sign test applies.
    return ret < 0 ? errno : 0;
}

// Returns 0 or an errno, like err_of, so its result can go straight into the Case tables. The open
// has no O_TRUNC, so an existing longer file keeps its bytes past the new data. A short write
// reports EIO when errno is zero, so it never reads as success. A close error counts only when
// nothing failed before it.
int create_file(const std::string &path, const std::string &data = "") {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0640);
    if (fd < 0)
        return errno;
    int err = 0;
    if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        err = errno ? errno : EIO;
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

// Reads until read returns 0 or fails, so a read error partway through gives a shorter string. A
// failed open returns the error text in angle brackets. That can never equal expected file
// contents, so an EXPECT_EQ fails and shows the reason.
std::string read_all(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return std::string("<").append(strerror(errno)).append(">");
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Gives this file's suite its own name for the instantiation at the end. start(), stop(), at(),
// mnt_, sb_state() and the other members used below come from tavtest::MountTest.
class MountTest : public tavtest::MountTest {};

TEST_P(MountTest, FilesByUuidName) {
    ASSERT_TRUE(start());
    // A fresh instance must list nothing but the two dot entries.
    EXPECT_EQ((std::set<std::string>{".", ".."}), list_dir(mnt_)) << "an empty instance";

    const std::string a = new_uuid(), b = new_uuid(), c = new_uuid();
    ASSERT_EQ(0, create_file(at(a), "hello, tav"));
    ASSERT_EQ(0, create_file(at(b)));
    // A create suffix chooses the kind of file; the file is listed under its
    // uuid and found by either name; upper-case text finds it too.
    ASSERT_EQ(0, create_file(at(c + "@C")));
    // The file created as c + "@C" must be listed as the bare uuid c, with no suffix.
    EXPECT_EQ((std::set<std::string>{".", "..", a, b, c}), list_dir(mnt_));

    struct stat st;
    ASSERT_EQ(0, stat(at(a).c_str(), &st)) << strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The 0640 mode that create_file passes to open must come back from stat unchanged.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(10, st.st_size);
    EXPECT_EQ("hello, tav", read_all(at(a)));
    ASSERT_EQ(0, stat(at(c + "@C").c_str(), &st)) << strerror(errno);
    std::string upper = a;
    // The uuid is upper-cased in place, so the lookup has to fold case to reach the file written
    // as lower-case a.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ("hello, tav", read_all(at(upper)));
    ASSERT_EQ(0, stat(mnt_.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    // The root must report inode 1, the number FUSE reserves for the root node.
    EXPECT_EQ(1u, st.st_ino);

    // Unlink needs the bare uuid.
    EXPECT_EQ(EINVAL, err_of(unlink(at(c + "@C").c_str())));
    // The refused suffixed unlink left c in place, so removing it by its bare uuid must now
    // succeed.
    EXPECT_EQ(0, err_of(unlink(at(c).c_str())));
    EXPECT_EQ(0, err_of(unlink(at(a).c_str())));
    EXPECT_EQ(ENOENT, err_of(stat(at(a).c_str(), &st)));
    // Only b remains, which shows both unlinks took effect in the listing and not just in stat.
    EXPECT_EQ((std::set<std::string>{".", "..", b}), list_dir(mnt_));
    // A new file of the removed name is a new, empty file.
    ASSERT_EQ(0, create_file(at(a)));
    ASSERT_EQ(0, stat(at(a).c_str(), &st));
    // Size 0 shows that the removed file's 10 bytes did not come back with its name.
    EXPECT_EQ(0, st.st_size);
    stop();
}

TEST_P(MountTest, AnswersToBadNamesAndRequests) {
    ASSERT_TRUE(start());
    const std::string f = new_uuid();
    ASSERT_EQ(0, create_file(at(f), "x"));
    const std::string missing = new_uuid();
    // value holds 8 bytes. The root has no attributes, so listxattr into it succeeds with an empty
    // list, as the table expects.
    char value[8];
    struct stat st;
    struct Case {
        const char *what;
        int err;
        int got;
    };
    // Every call in the table runs while the array is initialized, in order, before any check. got
    // holds 0 or an errno, except the ls case, whose shell exit status must be 0. The exclusive
    // create relies on f existing since the create at the top.
    const Case cases[] = {
        // Names that are not a uuid (optionally with a suffix after "@").
        {"create a short name", EINVAL, create_file(at(f.substr(0, 35)))},
        {"create a non-hex digit", EINVAL, create_file(at(std::string("g").append(f, 1)))},
        {"create without hyphens", EINVAL, create_file(at(f.substr(0, 8) + "x" + f.substr(9)))},
        {"create the null uuid", EINVAL, create_file(at("00000000-0000-0000-0000-000000000000"))},
        {"create a uuid and junk", EINVAL, create_file(at(f + ".img"))},
        {"create a plain name", EINVAL, create_file(at("disk.img"))},
        {"stat a plain name", EINVAL, err_of(stat(at("disk.img").c_str(), &st))},
        {"unlink a plain name", EINVAL, err_of(unlink(at("disk.img").c_str()))},
        {"unlink a suffixed name", EINVAL, err_of(unlink(at(f + "@B").c_str()))},
        // Missing files.
        {"stat a missing file", ENOENT, err_of(stat(at(missing).c_str(), &st))},
        {"open a missing file", ENOENT, err_of(open(at(missing).c_str(), O_RDONLY))},
        {"unlink a missing file", ENOENT, err_of(unlink(at(missing).c_str()))},
        {"create an existing file exclusively", EEXIST,
         err_of(open(at(f).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644))},
        // There is one directory, the root.
        {"list a file", ENOTDIR, err_of(open(at(f).c_str(), O_RDONLY | O_DIRECTORY))},
        {"a path below a file", ENOTDIR, err_of(stat(at(f + "/" + missing).c_str(), &st))},
        {"write the root", EISDIR, err_of(open(mnt_.c_str(), O_WRONLY))},
        {"mkdir", ENOSYS, err_of(mkdir(at(missing).c_str(), 0755))},
        // The root has no extended attributes, and cannot get any.
        {"getxattr of the root", ENODATA,
         err_of(static_cast<int>(getxattr(mnt_.c_str(), "user.a", value, sizeof(value))))},
        {"setxattr of the root", EOPNOTSUPP, err_of(setxattr(mnt_.c_str(), "user.a", "v", 1, 0))},
        {"listxattr of the root", 0, err_of(static_cast<int>(listxattr(mnt_.c_str(), value, sizeof(value))))},
        {"removexattr of the root", ENODATA, err_of(removexattr(mnt_.c_str(), "user.a"))},
        {"ls -l of the mount", 0, sh("ls -la " + mnt_).status},
        // The library's own answers come through.
        {"getxattr of an absent key", ENODATA,
         err_of(static_cast<int>(getxattr(at(f).c_str(), "user.a", value, 8)))},
        {"setxattr outside the namespaces", EOPNOTSUPP,
         err_of(setxattr(at(f).c_str(), "other.a", "v", 1, 0))},
        {"truncate beyond the largest file", EFBIG, err_of(truncate(at(f).c_str(), 0x4000000001LL))},
    };
    // When a call succeeded where an error was wanted, got is 0 and strerror prints the success
    // text in the message.
    for (const Case &c : cases)
        EXPECT_EQ(c.err, c.got) << c.what << ": got " << strerror(c.got);
    // None of the refused creates may have left an entry behind.
    EXPECT_EQ((std::set<std::string>{".", "..", f}), list_dir(mnt_)) << "no refused name left a file";
    // The refused calls on f's name must not have touched its one byte.
    EXPECT_EQ("x", read_all(at(f)));
    stop();
}

TEST_P(MountTest, RemountKeepsContentsAndAttributes) {
    ASSERT_TRUE(start());
    const std::string a = new_uuid(), b = new_uuid();
    // 3 MiB + 12345 bytes, each byte derived from its offset plus its 4096-byte page index. A page
    // written at the wrong offset, or a lost tail past the last whole MiB, then changes the
    // content.
    std::string big(3 * 1048576 + 12345, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    ASSERT_EQ(0, create_file(at(a), "small"));
    ASSERT_EQ(0, create_file(at(b), big));
    ASSERT_EQ(0, chmod(at(a).c_str(), 0600));
    // The value holds NUL and 0xff bytes, so it must be kept as binary rather than as a C string.
    const char bin[] = {'\0', '\x01', '\xff', '\0', 'z'};
    ASSERT_EQ(0, setxattr(at(b).c_str(), "user.bin", bin, sizeof(bin), 0));
    // times[0] is the access time and times[1] the modification time. Only the latter, 2000 s and
    // 7 ns, is checked after the remount.
    struct timespec times[2] = {{1000, 5}, {2000, 7}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, at(a).c_str(), times, 0));
    stop();
    // After a clean stop the superblock must read as stopped (0). The remount below starts from
    // that state.
    EXPECT_EQ(0u, sb_state()) << "stopped";

    ASSERT_TRUE(start());
    EXPECT_EQ((std::set<std::string>{".", "..", a, b}), list_dir(mnt_));
    EXPECT_EQ("small", read_all(at(a)));
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing two 3 MiB strings.
    EXPECT_TRUE(big == read_all(at(b)));
    struct stat st;
    ASSERT_EQ(0, stat(at(a).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(2000, st.st_mtim.tv_sec);
    EXPECT_EQ(7, st.st_mtim.tv_nsec);
    char got[16];
    // The 16-byte buffer is larger than the 5-byte value, so the returned length itself must be
    // exactly 5.
    ASSERT_EQ((ssize_t)sizeof(bin), getxattr(at(b).c_str(), "user.bin", got, sizeof(got)));
    EXPECT_EQ(0, memcmp(bin, got, sizeof(bin)));
    stop();
}

TEST_P(MountTest, ReadOnlyMountRefusesChanges) {
    ASSERT_TRUE(start());
    const std::string f = new_uuid();
    ASSERT_EQ(0, create_file(at(f), "kept"));
    ASSERT_EQ(0, setxattr(at(f).c_str(), "user.k", "v", 1, 0));
    stop();

    // The same image is mounted again, this time with the readonly option.
    ASSERT_TRUE(start("-o readonly"));
    EXPECT_EQ("kept", read_all(at(f)));
    char v[4];
    // Reads of data and of attributes still work on the read-only mount.
    EXPECT_EQ(1, getxattr(at(f).c_str(), "user.k", v, sizeof(v)));
    struct Case {
        const char *what;
        int got;
    };
    // Every change must fail with EROFS. create_file already returns an errno, and the rest go
    // through err_of. "open to empty" shows that O_TRUNC alone counts as a change even with
    // O_RDONLY.
    const Case cases[] = {
        {"create", create_file(at(new_uuid()))},
        {"open for writing", err_of(open(at(f).c_str(), O_WRONLY))},
        {"open to empty", err_of(open(at(f).c_str(), O_RDONLY | O_TRUNC))},
        {"truncate", err_of(truncate(at(f).c_str(), 0))},
        {"chmod", err_of(chmod(at(f).c_str(), 0600))},
        {"unlink", err_of(unlink(at(f).c_str()))},
        {"setxattr", err_of(setxattr(at(f).c_str(), "user.k", "w", 1, 0))},
        {"removexattr", err_of(removexattr(at(f).c_str(), "user.k"))},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EROFS, c.got) << c.what << ": got " << strerror(c.got);
    // This stop ends the read-only daemon before the writable start below.
    stop();

    // Nothing changed on the device.
    ASSERT_TRUE(start());
    // A normal writable start must still show only f with its old content, so the refused calls
    // left nothing on the device.
    EXPECT_EQ((std::set<std::string>{".", "..", f}), list_dir(mnt_));
    EXPECT_EQ("kept", read_all(at(f)));
    stop();
}

// Every reply names a file by one number: stat, fstat and the listing agree,
// no two files share a number, and none has the root's.
TEST_P(MountTest, OneInodeNumberPerFile) {
    // Five files are created, each with distinct content, so the tar round trip below can tell
    // them apart.
    ASSERT_TRUE(start());
    std::vector<std::string> names;
    for (int i = 0; i < 5; i++) {
        names.push_back(new_uuid());
        ASSERT_EQ(0, create_file(at(names.back()), "file " + std::to_string(i)));
    }
    struct stat root;
    ASSERT_EQ(0, stat(mnt_.c_str(), &root));
    EXPECT_EQ(1u, root.st_ino);
    // Maps each listed name to the d_ino from the directory listing, to compare with stat.
    std::map<std::string, ino_t> listed;
    DIR *d = opendir(mnt_.c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent *e = readdir(d))
        listed[e->d_name] = e->d_ino;
    closedir(d);
    std::set<ino_t> seen;
    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        struct stat a, b, c;
        ASSERT_EQ(0, stat(at(n).c_str(), &a));
        int fd = open(at(n).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, fstat(fd, &b));
        close(fd);
        // stat runs again after the open and fstat, to catch a number that changed once the file
        // was opened.
        ASSERT_EQ(0, stat(at(n).c_str(), &c));
        EXPECT_EQ(a.st_ino, b.st_ino) << "stat and fstat";
        EXPECT_EQ(a.st_ino, c.st_ino) << "stat after fstat";
        // operator[] inserts 0 for a name missing from the listing, so an absent entry also fails
        // here.
        EXPECT_EQ(a.st_ino, listed[n]) << "the listing";
        EXPECT_NE(1u, a.st_ino) << "the root's number";
        // insert returns false for a number already seen, which flags two files sharing an inode.
        EXPECT_TRUE(seen.insert(a.st_ino).second) << "a number shared with another file";
    }
    // tar takes equal numbers for hard links: an archive keeps every file.
    const std::string tar = dir_.path() + "/all.tar", out = dir_.path() + "/untarred";
    ASSERT_EQ(0, mkdir(out.c_str(), 0755));
    // The archive is made with -C of the mount root and ".", so names are stored relative to it
    // and extract directly under out.
    ASSERT_EQ(0, sh("tar -C " + mnt_ + " -cf " + tar + " . && tar -C " + out + " -xf " + tar).status);
    // Each extracted file must hold its own "file i" text. A file that tar stored as a hard link
    // to another would hold the wrong content.
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ("file " + std::to_string(i), read_all(out + "/" + names[i])) << names[i];
    stop();
}

// A visible mount serves: a create and a listing issued the moment the
// mount appears succeed, whether the daemon stays in the foreground (the
// test watches the mount table, which asks the daemon nothing) or goes to
// the background (it exits once the mount serves).
TEST_P(MountTest, AVisibleMountServes) {
    // Reads /proc/self/mounts instead of stat on the mount point, so the wait itself never sends
    // the daemon a request. The " fuse" prefix matches both plain "fuse" and "fuse.<subtype>"
    // types.
    auto listed = [&]() {
        std::string mounts = read_text("/proc/self/mounts");
        return mounts.find(" " + mnt_ + " fuse") != std::string::npos;
    };
    // Environment assignments prefixed to the command so the daemon uses the test's run, config
    // and log directories. The trailing space separates them from the program path.
    const std::string env = "TAVTEST_RUN_DIR=" + run_ + " TAVTEST_CFG_DIR=" + cfg_ + " TAVTEST_LOG_DIR=" + log_ +
                            " TAV_LOG_LEVEL=WARNING ";
    // Six rounds alternate between foreground (even) and background (odd), three of each, all on
    // the same image and mount point.
    for (int round = 0; round < 6; round++) {
        const bool background = round % 2 == 1;
        SCOPED_TRACE(background ? "in the background" : "in the foreground");
        if (background) {
            // Without -f the command returns only after the daemon has gone to the background, and
            // its status must be 0.
            tavtest::ProcessResult r = sh(env + TAV_STANDALONE_TEST_BUILD + std::string(" -i ") + engine() +
                                          " -p " + img_ + " " + mnt_ + " 2>" + err_path_);
            ASSERT_EQ(0, r.status) << read_text(err_path_);
        } else {
            // Runs the daemon with -f through sh so the stderr redirect applies. The exec in the
            // command string makes pid_ the daemon's own pid.
            pid_ = fork();
            ASSERT_GE(pid_, 0);
            if (pid_ == 0) {
                execl("/bin/sh", "sh", "-c",
                      ("exec env " + env + TAV_STANDALONE_TEST_BUILD + " -f -i " + engine() + " -p " + img_ + " " +
                       mnt_ + " 2>" + err_path_)
                          .c_str(),
                      (char *)nullptr);
                // Reached only when execl fails.
                _exit(127);
            }
            bool seen = false;
            // Polls every 1 ms, up to 120000 times (about two minutes), until the mount appears.
            // The wait stops early once waitpid with WNOHANG reports that the child has ended.
            for (int i = 0; i < 120 * 1000 && !(seen = listed()) && waitpid(pid_, nullptr, WNOHANG) == 0; i++)
                usleep(1000);
            ASSERT_TRUE(seen) << read_text(err_path_);
        }
        // The create and listing are issued right after the mount became visible, with no extra
        // delay.
        const std::string f = new_uuid();
        EXPECT_EQ(0, create_file(at(f), "round"));
        EXPECT_EQ(1u, list_dir(mnt_).count(f));
        // Both modes end through an unmount.
        ProcessResult u = sh("fusermount3 -u " + mnt_);
        ASSERT_EQ(0, u.status) << u.err;
        if (!background) {
            // In the foreground case the test owns the child, so it collects the exit and checks
            // it.
            expect_clean(wait_exit());
        } else {
            // The daemon finishes the instance after the unmount, then exits.
            const std::string running = "pgrep -f '[t]av_standalone_test_build .* " + mnt_ + "$'";
            // The "[t]" in the pattern keeps pgrep from matching the shell that runs it, whose own
            // command line holds the literal bracket. The loop polls every 100 ms, up to 1200
            // times.
            for (int i = 0; i < 1200 && sh(running).status == 0; i++)
                usleep(100 * 1000);
            ASSERT_NE(0, sh(running).status) << "the daemon did not end";
            // The daemon's stderr must hold no sanitizer report.
            EXPECT_EQ(std::string::npos, read_text(err_path_).find("Sanitizer")) << read_text(err_path_);
        }
        // Each round must leave the superblock stopped, so the next round starts on a finished
        // instance.
        EXPECT_EQ(0u, sb_state()) << "stopped";
    }
}

// Each way of ending the daemon finishes the instance: the superblock is
// marked stopped and the lock is released, so that the next start succeeds.
TEST_P(MountTest, EndingFinishesTheInstance) {
    // One way to end the daemon, checked in turn below.
    struct Way {
        const char *what;
        int sig;        // 0: fusermount3 -u
        bool hold_open; // a file of the mount is open when the daemon ends
    };
    const Way ways[] = {
        {"fusermount3 -u", 0, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGTERM with a file open", SIGTERM, true},
    };
    // One file serves every round. Each round rewrites it with O_TRUNC and a new "round N" text,
    // so the read after the restart shows that this round's write survived the ending.
    const std::string f = new_uuid();
    int round = 0;
    for (const Way &w : ways) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(start());
        EXPECT_EQ(1u, sb_state()) << "running";
        std::string data = "round " + std::to_string(round++);
        int fd = open(at(f).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
        // With hold_open the descriptor stays open across the signal and is closed only after the
        // daemon is gone.
        if (!w.hold_open)
            close(fd);
        // sig 0 means a normal stop through the unmount.
        if (w.sig == 0)
            stop();
        else
            stop_by_signal(w.sig);
        if (w.hold_open)
            close(fd);
        EXPECT_EQ(0u, sb_state()) << "stopped";
        // run_ is the run directory handed to the daemon. Any entry there starting with "tav_"
        // counts as a leftover lock file.
        DIR *d = opendir(run_.c_str());
        ASSERT_NE(nullptr, d);
        int locks = 0;
        while (struct dirent *e = readdir(d))
            locks += strncmp(e->d_name, "tav_", 4) == 0;
        closedir(d);
        EXPECT_EQ(0, locks) << "no lock file left";
        // The next start must succeed on the same image, and the file must hold this round's data.
        ASSERT_TRUE(start());
        EXPECT_EQ(data, read_all(at(f)));
        stop();
    }
}

// The daemon refuses to serve with a clear message and a non-zero status,
// and leaves nothing mounted.
TEST_P(MountTest, RefusalsToStart) {
    // A 2 GiB file with no data, used as a device that holds no instance.
    const std::string zeros = dir_.path() + "/zeros.img";
    ASSERT_EQ(0, sh("truncate -s 2G " + zeros).status);
    struct Case {
        const char *what;
        std::string args;
        const char *message;
    };
    // Begins with a space, so "-f" + e forms "-f -i <engine>".
    const std::string e = std::string(" -i ") + engine();
    // What the device lacks, in the user's words.
    const std::string no_instance = "cannot start the instance on " + zeros + ": " +
                                    (GetParam() == Backend::Volume
                                         ? "engine kvol: " + zeros + " holds no volume"
                                         : zeros + " holds no tav instance: no superblock magic at 0x10000");
    const std::string missing = dir_.path() + "/none.img";
    // Only the text up to the missing path is checked. Whatever follows it in the error is not.
    const std::string no_file = "cannot start the instance on " + missing + ": " + missing;
    const Case cases[] = {
        {"not an instance", "-f" + e + " -p " + zeros + " " + mnt_, no_instance.c_str()},
        {"not an instance, in the background", e + " -p " + zeros + " " + mnt_, no_instance.c_str()},
        {"a missing path", "-f" + e + " -p " + missing + " " + mnt_, no_file.c_str()},
        {"no path", "-f" + e + " " + mnt_, "tav: path or ioengine not given"},
        {"no engine", "-f -p " + img_ + " " + mnt_, "tav: path or ioengine not given"},
        {"an unknown engine", "-f -i nope -p " + img_ + " " + mnt_, "cannot start the instance on"},
        {"no mount point", "-f" + e + " -p " + img_, "usage:"},
        {"a missing mount point", "-f" + e + " -p " + img_ + " " + dir_.path() + "/nowhere", "nowhere"},
    };
    // Each case runs a daemon until it exits. It must exit with status 1, print the expected text,
    // print no sanitizer report and leave nothing mounted.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tavtest::DaemonExit x = run_to_exit(c.args);
        EXPECT_EQ(1, x.status) << x.err;
        EXPECT_NE(std::string::npos, x.err.find(c.message)) << x.err;
        EXPECT_EQ(std::string::npos, x.err.find("Sanitizer")) << x.err;
        EXPECT_FALSE(mounted());
    }

    // A busy instance: a second daemon on the same device is refused while
    // the first serves on.
    ASSERT_TRUE(start());
    const std::string f = new_uuid();
    ASSERT_EQ(0, create_file(at(f), "first"));
    const std::string mnt2 = dir_.path() + "/mnt2";
    ASSERT_EQ(0, mkdir(mnt2.c_str(), 0755));
    // The second daemon gets its own err_path_, and the first's is restored before stop(). The
    // refused run then does not share a file with the serving one.
    const std::string err1 = err_path_;
    err_path_ = dir_.path() + "/second.err";
    tavtest::DaemonExit x = run_to_exit("-f" + e + " -p " + img_ + " " + mnt2);
    err_path_ = err1;
    EXPECT_EQ(1, x.status) << x.err;
    EXPECT_NE(std::string::npos, x.err.find("another process serves it: its instance lock")) << x.err;
    // The first daemon must still serve after the refusal.
    EXPECT_EQ("first", read_all(at(f)));
    stop();

    // Help and version exit with 0.
    x = run_to_exit("-h");
    // Help and version print to stderr, which is where these checks look.
    EXPECT_EQ(0, x.status) << x.err;
    EXPECT_NE(std::string::npos, x.err.find("usage: ")) << x.err;
    // The help text must contain this exact option line, spacing included.
    EXPECT_NE(std::string::npos, x.err.find("-o readonly            run tav with readonly mode")) << x.err;
    x = run_to_exit("-V");
    EXPECT_EQ(0, x.status) << x.err;
    EXPECT_NE(std::string::npos, x.err.find("FUSE library version")) << x.err;
    // TAV_VERSION_TEXT is joined to the literal at compile time, so the check needs the exact
    // built version.
    EXPECT_NE(std::string::npos, x.err.find("tav_standalone (tav) " TAV_VERSION_TEXT)) << x.err;
    // An unknown option only has to fail, with any non-zero status, and mount nothing.
    x = run_to_exit("--no-such-option" + e + " -p " + img_ + " " + mnt_);
    EXPECT_NE(0, x.status) << "an unknown option: " << x.err;
    EXPECT_FALSE(mounted());
}

// The daemon's answers to requests the kernel never sends for a well-formed
// mount (inode numbers it never gave out, requests without a handle,
// parents other than the root): the test speaks the FUSE protocol itself
// over a socket that the daemon takes as its channel ("/dev/fd/N" as the
// mount point).  Every request gets exactly one answer, in order, and
// nothing more comes.
class RawChannel {
public:
    // Does not own fd_. The test closes the descriptor itself to end the daemon.
    explicit RawChannel(int fd) : fd_(fd) {}
    // Sends one request and returns its answer's error (0 or -errno);
    // `unanswered` when none came in time.
    static constexpr int unanswered = 1;
    // Each request gets a fresh unique and goes out in one write. The answer's header must carry
    // that same unique, which shows answers come one per request and in order. FUSE carries errors
    // as 0 or a negative errno, so `unanswered` (1) can never be mistaken for a real answer.
    int call(uint32_t opcode, uint64_t nodeid, const std::string &arg) {
        struct fuse_in_header h = {};
        h.len = static_cast<uint32_t>(sizeof(h) + arg.size());
        h.opcode = opcode;
        h.unique = ++unique_;
        h.nodeid = nodeid;
        std::string msg(reinterpret_cast<const char *>(&h), sizeof(h));
        msg += arg;
        if (write(fd_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
            return unanswered;
        struct fuse_out_header o;
        if (!read_exact(&o, sizeof(o), 60000) || o.unique != unique_ || o.len < sizeof(o))
            return unanswered;
        // body_ is replaced on each call, so answer<T>() always reads the most recent reply.
        body_.assign(o.len - sizeof(o), '\0');
        if (!body_.empty() && !read_exact(body_.data(), body_.size(), 60000))
            return unanswered;
        return o.error;
    }
    // The body of the last answer, read as T (zeros past its end).
    template <typename T> T answer(size_t at = 0) const {
        // Starts from a zeroed T and copies only the bytes the body has. A short body, or an
        // offset past its end, leaves the remaining fields zero. A create reply is read this way
        // as a fuse_entry_out at 0 and a fuse_open_out at sizeof(fuse_entry_out).
        T v = {};
        if (at < body_.size())
            memcpy(&v, body_.data() + at, std::min(sizeof(T), body_.size() - at));
        return v;
    }
    // True when nothing arrives within `ms`.
    bool quiet(int ms) {
        // A timeout (0 ready) is the only result counted as quiet. A readable socket or a hangup
        // both count as something arriving.
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

private:
    // Loops because a stream socket can return a message in pieces. Each piece waits up to ms. A
    // timeout, an error or end of file returns false.
    bool read_exact(void *buf, size_t len, int ms) {
        char *p = static_cast<char *>(buf);
        while (len > 0) {
            struct pollfd pf = {fd_, POLLIN, 0};
            if (poll(&pf, 1, ms) != 1)
                return false;
            ssize_t n = read(fd_, p, len);
            if (n <= 0)
                return false;
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }
    int fd_;
    // Starts at 0, so the first request carries unique 1.
    uint64_t unique_ = 0;
    std::vector<char> body_;
};

// Copies a struct's raw bytes in host layout, matching the daemon that runs on the same machine.
template <typename T> std::string bytes(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof(v));
}

TEST_P(MountTest, RequestsTheKernelNeverSends) {
    int sv[2];
    // A stream socketpair stands in for /dev/fuse. sv[0] is the test's end, and sv[1] becomes the
    // daemon's channel.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
        // The child drops the test's end, so the daemon sees end of file once the test closes
        // sv[0].
        close(sv[0]);
        // Both stdout and stderr of the daemon go to err_path_.
        int out = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        setenv("TAVTEST_RUN_DIR", run_.c_str(), 1);
        setenv("TAVTEST_CFG_DIR", cfg_.c_str(), 1);
        setenv("TAVTEST_LOG_DIR", log_.c_str(), 1);
        setenv("TAV_LOG_LEVEL", "WARNING", 1);
        // The daemon inherits sv[1] across exec and is given it as "/dev/fd/N" in place of a mount
        // point.
        std::string chan = "/dev/fd/" + std::to_string(sv[1]);
        execl(TAV_STANDALONE_TEST_BUILD, "tav_standalone", "-f", "-o", "debug", "-i", engine(), "-p",
              img_.c_str(), chan.c_str(), (char *)nullptr);
        _exit(127);
    }
    // The parent closes its copy of the daemon's end, so only the daemon holds it.
    close(sv[1]);
    RawChannel ch(sv[0]);

    // Handshake at protocol 7.31. It must succeed before any other request is answered normally.
    struct fuse_init_in init = {};
    init.major = 7;
    init.minor = 31;
    ASSERT_EQ(0, ch.call(FUSE_INIT, 0, bytes(init)));

    const std::string uuid = new_uuid();
    // Names in FUSE requests end with a NUL byte.
    const std::string name = uuid + std::string(1, '\0');
    struct fuse_getattr_in getattr = {};
    struct fuse_setattr_in setattr = {};
    // Only the mode is marked valid in this setattr.
    setattr.valid = FATTR_MODE;
    setattr.mode = 0600;
    struct fuse_open_in open_in = {};
    struct fuse_getxattr_in getxattr = {};
    struct fuse_create_in create = {};
    create.mode = S_IFREG | 0644;
    struct fuse_read_in read_in = {};
    read_in.size = 4096;
    struct fuse_write_in write_in = {};
    write_in.size = 4;
    struct fuse_flush_in flush = {};
    struct fuse_fsync_in fsync_in = {};
    struct fuse_fallocate_in falloc = {};
    falloc.length = 4096;
    struct fuse_release_in release = {};
    struct fuse_release_in release_forged = {};
    release_forged.fh = 0x123456789ull;
    const std::string setxattr_compat = std::string(8, '\0'); // size 0, flags 0 (protocol 7.31)

    struct Case {
        const char *what;
        uint32_t opcode;
        uint64_t nodeid;
        std::string arg;
        int err;
    };
    // Node 99 was never given out, and every request on it must answer ESTALE. No reply has given
    // out node 5 either, yet its cases expect ENOENT, ENOTDIR or EINVAL.
    const Case cases[] = {
        {"getattr of an unknown inode", FUSE_GETATTR, 99, bytes(getattr), -ESTALE},
        {"setattr of an unknown inode", FUSE_SETATTR, 99, bytes(setattr), -ESTALE},
        {"statfs of an unknown inode", FUSE_STATFS, 99, "", -ESTALE},
        {"open of an unknown inode", FUSE_OPEN, 99, bytes(open_in), -ESTALE},
        {"open of the root", FUSE_OPEN, 1, bytes(open_in), -EISDIR},
        {"getxattr of an unknown inode", FUSE_GETXATTR, 99, bytes(getxattr) + "user.a" + std::string(1, '\0'),
         -ESTALE},
        {"listxattr of an unknown inode", FUSE_LISTXATTR, 99, bytes(getxattr), -ESTALE},
        {"setxattr of an unknown inode", FUSE_SETXATTR, 99, setxattr_compat + "user.a" + std::string(1, '\0'),
         -ESTALE},
        {"removexattr of an unknown inode", FUSE_REMOVEXATTR, 99, "user.a" + std::string(1, '\0'), -ESTALE},
        {"lookup under another parent", FUSE_LOOKUP, 5, name, -ENOENT},
        {"create under another parent", FUSE_CREATE, 5, bytes(create) + name, -ENOENT},
        {"unlink under another parent", FUSE_UNLINK, 5, name, -ENOENT},
        {"lookup of a name that is no uuid", FUSE_LOOKUP, 1, "nonsense" + std::string(1, '\0'), -EINVAL},
        {"readdir of a file", FUSE_READDIR, 5, bytes(read_in), -ENOTDIR},
        {"read without a handle", FUSE_READ, 5, bytes(read_in), -EINVAL},
        {"write without a handle", FUSE_WRITE, 5, bytes(write_in) + "abcd", -EINVAL},
        {"flush without a handle", FUSE_FLUSH, 5, bytes(flush), -EINVAL},
        {"fsync without a handle", FUSE_FSYNC, 5, bytes(fsync_in), -EINVAL},
        {"fallocate without a handle", FUSE_FALLOCATE, 5, bytes(falloc), -EINVAL},
        {"release without a handle", FUSE_RELEASE, 5, bytes(release), -EINVAL},
        {"release of a handle never given out", FUSE_RELEASE, 5, bytes(release_forged), -EINVAL},
    };
    // A missing or mismatched answer shows as 1 in the failure message.
    for (const Case &c : cases)
        EXPECT_EQ(c.err, ch.call(c.opcode, c.nodeid, c.arg)) << c.what;

    // A create of a name that exists opens it (emptied with O_TRUNC) unless
    // O_EXCL asks otherwise; the handles serve seeks and punches whatever
    // their offsets.
    struct fuse_create_in mk = {};
    // The first create of a new name, opened read-write.
    mk.flags = O_RDWR;
    mk.mode = S_IFREG | 0644;
    const std::string file = new_uuid() + std::string(1, '\0');
    ASSERT_EQ(0, ch.call(FUSE_CREATE, 1, bytes(mk) + file));
    // The create reply is a fuse_entry_out followed by a fuse_open_out, and the handle is read
    // from the second part.
    const uint64_t node = ch.answer<fuse_entry_out>().nodeid;
    const uint64_t fh = ch.answer<fuse_open_out>(sizeof(fuse_entry_out)).fh;
    // A non-zero handle differs from the zero handle that the earlier release case was refused
    // for.
    ASSERT_NE(0u, fh);
    struct fuse_write_in w = {};
    w.fh = fh;
    w.size = 4;
    ASSERT_EQ(0, ch.call(FUSE_WRITE, node, bytes(w) + "abcd"));
    mk.flags = O_RDWR | O_TRUNC;
    // The same name is created again with O_TRUNC. It must open the existing node rather than fail
    // or make a new one.
    ASSERT_EQ(0, ch.call(FUSE_CREATE, 1, bytes(mk) + file)) << "a create of an existing name";
    EXPECT_EQ(node, ch.answer<fuse_entry_out>().nodeid);
    EXPECT_EQ(0u, ch.answer<fuse_entry_out>().attr.size) << "emptied by O_TRUNC";
    // A second handle on the same node, released at the end along with the first.
    const uint64_t fh2 = ch.answer<fuse_open_out>(sizeof(fuse_entry_out)).fh;
    mk.flags = O_RDWR | O_CREAT | O_EXCL;
    EXPECT_EQ(-EEXIST, ch.call(FUSE_CREATE, 1, bytes(mk) + file)) << "an exclusive create";
    struct fuse_open_in trunc_open = {};
    // O_TRUNC must not change the answer for an unknown inode.
    trunc_open.flags = O_WRONLY | O_TRUNC;
    struct fuse_lseek_in seek = {};
    // Left without a handle (fh 0) for the "lseek without a handle" case.
    seek.whence = SEEK_DATA;
    struct fuse_fallocate_in punch = {};
    punch.fh = fh;
    // Offset 1 GiB lies far past the file, which O_TRUNC emptied. KEEP_SIZE is part of the punch
    // mode.
    punch.offset = 1ull << 30;
    punch.length = 5000;
    punch.mode = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    struct fuse_fallocate_in punch_all = punch;
    punch_all.offset = 100;
    punch_all.length = 0x7fffffffffffff00ll; // past the largest file
    // fuse_lseek_in is filled as {fh, offset, whence, padding}. An offset of -1 becomes the
    // largest uint64_t.
    const Case more[] = {
        {"an O_TRUNC open of an unknown inode", FUSE_OPEN, 99, bytes(trunc_open), -ESTALE},
        {"lseek without a handle", FUSE_LSEEK, node, bytes(seek), -EINVAL},
        {"lseek of a negative offset", FUSE_LSEEK, node,
         bytes(fuse_lseek_in{fh, static_cast<uint64_t>(-1), SEEK_DATA, 0}), -ENXIO},
        {"lseek for data in an empty file", FUSE_LSEEK, node, bytes(fuse_lseek_in{fh, 0, SEEK_DATA, 0}),
         -ENXIO},
        {"lseek of another kind", FUSE_LSEEK, node, bytes(fuse_lseek_in{fh, 0, SEEK_END, 0}), -EINVAL},
        {"a punch beyond the end of the file", FUSE_FALLOCATE, node, bytes(punch), 0},
        {"a punch past the largest file", FUSE_FALLOCATE, node, bytes(punch_all), 0},
    };
    for (const Case &c : more)
        EXPECT_EQ(c.err, ch.call(c.opcode, c.nodeid, c.arg)) << c.what;
    // Each handle must be released exactly once and succeed.
    for (uint64_t h : {fh, fh2}) {
        struct fuse_release_in rel = {};
        rel.fh = h;
        EXPECT_EQ(0, ch.call(FUSE_RELEASE, node, bytes(rel)));
    }
    // One second with nothing readable shows that no request got a second answer.
    EXPECT_TRUE(ch.quiet(1000)) << "an answer more than the requests";

    // The channel closing ends the daemon, which finishes the instance.
    close(sv[0]);
    // wait_exit collects the daemon's end after the channel closed.
    tavtest::DaemonExit e = wait_exit();
    // Per this message, a status of -2 from wait_exit means the daemon had not ended.
    EXPECT_NE(-2, e.status) << "the daemon did not end when its channel closed";
    expect_clean(e);
    // The superblock must be marked stopped after this ending too.
    EXPECT_EQ(0u, sb_state()) << "stopped";
}

// Every test runs once per backend, and the test names are suffixed with backend_name().
INSTANTIATE_TEST_SUITE_P(Engines, MountTest, ::testing::Values(Backend::File, Backend::Volume),
                         [](const auto &info) { return std::string(tavtest::backend_name(info.param)); });

} // namespace
