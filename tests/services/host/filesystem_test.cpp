// FileSystem commands over an in-memory channel, checked against the real tools (stat, ls -f,
// realpath, readlink, dd, cmp, cp --preserve) on files in a private temporary directory that
// the service takes as its home directory.

#include "services/host/filesystem_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filesystem_test_client.h"
#include "framework/base64.h"
#include "framework/errors.h"
#include "framework/myalloc.h"

namespace {

using host_test::error_code;
using host_test::Fields;
using host_test::jstr;
using host_test::ServiceClient;

// The suite creates the protocol once and the tests share it; fs_home and fs_no_home are set
// afresh by SetUp before each FileSystem test.
Protocol *fs_proto;
std::string fs_home;
bool fs_no_home = false;

// The hook reads the globals each time it is called, so a test can take the home directory away
// halfway through by setting fs_no_home. The pointer refers to the buffer of fs_home, which must
// therefore not be reassigned while the service may still use it.
const char *test_home(void *) {
    return fs_no_home ? nullptr : fs_home.c_str();
}
const FileSystemHooks test_hooks = {.home = test_home, .data = nullptr};

// Output of a shell command; *status its exit status.
std::string sh(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[4096];
    size_t n;
    // Output is appended by length, not as a C string, so binary data from dd, with its zero
    // bytes, arrives intact.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // pclose waits for the shell to end, so files changed by the command are ready when sh
    // returns. A command killed by a signal gives status -1. If popen failed, *status was left
    // alone, which is why callers start it at -1.
    int st = pclose(f);
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Strips newlines and spaces at the end only. Newlines between lines stay, which the two-file stat
// check on the mkdir modes relies on.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Quotes a path for the shell. The path must not contain a single quote itself; the temporary
// directory and the names used here have none.
std::string q(const std::string &path) {
    return "'" + path + "'";
}

// The stream is flushed and closed by its destructor, so the shell tools and the service see the
// full contents as soon as this returns. An existing file is truncated and keeps its inode.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The bytes of a JSON binary value (base64 or null).
std::string binary_value(const std::string &json, bool *is_null = nullptr) {
    ByteArrayInputStream bis;
    InputStream *inp = create_byte_array_input_stream(&bis, json.data(), json.size());
    size_t size = 0;
    char *data = json_read_alloc_binary(inp, &size);
    if (is_null != nullptr)
        *is_null = data == nullptr;
    // Built with an explicit size, because the decoded bytes may include zeros.
    std::string s(data != nullptr ? data : "", size);
    loc_free(data);
    return s;
}

// The result is a complete JSON value, so tests pass it as a command argument as it stands,
// without jstr.
std::string base64(const std::string &bytes) {
    ByteArrayOutputStream bos;
    OutputStream *out = create_byte_array_output_stream(&bos);
    json_write_binary(out, bytes.data(), bytes.size());
    char *data = nullptr;
    size_t size = 0;
    get_byte_array_output_stream_data(&bos, &data, &size);
    std::string s(data, size);
    loc_free(data);
    return s;
}

// The attributes object the service writes for a file, from stat(1).
std::string attrs_by_stat_tool(const std::string &path, bool follow = true) {
    // The %f format prints the whole st_mode in hex, file type bits included: a regular file with
    // mode 0644 gives 81a4, which becomes 33188 in Permissions. %X and %Y are whole seconds, so
    // multiplying by 1000 expects the service to report milliseconds with no fraction of a second.
    std::string out = trim(
        sh(std::string("stat ") + (follow ? "-L " : "") + "-c '%s %u %g %f %X %Y' " + q(path)));
    std::istringstream is(out);
    long long size, atime, mtime;
    unsigned uid, gid;
    std::string mode_hex;
    is >> size >> uid >> gid >> mode_hex >> atime >> mtime;
    return "{\"Size\":" + std::to_string(size) + ",\"UID\":" + std::to_string(uid) +
           ",\"GID\":" + std::to_string(gid) +
           ",\"Permissions\":" + std::to_string(std::stoul(mode_hex, nullptr, 16)) +
           ",\"ATime\":" + std::to_string(atime * 1000) +
           ",\"MTime\":" + std::to_string(mtime * 1000) + "}";
}

// The decimal sum of two decimal numbers.
std::string add_decimal(const std::string &a, const std::string &b) {
    // Adds digit by digit from the right, as the sums needed here do not fit in 64 bits. For "95"
    // and "7": 5+7 writes 2 and carries 1, 9+1 writes 0 and carries 1, and the last carry keeps
    // the loop going once more to give "102".
    std::string r;
    int carry = 0;
    for (size_t i = 0; i < a.size() || i < b.size() || carry; i++) {
        int d = carry;
        if (i < a.size())
            d += a[a.size() - 1 - i] - '0';
        if (i < b.size())
            d += b[b.size() - 1 - i] - '0';
        r.insert(r.begin(), static_cast<char>('0' + d % 10));
        carry = d / 10;
    }
    return r;
}

// Descriptors of this process that point at path.
int fds_open_on(const std::string &path) {
    // The service runs in this process, so its descriptors are counted together with those the
    // test opened itself. The match is on the exact link text, so path must be absolute and free
    // of symbolic links. Returns -1 if /proc/self/fd cannot be listed.
    int cnt = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d)) {
        char link[4096];
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminating zero, so the string is built from the returned length. The
        // "." and ".." entries are not links, fail here and are skipped.
        ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == path)
            cnt++;
    }
    closedir(d);
    return cnt;
}

