// "Symbols" over the protocol on live copies of symbols_prog (not PIE, -O0 and -O2) attached
// through Processes while they spin in fixture_spin: symbol property objects against gdb's
// "info address" and the fixture's own layout, a register local of the -O2 build against gdb's
// "info scope", "list" against "info scope", "findByAddr" against "info symbol", frame rules
// against readelf's FDEs, symbol-file and address answers, IDs longer than 255 characters, and
// the error forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/debug/memory_test_support.h"

namespace {

using memtest::Debuggee;
using memtest::err_of;
using qrx_test::build_path;
using qrx_test::ChildResult;
using qrx_test::Clock;
using qrx_test::Json;
using qrx_test::json_quote;
using qrx_test::kWait;
using qrx_test::Reply;

constexpr int kErrInvContext = 0x20010;
constexpr int kErrSymNotFound = 0x20016;

std::string run_tool(const std::string &path, const std::vector<std::string> &argv) {
    ChildResult r = qrx_test::run_child(path, argv, "", std::chrono::seconds(60));
    EXPECT_TRUE(r.finished && r.status == 0) << path << " " << r.out;
    return r.out;
}

// gdb -batch with one command on exe.
std::string gdb(const std::string &exe, const std::string &command) {
    return run_tool("/usr/bin/gdb", {"gdb", "-nx", "-batch", "-ex", command, exe});
}

// gdb's "info address" of a static symbol or function.
uint64_t gdb_address(const std::string &exe, const std::string &name) {
    std::smatch m;
    const std::string out = gdb(exe, "info address " + name);
    static const std::regex form(R"(at address (0x[0-9a-f]+))");
    return std::regex_search(out, m, form) ? std::stoull(m[1], nullptr, 16) : 0;
}

// The names of gdb's "info scope" for a source position, in its order.
std::vector<std::string> gdb_scope(const std::string &exe, const std::string &pos) {
    std::vector<std::string> names;
    std::istringstream in(gdb(exe, "info scope " + pos));
    std::string line;
    static const std::regex form(R"(^Symbol (\w+) is )");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, form))
            names.push_back(m[1]);
    }
    return names;
}

// The source line of fixture_spin's loop body: the line that holds "acc = acc * 3 + 1".
int loop_line() {
    std::ifstream src(std::string(QRX_SOURCE_DIR) + "/tests/fixtures/symbols_prog.c");
    std::string line;
    for (int n = 1; std::getline(src, line); n++) {
        if (line.find("acc = acc * 3 + 1;") != std::string::npos)
            return n;
    }
    return 0;
}

class SymbolsLive : public memtest::AgentTest {
  protected:
    // Starts a copy of the fixture built as name and attaches it; it stops in fixture_spin.
    Debuggee *start(const std::string &name) {
        exe_ = build_path("tests/fixtures/" + name);
        debuggees_.push_back(std::make_unique<Debuggee>());
        Debuggee *d = debuggees_.back().get();
        if (!d->proc.start(exe_, {name})) {
            ADD_FAILURE() << d->proc.describe();
            return nullptr;
        }
        std::string rest;
        if (!d->proc.wait_line("READY ", &rest, Clock::now() + kWait)) {
            ADD_FAILURE() << d->proc.describe();
            return nullptr;
        }
        d->pid = d->proc.pid();
        // Attached once it runs only the loop, it stops inside fixture_spin.
        const uint64_t spinning = gdb_address(exe_, "fixture_spinning");
        if (spinning == 0 || !memtest::eventually([&] {
                return memtest::proc_mem(d->pid, spinning, 4) == std::string("\1\0\0\0", 4);
            })) {
            ADD_FAILURE() << "fixture_spinning never set";
            return nullptr;
        }
        if (!attach(d))
            return nullptr;
        return d;
    }
    Reply call(const std::string &cmd, const std::vector<std::string> &args) {
        Reply r = client_.call("Symbols", cmd, args);
        EXPECT_TRUE(r.ok()) << cmd << ": " << r.describe();
        return r;
    }
    // The one symbol a search finds, "" when it finds none or several.
    std::string find_one(const std::string &ctx, const std::string &name) {
        Reply r = call("findByName", {json_quote(ctx), json_quote(name)});
        EXPECT_EQ(err_of(r.fields[0]), 0) << name << ": " << r.describe();
        Json j = r.json(1);
        EXPECT_EQ(j.kind, Json::String) << name << ": " << r.describe();
        return j.kind == Json::String ? j.text : "";
    }
    Json context(const std::string &id) {
        Reply r = call("getContext", {json_quote(id)});
        EXPECT_EQ(err_of(r.fields[0]), 0) << id << ": " << r.describe();
        return r.json(1);
    }
    Json children(const std::string &id) {
        Reply r = call("getChildren", {json_quote(id)});
        EXPECT_EQ(err_of(r.fields[0]), 0) << id << ": " << r.describe();
        return r.json(1);
    }
    std::string exe_;
};

