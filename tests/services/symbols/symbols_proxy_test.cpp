// The symbol reader that asks the client, behind the ELF/DWARF reader in the multiplexer, over
// an in-memory channel whose peer is the test, for a real attached process (the peer names it
// as the owner of its symbols): names only the peer knows, one command per distinct query,
// flushes by execution state and memory map, the frame-rule command fallback, address ranges,
// bad and missing replies, the close of a channel with a request in flight, and the cleanup.
#include "services/symbols/symbols_proxy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../../system/linux/linux_test_support.h"
#include "framework/cpudefs.h"
#include "framework/loc_expr.h"
#include "proxy_test_support.h"
#include "services/debug/memory_map_service.h"
#include "services/symbols/symbols_lib.h"
#include "services/symbols/symbols_mux.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/wire_client.h"

namespace {

using proxytest::base;
using proxytest::error_object;
using proxytest::Fields;
using proxytest::outcome;
using proxytest::ProxyPeer;
using proxytest::Sent;

// Makes a JSON string without escaping anything, so it suits only text free of quotes, backslashes
// and control characters, such as context IDs.
std::string quote(const std::string &s) {
    return "\"" + s + "\"";
}

// The kernel separates the arguments with NUL bytes, and they stay in the string. A search with
// find looks past them. If the process is gone the result is empty, which callers take as "not
// there yet".
std::string cmdline_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
}

class SymbolsProxy : public lxtest::LinuxTest {
  protected:
    // Name of the one service the peer offers. A derived fixture overrides it, and SetUp picks
    // that up through the virtual call.
    virtual const char *service() const { return "Symbols"; }
    void SetUp() override {
        LinuxTest::SetUp();
        // Both resets come before the hooks and the initialization, so the readers are registered
        // into an empty multiplexer. The proxy then has index 1, which the "@M1." IDs in these
        // tests depend on.
        symbols_mux_reset();
        symbols_lib_reset();
        // Static because the library gets only its address and the hooks must outlive SetUp.
        static const SymbolsLibHooks hooks = {.ini_proxy_symbols_lib =
                                                  proxy_reader_ini_symbols_lib};
        symbols_lib_set_hooks(&hooks);
        ini_symbols_lib();
        pid_ = lxtest::spawn_debuggee({"sleepers", "0"}, false);
        // Attached once it runs the debuggee's own code: the exec would flush every answer.
        ASSERT_TRUE(lxtest::run_until(
            [&] { return cmdline_of(pid_).find("sleepers") != std::string::npos; }));
        proc_ = lxtest::attach(pid_, 0);
        ASSERT_NE(proc_, nullptr);
        // The peer opens last, when the process is attached and the readers are in place.
        peer_.open({service()});
    }
    void TearDown() override {
        // The close comes before the counts: it ends requests still in flight, and test_run_ready
        // then lets the events it posted run. Only after that must no record and no lock be left.
        peer_.close();
        test_run_ready();
        EXPECT_EQ(symbols_proxy_record_count(), 0u);
        EXPECT_EQ(symbols_proxy_locks_held(), 0u);
        symbols_mux_reset();
        symbols_lib_reset();
        LinuxTest::TearDown();
    }
    std::string pid_id() const { return proc_->id; }
    // The peer claims [0, 1 MiB) of the process as its own symbol file, answering the first
    // "getSymFileInfo" of a query; the other commands are returned.
    std::vector<Sent> claim(std::vector<Sent> s) {
        // Two rounds are needed. The reply to "getSymFileInfo" lets the waiting query run again,
        // and only then does it send its real command, which the second call of sent() picks up.
        std::vector<Sent> rest;
        for (const Sent &x : s) {
            if (x.name == "getSymFileInfo")
                peer_.reply(x.token,
                            {"", "{\"Addr\":0,\"Size\":1048576,\"FileName\":\"peer.elf\"}"});
            else
                rest.push_back(x);
        }
        std::vector<Sent> more = peer_.sent();
        rest.insert(rest.end(), more.begin(), more.end());
        return rest;
    }
    // For queries that should lead to exactly one command besides the claim. If there is none, the
    // expectation fails and an empty Sent is returned, so the caller does not index an empty
    // vector.
    Sent claim_one(std::vector<Sent> s) {
        std::vector<Sent> rest = claim(std::move(s));
        EXPECT_EQ(rest.size(), 1u);
        return rest.empty() ? Sent{} : rest[0];
    }
    std::string text_of(int err) const { return errno_to_str(err); }
    pid_t pid_ = 0;
    DebugContext *proc_ = nullptr;
    ProxyPeer peer_;
};