// Gives each test its own empty home directory and its own channel to the one registered service.
// The member functions open and opendir hide the C functions of the same names inside test bodies,
// where the C version needs a leading "::".
class FileSystem : public ::testing::Test {
  protected:
    // Runs once for the suite, and the dispatch setup comes before the service is registered on
    // the protocol.
    static void SetUpTestSuite() {
        test_dispatch_init();
        fs_proto = protocol_alloc();
        ini_file_system_service(fs_proto);
    }
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. fs_home
    // has to be set before the hooks are installed and the client is created, since the service
    // asks the hook for it.
    void SetUp() override {
        char tmpl[] = "/tmp/qrx-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fs_home = tmpl;
        fs_no_home = false;
        file_system_set_hooks(&test_hooks);
        client_ = std::make_unique<ServiceClient>(fs_proto, "FileSystem");
    }
    // The client and the channels go first and the directory last, so the files are removed once
    // the channels that used them are closed. The chmod lets rm enter directories whose
    // permissions a test has taken away.
    void TearDown() override {
        client_.reset();
        channel_pair_close_all();
        file_system_set_hooks(nullptr);
        sh("chmod -R u+rwx " + q(fs_home) + " 2>/dev/null; rm -rf " + q(fs_home));
    }
    std::string path(const std::string &name) const { return fs_home + "/" + name; }
    Fields call(const std::string &name, const std::vector<std::string> &args) {
        return client_->call(name, args);
    }
    // open: the handle ID, or "" (with the failure recorded) on an error.
    std::string open(const std::string &p, unsigned flags, const std::string &attrs = "null") {
        // The flags travel as a decimal number, and attrs is raw JSON, with null meaning that no
        // attributes are given.
        Fields f = call("open", {jstr(p), std::to_string(flags), attrs});
        EXPECT_EQ(f.size(), 2u);
        if (f.size() != 2 || !f[0].empty()) {
            ADD_FAILURE() << "open " << p << ": " << (f.empty() ? "" : f[0]);
            return "";
        }
        // The ID arrives as a JSON string, so the quotes are cut off: "\"FS7\"" becomes "FS7".
        // Callers pass it back through jstr.
        return f[1].substr(1, f[1].size() - 2);
    }
    // Takes the ID out of its quotes as open does; an empty JSON string, which is two characters
    // long, gives "".
    std::string opendir(const std::string &p) {
        Fields f = call("opendir", {jstr(p)});
        EXPECT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], "");
        return f.size() == 2 && f[1].size() > 2 ? f[1].substr(1, f[1].size() - 2) : "";
    }
    // The FileSystem code of a reply's error field (checking that it is the service's form).
    static long fs_code(const std::string &field) {
        std::string service;
        long code = error_code(field, &service);
        // The service name is compared only when there is a code. A field without one returns 0
        // and is then caught by the caller's own comparison.
        if (code != 0) {
            EXPECT_EQ(service, "FileSystem") << field;
        }
        return code;
    }
    std::unique_ptr<ServiceClient> client_;
};

// A plain TEST, which does not run the fixture's SetUpTestSuite, so it calls test_dispatch_init
// itself before it uses set_errno.
TEST(FileSystemErrors, TableOfCodes) {
    // The codes are neither one to one nor contiguous: EDESTADDRREQ and EPROTOTYPE share 0x10033,
    // ESHUTDOWN and ECONNRESET share 0x10036, and 0x10034 and 0x10037 do not occur. Clients see
    // these numbers, so an entry must not be renumbered to close a gap. An expected 0 means that
    // the errno has no FileSystem code.
    const struct {
        int err;
        int code;
    } cases[] = {
        {ERR_EOF, 0x10001},
        {ENOENT, 0x10002},
        {EACCES, 0x10003},
        {EPERM, 0x10004},
        {ESRCH, 0x10005},
        {EINTR, 0x10006},
        {EIO, 0x10007},
        {ENXIO, 0x10008},
        {E2BIG, 0x10009},
        {ENOEXEC, 0x1000a},
        {EBADF, 0x1000b},
        {ECHILD, 0x1000c},
        {EAGAIN, 0x1000d},
        {ENOMEM, 0x1000e},
        {EFAULT, 0x1000f},
        {EBUSY, 0x10010},
        {EEXIST, 0x10011},
        {EXDEV, 0x10012},
        {ENODEV, 0x10013},
        {ENOTDIR, 0x10014},
        {EISDIR, 0x10015},
        {EINVAL, 0x10016},
        {ENFILE, 0x10017},
        {EMFILE, 0x10018},
        {ENOTTY, 0x10019},
        {EFBIG, 0x1001a},
        {ENOSPC, 0x1001b},
        {ESPIPE, 0x1001c},
        {EROFS, 0x1001d},
        {EMLINK, 0x1001e},
        {EPIPE, 0x1001f},
        {EDEADLK, 0x10020},
        {ENOLCK, 0x10021},
        {EDOM, 0x10022},
        {ERANGE, 0x10023},
        {ENOSYS, 0x10024},
        {ENOTEMPTY, 0x10025},
        {ENAMETOOLONG, 0x10026},
        {ENOBUFS, 0x10027},
        {EISCONN, 0x10028},
        {ENOSTR, 0x10029},
        {EPROTO, 0x1002a},
        {EBADMSG, 0x1002b},
        {ENODATA, 0x1002c},
        {ETIME, 0x1002d},
        {ENOMSG, 0x1002e},
        {ETXTBSY, 0x1002f},
        {ELOOP, 0x10030},
        {ENOTBLK, 0x10031},
        {EMSGSIZE, 0x10032},
        {EDESTADDRREQ, 0x10033},
        {EPROTOTYPE, 0x10033},
        {ENOTCONN, 0x10035},
        {ESHUTDOWN, 0x10036},
        {ECONNRESET, 0x10036},
        {EOPNOTSUPP, 0x10038},
        {EAFNOSUPPORT, 0x10039},
        {EPFNOSUPPORT, 0x1003a},
        {EADDRINUSE, 0x1003b},
        {ENOTSOCK, 0x1003c},
        {ENETUNREACH, 0x1003d},
        {ENETRESET, 0x1003e},
        {ECONNABORTED, 0x1003f},
        {ETOOMANYREFS, 0x10040},
        {ETIMEDOUT, 0x10041},
        {ECONNREFUSED, 0x10042},
        {ENETDOWN, 0x10043},
        {EHOSTUNREACH, 0x10044},
        {EHOSTDOWN, 0x10045},
        {EINPROGRESS, 0x10046},
        {EALREADY, 0x10047},
        {ECANCELED, 0x10048},
        {EPROTONOSUPPORT, 0x10049},
        {ESOCKTNOSUPPORT, 0x1004a},
        {EADDRNOTAVAIL, 0x1004b},
        // Outside the table: the ordinary error object.
        {EOVERFLOW, 0},
        {EKEYREJECTED, 0},
        {ERR_INV_CONTEXT, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(file_system_error_code(c.err), c.code) << c.err;
    // A message slot counts by its base code.
    test_dispatch_init();
    EXPECT_EQ(file_system_error_code(set_errno(ENOENT, "no such thing")), 0x10002);
}

TEST_F(FileSystem, StatLstatFstatAgainstStatTool) {
    write_file(path("f"), "hello world");
    ASSERT_EQ(mkdir(path("d").c_str(), 0750), 0);
    ASSERT_EQ(symlink("f", path("l").c_str()), 0);
    // The link "l" tells the two commands apart: stat must follow it and report the 11 bytes of
    // "f", while lstat must report the link itself, whose size is 1, the length of its target "f".
    for (const char *name : {"f", "d", "l"}) {
        Fields f = call("stat", {jstr(path(name))});
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], "");
        EXPECT_EQ(f[1], attrs_by_stat_tool(path(name))) << name;
        f = call("lstat", {jstr(path(name))});
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[1], attrs_by_stat_tool(path(name), false)) << name;
    }
    std::string h = open(path("f"), 1);
    Fields f = call("fstat", {jstr(h)});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1], attrs_by_stat_tool(path("f")));

    // A missing file: the error and {}.
    f = call("stat", {jstr(path("missing"))});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(fs_code(f[0]), 0x10002);
    // The attributes field is sent on failure too, so the reply keeps its two fields and a client
    // can parse it the same way in both cases.
    EXPECT_EQ(f[1], "{}");
}