TEST_F(SymbolsLive, PropertyObjectsOfGlobalsFunctionsMembersArraysAndEnumerators) {
    Debuggee *d = start("symbols_prog");
    ASSERT_NE(d, nullptr);
    const std::string proc = d->process_id();
    // Searched where the thread stopped: the scope of its unit holds the program's globals.
    const std::string here = "FP0." + d->thread_id();

    // One match is one "@M0." string.
    const std::string main_id = find_one(here, "main");
    EXPECT_EQ(main_id.rfind("@M0.", 0), 0u) << main_id;
    // With no position the search also finds the symbol-table entry, after the DIE: an array.
    Reply all = call("findByName", {json_quote(proc), json_quote("main")});
    Json both = all.json(1);
    ASSERT_EQ(both.kind, Json::Array) << all.describe();
    ASSERT_EQ(both.items.size(), 2u) << all.describe();
    for (const Json &id : both.items)
        EXPECT_EQ(context(id.text)["Address"].as_uint(), gdb_address(exe_, "main"));
    EXPECT_TRUE(context(both[0].text).has("TypeID")); // the DIE comes first
    Json main_sym = context(main_id);
    EXPECT_EQ(main_sym["Class"].as_int(), 3); // function
    EXPECT_EQ(main_sym["Address"].as_uint(), gdb_address(exe_, "main"));
    EXPECT_EQ(main_sym["Name"].text, "main");
    // Found in the thread's scope, the symbol belongs to the thread.
    EXPECT_EQ(main_sym["OwnerID"].text, d->thread_id());
    EXPECT_EQ(main_sym.names().back(), "Class");

    // A global: a variable in memory, its address and size. Its location runs a location
    // program, so the value stays with the memory (a "Value" comes only from pieces).
    const std::string counter_id = find_one(here, "fixture_counter");
    Json counter = context(counter_id);
    const uint64_t counter_addr = gdb_address(exe_, "fixture_counter");
    ASSERT_NE(counter_addr, 0u);
    EXPECT_EQ(counter.names(), (std::vector<std::string>{"ID", "OwnerID", "UpdatePolicy", "Name",
                                                         "TypeClass", "TypeID", "ContainerID",
                                                         "Size", "Address", "Flags", "Class"}));
    EXPECT_EQ(counter["Address"].as_uint(), counter_addr);
    EXPECT_EQ(counter["Size"].as_int(), 4);
    EXPECT_EQ(counter["TypeClass"].as_int(), 2); // integer
    EXPECT_EQ(counter["Class"].as_int(), 2);     // reference: a variable in memory
    Reply loc = call("getLocationInfo", {json_quote(counter_id)});
    EXPECT_EQ(err_of(loc.fields[0]), 0) << loc.describe();
    Json cmds = loc.json(1)["ValueCmds"];
    ASSERT_EQ(cmds.items.size(), 3u) << loc.describe();
    EXPECT_EQ(cmds[0].as_int(), 20);
    EXPECT_EQ(cmds[2]["AddrSize"].as_int(), 8);
    // A function is at its entry: one number command, [1, number].
    loc = call("getLocationInfo", {json_quote(main_id)});
    EXPECT_EQ(loc.fields[1], "{\"BigEndian\":false,\"ValueCmds\":[1," +
                                 std::to_string(gdb_address(exe_, "main")) + "]}");

    // A member at offset 8 has an offset and no address.
    Json pair = context(find_one(here, "fixture_pair_value"));
    Json members = children(pair["TypeID"].text);
    ASSERT_EQ(members.items.size(), 3u) << members.items.size();
    Json second = context(members[1].text);
    EXPECT_EQ(second["Name"].text, "second");
    EXPECT_EQ(second["Offset"].as_int(), 8);
    EXPECT_FALSE(second.has("Address"));
    EXPECT_EQ(second["Size"].as_int(), 8);
    // The same member by name in the structure's scope; no scope and no position finds none.
    Reply in_scope = call("findInScope", {json_quote(proc), "0", json_quote(pair["TypeID"].text),
                                          json_quote("second")});
    EXPECT_EQ(err_of(in_scope.fields[0]), 0) << in_scope.describe();
    Json scoped = context(in_scope.json(1).text);
    EXPECT_EQ(scoped["Name"].text, "second") << in_scope.describe();
    EXPECT_EQ(scoped["Offset"].as_int(), 8) << in_scope.describe();
    in_scope = call("findInScope", {json_quote(proc), "0", json_quote(""), json_quote("second")});
    EXPECT_EQ(err_of(in_scope.fields[0]), kErrSymNotFound) << in_scope.describe();
    // An explicit address is a position: the function's parameter is found in its scope.
    Reply at =
        call("findByName", {json_quote(proc), std::to_string(gdb_address(exe_, "fixture_spin") + 8),
                            json_quote("seed")});
    EXPECT_EQ(err_of(at.fields[0]), 0) << at.describe();
    EXPECT_EQ(context(at.json(1).text)["Name"].text, "seed") << at.describe();

    // An array of ten: its bounds.
    Json numbers = context(find_one(here, "fixture_numbers"));
    EXPECT_EQ(numbers["Size"].as_int(), 40);
    Json array = context(numbers["TypeID"].text);
    EXPECT_EQ(array["TypeClass"].as_int(), 5);
    EXPECT_EQ(array["Length"].as_int(), 10);
    EXPECT_EQ(array["LowerBound"].as_int(), 0);
    EXPECT_EQ(array["UpperBound"].as_int(), 9);
    EXPECT_TRUE(array.has("IndexTypeID"));
    EXPECT_TRUE(array.has("BaseTypeID"));

    // An enumerator is a value with no address.
    Json green = context(find_one(here, "FIXTURE_GREEN"));
    EXPECT_EQ(green["Class"].as_int(), 1);
    EXPECT_FALSE(green.has("Address"));
    EXPECT_EQ(green["Value"].bytes().substr(0, 1), "\x05");
    EXPECT_EQ(green["Name"].text, "FIXTURE_GREEN");
}