TEST_F(SymbolsProxy, ANameOnlyThePeerKnowsResolvesAndEvaluatesThroughItsAnswers) {
    std::vector<std::string> ids;
    auto search = [&] {
        // The query runs once to send the command and again when the answer is there. Clearing
        // here keeps the list free of results from an earlier run.
        ids.clear();
        Symbol *sym = nullptr;
        if (find_symbol_by_name(proc_, STACK_NO_FRAME, 0, "qrx_peer_only", &sym) < 0)
            return -1;
        do
            ids.push_back(symbol2id(sym));
        while (find_next_symbol(&sym) == 0);
        return 0;
    };
    peer_.ask(search);
    Sent s = peer_.one_sent();
    EXPECT_EQ(s.service, "Symbols");
    EXPECT_EQ(s.name, "findByName");
    EXPECT_EQ(s.args, (Fields{quote(pid_id()), "0", "\"qrx_peer_only\""}));
    peer_.reply(s.token, {"", "[\"S1\",\"S2\"]"});
    ASSERT_TRUE(outcome().done);
    ASSERT_EQ(outcome().rc, 0) << text_of(outcome().err);
    // The peer names its symbols "S1" and "S2". Outside, they carry the prefix of the proxy's
    // index in the multiplexer.
    EXPECT_EQ(ids, (std::vector<std::string>{"@M1.S1", "@M1.S2"}));

    // Its properties come from "getContext".
    char *name = nullptr;
    int type_class = 0;
    uint64_t size = 0;
    uint32_t flags = 0;
    DebugContext *owner = nullptr;
    int policy = -1;
    // Six calls on one symbol, but a single "getContext" is expected: the first call waits for the
    // record and the others read from it in the rerun.
    auto props = [&] {
        Symbol *sym = nullptr;
        if (id2symbol("@M1.S1", &sym) < 0 || get_symbol_name(sym, &name) < 0 ||
            get_symbol_type_class(sym, &type_class) < 0 || get_symbol_size(sym, &size) < 0 ||
            get_symbol_flags(sym, &flags) < 0 || get_symbol_update_policy(sym, &owner, &policy) < 0)
            return -1;
        return 0;
    };
    peer_.ask(props);
    s = peer_.one_sent();
    EXPECT_EQ(s.name, "getContext");
    EXPECT_EQ(s.args, (Fields{"\"S1\""}));
    // The member "Unknown" with its nested value has to be skipped without an error. No
    // "UpdatePolicy" is given, so the policy expected below is the default,
    // UPDATE_ON_MEMORY_MAP_CHANGES.
    peer_.reply(s.token, {"", "{\"ID\":\"S1\",\"OwnerID\":" + quote(pid_id()) +
                                  ",\"Name\":\"qrx_peer_only\",\"Class\":1,\"TypeClass\":2,"
                                  "\"Size\":4,\"Flags\":32768,\"Unknown\":[1,{}]}"});
    ASSERT_TRUE(outcome().done);
    ASSERT_EQ(outcome().rc, 0) << text_of(outcome().err);
    EXPECT_STREQ(name, "qrx_peer_only");
    EXPECT_EQ(type_class, TYPE_CLASS_INTEGER);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(flags, SYM_FLAG_EXTERNAL);
    EXPECT_EQ(owner, proc_);
    EXPECT_EQ(policy, UPDATE_ON_MEMORY_MAP_CHANGES);

    // Its address is evaluated from "getLocationInfo"; the answer of code size 0 serves again.
    uint64_t addr = 0;
    auto address = [&] {
        Symbol *sym = nullptr;
        return id2symbol("@M1.S1", &sym) < 0 ? -1 : get_symbol_address(sym, &addr);
    };
    peer_.ask(address);
    s = peer_.one_sent();
    EXPECT_EQ(s.name, "getLocationInfo");
    // In a command list, 1 is followed by a number that becomes the value, so [1,4660] evaluates
    // to 4660 without reading the process.
    peer_.reply(s.token, {"", "{\"BigEndian\":false,\"ValueCmds\":[1,4660]}"});
    ASSERT_TRUE(outcome().done);
    ASSERT_EQ(outcome().rc, 0) << text_of(outcome().err);
    EXPECT_EQ(addr, 4660u);
    // Cleared so that the last check proves the address was worked out again from kept answers and
    // is not left over from the query before.
    addr = 0;
    peer_.ask(address);
    peer_.ask(search);
    peer_.ask(props);
    EXPECT_TRUE(peer_.sent().empty());
    EXPECT_EQ(addr, 4660u);
}