TEST_F(FileSystem, PathsUnderTheHomeDirectory) {
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    write_file(path("dir/sub"), "x");
    // Empty names the home directory; backslashes are separators; a relative path is under home.
    Fields f = call("realpath", {jstr("")});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1], jstr(fs_home));
    // The C++ literal holds one backslash, so the service receives dir\sub and has to treat it as
    // dir/sub.
    f = call("realpath", {jstr("dir\\sub")});
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1], jstr(path("dir/sub")));
    // A JSON null in place of the path acts like the empty string and names the home directory.
    f = call("realpath", {"null"});
    EXPECT_EQ(f[1], jstr(fs_home));

    // Without a home directory, empty and relative paths name nothing; absolute ones still work.
    fs_no_home = true;
    // The client was connected while a home directory existed, so this passes only if the service
    // asks the hook per request and keeps no earlier answer.
    for (const char *p : {"", "dir/sub"}) {
        f = call("stat", {jstr(p)});
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(fs_code(f[0]), 0x10002) << p;
    }
    f = call("stat", {jstr(path("dir/sub"))});
    EXPECT_EQ(f[0], "");
    f = call("user", {});
    ASSERT_EQ(f.size(), 5u);
    // The fifth field of user is the home directory, sent as null when there is none.
    EXPECT_EQ(f[4], "null");
}

TEST_F(FileSystem, LongPathsAndZeroBytesNameNothing) {
    // Each of these would once have named another, shorter path.
    std::string long_abs = "/" + std::string(4095, 'a');            // 4096 characters
    // Joined, this is home + "/" + name. With a home of 18 characters the name has 4077, and 18 +
    // 1 + 4077 = 4096, one more than the 4095 allowed. The relative name alone is within the
    // limit, so the length must be checked after joining.
    std::string long_rel = std::string(4095 - fs_home.size(), 'b'); // too long once joined
    // This is the file that a path cut at its zero byte would reach. It exists, so a wrong remove,
    // rename or copy would show in the check after the loop.
    write_file(path("cut"), "x");
    const struct {
        std::string path;
        long code;
    } cases[] = {
        {long_abs, 0x10026},
        {long_rel, 0x10026},
        {path("cut") + "\\u0000tail", 0x10016},
    };
    for (const auto &c : cases) {
        for (const char *cmd : {"stat", "lstat", "remove", "rmdir", "realpath", "readlink"}) {
            Fields f = call(cmd, {"\"" + c.path + "\""});
            ASSERT_FALSE(f.empty()) << cmd;
            EXPECT_EQ(fs_code(f[0]), c.code) << cmd << " " << c.path.size();
        }
        Fields f = call("open", {"\"" + c.path + "\"", "0", "null"});
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(fs_code(f[0]), c.code);
        EXPECT_EQ(f[1], "null");
        // The source is valid here and in the copy below, so the error has to come from checking
        // the destination, and before the source is touched.
        f = call("rename", {jstr(path("cut")), "\"" + c.path + "\""});
        EXPECT_EQ(fs_code(f[0]), c.code);
        f = call("copy", {jstr(path("cut")), "\"" + c.path + "\"", "false", "false"});
        EXPECT_EQ(fs_code(f[0]), c.code);
    }
    EXPECT_EQ(read_file(path("cut")), "x"); // nothing removed, renamed or overwritten
    // 4095 characters is still a path (too long for the kernel's name component, not for us).
    Fields f = call("stat", {jstr("/" + std::string(4094, 'a'))});
    EXPECT_EQ(fs_code(f[0]), 0x10026);
    // A name of 200 characters is within the file system's limit for one component, so the answer
    // is the plain "not found" code and not the one for a name that is too long.
    f = call("stat", {jstr(fs_home + "/" + std::string(200, 'c'))});
    EXPECT_EQ(fs_code(f[0]), 0x10002);
}