TEST_F(SymbolsLive, LocalsOfTheStoppedFrameAndSymbolsByAddress) {
    Debuggee *d = start("symbols_prog");
    ASSERT_NE(d, nullptr);
    const std::string frame = "FP0." + d->thread_id();
    Reply r = call("list", {json_quote(frame)});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    Json ids = r.json(1);
    ASSERT_EQ(ids.kind, Json::Array) << r.describe();
    std::set<std::string> names;
    for (const Json &id : ids.items)
        names.insert(context(id.text)["Name"].text);
    const std::vector<std::string> oracle =
        gdb_scope(exe_, "symbols_prog.c:" + std::to_string(loop_line()));
    EXPECT_EQ(names, std::set<std::string>(oracle.begin(), oracle.end()));
    // A local found in the frame is bound to it.
    r = call("find", {json_quote(frame), json_quote("acc")});
    Json acc = context(r.json(1).text);
    EXPECT_EQ(acc["Frame"].as_int(), 0) << r.describe();
    EXPECT_TRUE(acc.has("Address")) << r.describe(); // -O0: on the stack

    // A process without frames lists nothing: its scope is the code at address 0.
    r = call("list", {json_quote(d->process_id())});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_EQ(r.fields[1], "[]");

    // By address, the names of gdb's "info symbol".
    const uint64_t spin = gdb_address(exe_, "fixture_spin");
    for (uint64_t offs : {0, 5, 12}) {
        const uint64_t a = spin + offs;
        std::string want = gdb(exe_, "info symbol " + std::to_string(a));
        want = want.substr(0, want.find(' '));
        r = call("findByAddr", {json_quote(d->process_id()), std::to_string(a)});
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        Json found = r.json(1);
        const std::string id = found.kind == Json::Array ? found[0].text : found.text;
        EXPECT_EQ(context(id)["Name"].text, want) << std::hex << a;
    }
    r = call("findByAddr", {json_quote(d->process_id()), "16"});
    EXPECT_EQ(err_of(r.fields[0]), kErrSymNotFound) << r.describe();
    EXPECT_EQ(r.fields[1], "null");
}

