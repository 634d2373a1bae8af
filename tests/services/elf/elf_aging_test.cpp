// Aging of the ELF file cache, run by run: without debug contexts, with a live process mapping
// one file among 100, 101 and 158 cached files, locked files, and files changed on disk.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "elf_test_support.h"
#include "framework/context.h"
#include "framework/events.h"
#include "framework/myalloc.h"
#include "services/elf/elf.h"
#include "services/elf/elf_aging.h"
#include "services/elf/elf_map.h"

namespace {

// Held at file scope because fake_source gets no pointer to the fixture. The region array is
// allocated on first use by start_process and freed in TearDown.
MemoryMap system_map;

// Whatever context asks, the answer is the same system map and no client map.
int fake_source(DebugContext *, MemoryMap **client, MemoryMap **system) {
    *client = nullptr;
    *system = &system_map;
    return 0;
}

// Compares addresses only and never reads through the argument, so a test may ask about a file
// that has already been disposed.
bool cached(ElfFile *file) {
    for (ElfFile *f = elf_cached_files(); f != nullptr; f = f->next) {
        if (f == file)
            return true;
    }
    return false;
}

uint32_t cache_size() {
    uint32_t n = 0;
    for (ElfFile *f = elf_cached_files(); f != nullptr; f = f->next)
        n++;
    return n;
}

class ElfAgingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_events_queue();
        // A context left in the list would change how fast files age, and the run counts below
        // would no longer hold.
        if (!list_is_empty(&context_root))
            GTEST_SKIP() << "debug contexts left by other tests";
        // Start from an empty cache: without contexts every file goes within five runs of
        // being unlocked (a DWZ file goes the run after the last file that holds it).
        for (int i = 0; i < 20 && elf_cached_files() != nullptr; i++)
            elf_cleanup_event(nullptr);
        if (elf_cached_files() != nullptr)
            GTEST_SKIP() << "files held by other tests";
        elf_test::ElfBuilder eb;
        eb.add(".data", SHT_PROGBITS, elf_test::Bytes(16, 1));
        image = eb.build();
        elf_set_memory_map_source(fake_source);
    }
    void TearDown() override {
        // The context is a member of the fixture, so it must leave the global list before the
        // fixture is destroyed. The flag is still set here when a failed assertion ended the test
        // early.
        if (live)
            list_remove(&process.context_link);
        context_clear_memory_map(&system_map);
        loc_free(system_map.regions);
        // Resetting the pointer makes the next start_process allocate a new array instead of
        // writing to the freed one.
        system_map = MemoryMap{};
        elf_set_memory_map_source(nullptr);
    }
    ElfFile *make(const std::string &name) {
        ElfFile *f = elf_open(dir.write(name, image).c_str());
        EXPECT_NE(f, nullptr);
        return f;
    }
    // A live process whose system map names the file.
    void start_process(ElfFile *mapped) {
        memset(&process, 0, sizeof process);
        process.process = &process;
        process.memory_access = MEM_ACCESS_DATA;
        list_add_last(&process.context_link, &context_root);
        live = true;
        if (system_map.regions == nullptr) {
            system_map.region_max = 8;
            system_map.regions = static_cast<MemoryRegion *>(
                loc_alloc_zero(sizeof(MemoryRegion) * system_map.region_max));
        }
        system_map.region_cnt = 1;
        // The region gets its own copy of the name, independent of the string held by the ElfFile.
        system_map.regions[0].file_name = loc_strdup(mapped->name);
        system_map.regions[0].addr = 0x400000;
        system_map.regions[0].size = 0x1000;
    }
    elf_test::Bytes image;
    elf_test::TempDir dir;
    DebugContext process;
    bool live = false;
};