TEST_F(FileSystem, HandleIdFormsThatNameNothing) {
    write_file(path("f"), "abc");
    std::string h = open(path("f"), 1);
    ASSERT_EQ(h.substr(0, 2), "FS");
    // The digits of a live handle. Most of the bad forms below are built around them, so a lenient
    // parser would reach the open file and the test would notice.
    std::string n = h.substr(2);
    // A second channel to the same service, used below to show that a handle belongs to the
    // channel that opened it.
    ServiceClient other(fs_proto, "FileSystem");
    // 2^64 + n wraps onto n in a 64-bit parse; so do signs and spaces in strtoull.
    std::string wrap = add_decimal("18446744073709551616", n);
    // Covers a missing number, wrong case, trailing text, signs, a space, a short prefix, hex, an
    // overlong ID and overflow. The form with 300 zeros is refused although a few leading zeros
    // are accepted at the end of this test, so the length of an ID is bounded as well.
    std::vector<std::string> ids = {"FS",
                                    "fs" + n,
                                    "FS" + n + "x",
                                    "FS-" + n,
                                    "FS+" + n,
                                    "FS " + n,
                                    "F" + n,
                                    "FS0x1",
                                    "FS" + std::string(300, '0') + n,
                                    "FS99999999999999999999999"};
    ids.push_back("FS" + wrap);
    for (const std::string &id : ids) {
        // The place of the error field depends on the command: read and readdir reply with result,
        // error and end-of-file, while fstat puts the error first. The failing replies still carry
        // a placeholder of the right type for each other field.
        Fields f = call("read", {jstr(id), "0", "3"});
        ASSERT_EQ(f.size(), 3u) << id;
        EXPECT_EQ(f[0], "null");
        EXPECT_EQ(fs_code(f[1]), 0x1000b) << id;
        EXPECT_EQ(f[2], "false");
        f = call("fstat", {jstr(id)});
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(fs_code(f[0]), 0x1000b) << id;
        EXPECT_EQ(f[1], "{}");
        f = call("readdir", {jstr(id)});
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], "[]");
        EXPECT_EQ(fs_code(f[1]), 0x1000b);
        EXPECT_EQ(f[2], "false");
        // These three reply with the error alone. Each needs its full argument list, so that the
        // refusal comes from the ID and not from a malformed request.
        for (const char *cmd : {"close", "fsetstat", "write"}) {
            std::vector<std::string> args = {jstr(id)};
            if (std::string(cmd) == "fsetstat")
                args.push_back("{}");
            if (std::string(cmd) == "write") {
                args.push_back("0");
                args.push_back(base64("zz"));
            }
            f = call(cmd, args);
            ASSERT_EQ(f.size(), 1u) << cmd;
            EXPECT_EQ(fs_code(f[0]), 0x1000b) << cmd << " " << id;
        }
    }
    // Another channel's handle is not this channel's.
    Fields f = other.call("read", {jstr(h), "0", "3"});
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(fs_code(f[1]), 0x1000b);
    EXPECT_EQ(read_file(path("f")), "abc");
    // The handle itself still works, with leading zeros too.
    f = call("read", {jstr("FS000" + n), "0", "3"});
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(binary_value(f[0]), "abc");
}

TEST_F(FileSystem, ReadAndWriteAtOffsetsAgainstDdAndCmp) {
    // The file has 70 blocks of 1000 bytes, 70000 in all; the offsets below are chosen around that
    // end. The copy receives the same writes through dd.
    std::string data = path("data");
    std::string copy = path("copy");
    sh("dd if=/dev/urandom of=" + q(data) + " bs=1000 count=70 2>/dev/null");
    sh("cp " + q(data) + " " + q(copy));
    std::string h = open(data, 3);
    // The edge cases are a read across the end (offset 69990 yields 10 of the 100 bytes) and one
    // exactly at the end (offset 70000 yields none). Both must report end of file; the other reads
    // are filled completely and must not.
    const struct {
        long offset;
        unsigned size;
    } reads[] = {{0, 100}, {12345, 5000}, {69990, 100}, {70000, 10}, {1, 1}};
    for (const auto &r : reads) {
        Fields f = call("read", {jstr(h), std::to_string(r.offset), std::to_string(r.size)});
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[1], "");
        // A block size of 1 makes skip and count plain byte numbers, so dd returns exactly the
        // requested range or what is left of it.
        std::string want = sh("dd if=" + q(data) + " bs=1 skip=" + std::to_string(r.offset) +
                              " count=" + std::to_string(r.size) + " 2>/dev/null");
        EXPECT_EQ(binary_value(f[0]), want) << r.offset;
        EXPECT_EQ(f[2], want.size() < r.size ? "true" : "false") << r.offset;
    }
    // One write at the start, one of 9000 bytes in the middle, and one across the end: 12 bytes at
    // offset 69998 make the file grow to 70010.
    const struct {
        long offset;
        std::string bytes;
    } writes[] = {{0, "start"}, {4096, std::string(9000, '\3')}, {69998, "past the end"}};
    for (const auto &w : writes) {
        Fields f = call("write", {jstr(h), std::to_string(w.offset), base64(w.bytes)});
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0], "");
        std::string tmp = path("piece");
        write_file(tmp, w.bytes);
        // conv=notrunc keeps the rest of the copy; without it dd would cut the file at the seek
        // position before writing.
        sh("dd if=" + q(tmp) + " of=" + q(copy) + " bs=1 seek=" + std::to_string(w.offset) +
           " conv=notrunc 2>/dev/null");
    }
    // Starts at -1 so that the check also fails if the shell could not be started at all.
    int status = -1;
    sh("cmp " + q(data) + " " + q(copy), &status);
    EXPECT_EQ(status, 0);
}

TEST_F(FileSystem, ReadAtTheCurrentPositionAndPastTheEnd) {
    write_file(path("f"), std::string(50, 'x') + "0123456789");
    // The file has 60 bytes: 50 times "x", then the ten digits.
    std::string h = open(path("f"), 0); // flags 0: read-only
    // Offset 0 does not move the position; -1 reads from it and moves it.
    Fields f = call("read", {jstr(h), "0", "5"});
    EXPECT_EQ(binary_value(f[0]), "xxxxx");
    // The earlier read at offset 0 left the position at 0, so 52 bytes from there are the 50 "x"
    // and "01". The position is then 52, and the next read gets "234".
    f = call("read", {jstr(h), "-1", "52"});
    EXPECT_EQ(binary_value(f[0]), std::string(50, 'x') + "01");
    f = call("read", {jstr(h), "-1", "3"});
    EXPECT_EQ(binary_value(f[0]), "234");
    // The read ends at position 55 of 60 and got all it asked for, so it is not end of file.
    EXPECT_EQ(f[2], "false");
    // 100 bytes asked of 60: all 60 and end of file.
    f = call("read", {jstr(h), "0", "100"});
    EXPECT_EQ(binary_value(f[0]).size(), 60u);
    EXPECT_EQ(f[2], "true");
    // A write on a read-only handle fails and writes nothing.
    f = call("write", {jstr(h), "0", base64("zz")});
    // The code is the one for a bad descriptor, the same that an unknown handle gives, although
    // this handle is valid for reading.
    EXPECT_EQ(fs_code(f[0]), 0x1000b);
    EXPECT_EQ(read_file(path("f")).substr(0, 2), "xx");
}