TEST_F(SymbolsLive, RegisterLocalOfAnOptimisedBuild) {
    // The location list of an optimised local is chosen by the frame's PC, which the DWARF
    // layer asks of the StackTrace service's frame records.
    const std::vector<std::string> &services = client_.peer_services();
    if (std::find(services.begin(), services.end(), "StackTrace") == services.end())
        GTEST_SKIP() << "no StackTrace service in this build: frame-bound locations wait for it";
    Debuggee *d = start("symbols_prog_o2");
    ASSERT_NE(d, nullptr);
    const std::string frame = "FP0." + d->thread_id();
    Reply r = call("find", {json_quote(frame), json_quote("acc")});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    Json acc = context(r.json(1).text);
    ASSERT_TRUE(acc.has("Register")) << r.fields[1];
    EXPECT_FALSE(acc.has("Address"));
    EXPECT_EQ(acc["Value"].bytes().size(), 8u);
    Reply reg = client_.call("Registers", "getContext", {json_quote(acc["Register"].text)});
    ASSERT_EQ(err_of(reg.fields[0]), 0) << reg.describe();
    // gdb: "Symbol acc is multi-location: ... a variable in $rdi" (or "a variable in $rdi").
    std::smatch m;
    const std::string scope = gdb(exe_, "info scope symbols_prog.c:" + std::to_string(loop_line()));
    static const std::regex form(R"(Symbol acc is [^$]*\$(\w+))");
    ASSERT_TRUE(std::regex_search(scope, m, form)) << scope;
    EXPECT_EQ(reg.json(1)["Name"].text, m[1].str());
}