TEST_F(ElfAgingTest, MaximumAgeFollowsTheCacheSize) {
    // Pairs of file count and maximum age. Each file above 100 takes one run off 60, so 157 files
    // give 60 - 57 = 3, and 3 is the floor: 158 files would give 2 but stay at 3.
    const uint32_t table[][2] = {{1, 60}, {100, 60}, {101, 59}, {157, 3}, {158, 3}, {1000, 3}};
    for (const auto &t : table)
        EXPECT_EQ(elf_cleanup_max_age(t[0]), t[1]) << t[0] << " files";
}

TEST_F(ElfAgingTest, WithoutContextsAFileGoesAtTheFifthRun) {
    ElfFile *f = make("a");
    for (int run = 1; run <= 4; run++) {
        elf_cleanup_event(nullptr);
        ASSERT_TRUE(cached(f)) << "run " << run;
        EXPECT_EQ(f->age, static_cast<uint32_t>(run));
    }
    elf_cleanup_event(nullptr);
    EXPECT_FALSE(cached(f));
}

TEST_F(ElfAgingTest, LiveProcessKeepsItsFiles) {
    struct Case {
        uint32_t files;
        // Two more than the maximum age for that count: 60 + 2, 59 + 2 and 3 + 2.
        int disposed_at; // run at which an unmapped file goes
    } cases[] = {{100, 62}, {101, 61}, {158, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files");
        ElfFile *kept = make("kept" + std::to_string(c.files));
        ElfFile *dropped = make("dropped" + std::to_string(c.files));
        // Counting starts at 2 because the kept and dropped files are already in the cache.
        for (uint32_t i = 2; i < c.files; i++)
            make("x" + std::to_string(c.files) + "_" + std::to_string(i));
        ASSERT_EQ(cache_size(), c.files);
        start_process(kept);
        int run = 0;
        // The bound of 100 ends the loop if the file is never disposed, and the comparison below
        // then fails.
        while (cached(dropped) && run < 100) {
            elf_cleanup_event(nullptr);
            run++;
        }
        EXPECT_EQ(run, c.disposed_at);
        EXPECT_TRUE(cached(kept));
        // The mapped file outlives many more runs.
        for (int i = 0; i < 70; i++)
            elf_cleanup_event(nullptr);
        EXPECT_TRUE(cached(kept));
        // With the process gone the short aging without contexts applies, so a few runs empty the
        // cache and the next case starts with an exact file count.
        list_remove(&process.context_link);
        live = false;
        context_clear_memory_map(&system_map);
        for (int i = 0; i < 6 && elf_cached_files() != nullptr; i++)
            elf_cleanup_event(nullptr);
        ASSERT_EQ(elf_cached_files(), nullptr);
    }
}

TEST_F(ElfAgingTest, LockedFilesStayAndChangedFilesGo) {
    ElfFile *locked = make("dwz");
    // Set by hand to act as a holder of the file.
    locked->lock_cnt = 1;
    ElfFile *changed = make("changed");
    ElfFile *same = make("same");
    for (int i = 0; i < 8; i++)
        elf_cleanup_event(nullptr);
    EXPECT_TRUE(cached(locked));
    EXPECT_FALSE(cached(changed));
    // A new mtime on disk: elf_invalidate disposes the file at once, unless it is locked.
    changed = make("changed2");
    // The eight runs disposed the first pair, so both pointers are stale and new files are needed.
    same = make("same2");
    // A time in January 1970 cannot equal the mtime of a file just written.
    struct utimbuf t = {1000000, 1000000};
    ASSERT_EQ(utime(changed->name, &t), 0);
    ASSERT_EQ(utime(locked->name, &t), 0);
    elf_invalidate();
    EXPECT_FALSE(cached(changed));
    EXPECT_TRUE(cached(same));
    EXPECT_TRUE(cached(locked));
    // The change is remembered while the lock lasts, and the next elf_invalidate after the unlock
    // disposes the file.
    EXPECT_EQ(locked->changed, 1);
    locked->lock_cnt = 0;
    elf_invalidate();
    EXPECT_FALSE(cached(locked));
}

} // namespace