TEST_F(SymbolsProxy, OneCommandPerDistinctQuery) {
    Symbol *sym = nullptr;
    struct Case {
        const char *name;
        // Each query captures locals by reference and may run more than once, so the locals have
        // to live until its outcome is done.
        std::function<int()> query;
        const char *command;
        Fields args;
    } cases[] = {
        {"by name",
         [&] { return find_symbol_by_name(proc_, STACK_NO_FRAME, 0, "qrx_a", &sym); },
         "findByName",
         {quote(pid_id()), "0", "\"qrx_a\""}},
        {"by name at an IP",
         [&] { return find_symbol_by_name(proc_, STACK_NO_FRAME, 0x10, "qrx_a", &sym); },
         "findByName",
         {quote(pid_id()), "16", "\"qrx_a\""}},
        {"in no scope",
         [&] { return find_symbol_in_scope(proc_, STACK_NO_FRAME, 0, nullptr, "qrx_a", &sym); },
         "findInScope",
         {quote(pid_id()), "0", "null", "\"qrx_a\""}},
        {"by address",
         [&] { return find_symbol_by_addr(proc_, STACK_NO_FRAME, 0x2000, &sym); },
         "findByAddr",
         {quote(pid_id()), "8192"}},
        {"local list",
         [&] {
             return enumerate_symbols(
                 proc_, STACK_NO_FRAME, [](void *, Symbol *) {}, nullptr);
         },
         "list",
         {quote(pid_id())}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peer_.ask(c.query);
        // The peer's claim of [0, 1 MiB) covers 0x2000 and also address 0, by which a list without
        // a frame picks its reader. For queries that send no "getSymFileInfo", claim_one just
        // passes the command through.
        Sent s = claim_one(peer_.sent());
        EXPECT_EQ(s.name, c.command);
        EXPECT_EQ(s.args, c.args);
        // A single string is accepted in place of an array of IDs. The second ask must then be
        // answered from the record, with no new command.
        peer_.reply(s.token, {"", "\"X1\""});
        ASSERT_TRUE(outcome().done);
        EXPECT_EQ(outcome().rc, 0) << text_of(outcome().err);
        peer_.ask(c.query);
        EXPECT_TRUE(peer_.sent().empty());
        EXPECT_EQ(outcome().rc, 0);
    }
}

TEST_F(SymbolsProxy, SearchErrorsAndEmptyAnswers) {
    Symbol *sym = nullptr;
    struct Case {
        const char *name;
        std::string reply_error;
        std::string result;
        // The peer's own message is not passed on in the first case: a search error shows as
        // "Symbol 'n0' not found". An empty text is found in any message, so the last case checks
        // only that the search fails.
        const char *text; // in the error's message
    } cases[] = {
        {"peer error", error_object(ERR_OTHER, "peer failed"), "null", "Symbol 'n0' not found"},
        {"empty string", "", "\"\"", "Symbol not found"},
        {"null", "", "null", "Symbol not found"},
        {"a number", "", "42", "Protocol format error"},
        {"an array of numbers", "", "[1]", ""},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new name per case, n0 to n4, because the record of an earlier name would answer
        // without a command.
        const std::string n = "n" + std::to_string(i++);
        auto q = [&, n] { return find_symbol_by_name(proc_, STACK_NO_FRAME, 0, n.c_str(), &sym); };
        peer_.ask(q);
        peer_.reply(peer_.one_sent().token, {c.reply_error, c.result});
        ASSERT_TRUE(outcome().done);
        EXPECT_EQ(outcome().rc, -1);
        EXPECT_NE(text_of(outcome().err).find(c.text), std::string::npos) << text_of(outcome().err);
        // Kept with the record: no command the next time.
        peer_.ask(q);
        EXPECT_TRUE(peer_.sent().empty());
        EXPECT_EQ(outcome().rc, -1);
    }
}

TEST_F(SymbolsProxy, AThreadSearchAtAnIpIsAskedAgainAfterAResumeOneAtIpZeroIsNot) {
    // Without this the thread would be resumed automatically, and the stopped state that the
    // queries start from would not last.
    lxtest::set_auto_resume(false);
    DebugContext *thread = lxtest::thread(pid_);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(lxtest::run_until([&] { return thread->stopped != 0; }));
    Symbol *sym = nullptr;
    // The two searches differ only in the IP. At 0x1234 the answer holds just while the thread
    // stays stopped; at IP 0 it outlives the resume.
    auto at_ip = [&] { return find_symbol_by_name(thread, STACK_NO_FRAME, 0x1234, "v", &sym); };
    auto at_zero = [&] { return find_symbol_by_name(thread, STACK_NO_FRAME, 0, "v", &sym); };
    for (const std::function<int()> &q :
         {std::function<int()>(at_ip), std::function<int()>(at_zero)}) {
        peer_.ask(q);
        peer_.reply(peer_.one_sent().token, {"", "\"V\""});
        EXPECT_EQ(outcome().rc, 0);
    }
    lxtest::resume(thread);
    test_run_ready();
    peer_.ask(at_zero);
    EXPECT_TRUE(peer_.sent().empty());
    peer_.ask(at_ip);
    Sent s = peer_.one_sent();
    EXPECT_EQ(s.name, "findByName");
    // Answered so that no request is left waiting when the test body ends, since the query refers
    // to its locals.
    peer_.reply(s.token, {"", "\"V\""});
}

TEST_F(SymbolsProxy, AFrameBoundSymbolGoesStaleWhenItsThreadRuns) {
    lxtest::set_auto_resume(false);
    DebugContext *thread = lxtest::thread(pid_);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(lxtest::run_until([&] { return thread->stopped != 0; }));
    uint64_t size = 0;
    char *name = nullptr;
    auto q_size = [&] {
        Symbol *sym = nullptr;
        return id2symbol("@M1.F", &sym) < 0 ? -1 : get_symbol_size(sym, &size);
    };
    auto q_name = [&] {
        Symbol *sym = nullptr;
        return id2symbol("@M1.F", &sym) < 0 ? -1 : get_symbol_name(sym, &name);
    };
    peer_.ask(q_size);
    Sent s = peer_.one_sent();
    ASSERT_EQ(s.name, "getContext");
    // The owner is the thread and "UpdatePolicy" is 1, which ties the answer to the thread's
    // execution state instead of to the memory map.
    peer_.reply(s.token,
                {"", "{\"OwnerID\":" + quote(thread->id) +
                         ",\"UpdatePolicy\":1,\"Name\":\"f\",\"TypeClass\":6,\"Size\":8}"});
    ASSERT_EQ(outcome().rc, 0) << text_of(outcome().err);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(symbols_proxy_flush_list_size(1), 1u); // its policy moved it to the state list
    lxtest::resume(thread);
    test_run_ready();
    // Stale: the name still comes from the record; a size needs the owner stopped to ask again.
    peer_.ask(q_name);
    EXPECT_EQ(outcome().rc, 0);
    EXPECT_STREQ(name, "f");
    // The thread runs, so asking again is not possible now. The query has to fail at once with
    // ERR_IS_RUNNING, without a command and without handing out the old size 8.
    peer_.ask(q_size);
    EXPECT_EQ(outcome().rc, -1);
    EXPECT_EQ(base(outcome().err), ERR_IS_RUNNING) << text_of(outcome().err);
    EXPECT_TRUE(peer_.sent().empty());
}

TEST_F(SymbolsProxy, AModuleLoadFlushesTheProcesssAnswers) {
    Symbol *sym = nullptr;
    auto q = [&] { return find_symbol_by_name(proc_, STACK_NO_FRAME, 0, "m", &sym); };
    peer_.ask(q);
    peer_.reply(peer_.one_sent().token, {"", "\"M\""});
    // Reports a change of the memory map without loading anything. The answer for this process
    // must go, although nothing in the query itself has changed.
    memory_map_event_module_loaded(proc_);
    test_run_ready();
    peer_.ask(q);
    Sent s = peer_.one_sent();
    EXPECT_EQ(s.name, "findByName");
    peer_.reply(s.token, {"", "\"M\""});
}

TEST_F(SymbolsProxy, FrameRulesFallBackToFindFrameInfoForGood) {
    StackTracingInfo *info = nullptr;
    // Builds one query per address. The IP is captured by value because the parameter is gone by
    // the time the query runs, while info is shared by reference.
    auto rules = [&](uint64_t ip) {
        return [&, ip] { return get_stack_tracing_info(proc_, ip, &info); };
    };
    peer_.ask(rules(0x5000));
    Sent s = claim_one(peer_.sent());
    EXPECT_EQ(s.name, "findFrameProps");
    EXPECT_EQ(s.args, (Fields{quote(pid_id()), "20480"}));
    // The peer does not know the command, so the same waiting query sends the older one by itself;
    // the test asks nothing new here.
    peer_.not_recognized(s.token);
    s = peer_.one_sent();
    EXPECT_EQ(s.name, "findFrameInfo");
    // The fields are the error, the start of the range, its size, the frame pointer commands and
    // the register rules. The range is [0x5000, 0x5010), so 0x500f, asked below, is its last
    // address.
    peer_.reply(s.token, {"", "20480", "16", "[1,100]", "{}"});
    ASSERT_TRUE(outcome().done);
    ASSERT_EQ(outcome().rc, 0) << text_of(outcome().err);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->addr, 0x5000u);
    EXPECT_EQ(info->size, 16u);
    ASSERT_NE(info->fp, nullptr);
    ASSERT_EQ(info->fp->cmds_cnt, 1u);
    EXPECT_EQ(info->fp->cmds[0].args.num, 100u);
    // Inside the answered range: nothing is sent. Elsewhere: "findFrameInfo" at once.
    peer_.ask(rules(0x500f));
    EXPECT_TRUE(peer_.sent().empty());
    // Also within the peer's claim, so no second "getSymFileInfo" is sent. "findFrameProps" is not
    // tried again either: that it was refused is remembered for later addresses.
    peer_.ask(rules(0x6000));
    s = peer_.one_sent();
    EXPECT_EQ(s.name, "findFrameInfo");
    // Size 0: the answer serves only the very IP asked for, and no rule means no information.
    peer_.reply(s.token, {"", "0", "0", "null", "null"});
    EXPECT_EQ(outcome().rc, 0);
    EXPECT_EQ(info, nullptr);
    peer_.ask(rules(0x6000));
    EXPECT_TRUE(peer_.sent().empty());
    peer_.ask(rules(0x6001));
    EXPECT_EQ(peer_.one_sent().name, "findFrameInfo");
    // The query still waits: it runs once more, at the close, while its captures live.
    peer_.close();
}

