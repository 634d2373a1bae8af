// Memory maps from /proc/<pid>/maps: the merge rules on crafted maps text (whole lines however
// the text is split, long paths, odd names, device numbers), and the map of a real process
// compared with /proc and stat().
#include "system/linux/proc_maps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "system/linux/linux_context.h"
#include "system/linux/linux_sys.h"
#include "system/linux/linux_test_support.h"

using namespace lxtest;

namespace {

// A region in a form that compares and prints in one line.
struct R {
    uint64_t addr;
    uint64_t size;
    uint64_t file_offs;
    // Counts only the bytes backed by the file, so it falls below size when anonymous memory has
    // been joined on: one mapped page followed by two anonymous ones gives size 0x3000 and
    // file_size 0x1000.
    uint64_t file_size;
    int bss;
    uint32_t flags;
    std::string file;
    // Compares the members above and nothing else. The device and inode are not among them, so a
    // wrong number there passes every comparison of R and needs a check on the MemoryRegion
    // itself.
    bool operator==(const R &) const = default;
};

std::ostream &operator<<(std::ostream &os, const R &r) {
    return os << std::hex << "{" << r.addr << "+" << r.size << " offs " << r.file_offs << " fsize "
              << r.file_size << (r.bss ? " bss" : "") << " flags " << r.flags << " " << r.file
              << "}";
}

// Copies each region, name included, into values that stay usable after the map has been cleared
// and its array freed.
std::vector<R> regions(const MemoryMap &map) {
    std::vector<R> out;
    for (uint32_t i = 0; i < map.region_cnt; i++) {
        const MemoryRegion &m = map.regions[i];
        out.push_back({m.addr, m.size, m.file_offs, m.file_size, m.bss, m.flags,
                       m.file_name != nullptr ? m.file_name : ""});
        // Checked here because R does not carry this field, so every parse in these tests covers
        // it. EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(m.valid, 0xFu);
    }
    return out;
}

// Parses text fed in pieces of the given size (0: all at once).
std::vector<R> parse(const std::string &text, size_t piece = 0, MemoryMap *keep = nullptr) {
    MemoryMap local = {};
    // With keep, the regions are added to the caller's map, which the caller must later clear and
    // free. Without it, the local map is released before returning.
    MemoryMap *map = keep != nullptr ? keep : &local;
    ProcMapsParser p;
    proc_maps_begin(&p, map);
    // One more than the length makes the loop below run once: for 10 characters the piece is 11,
    // min() cuts it to 10, and pos then moves to 11 and ends the loop.
    if (piece == 0)
        piece = text.size() + 1;
    for (size_t pos = 0; pos < text.size(); pos += piece)
        proc_maps_feed(&p, text.data() + pos, std::min(piece, text.size() - pos));
    // Must follow the last piece: a final line without a newline is only known to be complete
    // here, and one of the MergeRules cases depends on it.
    proc_maps_end(&p);
    // Copied before the cleanup below, which releases the names and the array.
    std::vector<R> out = regions(*map);
    if (keep == nullptr) {
        context_clear_memory_map(&local);
        loc_free(local.regions);
    }
    return out;
}

constexpr uint32_t RD = MM_FLAG_READ;
constexpr uint32_t WR = MM_FLAG_WRITE;
constexpr uint32_t EX = MM_FLAG_EXECUTE;

// Four mappings that adjoin both in memory and in the file. The first two become one region of
// 0x1000 + 0x2000 = 0x3000 bytes with the flags of both. That region is executable, so the third
// mapping starts a new one at 0x403000, which the fourth joins. The heap line added by the test
// then extends its size to 0x3000, while file_size stays 0x2000.
const char EXE_LINES[] = "00400000-00401000 r--p 00000000 08:01 1234 /usr/bin/prog\n"
                         "00401000-00403000 r-xp 00001000 08:01 1234 /usr/bin/prog\n"
                         "00403000-00404000 r--p 00003000 08:01 1234 /usr/bin/prog\n"
                         "00404000-00405000 rw-p 00004000 08:01 1234 /usr/bin/prog\n";

TEST(ProcMapsParse, MergeRules) {
    const struct {
        const char *what;
        std::string text;
        // Regions in map order. In the BSS case file_offs continues from the text before it,
        // 0x1000 + 0x2000 = 0x3000, with file_size 0. In the no-merge case the last two lines
        // adjoin in memory, but the file jumps from 0x2000 + 0x1000 = 0x3000 to 0x4000, so they
        // stay apart.
        std::vector<R> expected;
    } cases[] = {
        {"text, data and the anonymous memory after the data",
         "00401000-00403000 r-xp 00000000 08:01 1234 /usr/bin/prog\n"
         "00403000-00404000 rw-p 00002000 08:01 1234 /usr/bin/prog\n"
         "00404000-00406000 rw-p 00000000 00:00 0 \n",
         {{0x401000, 0x2000, 0, 0x2000, 0, RD | EX, "/usr/bin/prog"},
          {0x403000, 0x3000, 0x2000, 0x1000, 0, RD | WR, "/usr/bin/prog"}}},
        {"anonymous memory after text is a BSS region of its own",
         "00401000-00403000 r-xp 00001000 08:01 1234 /usr/bin/prog\n"
         "00403000-00404000 rw-p 00000000 00:00 0\n",
         {{0x401000, 0x2000, 0x1000, 0x2000, 0, RD | EX, "/usr/bin/prog"},
          {0x403000, 0x1000, 0x3000, 0, 1, RD | WR, "/usr/bin/prog"}}},
        {"a mapping merges into the one before unless that is executable; the heap is BSS",
         std::string(EXE_LINES) + "00405000-00406000 rw-p 00000000 00:00 0 [heap]\n",
         {{0x400000, 0x3000, 0, 0x3000, 0, RD | EX, "/usr/bin/prog"},
          {0x403000, 0x3000, 0x3000, 0x2000, 0, RD | WR, "/usr/bin/prog"}}},
        {"no merge across another inode, a gap in memory or in the file",
         "00400000-00401000 r--p 00000000 08:01 1234 /a\n"
         "00401000-00402000 r--p 00001000 08:01 99 /b\n"
         "00403000-00404000 r--p 00002000 08:01 99 /b\n"
         "00404000-00405000 r--p 00004000 08:01 99 /b\n",
         {{0x400000, 0x1000, 0, 0x1000, 0, RD, "/a"},
          {0x401000, 0x1000, 0x1000, 0x1000, 0, RD, "/b"},
          {0x403000, 0x1000, 0x2000, 0x1000, 0, RD, "/b"},
          {0x404000, 0x1000, 0x4000, 0x1000, 0, RD, "/b"}}},
        {"pseudo-files, named anonymous memory, lone and inaccessible mappings are no regions",
         "00400000-00401000 ---p 00000000 08:01 1234 /usr/bin/prog\n"
         "00401000-00402000 rw-p 00000000 00:00 0 [anon:arena]\n"
         "7ff000000000-7ff000021000 rw-p 00000000 00:00 0 [stack]\n"
         "7ff000021000-7ff000023000 r-xp 00000000 00:00 0 [vdso]\n"
         "7ff000030000-7ff000031000 rw-s 00000000 00:01 77 [anon_shmem:x]\n"
         "7ff100000000-7ff100001000 rw-p 00000000 00:00 0\n",
         {}},
        {"paths with blanks and deleted files are kept whole",
         "00400000-00401000 r-xp 00000000 08:01 5 /tmp/a b/c (deleted)\n"
         "00500000-00501000 r--s 00000000 00:05 6 /memfd:buf (deleted)\n",
         {{0x400000, 0x1000, 0, 0x1000, 0, RD | EX, "/tmp/a b/c (deleted)"},
          {0x500000, 0x1000, 0, 0x1000, 0, RD, "/memfd:buf (deleted)"}}},
        {"a line that does not parse ends the map",
         "00400000-00401000 r-xp 00000000 08:01 5 /x\n"
         "garbage\n"
         "00500000-00501000 r-xp 00000000 08:01 6 /y\n",
         {{0x400000, 0x1000, 0, 0x1000, 0, RD | EX, "/x"}}},
        {"a last line without newline",
         "00400000-00401000 r-xp 00000000 08:01 5 /x",
         {{0x400000, 0x1000, 0, 0x1000, 0, RD | EX, "/x"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.text), c.expected);
        // Splitting must not change the result. Pieces of 1 and 7 break lines inside their fields,
        // and a piece of 64 can hold the end of one line and the start of the next, as the
        // /usr/bin/prog lines are 57 characters long with the newline.
        for (size_t piece : {1, 7, 64})
            EXPECT_EQ(parse(c.text, piece), c.expected) << "fed in pieces of " << piece;
    }
}

// A path longer than any line buffer is cut at 4095 characters and the next line is still read
// as a line of its own.
TEST(ProcMapsParse, LongPathsNeverSpillIntoTheNextLine) {
    std::string path = "/" + std::string(5000, 'p');
    std::string text = "00400000-00401000 r-xp 00000000 08:01 5 " + path +
                       "\n"
                       "00500000-00501000 r-xp 00000000 08:01 6 /next\n";
    // The path has 5001 characters, so the slash and 4094 letters are kept and 906 are dropped.
    // The second region shows that the dropped rest is not read as a line.
    std::vector<R> expected = {{0x400000, 0x1000, 0, 0x1000, 0, RD | EX, path.substr(0, 4095)},
                               {0x500000, 0x1000, 0, 0x1000, 0, RD | EX, "/next"}};
    EXPECT_EQ(parse(text), expected);
    // The long line now spans more than fifty feeds, so the parser has to remember between calls
    // that it is skipping the rest of a path.
    EXPECT_EQ(parse(text, 100), expected);
}

// The device is stored as stat() reports it (makedev), also for minors of 256 and more.
TEST(ProcMapsParse, DeviceNumbersAreMakedev) {
    MemoryMap map = {};
    // The map is kept because dev and ino can only be read from its regions, not from the returned
    // R values.
    parse("00400000-00401000 r-xp 00000000 103:1a5 77 /x\n", 0, &map);
    ASSERT_EQ(map.region_cnt, 1u);
    EXPECT_EQ(map.regions[0].dev, makedev(0x103, 0x1a5));
    // Simple packing gives 0x10300 | 0x1a5 = 0x103a5, where bit 8 of the minor falls on a bit the
    // major already uses. makedev() puts the high bits of the minor elsewhere, so the two must
    // differ.
    EXPECT_NE(map.regions[0].dev, (0x103u << 8) | 0x1a5u);
    // The inode column is decimal, while the device numbers before it are hexadecimal.
    EXPECT_EQ(map.regions[0].ino, 77u);
    context_clear_memory_map(&map);
    loc_free(map.regions);
}

// Regions already in the map are never merged with, and capacity grows from 8 by doubling.
TEST(ProcMapsParse, AppendsWithoutTouchingEarlierRegions) {
    MemoryMap map = {};
    parse("00400000-00401000 rw-p 00000000 08:01 5 /x\n", 0, &map);
    EXPECT_EQ(map.region_max, 8u);
    // Continues the first region exactly, in memory (0x401000), file offset (0x1000), inode and
    // permissions. Within one parse it would merge; only the separate parse keeps it apart.
    std::string more = "00401000-00402000 rw-p 00001000 08:01 5 /x\n";
    // Each mapping is 0x1000 long but they start 0x2000 apart and have inodes of their own, so
    // none of the nine can merge.
    for (int i = 0; i < 9; i++) {
        char line[128];
        snprintf(line, sizeof(line), "%08x-%08x r-xp 00000000 08:01 %d /y\n", 0x500000 + i * 0x2000,
                 0x501000 + i * 0x2000, 10 + i);
        more += line;
    }
    std::vector<R> all = parse(more, 0, &map);
    // One region from the first parse, one from the adjoining line and nine from the loop. Eleven
    // do not fit in 8, so a single doubling to 16 is expected below.
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all[0].size, 0x1000u) << "the first parse's region is left alone";
    EXPECT_EQ(all[1].addr, 0x401000u);
    EXPECT_EQ(map.region_max, 16u);
    context_clear_memory_map(&map);
    EXPECT_EQ(map.region_cnt, 0u);
    // Clearing empties the map but leaves the array itself to be freed here.
    loc_free(map.regions);
}

class ProcMapsTest : public LinuxTest {};

// One line of /proc/<pid>/maps, read by separate code so that the parser under test is not
// compared with itself.
struct MapsLine {
    uint64_t start, end;
    std::string perms;
    std::string path;
    uint64_t ino;
};

// Returns an empty list when the file cannot be opened, so callers must check for that before
// comparing.
std::vector<MapsLine> proc_lines(pid_t pid) {
    std::vector<MapsLine> lines;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/maps", pid);
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return lines;
    char buf[8192];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        unsigned long s = 0, e = 0, ino = 0;
        char perms[8];
        int n = 0;
        // The device is skipped, and %n does not count towards the result, so a full match returns
        // 4. The blank before %n also consumes the padding before the path, or the newline if
        // there is no path, which leaves n at the path or at the end of the text.
        if (sscanf(buf, "%lx-%lx %7s %*x %*x:%*x %lu %n", &s, &e, perms, &ino, &n) < 4)
            continue;
        // Taken from the buffer rather than with %s, so that paths with blanks, such as deleted
        // files, stay whole.
        std::string p = buf + n;
        if (!p.empty() && p.back() == '\n')
            p.pop_back();
        lines.push_back({s, e, perms, p, ino});
    }
    fclose(f);
    return lines;
}