TEST_F(FileSystem, ReadSizeIsBounded) {
    write_file(path("f"), "abc");
    std::string h = open(path("f"), 1);
    // The sizes are one byte above 16 MiB, the largest 64-bit value, and 2^32, which would turn
    // into 0 if the size were cut to 32 bits. All must be refused, with end-of-file false so that
    // a client does not take the refusal for the end of the data.
    for (const char *size : {"16777217", "18446744073709551615", "4294967296"}) {
        Fields f = call("read", {jstr(h), "0", size});
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], "null");
        EXPECT_EQ(fs_code(f[1]), 0x1000e) << size;
        EXPECT_EQ(f[2], "false");
    }
    // The limit itself is allowed, and asking for far more than the file holds returns its 3 bytes
    // with end of file.
    Fields f = call("read", {jstr(h), "0", std::to_string(FS_MAX_READ_SIZE)});
    EXPECT_EQ(binary_value(f[0]), "abc");
    EXPECT_EQ(f[2], "true");
}

TEST_F(FileSystem, WriteToAFullDeviceReportsTheError) {
    // On Linux, writes to /dev/full fail with ENOSPC. Offset -1 writes at the current position.
    std::string h = open("/dev/full", 2);
    Fields f = call("write", {jstr(h), "-1", base64("abc")});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(fs_code(f[0]), 0x1001b);
}

TEST_F(FileSystem, OpenFlagsAndCreationMode) {
    // The umask belongs to the process, and the service runs in this one, so setting it here fixes
    // the modes of the files the service creates. It is put back at the end for the tests that
    // follow.
    mode_t old = umask(022);
    // The flags are bits, as the calls in this test show: 2 is write, 4 append, 8 create, 0x10
    // truncate and 0x20 exclusive, so 0x0A is 2 + 8. Without attributes the new file ends up as
    // 0755 under umask 022.
    std::string h = open(path("new"), 0x0A); // write, create
    Fields f = call("stat", {jstr(path("new"))});
    EXPECT_NE(f[1].find("\"Permissions\":" + std::to_string(S_IFREG | 0755)), std::string::npos)
        << f[1];
    call("close", {jstr(h)});
    // 384 is 0600 in octal, which umask 022 leaves unchanged.
    h = open(path("new600"), 0x0A, "{\"Permissions\":384}");
    f = call("stat", {jstr(path("new600"))});
    EXPECT_NE(f[1].find("\"Permissions\":" + std::to_string(S_IFREG | 0600)), std::string::npos);
    // Exclusive creation of an existing file fails and takes no handle.
    f = call("open", {jstr(path("new")), "42", "null"});
    EXPECT_EQ(fs_code(f[0]), 0x10011);
    EXPECT_EQ(f[1], "null");
    // Truncate and append.
    write_file(path("t"), "0123456789");
    // 0x16 is 2 + 4 + 0x10. Opening must drop the ten digits, and the two writes must then follow
    // each other, giving "abcd".
    h = open(path("t"), 0x16); // write, append, truncate
    call("write", {jstr(h), "-1", base64("ab")});
    call("write", {jstr(h), "-1", base64("cd")});
    EXPECT_EQ(read_file(path("t")), "abcd");
    umask(old);
}

TEST_F(FileSystem, RequestsQueuedBehindAFailedOpenGetEbadf) {
    write_file(path("f"), "abc");
    std::string h = open(path("f"), 1);
    // Handle numbers are given out in sequence, so the next open will take the number after this
    // one. That lets a client, and this test, address a handle before its open has been answered.
    uint64_t next = std::stoull(h.substr(2)) + 1;
    std::string id = "FS" + std::to_string(next);
    // One injection: the open of a missing file, then commands on the number it will take.
    std::string bytes = client_->command_bytes("o", "open", {jstr(path("missing")), "1", "null"}) +
                        client_->command_bytes("r", "read", {jstr(id), "0", "10"}) +
                        client_->command_bytes("s", "fstat", {jstr(id)}) +
                        client_->command_bytes("c", "close", {jstr(id)});
    // All the commands are injected together, so the later ones are already waiting when the open
    // is still in progress. Replies are then picked by their tokens, such as "o" and "r".
    channel_pair_inject(client_->channel(), bytes);
    Fields f = client_->reply("o");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(fs_code(f[0]), 0x10002);
    EXPECT_EQ(f[1], "null");
    f = client_->reply("r");
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], "null");
    EXPECT_EQ(fs_code(f[1]), 0x1000b);
    f = client_->reply("s");
    EXPECT_EQ(fs_code(f[0]), 0x1000b);
    EXPECT_EQ(f[1], "{}");
    f = client_->reply("c");
    EXPECT_EQ(fs_code(f[0]), 0x1000b);

    // The same behind a successful open: they run after it, in order; after close, EBADF. The
    // failed open used its number up.
    id = "FS" + std::to_string(next + 1);
    bytes = client_->command_bytes("o2", "open", {jstr(path("f")), "1", "null"}) +
            client_->command_bytes("r2", "read", {jstr(id), "0", "10"}) +
            client_->command_bytes("c2", "close", {jstr(id)}) +
            client_->command_bytes("r3", "read", {jstr(id), "0", "10"});
    channel_pair_inject(client_->channel(), bytes);
    f = client_->reply("o2");
    EXPECT_EQ(f[1], jstr(id));
    f = client_->reply("r2");
    EXPECT_EQ(binary_value(f[0]), "abc");
    f = client_->reply("c2");
    EXPECT_EQ(f[0], "");
    // This read was sent before the close was answered, yet must run after it, so it finds no
    // handle.
    f = client_->reply("r3");
    EXPECT_EQ(fs_code(f[1]), 0x1000b);
    EXPECT_EQ(fds_open_on(path("f")), 1); // only the first handle's
}