TEST_F(SymbolsProxy, FramePropsRepliesAreReadMemberByMember) {
    StackTracingInfo *info = nullptr;
    auto q = [&] { return get_stack_tracing_info(proc_, 0x7000, &info); };
    peer_.ask(q);
    Sent s = claim_one(peer_.sent());
    ASSERT_EQ(s.name, "findFrameProps");
    // The reply covers 28672 (0x7000) up to 0x7020 and holds calls, inlined code and a member
    // "Other". The rule for the unknown register makes the query fail.
    peer_.reply(s.token,
                {"",
                 "{\"CodeAddr\":28672,\"CodeSize\":32,\"FP\":[3],\"Regs\":{\"no such reg\":[1,1]},"
                 "\"Calls\":[{\"CodeAddr\":1,\"CodeSize\":2,\"Value\":[1,7]}],"
                 "\"Inlined\":[{\"ID\":\"I1\",\"Area\":{\"SAddr\":28672,\"SLine\":3,"
                 "\"File\":\"in.h\"}}],\"Other\":true}"});
    ASSERT_TRUE(outcome().done);
    // The register that cannot be resolved is left out, and its error is the answer's.
    EXPECT_EQ(outcome().rc, -1);
    // The error keeps the range to the very IP.
    peer_.ask([&] { return get_stack_tracing_info(proc_, 0x7001, &info); });
    // 0x7001 lies within the 32 bytes that the reply named. A new command shows that the range of
    // a failed answer shrank to the one address asked for.
    EXPECT_EQ(peer_.one_sent().name, "findFrameProps");
    // The second query is still waiting and refers to info. Closing here ends it while that local
    // exists.
    peer_.close();
}

