// The services on a position-independent, dynamically linked debuggee (pie_prog and its shared
// library, loaded where address space layout randomisation puts them) through the real agent:
// every address the agent gives or takes is a run-time address, checked against nm, addr2line,
// gdb and objdump on the same files with the load biases read from /proc/<pid>/maps.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/services/debug/memory_test_support.h"
#include "tests/services/disassembly/objdump_listing.h"
#include "tests/services/symbols/line_numbers_test_support.h"

namespace {

using memtest::Debuggee;
using memtest::err_of;
using qrx_test::build_path;
using qrx_test::ChildResult;
using qrx_test::Clock;
using qrx_test::Event;
using qrx_test::Json;
using qrx_test::json_quote;
using qrx_test::kWait;
using qrx_test::Reply;

std::string run_tool(const std::string &path, const std::vector<std::string> &argv) {
    ChildResult r = qrx_test::run_child(path, argv, "", std::chrono::seconds(60));
    EXPECT_TRUE(r.finished && r.status == 0) << path << " " << r.out;
    return r.out;
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "%#llx", static_cast<unsigned long long>(v));
    return b;
}

// A symbol of nm -S: its link-time address and size.
struct NmSymbol {
    uint64_t addr = 0, size = 0;
};

std::map<std::string, NmSymbol> nm_symbols(const std::string &file) {
    std::map<std::string, NmSymbol> out;
    std::istringstream nm(run_tool("/usr/bin/nm", {"nm", "-S", "--defined-only", file}));
    std::string line;
    while (std::getline(nm, line)) {
        std::istringstream in(line);
        std::string a, s, type, name;
        if (in >> a >> s >> type >> name)
            out[name] = {strtoull(a.c_str(), nullptr, 16), strtoull(s.c_str(), nullptr, 16)};
    }
    return out;
}

// The line of a fixture source (pie_prog.c by default) that holds the marker comment.
int marked_line(const std::string &source = "pie_prog.c") {
    std::ifstream src(std::string(QRX_SOURCE_DIR) + "/tests/fixtures/" + source);
    std::string line;
    for (int n = 1; std::getline(src, line); n++) {
        if (line.find("the line of the source breakpoint tests") != std::string::npos)
            return n;
    }
    return 0;
}

// The link-time address gdb prints after `prefix` for a command on a source position of file
// ("info line" or "break"); 0 when it prints none.
uint64_t gdb_line_address(const std::string &file, const std::string &command,
                          const std::string &position, const std::string &prefix) {
    const std::string out =
        run_tool("/usr/bin/gdb", {"gdb", "-nx", "-batch", "-ex", command + " " + position, file});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(prefix + "(0x[0-9a-f]+)")))
        return 0;
    return std::stoull(m[1], nullptr, 16);
}

// The files mapped in a process, by the start of each one's first mapping (file offset 0), so
// that a code address can be named as file plus offset whatever the load addresses were.
struct Mappings {
    struct Range {
        uint64_t lo, hi;
        std::string path;
    };
    std::vector<Range> ranges;
    std::map<std::string, uint64_t> base;

    void add(uint64_t lo, uint64_t hi, uint64_t offset, const std::string &path) {
        ranges.push_back({lo, hi, path});
        if (offset == 0 && base.count(path) == 0)
            base[path] = lo;
    }
    // /proc/<pid>/maps: "lo-hi perms offset dev inode path".
    static Mappings of_process(pid_t pid) {
        Mappings m;
        std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
        for (std::string l; std::getline(in, l);) {
            std::istringstream w(l);
            std::string range, perms, offset, dev, inode, path;
            if (w >> range >> perms >> offset >> dev >> inode >> path)
                m.add(strtoull(range.c_str(), nullptr, 16),
                      strtoull(range.c_str() + range.find('-') + 1, nullptr, 16),
                      strtoull(offset.c_str(), nullptr, 16), path);
        }
        return m;
    }
    // gdb's "info proc mappings": "lo hi size offset perms path".
    static Mappings of_gdb(const std::string &text) {
        Mappings m;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            std::istringstream w(l);
            std::string lo, hi, size, offset, perms, path;
            if (w >> lo >> hi >> size >> offset >> perms >> path && lo.rfind("0x", 0) == 0)
                m.add(strtoull(lo.c_str(), nullptr, 16), strtoull(hi.c_str(), nullptr, 16),
                      strtoull(offset.c_str(), nullptr, 16), path);
        }
        return m;
    }
    // "file+0xoffset" of an address ("?" plus the address outside every file).
    std::string name(uint64_t a) const {
        for (const Range &r : ranges) {
            if (a >= r.lo && a < r.hi && base.count(r.path) != 0)
                return r.path.substr(r.path.rfind('/') + 1) + "+" + hex(a - base.at(r.path));
        }
        return "?" + hex(a);
    }
};