TEST_F(FileSystem, ReaddirAgainstLsF) {
    std::string dir = path("many");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // File number i has i bytes, so the sizes all differ and attributes attached to the wrong name
    // would be noticed.
    for (int i = 0; i < 130; i++)
        write_file(dir + "/e" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    std::vector<std::string> want;
    // ls -f lists entries unsorted, in directory order, and includes "." and "..", which the
    // service leaves out. The later comparison is therefore one of order as well as of names.
    std::istringstream ls(sh("ls -f " + q(dir)));
    for (std::string line; std::getline(ls, line);) {
        if (line != "." && line != "..")
            want.push_back(line);
    }
    std::string h = opendir(dir);
    std::vector<std::string> got;
    bool eof = false;
    // There are 131 entries, 130 files and the link, so with at most 64 per reply three calls are
    // enough: 64, 64 and 3. The bound of 10 stops the loop if end of file is never reported.
    for (int calls = 0; !eof && calls < 10; calls++) {
        Fields f = call("readdir", {jstr(h)});
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[1], "");
        eof = f[2] == "true";
        // Group 1 is the name, group 2 the optional Attrs member, group 3 its object. The pattern
        // relies on the attributes object having no nested braces and on the names having no
        // quotes.
        std::regex entry("\\{\"FileName\":\"([^\"]*)\"(,\"Attrs\":(\\{[^}]*\\}))?\\}");
        size_t n = 0;
        for (std::sregex_iterator it(f[0].begin(), f[0].end(), entry), end; it != end; ++it) {
            std::string name = (*it)[1];
            got.push_back(name);
            n++;
            if (name == "dangling") {
                EXPECT_FALSE((*it)[2].matched) << "no Attrs for a link that stats nowhere";
            } else {
                // The + binds more tightly than the +=, so dir + "/" makes a temporary string,
                // name is appended to that, and dir stays unchanged.
                EXPECT_EQ((*it)[3].str(), attrs_by_stat_tool(dir + "/" += name)) << name;
            }
        }
        EXPECT_LE(n, 64u);
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(got, want);
    call("close", {jstr(h)});
}

TEST_F(FileSystem, ReaddirOfExactly64EntriesThenAnEmptyEnd) {
    std::string dir = path("d64");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < 64; i++)
        write_file(dir + "/" + std::to_string(i), "");
    std::string h = opendir(dir);
    Fields f = call("readdir", {jstr(h)});
    ASSERT_EQ(f.size(), 3u);
    // Each entry has two opening braces, its own and that of its Attrs, so 128 braces mean 64
    // entries.
    EXPECT_EQ(std::count(f[0].begin(), f[0].end(), '{') / 2, 64);
    // The reply is full, so the service does not yet say that nothing follows, even though all
    // entries are out. The client needs one more call, which brings the empty list with end of
    // file.
    EXPECT_EQ(f[2], "false");
    f = call("readdir", {jstr(h)});
    EXPECT_EQ(f[0], "[]");
    EXPECT_EQ(f[1], "");
    EXPECT_EQ(f[2], "true");
    // Closing a directory handle closes its stream; the handle then names nothing.
    EXPECT_EQ(fds_open_on(dir), 1);
    f = call("close", {jstr(h)});
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(fds_open_on(dir), 0);
    f = call("readdir", {jstr(h)});
    EXPECT_EQ(fs_code(f[1]), 0x1000b);
    // readdir of a file handle: an empty list, EBADF, false.
    write_file(path("f"), "");
    // The handle is valid but was opened by open, not opendir, so readdir must check the kind of
    // handle and not just that it exists.
    std::string fh = open(path("f"), 1);
    f = call("readdir", {jstr(fh)});
    EXPECT_EQ(f[0], "[]");
    EXPECT_EQ(fs_code(f[1]), 0x1000b);
    EXPECT_EQ(f[2], "false");
}

TEST_F(FileSystem, HandlesFollowTheirFileAfterRenameAndUnlink) {
    // fsetstat sets the times of the open file, not of whatever has its name now.
    write_file(path("a"), "first");
    std::string h = open(path("a"), 3);
    ASSERT_EQ(rename(path("a").c_str(), path("a.moved").c_str()), 0);
    write_file(path("a"), "second");
    // Taken after the new "a" exists, so that any change made to it through the old handle would
    // show.
    std::string before = attrs_by_stat_tool(path("a"));
    // The times are in milliseconds: 1000000000000 becomes 1000000000 seconds in the output of
    // stat.
    Fields f = call("fsetstat", {jstr(h), "{\"ATime\":1000000000000,\"MTime\":1100000000000}"});
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(trim(sh("stat -c '%X %Y' " + q(path("a.moved")))), "1000000000 1100000000");
    EXPECT_EQ(attrs_by_stat_tool(path("a")), before);

    // readdir stats the entries of the directory it opened.
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    write_file(path("d/x"), "12345");
    // The directory is opened, moved away, and replaced by another of the same name with its own
    // "x". The sizes differ, 5 against 1, so looking up entries by the saved path instead of the
    // open directory would report the wrong one.
    std::string dh = opendir(path("d"));
    ASSERT_EQ(rename(path("d").c_str(), path("d.moved").c_str()), 0);
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    write_file(path("d/x"), "1");
    f = call("readdir", {jstr(dh)});
    EXPECT_NE(f[0].find("\"FileName\":\"x\",\"Attrs\":{\"Size\":5,"), std::string::npos) << f[0];
}

TEST_F(FileSystem, PartialSetstatKeepsWhatIsAbsent) {
    write_file(path("f"), "data");
    ASSERT_EQ(chown(path("f").c_str(), getuid(), 4242), 0) << "needs root";
    // The first element is the access time and the second the modification time. Both are set to
    // known values, so that an attribute missing from a request can be seen to stay as it was.
    struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
    // The cases run in order on one file and build on each other: the group stays 4343 from the
    // third case on, and the size stays 2 after the first. Inserting or moving a case means
    // working out the expected values of those after it again. Times go in as milliseconds and are
    // read back as seconds, so 1234000 gives 1234.
    const struct {
        std::string attrs;
        std::string want; // stat -c '%u %g %X %Y %s'
    } cases[] = {
        // A new size moves the mtime to now; later cases set it.
        {"{\"Size\":2}", std::to_string(getuid()) + " 4242 1500000000 "},
        {"{\"UID\":" + std::to_string(getuid()) + "}",
         std::to_string(getuid()) + " 4242 1500000000 "},
        {"{\"GID\":4343,\"MTime\":1600000000000}",
         std::to_string(getuid()) + " 4343 1500000000 1600000000 2"},
        {"{\"GID\":4343}", std::to_string(getuid()) + " 4343 1500000000 1600000000 2"},
        {"{\"ATime\":1700000000000}", std::to_string(getuid()) + " 4343 1700000000 1600000000 2"},
        {"{\"MTime\":1234000}", std::to_string(getuid()) + " 4343 1700000000 1234 2"},
        {"{\"UID\":" + std::to_string(getuid()) + "}",
         std::to_string(getuid()) + " 4343 1700000000 1234 2"},
        {"{}", std::to_string(getuid()) + " 4343 1700000000 1234 2"},
    };
    for (const auto &c : cases) {
        Fields f = call("setstat", {jstr(path("f")), c.attrs});
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0], "") << c.attrs;
        // A want without the mtime and size compares only the start.
        std::string got = trim(sh("stat -c '%u %g %X %Y %s' " + q(path("f"))));
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.attrs;
    }
    // The same through a handle.
    std::string h = open(path("f"), 3);
    Fields f = call("fsetstat", {jstr(h), "{\"GID\":4444,\"MTime\":2000}"});
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(trim(sh("stat -c '%u %g %X %Y %s' " + q(path("f")))),
              std::to_string(getuid()) + " 4444 1700000000 2 2");
    // Permissions with the set-user-ID bit survive a change of owner in the same request.
    f = call("setstat", {jstr(path("f")), "{\"Permissions\":2541,\"UID\":0,\"GID\":0}"});
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(trim(sh("stat -c '%a %u %g' " + q(path("f")))), "4755 0 0");
}