// The map of a live process against /proc/<pid>/maps and stat(): regions ascend without
// overlap, lie on mapped lines, and every readable file mapping lies in a region of its file
// whose device and inode are those stat() gives.
TEST_F(ProcMapsTest, MapOfARealProcessMatchesProc) {
    set_auto_resume(false);
    // The child does nothing but wait, so its mappings do not change between the two readings
    // compared below.
    pid_t pid = fork_child(
        [](void *) {
            for (;;)
                pause();
        },
        nullptr);
    ASSERT_GT(pid, 0);
    DebugContext *prs = attach(pid, 0);
    ASSERT_NE(prs, nullptr);
    MemoryMap map = {};
    ASSERT_EQ(context_get_memory_map(thread(pid), &map), 0);
    std::vector<MapsLine> lines = proc_lines(pid);
    ASSERT_FALSE(lines.empty());
    ASSERT_GT(map.region_cnt, 0u);
    // Tells whether [a, b) is mapped without a hole. One pass is enough because the lines ascend:
    // for 0x400000 to 0x403000, a line ending at 0x401000 moves at there, and the next line,
    // starting at 0x401000, carries it on. A hole leaves at short of b.
    auto covered = [&](uint64_t a, uint64_t b) {
        uint64_t at = a;
        for (const MapsLine &l : lines) {
            if (l.start <= at && at < l.end)
                at = l.end;
        }
        return at >= b;
    };
    for (uint32_t i = 0; i < map.region_cnt; i++) {
        const MemoryRegion &r = map.regions[i];
        SCOPED_TRACE(testing::Message() << std::hex << r.addr << " " << r.file_name);
        if (i > 0) {
            // Regions may touch but not overlap, so an address belongs to at most one of them.
            EXPECT_GE(r.addr, map.regions[i - 1].addr + map.regions[i - 1].size);
        }
        EXPECT_TRUE(covered(r.addr, r.addr + r.size));
        struct stat st;
        // Regions without a path, and files that stat() no longer finds, such as deleted ones,
        // have nothing to compare with.
        if (r.file_name != nullptr && r.file_name[0] == '/' && stat(r.file_name, &st) == 0) {
            EXPECT_EQ(r.dev, st.st_dev);
            EXPECT_EQ(r.ino, st.st_ino);
        }
    }
    int files = 0;
    for (const MapsLine &l : lines) {
        if (l.ino == 0 || l.path.empty() || l.path[0] == '[')
            continue;
        // Mappings without any access form no region, as MergeRules expects, so they must not be
        // looked for.
        if (l.perms.substr(0, 3) == "---")
            continue;
        files++;
        bool found = false;
        for (uint32_t i = 0; i < map.region_cnt; i++) {
            const MemoryRegion &r = map.regions[i];
            // A region may be larger than the line, since neighbouring mappings merge, but the
            // whole line has to lie in a single region of the same file.
            found |= r.addr <= l.start && l.end <= r.addr + r.size && r.file_name != nullptr &&
                     l.path == r.file_name;
        }
        EXPECT_TRUE(found) << l.path << " at " << std::hex << l.start;
    }
    context_clear_memory_map(&map);
    loc_free(map.regions);

    // A process that has gone: its maps cannot be opened.
    context_lock(prs);
    // The reference taken just above keeps prs usable after the process has ended; it is given
    // back at the end of the test.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    set_auto_resume(true);
    resume(thread(pid));
    // Waits until the task is gone, as its /proc entry could otherwise still be there and the open
    // would not fail with ENOENT.
    ASSERT_TRUE(run_until([&] { return linux_task_state(pid, pid) == 0; }));
    // Cleared so that the value checked below cannot be left over from an earlier call.
    errno = 0;
    MemoryMap none = {};
    EXPECT_EQ(context_get_memory_map(prs, &none), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(none.region_cnt, 0u);
    loc_free(none.regions);
    context_unlock(prs);
}

} // namespace