// One of the debuggee's files: its path, load bias and symbols.
struct Image {
    std::string path;
    uint64_t bias = 0;
    std::map<std::string, NmSymbol> symbols;
    uint64_t at(const std::string &name) const {
        auto it = symbols.find(name);
        return it == symbols.end() ? 0 : bias + it->second.addr;
    }
    bool holds(const std::string &name, uint64_t run_time) const {
        auto it = symbols.find(name);
        return it != symbols.end() && run_time >= bias + it->second.addr &&
               run_time < bias + it->second.addr + it->second.size;
    }
};

class PieLive : public memtest::AgentTest {
  protected:
    void SetUp() override {
        memtest::AgentTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        exe_.path = build_path("tests/fixtures/pie_prog");
        lib_.path = build_path("tests/fixtures/libpie_prog_lib.so");
        debuggees_.push_back(std::make_unique<Debuggee>());
        d_ = debuggees_.back().get();
        ASSERT_TRUE(d_->proc.start(exe_.path, {"pie_prog"})) << d_->proc.describe();
        std::string rest;
        ASSERT_TRUE(d_->proc.wait_line("READY ", &rest, Clock::now() + kWait))
            << d_->proc.describe();
        d_->pid = d_->proc.pid();
        ASSERT_TRUE(attach(d_));
        for (Image *i : {&exe_, &lib_}) {
            i->bias = linetest::load_bias(std::to_string(d_->pid), i->path);
            ASSERT_NE(i->bias, 0u) << i->path;
            i->symbols = nm_symbols(i->path);
        }
        // Both are really relocated: nm's addresses are small offsets.
        ASSERT_GT(exe_.bias, exe_.symbols["main"].addr);
    }