TEST_F(FileSystem, UnknownAttributeMemberClosesTheChannel) {
    write_file(path("f"), "x");
    // Uses send and not call, since the channel is closed and there is no reply to wait for. The
    // valid Size of 0 comes before the unknown member: if attributes were applied while being
    // parsed, the file would be emptied before the error was found.
    client_->send("1", "setstat", {jstr(path("f")), "{\"Size\":0,\"Owner\":5}"});
    EXPECT_TRUE(
        test_run_until([&] { return client_->channel()->state == ChannelStateDisconnected; }));
    EXPECT_EQ(read_file(path("f")), "x");
}

TEST_F(FileSystem, CopyAgainstCpPreserve) {
    sh("dd if=/dev/urandom of=" + q(path("src")) + " bs=1000 count=40 2>/dev/null");
    // The owner must be set before the mode, because chown clears the set-user-ID and set-group-ID
    // bits in 06751 that the copy is to preserve.
    ASSERT_EQ(chown(path("src").c_str(), 1234, 5678), 0) << "needs root";
    ASSERT_EQ(chmod(path("src").c_str(), 06751), 0);
    struct timespec times[2] = {{1400000000, 0}, {1450000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("src").c_str(), times, 0), 0);
    // Destinations that exist and are longer than the source.
    std::string longer(100000, 'L');
    write_file(path("ours"), longer);
    write_file(path("theirs"), longer);
    Fields f = call("copy", {jstr(path("src")), jstr(path("ours")), "true", "true"});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], "");
    sh("cp --preserve=mode,ownership,timestamps " + q(path("src")) + " " + q(path("theirs")));
    int status = -1;
    sh("cmp " + q(path("ours")) + " " + q(path("theirs")), &status);
    EXPECT_EQ(status, 0);
    // The access time is left out, as cmp has just read both files and may have changed it.
    const std::string fmt = "stat -c '%s %a %u %g %Y' ";
    EXPECT_EQ(sh(fmt + q(path("ours"))), sh(fmt + q(path("theirs"))));
    // Checked against fixed values too, so the test does not rest on the two copies merely being
    // equal.
    EXPECT_EQ(trim(sh(fmt + q(path("ours")))), "40000 6751 1234 5678 1450000000");

    // Onto itself: intact.
    std::string before = read_file(path("src"));
    // Truncating the destination on open would empty the source as well, because they are the same
    // file.
    f = call("copy", {jstr(path("src")), jstr(path("src")), "false", "false"});
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(read_file(path("src")), before);

    // Without ownership and permissions: a new file gets 0775 under the umask.
    mode_t old = umask(022);
    f = call("copy", {jstr(path("src")), jstr(path("plain")), "false", "false"});
    umask(old);
    EXPECT_EQ(f[0], "");
    // The modification time is carried over even with both flags false, while the owner is the
    // process's own and the mode is 0775 & ~022 = 0755.
    EXPECT_EQ(trim(sh("stat -c '%a %u %Y' " + q(path("plain")))),
              "755 " + std::to_string(getuid()) + " 1450000000");
}

TEST_F(FileSystem, CopyWithAFifoAtEitherEndFailsAtOnce) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    write_file(path("src"), "abc");
    // Neither end blocks the dispatch thread: with no peer on the FIFO these would stall.
    Fields f = call("copy", {jstr(path("fifo")), jstr(path("dst")), "false", "false"});
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(fs_code(f[0]), 0x10016);
    f = call("copy", {jstr(path("src")), jstr(path("fifo")), "false", "false"});
    EXPECT_EQ(fs_code(f[0]), 0x10008); // ENXIO: no reader
    f = call("copy", {jstr(path("nothing")), jstr(path("dst")), "false", "false"});
    EXPECT_EQ(fs_code(f[0]), 0x10002);
    struct stat st;
    // Two of the copies above named "dst" and failed on their source, so a failing source must be
    // detected before the destination is created.
    EXPECT_NE(stat(path("dst").c_str(), &st), 0);
}