TEST_F(SymbolsLive, FrameRulesFilesAndAddresses) {
    Debuggee *d = start("symbols_prog");
    ASSERT_NE(d, nullptr);
    const uint64_t spin = gdb_address(exe_, "fixture_spin");
    ASSERT_NE(spin, 0u);
    const std::string thread = json_quote(d->thread_id());

    // No unwinding data: 0, 0, null, null and no error.
    Reply r = client_.call("Symbols", "findFrameInfo", {thread, "16"});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.fields, (std::vector<std::string>{"", "0", "0", "null", "null"}));
    r = client_.call("Symbols", "findFrameProps", {thread, "16"});
    EXPECT_EQ(r.fields, (std::vector<std::string>{"", "{}"}));

    // Inside fixture_spin the rules hold for a range inside its FDE, as readelf lists it.
    const std::string frames =
        run_tool("/usr/bin/readelf", {"readelf", "--debug-dump=frames", exe_});
    static const std::regex fde(R"(FDE cie=\w+ pc=([0-9a-f]+)\.\.([0-9a-f]+))");
    uint64_t lo = 0, hi = 0;
    for (std::sregex_iterator i(frames.begin(), frames.end(), fde), end; i != end; ++i) {
        const uint64_t a = std::stoull((*i)[1], nullptr, 16), b = std::stoull((*i)[2], nullptr, 16);
        if (a <= spin && spin < b)
            lo = a, hi = b;
    }
    ASSERT_NE(hi, 0u) << frames;
    const uint64_t ip = spin + 8;
    r = client_.call("Symbols", "findFrameInfo", {thread, std::to_string(ip)});
    ASSERT_EQ(r.fields.size(), 5u) << r.describe();
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    const uint64_t addr = r.json(1).as_uint(), size = r.json(2).as_uint();
    EXPECT_LE(lo, addr);
    EXPECT_LE(addr, ip);
    EXPECT_LT(ip, addr + size);
    EXPECT_LE(addr + size, hi);
    Json fp = r.json(3);
    ASSERT_EQ(fp.kind, Json::Array) << r.describe();
    EXPECT_FALSE(fp.items.empty());
    Json regs = r.json(4);
    ASSERT_EQ(regs.kind, Json::Object) << r.describe();
    for (const std::string &id : regs.keys)
        EXPECT_EQ(id.find("R"), 0u) << id; // "R<row>.<thread>"
    r = client_.call("Symbols", "findFrameProps", {thread, std::to_string(ip)});
    Json props = r.json(1);
    EXPECT_EQ(props["CodeAddr"].as_uint(), addr) << r.describe();
    EXPECT_EQ(props["CodeSize"].as_uint(), size);
    EXPECT_EQ(props["FP"].items.size(), fp.items.size());

    // The symbol file of the program's code, and the address range around it.
    r = client_.call("Symbols", "getSymFileInfo",
                     {json_quote(d->process_id()), std::to_string(ip)});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    Json file = r.json(1);
    EXPECT_EQ(file["FileName"].text, exe_) << r.describe();
    EXPECT_LE(file["Addr"].as_uint(), ip);
    EXPECT_GT(file["Addr"].as_uint() + file["Size"].as_uint(), ip);
    r = client_.call("Symbols", "getSymFileInfo", {json_quote(d->process_id()), "16"});
    EXPECT_EQ(r.fields, (std::vector<std::string>{"", "null"}));

    r = client_.call("Symbols", "getAddressInfo",
                     {json_quote(d->process_id()), std::to_string(ip)});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    Json where = r.json(1);
    EXPECT_EQ(where["ISA"].text, "X86_64") << r.describe();
    EXPECT_LE(where["Addr"].as_uint(), ip) << r.describe();
    EXPECT_GT(where["Addr"].as_uint() + where["Size"].as_uint(), ip) << r.describe();
    EXPECT_FALSE(where.has("PLT"));
    // The PLT: the start of its section, as readelf lists it.
    const std::string sections = run_tool("/usr/bin/readelf", {"readelf", "-SW", exe_});
    std::smatch plt;
    static const std::regex plt_form(R"(\] \.plt\s+PROGBITS\s+([0-9a-f]+))");
    ASSERT_TRUE(std::regex_search(sections, plt, plt_form)) << sections;
    const uint64_t plt_start = std::stoull(plt[1], nullptr, 16);
    r = client_.call("Symbols", "getAddressInfo",
                     {json_quote(d->process_id()), std::to_string(plt_start + 0x18)});
    EXPECT_EQ(r.json(1)["PLT"].as_uint(), plt_start) << r.describe();
    // The dynamic loader's file says so.
    std::ifstream maps("/proc/" + std::to_string(d->pid) + "/maps");
    std::string line, loader;
    uint64_t loader_addr = 0;
    while (std::getline(maps, line) && loader.empty()) {
        if (line.find(" r-xp ") == std::string::npos || line.find("/ld-linux") == std::string::npos)
            continue;
        loader_addr = std::stoull(line, nullptr, 16);
        loader = line.substr(line.find('/'));
    }
    ASSERT_FALSE(loader.empty());
    r = client_.call("Symbols", "getSymFileInfo",
                     {json_quote(d->process_id()), std::to_string(loader_addr + 16)});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_TRUE(r.json(1)["DynLoader"].boolean) << r.describe();
    EXPECT_FALSE(file.has("DynLoader"));

    // Nothing mapped: with the proxy reader registered too, no reader serves the address (this
    // client offers no Symbols), so the multiplexer's default answers: the one byte, no ISA.
    r = client_.call("Symbols", "getAddressInfo", {json_quote(d->process_id()), "16"});
    EXPECT_EQ(r.fields, (std::vector<std::string>{"", R"({"Addr":16,"Size":1})"}));
}