    Reply call(const std::string &service, const std::string &cmd,
               const std::vector<std::string> &args) {
        Reply r = client_.call(service, cmd, args);
        EXPECT_TRUE(r.ok()) << service << "." << cmd << ": " << r.describe();
        return r;
    }
    // The properties of the one symbol a findByName or findByAddr reply names.
    Json found_symbol(const Reply &r) {
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        Json f = r.json(1);
        const std::string id = f.kind == Json::Array ? f[0].text : f.text;
        Reply c = call("Symbols", "getContext", {json_quote(id)});
        EXPECT_EQ(err_of(c.fields[0]), 0) << c.describe();
        return c.json(1);
    }
    // The name of the function at a run-time code address ("" when there is none).
    std::string function_at(uint64_t addr) {
        Reply r = call("Symbols", "findByAddr", {json_quote(d_->process_id()), std::to_string(addr)});
        if (err_of(r.fields[0]) != 0)
            return "";
        return found_symbol(r)["Name"].text;
    }
    Json areas(const Reply &r) {
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        return r.json(1);
    }
    // Adds an enabled breakpoint and waits until it is planted; its first instance.
    Json planted(const std::string &id, const std::string &members) {
        Reply r = call("Breakpoints", "add", {"{\"ID\":" + json_quote(id) + ",\"Enabled\":true," +
                                              members + "}"});
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        Json inst;
        const auto deadline = Clock::now() + kWait;
        while (Clock::now() < deadline) {
            Reply s = call("Breakpoints", "getStatus", {json_quote(id)});
            inst = s.json(1)["Instances"][0];
            if (inst.valid() && (inst.has("BreakpointType") || inst.has("Error")))
                break;
            Event e;
            client_.wait_event("Breakpoints", "status", &e,
                               Clock::now() + std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(inst.has("BreakpointType")) << id << ": " << inst.names().size();
        return inst;
    }
    // Resumes the thread and waits for its next stop; the stop's PC (0 when none came).
    uint64_t resume_to_stop(Event *e) {
        resume(d_->thread_id());
        if (!qrx_test::wait_thread_suspended(client_, d_->thread_id(), e, Clock::now() + kWait))
            return 0;
        return e->json(1).as_uint();
    }
    void remove(const std::string &id) {
        Reply r = call("Breakpoints", "remove", {"[" + json_quote(id) + "]"});
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    }

    void TearDown() override {
        for (const std::string &id : started_)
            client_.call("RunControl", "terminate", {json_quote(id)});
        memtest::AgentTest::TearDown();
    }

    Image exe_, lib_;
    Debuggee *d_ = nullptr;
    std::vector<std::string> started_; // processes the agent started
};

// By name and by address, functions and globals of the program and of its library carry their
// run-time addresses; a global's bytes read through Memory at that address are its value.
TEST_F(PieLive, SymbolsAndMemoryUseRunTimeAddresses) {
    struct Row {
        const char *name;
        Image *image;
        uint64_t inside;   // an offset into the object that findByAddr is asked for
        const char *value; // the little-endian bytes at that offset, or NULL
    };
    const Row rows[] = {
        {"main", &exe_, 2, nullptr},
        {"pie_f", &exe_, 2, nullptr},
        {"pie_compare", &exe_, 2, nullptr},
        {"pie_global", &exe_, 0, "\x34\x12\xed\x5e"},
        {"pie_table", &exe_, 4, nullptr}, // file-scope static
        {"pie_rounds", &exe_, 2, nullptr}, // uninitialised, on the file's last page
        // The tail of uninitialised data in the anonymous mapping after the file's pages.
        {"pie_bss", &exe_, 1 << 16, "\x11\x7a\x00\x00"},
        {"pie_lib_scale", &lib_, 2, nullptr},
        {"pie_lib_bias", &lib_, 0, "\x07\x00\x00\x00"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t want = row.image->at(row.name);
        ASSERT_NE(want, row.image->bias);
        Json by_name =
            found_symbol(call("Symbols", "findByName",
                              {json_quote(d_->process_id()), json_quote(row.name)}));
        EXPECT_EQ(by_name["Name"].text, row.name);
        EXPECT_EQ(by_name["Address"].as_uint(), want) << hex(by_name["Address"].as_uint());
        // Inside the object, not only at its start.
        Json by_addr =
            found_symbol(call("Symbols", "findByAddr", {json_quote(d_->process_id()),
                                                        std::to_string(want + row.inside)}));
        EXPECT_EQ(by_addr["Name"].text, row.name);
        EXPECT_EQ(by_addr["Address"].as_uint(), want);
        if (row.value != nullptr) {
            Reply m = mem_get(d_->process_id(), by_name["Address"].as_uint() + row.inside, "4");
            EXPECT_EQ(err_of(m.fields[1]), 0) << m.describe();
            EXPECT_EQ(m.json(0).bytes(), std::string(row.value, 4));
        }
    }
}

// Code addresses of both files map to the lines addr2line gives for the link-time addresses, and
// a line maps back to the run-time address of gdb's "info line".
TEST_F(PieLive, LineNumbersRelocateBothWays) {
    for (const auto &[image, func] :
         {std::pair<Image *, std::string>{&exe_, "pie_g"}, {&lib_, "pie_lib_scale"}}) {
        SCOPED_TRACE(func);
        const NmSymbol s = image->symbols[func];
        std::vector<std::string> argv = {"addr2line", "-e", image->path};
        for (uint64_t a = s.addr; a < s.addr + s.size; a++)
            argv.push_back(hex(a));
        std::istringstream oracle(run_tool("/usr/bin/addr2line", argv));
        for (uint64_t a = s.addr; a < s.addr + s.size; a++) {
            std::string pos;
            ASSERT_TRUE(std::getline(oracle, pos));
            const int line = atoi(pos.c_str() + pos.rfind(':') + 1);
            const uint64_t run = image->bias + a;
            Json got = areas(call("LineNumbers", "mapToSource",
                                  {json_quote(d_->process_id()), std::to_string(run),
                                   std::to_string(run + 1)}));
            ASSERT_EQ(got.items.size(), 1u) << hex(a);
            EXPECT_EQ(got[0]["SLine"].as_int(), line) << hex(a);
            EXPECT_LE(got[0]["SAddr"].as_uint(), run) << hex(a);
            EXPECT_GT(got[0]["EAddr"].as_uint(), run) << hex(a);
        }
    }

    // The marked line of each file back to code.
    const std::pair<const Image *, std::string> lines[] = {
        {&exe_, "pie_prog.c:" + std::to_string(marked_line())},
        {&lib_, "pie_prog_lib.c:" + std::to_string(marked_line("pie_prog_lib.c"))}};
    for (const auto &[image, position] : lines) {
        SCOPED_TRACE(position);
        const uint64_t link =
            gdb_line_address(image->path, "info line", position, "starts at address ");
        ASSERT_NE(link, 0u);
        const uint64_t start = image->bias + link;
        const size_t colon = position.find(':');
        const int line = atoi(position.c_str() + colon + 1);
        Json got = areas(call("LineNumbers", "mapToMemory",
                              {json_quote(d_->process_id()), json_quote(position.substr(0, colon)),
                               std::to_string(line), "0"}));
        bool found = false;
        for (const Json &a : got.items)
            found = found || (a["SLine"].as_int() == line && a["SAddr"].as_uint() == start);
        EXPECT_TRUE(found) << hex(start) << " " << got.items.size() << " areas";
    }
}

// A source-line breakpoint and function-name breakpoints, in the program and in its library,
// are planted at the relocated addresses and stop the thread there.
TEST_F(PieLive, BreakpointsPlantAndHitAtRunTimeAddresses) {
    const int line = marked_line();
    ASSERT_GT(line, 0);
    const uint64_t link =
        gdb_line_address(exe_.path, "break", "pie_prog.c:" + std::to_string(line), " at ");
    ASSERT_NE(link, 0u);
    const uint64_t line_addr = exe_.bias + link;

    struct Row {
        const char *id;
        std::string members;
        uint64_t want;
    };
    const Row rows[] = {
        {"line", "\"File\":\"pie_prog.c\",\"Line\":" + std::to_string(line), line_addr},
        {"func", "\"Location\":\"pie_compare\"", exe_.at("pie_compare")},
        {"libfunc", "\"Location\":\"pie_lib_scale\"", lib_.at("pie_lib_scale")},
        // A write watchpoint on a global: the debug registers take its run-time address.
        {"watch", "\"Location\":\"pie_rounds\",\"AccessMode\":2", exe_.at("pie_rounds")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.id);
        Json inst = planted(row.id, row.members);
        EXPECT_EQ(inst["Address"].as_uint(), row.want) << hex(inst["Address"].as_uint());
        Event e;
        const uint64_t pc = resume_to_stop(&e);
        EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();
        if (inst["BreakpointType"].text == "Software") {
            EXPECT_EQ(static_cast<uint8_t>(memtest::proc_mem(d_->pid, row.want, 1)[0]), 0xCC);
            EXPECT_EQ(pc, row.want) << e.describe();
        } else {
            // Stopped just after the write, in main.
            EXPECT_TRUE(exe_.holds("main", pc)) << e.describe();
        }
        remove(row.id);
    }
}

// Stopped in the qsort comparator: the frames go from pie_compare through the C library's
// sorting code up to pie_g, pie_f and main, each frame's IP inside its function.
TEST_F(PieLive, StackTraceThroughTheCLibrary) {
    planted("cmp", "\"Location\":\"pie_compare\"");
    Event e;
    ASSERT_EQ(resume_to_stop(&e), exe_.at("pie_compare")) << e.describe();
    remove("cmp");

    Reply ids = call("StackTrace", "getChildren", {json_quote(d_->thread_id())});
    ASSERT_EQ(err_of(ids.fields[0]), 0) << ids.describe();
    std::string list = "[";
    for (size_t i = ids.json(1).items.size(); i-- > 0;)
        list += json_quote(ids.json(1)[i].text) + (i > 0 ? "," : "");
    Reply ctx = call("StackTrace", "getContext", {list + "]"});
    ASSERT_EQ(err_of(ctx.fields[1]), 0) << ctx.describe();
    const std::vector<Json> frames = ctx.json(0).items;

    const Mappings ours = Mappings::of_process(d_->pid);
    std::string trace;
    std::vector<std::string> names;
    for (size_t i = 0; i < frames.size(); i++) {
        const uint64_t ip = frames[i]["IP"].as_uint();
        // A caller's IP is a return address: the call lies just before it.
        const std::string name = function_at(i == 0 ? ip : ip - 1);
        trace += ours.name(ip) + " " + name + "\n";
        names.push_back(name);
    }
    ASSERT_GE(frames.size(), 5u) << trace;
    EXPECT_TRUE(exe_.holds("pie_compare", frames[0]["IP"].as_uint())) << trace;
    // Up to pie_g, frames of the C library (qsort and its helpers).
    size_t g = 1;
    for (; g < frames.size() && names[g] != "pie_g"; g++)
        EXPECT_EQ(ours.name(frames[g]["IP"].as_uint()).rfind("libc.so", 0), 0u) << trace;
    EXPECT_GT(g, 1u) << trace;
    ASSERT_LE(g + 3, frames.size()) << trace;
    const char *callers[] = {"pie_g", "pie_f", "main"};
    for (size_t k = 0; k < 3; k++) {
        EXPECT_EQ(names[g + k], callers[k]) << trace;
        EXPECT_TRUE(exe_.holds(callers[k], frames[g + k]["IP"].as_uint() - 1)) << trace;
    }

    // gdb, running the same files to the same first comparison of a qsort call, has the same
    // callers (inlined ones included, which share their physical frame's IP) at the same offsets
    // into the same files.
    const std::string out = run_tool(
        "/usr/bin/gdb", {"gdb", "-nx", "-batch", "-ex", "break pie_compare", "-ex", "run", "-ex",
                         "bt", "-ex", "info proc mappings", "-ex", "kill", exe_.path});
    const Mappings theirs = Mappings::of_gdb(out);
    std::vector<std::string> want, got;
    static const std::regex frame_line(R"(^#(\d+) +(0x[0-9a-f]+ in )?)");
    std::istringstream bt(out);
    uint64_t ip = 0;
    for (std::string l; std::getline(bt, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, frame_line) || m[1] == "0")
            continue;
        if (m[2].matched)
            ip = std::stoull(m[2].str(), nullptr, 16);
        want.push_back(theirs.name(ip));
    }
    for (size_t i = 1; i <= g + 2; i++)
        got.push_back(ours.name(frames[i]["IP"].as_uint()));
    EXPECT_EQ(got, want) << out << trace;
}

// The listings of functions of the program and of its library, at their run-time addresses,
// have objdump's instructions and name the targets of calls and jumps (the PLT's too) as
// objdump does.
TEST_F(PieLive, DisassemblyNamesRelocatedTargets) {
    struct Row {
        const char *func;
        const Image *image;
        size_t named; // at least that many targets named
    };
    const Row rows[] = {{"main", &exe_, 3}, {"pie_g", &exe_, 2}, {"pie_lib_scale", &lib_, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.func);
        const NmSymbol sym = row.image->symbols.at(row.func);
        Reply r = call("Disassembly", "disassemble",
                       {json_quote(d_->thread_id()), std::to_string(row.image->at(row.func)),
                        std::to_string(sym.size), "{}"});
        ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
        const Json list = r.json(1);
        const std::string od =
            run_tool("/usr/bin/objdump", {"objdump", "-d", "--insn-width=16",
                                          std::string("--disassemble=") + row.func,
                                          row.image->path});
        size_t i = 0, named = 0;
        for (const objdump_test::Line &l : objdump_test::instructions(od)) {
            ASSERT_LT(i, list.items.size()) << l.text;
            const Json &ins = list[i++];
            EXPECT_EQ(ins["Address"].as_uint(), row.image->bias + l.address) << l.text;
            EXPECT_EQ(ins["Size"].as_uint(), l.size) << l.text;
            if (l.destination.empty())
                continue;
            named++;
            const std::string text = ins["Instruction"][0]["Text"].text;
            EXPECT_NE(text.find(l.destination), std::string::npos) << l.text << " vs " << text;
        }
        EXPECT_EQ(i, list.items.size());
        EXPECT_GE(named, row.named) << od;
    }
}

// The program's PLT, its frame information and its file's region, at run-time addresses.
TEST_F(PieLive, AddressInfoOfThePltFramesAndFileAreRelocated) {
    const std::string sections = run_tool("/usr/bin/readelf", {"readelf", "-SW", exe_.path});
    std::smatch plt;
    ASSERT_TRUE(std::regex_search(sections, plt, std::regex(R"(\] \.plt\s+PROGBITS\s+([0-9a-f]+))")))
        << sections;
    const uint64_t plt_start = exe_.bias + std::stoull(plt[1], nullptr, 16);
    Reply r = call("Symbols", "getAddressInfo",
                   {json_quote(d_->process_id()), std::to_string(plt_start + 0x18)});
    EXPECT_EQ(r.json(1)["PLT"].as_uint(), plt_start) << r.describe();

    const uint64_t ip = exe_.at("pie_g") + 8;
    r = call("Symbols", "findFrameInfo", {json_quote(d_->thread_id()), std::to_string(ip)});
    ASSERT_EQ(r.fields.size(), 5u) << r.describe();
    EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
    EXPECT_LE(r.json(1).as_uint(), ip) << r.describe();
    EXPECT_GT(r.json(1).as_uint() + r.json(2).as_uint(), ip) << r.describe();

    for (const Image *i : {&exe_, &lib_}) {
        const uint64_t a = i->at(i == &exe_ ? "pie_g" : "pie_lib_scale");
        r = call("Symbols", "getSymFileInfo", {json_quote(d_->process_id()), std::to_string(a)});
        EXPECT_EQ(err_of(r.fields[0]), 0) << r.describe();
        Json file = r.json(1);
        EXPECT_EQ(file["FileName"].text, i->path) << r.describe();
        EXPECT_LE(file["Addr"].as_uint(), a) << r.describe();
        EXPECT_GT(file["Addr"].as_uint() + file["Size"].as_uint(), a) << r.describe();
    }
}

// Started through Processes and stopped at its first instruction, before its library is loaded:
// a breakpoint on main and one on a line of the library are planted once their code is mapped,
// at the run-time addresses, and each stops the thread.
TEST_F(PieLive, BreakpointsSetBeforeTheProgramRuns) {
    Reply r = call("Processes", "start",
                   {json_quote(""), json_quote(exe_.path), "[" + json_quote(exe_.path) + "]",
                    "null", "true"});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    const std::string prs = r.json(1)["ID"].text;
    ASSERT_FALSE(prs.empty()) << r.describe();
    started_.push_back(prs);
    const std::string thread = prs + "." + prs.substr(1);
    ASSERT_TRUE(qrx_test::wait_thread_suspended(client_, thread, nullptr, Clock::now() + kWait));
    const pid_t pid = atoi(prs.c_str() + 1);
    const uint64_t exe_bias = linetest::load_bias(std::to_string(pid), exe_.path);
    ASSERT_NE(exe_bias, 0u);
    // Only the program and the loader are mapped: main has its run-time address already, each
    // copy of the program its own although both read the same file; the library's function is
    // at most the program's declaration of it, which has no address.
    if (memtest::slurp("/proc/sys/kernel/randomize_va_space").rfind("0", 0) != 0) {
        EXPECT_NE(exe_bias, exe_.bias) << "address space layout randomisation is on";
    }
    for (const auto &[ctx, bias] : {std::pair<std::string, uint64_t>{d_->process_id(), exe_.bias},
                                    {prs, exe_bias},
                                    {d_->process_id(), exe_.bias}}) {
        Json m = found_symbol(call("Symbols", "findByName", {json_quote(ctx), json_quote("main")}));
        EXPECT_EQ(m["Address"].as_uint(), bias + exe_.symbols["main"].addr) << ctx;
    }
    Reply lib_fn = call("Symbols", "findByName", {json_quote(prs), json_quote("pie_lib_scale")});
    if (err_of(lib_fn.fields[0]) != 0x20016) {
        EXPECT_FALSE(found_symbol(lib_fn).has("Address")) << lib_fn.describe();
    }

    planted("main", "\"Location\":\"main\"");
    const NmSymbol scale = lib_.symbols["pie_lib_scale"];
    // The library's line and its address where gdb breaks on pie_lib_scale, past its prologue.
    const std::string out = run_tool(
        "/usr/bin/gdb", {"gdb", "-nx", "-batch", "-ex", "break pie_lib_scale", lib_.path});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(at (0x[0-9a-f]+): file .*, line (\d+))")))
        << out;
    const uint64_t lib_link = std::stoull(m[1], nullptr, 16);
    const int lib_line = std::stoi(m[2]);
    Reply add = call("Breakpoints", "add",
                     {"{\"ID\":\"libline\",\"Enabled\":true,\"File\":\"pie_prog_lib.c\",\"Line\":" +
                      std::to_string(lib_line) + "}"});
    EXPECT_EQ(err_of(add.fields[0]), 0) << add.describe();

    Reply res = call("RunControl", "resume", {json_quote(thread), "0", "1"});
    ASSERT_EQ(err_of(res.fields[0]), 0) << res.describe();
    Event e;
    ASSERT_TRUE(qrx_test::wait_thread_suspended(client_, thread, &e, Clock::now() + kWait));
    const uint64_t lib_bias = linetest::load_bias(std::to_string(pid), lib_.path);
    ASSERT_NE(lib_bias, 0u);
    EXPECT_EQ(e.json(1).as_uint(), exe_bias + exe_.symbols["main"].addr) << e.describe();
    EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();

    res = call("RunControl", "resume", {json_quote(thread), "0", "1"});
    ASSERT_EQ(err_of(res.fields[0]), 0) << res.describe();
    ASSERT_TRUE(qrx_test::wait_thread_suspended(client_, thread, &e, Clock::now() + kWait));
    EXPECT_EQ(e.json(1).as_uint(), lib_bias + lib_link) << e.describe();
    EXPECT_EQ(e.json(2).text, "Breakpoint") << e.describe();
    // Every instance in this process lies in pie_lib_scale (a line may have several statements).
    Reply st = call("Breakpoints", "getStatus", {json_quote("libline")});
    const Json status = st.json(1);
    size_t here = 0;
    for (const Json &inst : status["Instances"].items) {
        if (inst["LocationContext"].text != prs)
            continue;
        here++;
        const uint64_t a = inst["Address"].as_uint() - lib_bias;
        EXPECT_TRUE(a >= scale.addr && a < scale.addr + scale.size) << st.describe();
    }
    EXPECT_GT(here, 0u) << st.describe();
    remove("main");
    remove("libline");
}

} // namespace