TEST_F(FileSystem, ImmediateCommandsAgainstTheTools) {
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_file(path("real/file"), "x");
    // "rel" points to the file by a relative target and "abs" points to "rel" by an absolute one.
    // realpath must follow both steps down to real/file, while readlink must return just the next
    // target, as stored.
    ASSERT_EQ(symlink("real/file", path("rel").c_str()), 0);
    ASSERT_EQ(symlink(path("rel").c_str(), path("abs").c_str()), 0);
    for (const char *name : {"rel", "abs", "real/../real/file", "real"}) {
        Fields f = call("realpath", {jstr(path(name))});
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], "");
        EXPECT_EQ(f[1], jstr(trim(sh("realpath " + q(path(name)))))) << name;
    }
    for (const char *name : {"rel", "abs"}) {
        Fields f = call("readlink", {jstr(path(name))});
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0], "");
        EXPECT_EQ(f[1], jstr(trim(sh("readlink " + q(path(name)))))) << name;
    }
    Fields f = call("realpath", {jstr(path("missing"))});
    EXPECT_EQ(fs_code(f[0]), 0x10002);
    EXPECT_EQ(f[1], "null");
    f = call("readlink", {jstr(path("real"))});
    EXPECT_EQ(fs_code(f[0]), 0x10016);
    // On failure readlink sends an empty string, where realpath sends null.
    EXPECT_EQ(f[1], "\"\"");

    // symlink stores a relative target as the absolute path under home.
    f = call("symlink", {jstr(path("made")), jstr("real/file")});
    EXPECT_EQ(f[0], "");
    EXPECT_EQ(trim(sh("readlink " + q(path("made")))), path("real/file"));

    // mkdir (0777 under the umask, or Permissions), rename, rmdir, remove.
    mode_t old = umask(022);
    f = call("mkdir", {jstr("newdir"), "null"});
    EXPECT_EQ(f[0], "");
    // 448 is 0700 in octal; umask 022 takes nothing away from it.
    f = call("mkdir", {jstr("private"), "{\"Permissions\":448}"});
    umask(old);
    EXPECT_EQ(trim(sh("stat -c '%a' " + q(path("newdir")) + " " + q(path("private")))), "755\n700");
    f = call("mkdir", {jstr("newdir"), "null"});
    EXPECT_EQ(fs_code(f[0]), 0x10011);
    f = call("rename", {jstr("newdir"), jstr("renamed")});
    EXPECT_EQ(f[0], "");
    f = call("rmdir", {jstr("real")});
    // The directory still holds "file", so rmdir fails with the code for ENOTEMPTY and the
    // directory stays for the steps below.
    EXPECT_EQ(fs_code(f[0]), 0x10025);
    f = call("rmdir", {jstr("renamed")});
    EXPECT_EQ(f[0], "");
    f = call("remove", {jstr("real/file")});
    EXPECT_EQ(f[0], "");
    // remove also deletes a directory once it is empty; the step before took away its one file.
    f = call("remove", {jstr("real")});
    EXPECT_EQ(f[0], "");
    // The final listing confirms that the removed and renamed names are gone and that the links
    // remain, although their target no longer exists.
    EXPECT_EQ(trim(sh("ls " + q(fs_home))), "abs\nmade\nprivate\nrel");
}

TEST_F(FileSystem, UserAndRoots) {
    Fields f = call("user", {});
    ASSERT_EQ(f.size(), 5u); // no error field
    EXPECT_EQ(f[0], std::to_string(getuid()));
    EXPECT_EQ(f[1], std::to_string(geteuid()));
    EXPECT_EQ(f[2], std::to_string(getgid()));
    EXPECT_EQ(f[3], std::to_string(getegid()));
    EXPECT_EQ(f[4], jstr(fs_home));
    f = call("roots", {});
    ASSERT_EQ(f.size(), 2u);
    // Here the list comes first and the error second.
    EXPECT_EQ(f[0], "[{\"FileName\":\"/\",\"Attrs\":" + attrs_by_stat_tool("/") + "}]");
    EXPECT_EQ(f[1], "");
}

TEST_F(FileSystem, ChannelCloseWithAReadInFlightAndWritesQueued) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The test holds both ends, so the service's open does not wait for a peer.
    int keep = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    std::string h = open(fifo, 3);
    // One descriptor is the test's own and one the service's.
    ASSERT_EQ(fds_open_on(fifo), 2);
    // The FIFO is empty, so this read blocks on a worker, and the two writes to the same handle
    // have to wait behind it.
    client_->send("r", "read", {jstr(h), "-1", "100"});
    client_->send("w1", "write", {jstr(h), "-1", base64("queued1")});
    client_->send("w2", "write", {jstr(h), "-1", base64("queued2")});
    test_run_ready();
    EXPECT_FALSE(client_->has_reply("r"));
    {
        LogCapture log(0);
        channel_pair_inject_eof(client_->channel());
        test_run_ready();
        EXPECT_TRUE(log.contains("file handle left open by client: " + h)) << log.text();
    }
    // The read is still on its worker: its descriptor stays until it completes.
    EXPECT_EQ(fds_open_on(fifo), 2);
    // One byte lets the blocked read return. The service can then close its descriptor, which
    // leaves the test's own as the only one.
    ASSERT_EQ(write(keep, "z", 1), 1);
    EXPECT_TRUE(test_run_until([&] { return fds_open_on(fifo) == 1; }));
    test_run_ready();
    // The queued writes were never done, and nothing was answered.
    char buf[64];
    errno = 0;
    // The worker's read took the "z", so the FIFO is empty unless a queued write was carried out
    // after the channel had gone. errno is cleared first so that EAGAIN can come from this call
    // alone.
    EXPECT_EQ(read(keep, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(client_->messages().empty());
    close(keep);
}

TEST_F(FileSystem, ChannelCloseWithIdleHandlesClosesThem) {
    write_file(path("f"), "x");
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    // The IDs are ignored on purpose: the handles are left open for the channel's end to close,
    // two on one file to show that each is closed.
    open(path("f"), 1);
    open(path("f"), 1);
    opendir(path("d"));
    EXPECT_EQ(fds_open_on(path("f")), 2);
    EXPECT_EQ(fds_open_on(path("d")), 1);
    channel_pair_inject_eof(client_->channel());
    test_run_ready();
    EXPECT_EQ(fds_open_on(path("f")), 0);
    EXPECT_EQ(fds_open_on(path("d")), 0);
}

TEST_F(FileSystem, WriteMessageCutInsideItsDataWritesNothing) {
    write_file(path("f"), "original");
    // Flag 2 opens for writing without truncating, so "original" stays until a write changes it.
    std::string h = open(path("f"), 2);
    // The 11 bytes become 16 base64 characters in quotes, and half of that is the opening quote
    // and 8 characters, enough to decode to "replac". Writing the data as it is decoded would thus
    // already damage the file, so the service must have the whole message before it writes.
    std::string b64 = base64("replacement");
    // The message ends inside the data string, then the stream ends too.
    std::string bytes = host_test::encode_field("C") + host_test::encode_field("9") +
                        host_test::encode_field("FileSystem") + host_test::encode_field("write") +
                        host_test::encode_field(jstr(h)) + host_test::encode_field("0") +
                        b64.substr(0, b64.size() / 2) + "\3\1";
    channel_pair_inject(client_->channel(), bytes);
    EXPECT_TRUE(
        test_run_until([&] { return client_->channel()->state == ChannelStateDisconnected; }));
    test_run_ready();
    EXPECT_EQ(read_file(path("f")), "original");
    // The channel's end also closes the handle that the broken request referred to.
    EXPECT_EQ(fds_open_on(path("f")), 0);
}

} // namespace