// An address inside an inlined subroutine: its frame properties list it, with the call site's
// line, and hold for a range inside its code, as llvm-dwarfdump lists the entry.
TEST_F(SymbolsLive, FramePropsListInlinedSubroutines) {
    Debuggee *d = start("symbols_prog");
    ASSERT_NE(d, nullptr);
    const std::string dump =
        run_tool("/usr/bin/llvm-dwarfdump", {"llvm-dwarfdump", "--debug-info", exe_});
    static const std::regex entry(
        R"(DW_TAG_inlined_subroutine\s+DW_AT_abstract_origin\s+\(0x[0-9a-f]+ "fixture_scaled"\)\s+)"
        R"(DW_AT_low_pc\s+\((0x[0-9a-f]+)\)\s+DW_AT_high_pc\s+\((0x[0-9a-f]+)\)\s+)"
        R"(DW_AT_call_file\s+\("[^"]*"\)\s+DW_AT_call_line\s+\((\d+)\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump, m, entry)) << dump.substr(0, 4000);
    const uint64_t lo = std::stoull(m[1], nullptr, 16), hi = std::stoull(m[2], nullptr, 16);
    const int call_line = std::stoi(m[3]);
    Reply r = call("findFrameProps", {json_quote(d->thread_id()), std::to_string(lo)});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    Json props = r.json(1);
    EXPECT_EQ(props.names().front(), "CodeAddr") << r.describe();
    EXPECT_LE(lo, props["CodeAddr"].as_uint());
    EXPECT_LE(props["CodeAddr"].as_uint() + props["CodeSize"].as_uint(), hi);
    const Json &inlined = props["Inlined"];
    ASSERT_EQ(inlined.items.size(), 1u) << r.describe();
    EXPECT_EQ(inlined[0].names(), (std::vector<std::string>{"ID", "Area"}));
    EXPECT_EQ(context(inlined[0]["ID"].text)["Name"].text, "fixture_scaled");
    const Json &area = inlined[0]["Area"];
    EXPECT_EQ(area["SLine"].as_int(), call_line) << r.describe();
    // Written with no previous area: the file is named.
    EXPECT_TRUE(area.has("File")) << r.describe();
    // Outside it, no inlined subroutine.
    r = call("findFrameProps", {json_quote(d->thread_id()), std::to_string(hi)});
    EXPECT_FALSE(r.json(1).has("Inlined")) << r.describe();
}

