// DWARF locations of a live, stopped process attached through the real context layer: a global
// evaluated with no frame through read_and_evaluate_dwarf_object_property_with_args (transformer
// and machine) equals the address the debuggee prints for it; a thread-local variable reaches
// the loader's TLS lookup on the thread and fails there with its error while the symbol reader
// is missing.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "dwarf_expr_fake_target.h"
#include "services/elf/elf_live_support.h"
#include "services/elf/elf_test_support.h"
#include "framework/context.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trap.h"
#include "services/dwarf/dwarf.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf.h"
#include "services/elf/elf_map.h"
#include "system/linux/linux_test_support.h"
#include "system/linux/proc_maps.h"

namespace {

class DwarfExprLiveTest : public elf_live::LiveTest,
                          public ::testing::WithParamInterface<const char *> {
  protected:
    void SetUp() override {
        elf_live::LiveTest::SetUp();
        dwarf_expr_reset_hooks();
        ini_dwarf_expressions();
        exe = elf_test::fixture(GetParam());
        if (access(exe.c_str(), X_OK) != 0)
            GTEST_SKIP() << "fixture not built";
    }
    void TearDown() override {
        elf_live::LiveTest::TearDown();
        dwarf_reset_evaluation_hooks();
    }
    // Starts the fixture, reads the "global=" address it prints and attaches.
    DebugContext *start() {
        std::string line;
        pid_t pid = launch(exe, {elf_test::fixture("libelf_tls.so"), "once"}, false, &line);
        if (pid < 0)
            return nullptr;
        global = elf_live::parse_addresses(line)["global"];
        return lxtest::attach(pid, 0);
    }
    ObjectInfo *variable(const char *name) {
        ElfFile *file = elf_open(exe.c_str());
        if (file == nullptr)
            return nullptr;
        ObjectInfo *found = nullptr;
        Trap trap;
        trap_run(&trap, [&] {
            DwarfCache *cache = get_dwarf_cache(file);
            for (CompUnit *u = cache->units; u != nullptr && found == nullptr;
                 u = u->next_in_cache) {
                for (ObjectInfo *c = get_dwarf_children(u->unit_object); c != nullptr;
                     c = c->sibling) {
                    if (c->tag == DW_TAG_variable && c->name != nullptr &&
                        strcmp(c->name, name) == 0 && (c->flags & DOIF_location)) {
                        found = c;
                    }
                }
            }
        });
        return found;
    }
    std::string exe;
    uint64_t global = 0;
};

TEST_P(DwarfExprLiveTest, GlobalEqualsThePrintedAddress) {
    DebugContext *ctx = start();
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(global, 0u);
    ObjectInfo *v = variable("prog_global");
    ASSERT_NE(v, nullptr);
    PropertyValue pv = {};
    Trap trap;
    ASSERT_TRUE(trap_run(&trap, [&] {
        read_and_evaluate_dwarf_object_property_with_args(ctx, -1, v, DW_AT_location, nullptr, 0,
                                                          &pv);
    })) << errno_to_str(trap.error);
    EXPECT_EQ(pv.form, FORM_EVALUATED);
    EXPECT_EQ(pv.value, global);

    // The thread-local variable goes to the loader's TLS lookup on the thread, whose symbol
    // reader is not there yet: the lookup's error, and on the process the transformer's own.
    ObjectInfo *tls = variable("tls_prog_var");
    ASSERT_NE(tls, nullptr);
    DebugContext *thread = list_is_empty(&ctx->children) ? nullptr : cldl2ctxp(ctx->children.next);
    ASSERT_NE(thread, nullptr);
    pv = {};
    ASSERT_FALSE(trap_run(&trap, [&] {
        read_and_evaluate_dwarf_object_property_with_args(thread, -1, tls, DW_AT_location, nullptr,
                                                          0, &pv);
    }));
    EXPECT_NE(std::string(errno_to_str(trap.error)).find("link_map"), std::string::npos)
        << errno_to_str(trap.error);
    ASSERT_FALSE(trap_run(&trap, [&] {
        read_and_evaluate_dwarf_object_property_with_args(ctx, -1, tls, DW_AT_location, nullptr, 0,
                                                          &pv);
    }));
    EXPECT_EQ(expr_test::message_of(trap.error),
              "Thread local variable, but context is not a thread");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DwarfExprLiveTest,
                         ::testing::Values("elf_tls_pie", "elf_tls_nopie", "elf_tls_clang"));

} // namespace