TEST_F(SymbolsProxy, AddressInformationRanges) {
    const char *isa = nullptr;
    uint64_t ra = 0, rs = 0;
    auto q = [&](uint64_t a) {
        return [&, a] { return get_context_isa(proc_, a, &isa, &ra, &rs); };
    };
    // The second reply names 0x9000 up to 0x9010, which does not hold the address 0x3000 it was
    // asked for, so it is refused. In the last one 0x8000 plus the size passes 2^64, so the range
    // is cut at the end of the address space: 2^64 - 0x8000 bytes.
    struct Case {
        const char *name;
        uint64_t addr;
        std::string error;
        std::string result;
        const char *text; // of the error, "" for success
        uint64_t ra, rs;  // the range kept
    } cases[] = {
        {"good", 0x1000, "", "{\"Addr\":4096,\"Size\":256,\"ISA\":\"386\"}", "", 0x1000, 256},
        {"not containing", 0x3000, "", "{\"Addr\":36864,\"Size\":16}",
         "Invalid reply of getAddressInfo command", 0x3000, 1},
        {"peer error", 0x4000, error_object(ERR_OTHER, "busy"), "null", "busy", 0x4000, 1},
        {"wrapping", 0x8000, "", "{\"Addr\":32768,\"Size\":18446744073709551615}", "", 0x8000,
         0 - uint64_t{0x8000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peer_.ask(q(c.addr));
        Sent s = claim_one(peer_.sent());
        EXPECT_EQ(s.name, "getAddressInfo");
        peer_.reply(s.token, {c.error, c.result});
        ASSERT_TRUE(outcome().done);
        if (*c.text == 0) {
            EXPECT_EQ(outcome().rc, 0) << text_of(outcome().err);
            EXPECT_EQ(ra, c.ra);
            EXPECT_EQ(rs, c.rs);
        } else {
            EXPECT_EQ(outcome().rc, -1);
            EXPECT_NE(text_of(outcome().err).find(c.text), std::string::npos)
                << text_of(outcome().err);
            // The error answers its own address only: the next one is asked.
            peer_.ask(q(c.addr + 1));
            // The claim from the first case still holds, so this is usually passed straight
            // through. The reply covers exactly the next address and gives no "ISA".
            Sent n = claim_one(peer_.sent());
            EXPECT_EQ(n.name, "getAddressInfo");
            peer_.reply(n.token, {"", "{\"Addr\":" + std::to_string(c.addr + 1) + ",\"Size\":1}"});
            EXPECT_EQ(outcome().rc, 0);
        }
    }
    EXPECT_STREQ(isa, nullptr); // the last answer named none
}

TEST_F(SymbolsProxy, LocationCommandsThatWriteOrCallAreRefused) {
    // Each of these replies is well-formed JSON, but its command list must be refused as a whole.
    // The error shows up when the list is read, before anything is evaluated.
    struct Case {
        const char *cmds;
        int code; // base code of the error
    } cases[] = {
        {"[21]", ERR_JSON_SYNTAX},
        {"[1,8,1,0,23,8,false]", ERR_JSON_SYNTAX},
        {"[1,5,22,\"R0.rax\"]", ERR_JSON_SYNTAX},
        {"\"x\"", ERR_JSON_SYNTAX},
        {"[1]", ERR_JSON_SYNTAX}, // a number without its argument
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmds);
        // A new symbol for each case, so neither its properties nor its location is already on
        // record and both commands are sent.
        const std::string id = "@M1.L" + std::to_string(i);
        LocationInfo *loc = nullptr;
        auto q = [&, id] {
            Symbol *sym = nullptr;
            return id2symbol(id.c_str(), &sym) < 0 ? -1 : get_location_info(sym, &loc);
        };
        peer_.ask(q);
        Sent s = peer_.one_sent();
        ASSERT_EQ(s.name, "getContext");
        // An owner alone is enough for the symbol to be usable. The same query then goes on to ask
        // for the location.
        peer_.reply(s.token, {"", "{\"OwnerID\":" + quote(pid_id()) + "}"});
        s = peer_.one_sent();
        ASSERT_EQ(s.name, "getLocationInfo");
        peer_.reply(s.token, {"", std::string("{\"ValueCmds\":") + c.cmds + "}"});
        ASSERT_TRUE(outcome().done);
        EXPECT_EQ(outcome().rc, -1);
        EXPECT_EQ(base(outcome().err), c.code) << text_of(outcome().err);
        i++;
    }
}

TEST_F(SymbolsProxy, SymbolRepliesWithoutALiveOwnerOrOfTheWrongForm) {
    // A missing owner and one that is not attached give the same code. A member of the wrong type
    // is ERR_JSON_SYNTAX, while a reply that is no object at all is ERR_PROTOCOL.
    struct Case {
        const char *name;
        std::string reply;
        int code;
    } cases[] = {
        {"no owner", "{\"Name\":\"x\"}", ERR_INV_CONTEXT},
        {"unknown owner", "{\"OwnerID\":\"P1\"}", ERR_INV_CONTEXT},
        {"a string for a number", "{\"OwnerID\":" + quote(proc_->id) + ",\"Class\":\"x\"}",
         ERR_JSON_SYNTAX},
        {"not an object", "[]", ERR_PROTOCOL},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "@M1.B" + std::to_string(i++);
        int cls = 0;
        auto q = [&, id] {
            Symbol *sym = nullptr;
            return id2symbol(id.c_str(), &sym) < 0 ? -1 : get_symbol_class(sym, &cls);
        };
        peer_.ask(q);
        peer_.reply(peer_.one_sent().token, {"", c.reply});
        ASSERT_TRUE(outcome().done);
        EXPECT_EQ(outcome().rc, -1);
        EXPECT_EQ(base(outcome().err), c.code) << text_of(outcome().err);
        // The failure is kept with the record, so a bad reply does not make the proxy ask the same
        // question on each use.
        peer_.ask(q);
        EXPECT_TRUE(peer_.sent().empty());
    }
}

TEST_F(SymbolsProxy, WithoutAChannelBeingServed) {
    Symbol *sym = nullptr;
    // Outside any data-cache client the proxy finds nothing and makes no symbols.
    EXPECT_EQ(find_symbol_by_name(proc_, STACK_NO_FRAME, 0, "qrx_peer_only", &sym), -1);
    // Called directly from the test, with no channel to ask, a search ends like any other name
    // that no reader knows.
    EXPECT_EQ(base(errno), ERR_SYM_NOT_FOUND);
    EXPECT_EQ(id2symbol("@M1.S1", &sym), -1);
    // Turning an ID into a symbol fails with an error of its own here, since the symbol would need
    // a record of the proxy's cache.
    EXPECT_NE(std::string(errno_to_str(errno)).find("Symbols cache: illegal cache access"),
              std::string::npos);
    EXPECT_TRUE(peer_.sent().empty());
}

TEST_F(SymbolsProxy, ACloseWithARequestInFlightFreesTheRecordAndItsLock) {
    Symbol *sym = nullptr;
    peer_.ask([&] { return find_symbol_by_name(proc_, STACK_NO_FRAME, 0, "c", &sym); });
    EXPECT_EQ(peer_.sent().size(), 1u);
    // The lock keeps the record alive while its reply is outstanding. Without it a flush or a
    // cleanup pass could free the record that the reply is to be stored in.
    EXPECT_EQ(symbols_proxy_locks_held(), 1u);
    EXPECT_EQ(symbols_proxy_record_count(), 1u);
    // The peer closes in the middle of its reply.
    channel_pair_inject(peer_.channel(), std::string("R\0", 2));
    // The end of the stream comes after the first bytes of a reply, before its token. The waiting
    // request therefore has to be ended by the close, with an error, and the client reruns and
    // gets -1.
    channel_pair_inject_eof(peer_.channel());
    test_run_until([] { return outcome().done; });
    ASSERT_TRUE(outcome().done);
    EXPECT_EQ(outcome().rc, -1);
    // Lets the events that the close posted run before the counts are read.
    test_run_ready();
    EXPECT_EQ(symbols_proxy_locks_held(), 0u);
    EXPECT_EQ(symbols_proxy_record_count(), 0u);
}

TEST_F(SymbolsProxy, APeerThatNeverAnswersHoldsOneLockUntilTheClose) {
    Symbol *sym = nullptr;
    auto q = [&] { return find_symbol_by_name(proc_, STACK_NO_FRAME, 0, "never", &sym); };
    peer_.ask(q);
    // The second query finds the record of the first still waiting and joins it: there is one
    // command and one lock for two waiting clients.
    peer_.ask(q);
    EXPECT_EQ(peer_.sent().size(), 1u);
    test_run_ready(200);
    EXPECT_FALSE(outcome().done);
    EXPECT_EQ(symbols_proxy_locks_held(), 1u);
    // Both waiting queries refer to locals of this body, so the channel is closed here and not
    // left to TearDown.
    peer_.close();
    EXPECT_EQ(symbols_proxy_locks_held(), 0u);
}

TEST_F(SymbolsProxy, CleanupTrimsTheOldestRecords) {
    // 4999 address records and the symbol-file record of their range: 5000 on one list.
    const char *isa = nullptr;
    uint64_t ra = 0, rs = 0;
    // This first query makes the peer claim the range, so the later ones need no "getSymFileInfo".
    // It leaves two records: the symbol file and address 0.
    peer_.ask([&] { return get_context_isa(proc_, 0, &isa, &ra, &rs); });
    Sent s = claim_one(peer_.sent());
    peer_.reply(s.token, {"", "{\"Addr\":0,\"Size\":1}"});
    ASSERT_EQ(outcome().rc, 0);
    std::vector<std::function<int()>> queries;
    // Addresses 1 to 4998 give 4998 queries. Their range of one byte each keeps any answer from
    // serving a neighbour.
    for (uint64_t a = 1; a < 4999; a++)
        queries.push_back([&, a] { return get_context_isa(proc_, a, &isa, &ra, &rs); });
    // The clients keep pointers to the elements of queries, so the vector is filled before this
    // loop and must not grow afterwards.
    for (auto &fn : queries) {
        proxytest::QueryArgs qa = {&fn};
        cache_enter(proxytest::query_client, peer_.channel(), &qa, sizeof(qa));
    }
    channel_pair_flush(peer_.channel());
    const std::vector<Sent> asked = peer_.sent();
    ASSERT_EQ(asked.size(), 4998u);
    // Each reply repeats the address from its own command (args[1]), since a range that does not
    // hold the address asked for would be refused. Running the loop after each one keeps the input
    // from piling up.
    for (const Sent &x : asked) {
        channel_pair_inject(
            peer_.channel(),
            wire_fields({"R", x.token, "", "{\"Addr\":" + x.args[1] + ",\"Size\":1}"}) + "\3\1");
        test_run_ready(3);
    }
    // Locked records are still waiting for an answer, so the list is counted only when no lock is
    // left.
    ASSERT_TRUE(test_run_until([] { return symbols_proxy_locks_held() == 0; }));
    test_run_ready();
    ASSERT_EQ(symbols_proxy_flush_list_size(0), 5000u);
    symbols_proxy_cleanup_pass();
    test_run_ready();
    // The first pass takes 453 of 5000 records and leaves 4547. The second takes 226 and leaves
    // 4321: one pass trims only a part, never the whole list.
    EXPECT_EQ(symbols_proxy_flush_list_size(0), 5000u - 453);
    symbols_proxy_cleanup_pass();
    test_run_ready();
    EXPECT_EQ(symbols_proxy_flush_list_size(0), 5000u - 453 - 226);
    // The total equals the size of list 0, so the trimmed records were really freed and no other
    // list holds any.
    EXPECT_EQ(symbols_proxy_record_count(), 5000u - 453 - 226);
    // The queries' captures end with this body: no client may run after it.
    peer_.close();
}

TEST_F(SymbolsProxy, TheCleanupTimerDropsIdleRecordsAfterASecond) {
    Symbol *sym = nullptr;
    peer_.ask([&] { return find_symbol_by_name(proc_, STACK_NO_FRAME, 0, "idle", &sym); });
    peer_.reply(peer_.one_sent().token, {"", "\"I\""});
    ASSERT_EQ(outcome().rc, 0);
    // The search and the symbol it named.
    ASSERT_EQ(symbols_proxy_record_count(), 2u);
    // No access for a second: each pass of the timer drops the oldest record, until the lists
    // are empty.
    EXPECT_TRUE(test_run_until([] { return symbols_proxy_record_count() == 0; }, 10000));
}

// The same fixture with a peer that offers a different service only, so the proxy has a channel
// but nobody to ask about symbols.
class SymbolsProxyNoService : public SymbolsProxy {
  protected:
    const char *service() const override { return "LineNumbers"; }
};

TEST_F(SymbolsProxyNoService, APeerWithoutSymbolsIsAskedNothing) {
    Symbol *sym = nullptr;
    StackTracingInfo *info = nullptr;
    SymbolFileInfo *file = nullptr;
    // Set to a value that is not NULL, so the check at the end shows that the ISA query cleared
    // it.
    const char *isa = "x";
    uint64_t ra = 0, rs = 0;
    struct Case {
        const char *name;
        std::function<int()> query;
        // The searches have to fail when nothing is found, while the other queries succeed with an
        // empty result.
        int rc;
    } cases[] = {
        {"name",
         [&] { return find_symbol_by_name(proc_, STACK_NO_FRAME, 0, "qrx_no_such_name", &sym); },
         -1},
        {"frame rules", [&] { return get_stack_tracing_info(proc_, 0x5000, &info); }, 0},
        {"symbol file", [&] { return get_symbol_file_info(proc_, 0x5000, &file); }, 0},
        {"ISA", [&] { return get_context_isa(proc_, 0x5000, &isa, &ra, &rs); }, 0},
        {"by address", [&] { return find_symbol_by_addr(proc_, STACK_NO_FRAME, 0x5000, &sym); },
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        peer_.ask(c.query);
        // Already done without a reply: the queries must not wait for a peer that cannot answer.
        ASSERT_TRUE(outcome().done);
        EXPECT_EQ(outcome().rc, c.rc) << text_of(outcome().err);
        EXPECT_TRUE(peer_.sent().empty());
    }
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(isa, nullptr);
}

} // namespace

// --- Through the real agent: a scripted client that offers "Symbols" and "LineNumbers" answers
// --- the agent's own questions while the agent serves the client's commands.

namespace e2e {

using qrx_test::Clock;
using qrx_test::kWait;
using qrx_test::Message;

// Plays both roles on one connection. While its own command is open the agent may send commands
// back, and the agent's reply can depend on them, so call has to serve those before it can get its
// result.
class ScriptedClient {
  public:
    bool connect(int port) {
        return wire_.connect_to(port) && wire_.handshake({"Symbols", "LineNumbers"});
    }
    // Sends the command and answers every command the agent sends meanwhile from answers (by
    // command name; the reply's fields after the token), counting them, until the reply comes.
    Fields call(const std::string &service, const std::string &name, const Fields &args,
                const std::map<std::string, Fields> &answers) {
        // A new token for each command, so a late reply to an earlier one is not taken for the
        // current reply.
        const std::string token = "T" + std::to_string(++next_);
        if (!wire_.command(token, service, name, args))
            return {};
        const auto deadline = Clock::now() + kWait;
        Message m;
        while (wire_.read(&m, deadline)) {
            Fields f = qrx_test::fields(m);
            // A command carries its token in field 1, the service in field 2 and its name in field
            // 3. A shorter message is ignored.
            if (f.size() >= 4 && f[0] == "C") {
                asked_[f[3]]++;
                auto a = answers.find(f[3]);
                Fields reply = {"R", f[1]};
                if (a == answers.end()) {
                    // A command without a scripted answer is refused as not recognized. Staying
                    // silent would leave the agent waiting until the deadline.
                    wire_.send(qrx_test::msg({"N", f[1]}));
                    continue;
                }
                reply.insert(reply.end(), a->second.begin(), a->second.end());
                wire_.send(qrx_test::msg(reply));
            } else if (f.size() >= 2 && f[0] == "R" && f[1] == token) {
                // The "R" and the token are cut off, so for the caller r[0] is the error and r[1]
                // the result.
                return Fields(f.begin() + 2, f.end());
            }
        }
        // An empty list stands for a lost connection or a passed deadline. Callers therefore check
        // the size before they index it.
        return {};
    }
    int asked(const std::string &name) { return asked_[name]; }

  private:
    qrx_test::WireClient wire_;
    int next_ = 0;
    std::map<std::string, int> asked_;
};

TEST(SymbolsProxyAgent, TheAgentAsksAClientThatOffersSymbolsAndLineNumbers) {
    qrx_test::ChildProcess sleeper;
    ASSERT_TRUE(sleeper.start("/bin/sleep", {"sleep", "60"})) << sleeper.err();
    qrx_test::AgentUnderTest agent;
    ASSERT_TRUE(agent.start()) << agent.why();
    ScriptedClient client;
    ASSERT_TRUE(client.connect(agent.port()));
    const std::string pid = "P" + std::to_string(sleeper.pid());
    // No answers are scripted for the attach, so a question that the agent asks meanwhile gets a
    // refusal.
    Fields r = client.call("Processes", "attach", {quote(pid)}, {});
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(qrx_test::error_code(r[0]), 0) << r[0];

    // A name only the client knows: the agent's own reader does not find it, the client does.
    const std::map<std::string, Fields> answers = {
        {"findByName", {"", "\"S1\""}},
        {"getContext",
         {"", "{\"ID\":\"S1\",\"OwnerID\":" + quote(pid) +
                  ",\"Name\":\"qrx_peer_only\",\"Class\":1,\"TypeClass\":2,"
                  "\"Size\":4}"}},
        {"getLocationInfo", {"", "{\"BigEndian\":false,\"ValueCmds\":[1,4660]}"}},
        {"mapToSource",
         {"", "[{\"SAddr\":4096,\"EAddr\":4112,\"SLine\":7,\"File\":\"peer.c\","
              "\"Dir\":\"/src\"},{\"SAddr\":4112,\"EAddr\":4120,\"SLine\":8}]"}},
    };
    r = client.call("Symbols", "findByName", {quote(pid), "0", "\"qrx_peer_only\""}, answers);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(qrx_test::error_code(r[0]), 0) << r[0];
    // The agent passes the client's own "S1" back with the prefix of its proxy reader. Later
    // commands have to use that longer ID.
    EXPECT_EQ(r[1], "\"@M1.S1\"");
    r = client.call("Symbols", "getContext", {"\"@M1.S1\""}, answers);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(qrx_test::error_code(r[0]), 0) << r[0];
    qrx_test::Json props = qrx_test::Json::parse(r[1]);
    EXPECT_EQ(props["ID"].text, "@M1.S1");
    EXPECT_EQ(props["Name"].text, "qrx_peer_only");
    EXPECT_EQ(props["Size"].as_uint(), 4u);
    // The scripted "getContext" holds no address. The agent worked it out from the
    // "getLocationInfo" answer while it served this one command.
    EXPECT_EQ(props["Address"].as_uint(), 4660u) << r[1];
    // Asked again: the answers are kept, nothing more is asked. (The first search may have been
    // asked twice: reading the process's memory map for the first time flushes the answers.)
    const int searches = client.asked("findByName");
    const int contexts = client.asked("getContext");
    client.call("Symbols", "findByName", {quote(pid), "0", "\"qrx_peer_only\""}, answers);
    client.call("Symbols", "getContext", {"\"@M1.S1\""}, answers);
    EXPECT_EQ(client.asked("findByName"), searches);
    EXPECT_EQ(client.asked("getContext"), contexts);
    EXPECT_EQ(client.asked("getLocationInfo"), 1);

    // Code no file of the agent covers: the client's areas, the second keeping the first's file.
    r = client.call("LineNumbers", "mapToSource", {quote(pid), "4096", "4120"}, answers);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(qrx_test::error_code(r[0]), 0) << r[0];
    qrx_test::Json areas = qrx_test::Json::parse(r[1]);
    ASSERT_EQ(areas.items.size(), 2u) << r[1];
    EXPECT_EQ(areas[0]["File"].text, "peer.c");
    EXPECT_EQ(areas[1]["SLine"].as_int(), 8);
    EXPECT_EQ(client.asked("mapToSource"), 1);
    EXPECT_TRUE(agent.stop());
}

} // namespace e2e