TEST_F(SymbolsLive, LongIdsAndErrors) {
    Debuggee *d = start("symbols_prog");
    ASSERT_NE(d, nullptr);
    const std::string proc = d->process_id();
    const std::string here = "FP0." + d->thread_id();

    // Array types of array types: an ID past 255 characters names the same type when it comes
    // back.
    std::string id = context(find_one(here, "fixture_counter"))["TypeID"].text;
    int depth = 0;
    while (id.size() <= 300 && depth < 100) {
        Reply r = call("getArrayType", {json_quote(id), std::to_string(depth + 2)});
        ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
        id = r.json(1).text;
        depth++;
    }
    ASSERT_GT(id.size(), 300u);
    Json deep = context(id);
    EXPECT_EQ(deep["ID"].text, id);
    EXPECT_EQ(deep["TypeClass"].as_int(), 5);
    EXPECT_EQ(deep["Length"].as_uint(), static_cast<uint64_t>(depth + 1));

    // find with a thread and a name, no address.
    Reply r = call("find", {json_quote(d->thread_id()), json_quote("fixture_counter")});
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_EQ(r.json(1).kind, Json::String);
    // Nothing found: the error and null; a null name is refused.
    r = call("findByName", {json_quote(proc), json_quote("no_such_symbol")});
    EXPECT_EQ(err_of(r.fields[0]), kErrSymNotFound) << r.describe();
    EXPECT_EQ(r.fields[1], "null");
    r = call("findByName", {json_quote(proc), "0", "null"});
    EXPECT_EQ(err_of(r.fields[0]), EINVAL) << r.describe();
    EXPECT_NE(r.fields[0].find("Symbol name must not be null"), std::string::npos);
    EXPECT_EQ(r.fields[1], "null");
    r = call("findInScope", {json_quote(proc), "0", json_quote("@M0.nonsense"), json_quote("x")});
    EXPECT_NE(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_EQ(r.fields[1], "null");

    // Unknown contexts are named in the error of searches and lists.
    for (const char *bad : {"P999999999", "FP0.P999999999.1", "", "nonsense"}) {
        for (const char *cmd : {"find", "findByName", "findByAddr", "list"}) {
            std::vector<std::string> args = {json_quote(bad)};
            if (std::string(cmd) == "findByAddr")
                args.push_back("0");
            else if (std::string(cmd) != "list")
                args.push_back(json_quote("main"));
            r = call(cmd, args);
            EXPECT_EQ(err_of(r.fields[0]), kErrInvContext) << cmd << " " << bad;
            EXPECT_NE(r.fields[0].find(std::string("\"") + bad), std::string::npos) << r.fields[0];
            EXPECT_EQ(r.fields[1], "null");
        }
        for (const char *cmd : {"findFrameInfo", "getSymFileInfo", "getAddressInfo"}) {
            r = call(cmd, {json_quote(bad), "0"});
            EXPECT_EQ(err_of(r.fields[0]), kErrInvContext) << cmd << " " << bad;
        }
    }
    // A frame the thread does not have.
    r = call("find", {json_quote("FP99." + d->thread_id()), json_quote("acc")});
    EXPECT_NE(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_EQ(r.fields[1], "null");

    // Once the process has gone, its ID names no context.
    Debuggee *gone = start("symbols_prog");
    ASSERT_NE(gone, nullptr);
    const std::string gone_id = gone->process_id();
    Reply t = client_.call("RunControl", "terminate", {json_quote(gone_id)});
    ASSERT_EQ(err_of(t.fields[0]), 0) << t.describe();
    ASSERT_TRUE(gone->proc.wait_exit(Clock::now() + kWait));
    ASSERT_TRUE(memtest::eventually([&] {
        Reply x = client_.call("Symbols", "findByName", {json_quote(gone_id), json_quote("main")});
        return err_of(x.fields[0]) != 0;
    }));
    r = call("findByName", {json_quote(gone_id), json_quote("main")});
    EXPECT_EQ(err_of(r.fields[0]), kErrInvContext) << r.describe();
    // The other process is still served.
    EXPECT_FALSE(find_one(here, "main").empty());
}

} // namespace

namespace {

// The agent's Hello lists the services newest first: the two proxy revisions, which have no
// commands, come right after Symbols was registered and before LineNumbers.
TEST(SymbolsHello, ProxyRevisionsFollowSymbols) {
    qrx_test::AgentUnderTest agent;
    ASSERT_TRUE(agent.start()) << agent.why();
    qrx_test::ProtocolClient c;
    ASSERT_TRUE(c.connect(agent.port())) << agent.process().describe();
    const std::vector<std::string> &s = c.peer_services();
    auto at = [&](const std::string &name) {
        return static_cast<long>(std::find(s.begin(), s.end(), name) - s.begin());
    };
    const long symbols = at("Symbols");
    ASSERT_LT(symbols, static_cast<long>(s.size()));
    EXPECT_EQ(at("SymbolsProxyV1"), symbols - 1);
    EXPECT_EQ(at("SymbolsProxyV2"), symbols - 2);
    EXPECT_EQ(at("LineNumbers"), symbols - 3);
    EXPECT_LT(symbols, at("Registers"));
    c.close();
    EXPECT_TRUE(agent.stop());
}

} // namespace
