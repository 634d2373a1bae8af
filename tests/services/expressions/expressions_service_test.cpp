// End-to-end tests of the Expressions service and of injected function calls through the real
// agent, on the expr_prog fixture attached through Processes: the commands with their objects in
// member order, local-variable IDs, values and call results against gdb `print` on the same
// program, assignment with its change events, the per-channel queue, channel close, and the
// state of the thread before and after a call (every register through the Registers service).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>

#include "tests/services/debug/memory_test_support.h"

namespace memtest {
namespace {

constexpr int kErrOther = 0x20001;
constexpr int kErrInvExpression = 0x20012;

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof(b), "%#" PRIx64, v);
    return b;
}

uint64_t le_value(const std::string &bytes) {
    uint64_t v = 0;
    for (size_t i = bytes.size() < 8 ? bytes.size() : 8; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

// A little-endian number of size bytes read as signed.
int64_t le_signed(const std::string &bytes) {
    uint64_t v = le_value(bytes);
    if (bytes.size() > 0 && bytes.size() < 8 && (v >> (8 * bytes.size() - 1)) & 1)
        v |= ~uint64_t{0} << (8 * bytes.size());
    return static_cast<int64_t>(v);
}

std::string le_bytes(uint64_t v, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// gdb's answers to print commands on the fixture stopped at the start of main, one per command
// ("" when gdb printed no value for it).
std::vector<std::string> gdb_prints(const std::vector<std::string> &cmds) {
    std::vector<std::string> argv = {"gdb", "-nx", "-batch", "-ex", "set disable-randomization on",
                                     "-ex", "start"};
    for (size_t k = 0; k < cmds.size(); k++) {
        argv.insert(argv.end(), {"-ex", "echo @@" + std::to_string(k) + "\\n", "-ex",
                                 "print " + cmds[k]});
    }
    argv.insert(argv.end(), {"-ex", "echo @@end\\n", "-ex", "kill",
                             qrx_test::build_path("tests/fixtures/expr_prog")});
    qrx_test::ChildResult r = qrx_test::run_child("/usr/bin/gdb", argv, "",
                                                  std::chrono::seconds(120));
    std::vector<std::string> out(cmds.size());
    int current = -1;
    std::istringstream in(r.out);
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("@@", 0) == 0) {
            current = l == "@@end" ? -1 : std::stoi(l.substr(2));
            continue;
        }
        if (current >= 0 && l.rfind('$', 0) == 0 && l.find(" = ") != std::string::npos)
            out[current] = l.substr(l.find(" = ") + 3);
    }
    return out;
}

class ExpressionsServiceTest : public AgentTest {
  protected:
    // A copy of expr_prog (with args), attached and intercepted.
    Debuggee *expr_prog(const std::vector<std::string> &args = {},
                        const std::string &program = "expr_prog") {
        debuggees_.push_back(std::make_unique<Debuggee>());
        Debuggee *d = debuggees_.back().get();
        std::vector<std::string> argv = {"expr_prog"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string rest;
        if (!d->proc.start(qrx_test::build_path("tests/fixtures/" + program), argv) ||
            !d->proc.wait_line("ready", &rest, Clock::now() + kWait)) {
            ADD_FAILURE() << "fixture did not start: " << d->proc.describe();
            return nullptr;
        }
        d->pid = d->proc.pid();
        if (!attach(d))
            return nullptr;
        // "ready" comes before the spinning loop: until the loop has counted, the thread may
        // still stand in the C library.
        const auto deadline = Clock::now() + kWait;
        while (le_value(eval(d->thread_id(), "counter").json(0).bytes()) == 0) {
            if (Clock::now() >= deadline) {
                ADD_FAILURE() << "the fixture never reached its loop";
                return nullptr;
            }
            resume(d->thread_id());
            client_.call("RunControl", "suspend", {json_quote(d->thread_id())});
            if (!wait_suspended(d->thread_id()))
                return nullptr;
        }
        return d;
    }
    Reply expr(const std::string &name, const std::vector<std::string> &args) {
        return client_.call("Expressions", name, args);
    }
    // create; the new ID, "" on failure (reported).
    std::string create(const std::string &parent, const std::string &text) {
        Reply r = expr("create", {json_quote(parent), json_quote("C"), json_quote(text)});
        EXPECT_EQ(err_of(r.fields[0]), 0) << text << ": " << r.describe();
        return r.json(1)["ID"].text;
    }
    // evaluate of a new expression, disposed again: the reply.
    Reply eval(const std::string &parent, const std::string &text) {
        Reply r = expr("create", {json_quote(parent), json_quote("C"), json_quote(text)});
        if (err_of(r.fields[0]) != 0)
            return r; // its error is field 0, as evaluate's is field 1
        std::string id = r.json(1)["ID"].text;
        Reply v = expr("evaluate", {json_quote(id)});
        expr("dispose", {json_quote(id)});
        return v;
    }
    // The error of an evaluation made by eval, wherever its reply holds it.
    static int eval_error(const Reply &r) {
        return r.fields.size() == 2 ? err_of(r.fields[0]) : err_of(r.fields[1]);
    }
    static std::string eval_error_text(const Reply &r) {
        return r.fields.size() == 2 ? r.fields[0] : r.fields[1];
    }
    // Every register row of the thread: RegisterID -> bytes.
    std::map<std::string, std::string> all_registers(const std::string &thread) {
        std::map<std::string, std::string> regs;
        std::vector<std::string> todo = {thread};
        while (!todo.empty()) {
            std::string id = todo.back();
            todo.pop_back();
            Reply r = client_.call("Registers", "getChildren", {json_quote(id)});
            for (const Json &k : r.json(1).items) {
                todo.push_back(k.text);
                Reply g = client_.call("Registers", "get", {json_quote(k.text)});
                if (err_of(g.fields[0]) == 0)
                    regs[k.text] = g.json(1).bytes();
            }
        }
        return regs;
    }
    std::string reg_id(const std::string &thread, const std::string &name) {
        Reply r = client_.call("Registers", "getChildren", {json_quote(thread)});
        for (const Json &k : r.json(1).items) {
            Reply c = client_.call("Registers", "getContext", {json_quote(k.text)});
            if (c.json(1)["Name"].text == name)
                return k.text;
        }
        return "";
    }
    uint64_t reg(const std::string &thread, const std::string &name) {
        Reply g = client_.call("Registers", "get", {json_quote(reg_id(thread, name))});
        return le_value(g.json(1).bytes());
    }
    uint64_t address_of(const std::string &thread, const std::string &text) {
        Reply r = eval(thread, text);
        return le_value(r.json(0).bytes());
    }
};

// The commands and their objects: members in order, what is left out, the errors of finding.
TEST_F(ExpressionsServiceTest, CommandsAndObjects) {
    Debuggee *d = expr_prog();
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();

    Reply r = expr("create", {json_quote(t), json_quote("C"), json_quote("i")});
    ASSERT_EQ(err_of(r.fields[0]), 0) << r.describe();
    Json ctx = r.json(1);
    EXPECT_EQ(ctx.names(), (std::vector<std::string>{"ID", "ParentID", "Expression", "CanAssign",
                                                     "Class", "Type", "Size"}))
        << r.describe();
    const std::string id = ctx["ID"].text;
    EXPECT_EQ(id.rfind("EXPR", 0), 0u) << id;
    EXPECT_EQ(ctx["ParentID"].text, t);
    EXPECT_EQ(ctx["Expression"].text, "i");
    EXPECT_TRUE(ctx["CanAssign"].boolean);
    EXPECT_EQ(ctx["Class"].as_int(), 2); // integer
    EXPECT_EQ(ctx["Size"].as_int(), 4);
    EXPECT_EQ(expr("getContext", {json_quote(id)}).fields[1], r.fields[1]);

    // A computed value: no CanAssign, no Type; a second ID differs from the first.
    Reply r2 = expr("create", {json_quote(t), json_quote(""), json_quote("1 + 2")});
    EXPECT_EQ(r2.json(1).names(),
              (std::vector<std::string>{"ID", "ParentID", "Expression", "Class", "Size"}))
        << r2.describe();
    EXPECT_NE(r2.json(1)["ID"].text, id);

    Reply v = expr("evaluate", {json_quote(id)});
    ASSERT_EQ(v.fields.size(), 3u) << v.describe();
    EXPECT_EQ(v.json(0).bytes(), le_bytes(7, 4));
    EXPECT_EQ(err_of(v.fields[1]), 0) << v.describe();
    Json val = v.json(2);
    EXPECT_EQ(val.names(), (std::vector<std::string>{"Class", "Type", "Symbol", "Address"}))
        << v.describe();
    EXPECT_EQ(val["Address"].as_uint(), address_of(t, "&i"));

    // createInScope: a process and a code address; members it does not know are skipped.
    const uint64_t add_addr = address_of(t, "(long)&add");
    Reply sc = expr("createInScope",
                    {"{\"Other\":[1,{\"x\":2}],\"ContextID\":" + json_quote(d->process_id()) +
                         ",\"Address\":" + std::to_string(add_addr) + ",\"Language\":\"C\"}",
                     json_quote("sizeof(b) + i")});
    ASSERT_EQ(err_of(sc.fields[0]), 0) << sc.describe();
    EXPECT_EQ(sc.json(1)["ParentID"].text, d->process_id());
    Reply sv = expr("evaluate", {json_quote(sc.json(1)["ID"].text)});
    EXPECT_EQ(le_value(sv.json(0).bytes()), 11u) << sv.describe();

    // Failures: a text that does not evaluate stores nothing; unknown IDs of every form.
    Reply bad = expr("create", {json_quote(t), json_quote(""), json_quote("no_such_name + 1")});
    EXPECT_NE(err_of(bad.fields[0]), 0) << bad.describe();
    EXPECT_TRUE(bad.json(1).is_null()) << bad.describe();
    Reply bad_parent = expr("create", {json_quote("P1.x"), json_quote(""), json_quote("i")});
    EXPECT_EQ(err_of(bad_parent.fields[0]), kErrInvContext) << bad_parent.describe();

    EXPECT_EQ(err_of(expr("dispose", {json_quote(id)}).fields[0]), 0);
    for (const std::string &gone : {id, std::string("EXPR"), std::string("EXPRx"),
                                    std::string("X1"), std::string(""),
                                    "EXPR" + std::string(300, '9'), "S" + std::string(300, '.')}) {
        Reply g = expr("getContext", {json_quote(gone)});
        EXPECT_EQ(err_of(g.fields[0]), kErrInvContext) << gone << ": " << g.describe();
        EXPECT_TRUE(g.json(1).is_null());
        Reply e = expr("evaluate", {json_quote(gone)});
        EXPECT_TRUE(e.json(0).is_null() && e.json(2).is_null()) << e.describe();
        EXPECT_EQ(err_of(e.fields[1]), kErrInvContext) << e.describe();
        EXPECT_EQ(err_of(expr("dispose", {json_quote(gone)}).fields[0]), kErrInvContext) << gone;
        EXPECT_EQ(err_of(expr("assign", {json_quote(gone), json_base64("x")}).fields[0]),
                  kErrInvContext)
            << gone;
    }

    // A value in memory above 65536 bytes: no bytes, no error, its address.
    Reply big = eval(t, "big");
    EXPECT_TRUE(big.json(0).is_null()) << big.describe();
    EXPECT_EQ(err_of(big.fields[1]), 0) << big.describe();
    EXPECT_EQ(big.json(2)["Class"].as_int(), 5); // array
    EXPECT_EQ(big.json(2)["Address"].as_uint(), address_of(t, "&big"));
    // Just below the limit the bytes come.
    Reply part = eval(t, "*(char (*)[65536])big");
    EXPECT_EQ(part.json(0).bytes().size(), 65536u) << part.describe().substr(0, 200);
    EXPECT_EQ(part.json(0).bytes().substr(0, 4), std::string("\1\2\3\0", 4));
}

// Values through the service equal gdb's print of the same expressions.
TEST_F(ExpressionsServiceTest, ValuesAgreeWithGdb) {
    Debuggee *d = expr_prog();
    ASSERT_NE(d, nullptr);
    const std::vector<std::string> texts = {"i",          "lmin",         "umax",
                                            "smin",       "cmin",         "ucmax",
                                            "p->next->value", "nodes[2].value", "grid[2][1]",
                                            "shape.level", "shape.mode", "(int)color",
                                            "sizeof(shape)", "text[1]",  "(long)&nodes[1]",
                                            "(long)p->next"};
    std::vector<std::string> gdb = gdb_prints(texts);
    for (size_t k = 0; k < texts.size(); k++) {
        Reply r = eval(d->thread_id(), texts[k]);
        ASSERT_EQ(err_of(r.fields[1]), 0) << texts[k] << ": " << r.describe();
        Json obj = r.json(2);
        std::string bytes = r.json(0).bytes();
        // Characters: gdb prints the number and the character.
        std::string want = gdb[k].substr(0, gdb[k].find(' '));
        std::string got = obj["Class"].as_int() == 1 ? std::to_string(le_value(bytes))
                                                     : std::to_string(le_signed(bytes));
        EXPECT_EQ(got, want) << texts[k] << " gdb: " << gdb[k];
    }
    Reply dr = eval(d->thread_id(), "d");
    double dv = 0;
    std::string db = dr.json(0).bytes();
    ASSERT_EQ(db.size(), sizeof(dv));
    memcpy(&dv, db.data(), sizeof(dv));
    EXPECT_EQ(dv, 2.5);
}

// Local-variable IDs: the parent with its dots doubled, accepted where a record is read, refused
// by dispose; assignment to memory with its event, read back through Memory.
TEST_F(ExpressionsServiceTest, LocalVariablesAndAssign) {
    Debuggee *d = expr_prog({"loop"});
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    Reply ch = expr("getChildren", {json_quote(t)});
    ASSERT_EQ(err_of(ch.fields[0]), 0) << ch.describe();
    ASSERT_EQ(ch.json(1).items.size(), 1u) << ch.describe(); // n of loop_steps
    const std::string n_id = ch.json(1)[0].text;
    std::string parent = "FP0." + t;
    std::string doubled = "SFP0..P" + std::to_string(d->pid) + ".." + std::to_string(d->pid) + ".";
    ASSERT_EQ(n_id.rfind(doubled, 0), 0u) << n_id;
    Reply c = expr("getContext", {json_quote(n_id)});
    ASSERT_EQ(err_of(c.fields[0]), 0) << c.describe();
    EXPECT_EQ(c.json(1)["ParentID"].text, parent);
    EXPECT_EQ(c.json(1)["SymbolID"].text, n_id.substr(doubled.size()));
    EXPECT_EQ(c.json(1)["Size"].as_int(), 8);

    // Reading, then writing through the ID: the memoryChanged event names the variable's address
    // and Memory reads the new bytes.
    Reply v = expr("evaluate", {json_quote(n_id)});
    ASSERT_EQ(err_of(v.fields[1]), 0) << v.describe();
    ASSERT_TRUE(v.json(2).has("Address")) << v.describe();
    uint64_t addr = v.json(2)["Address"].as_uint();
    drop_events("Memory", "memoryChanged");
    Reply a = expr("assign", {json_quote(n_id), json_base64(le_bytes(12345, 8))});
    EXPECT_EQ(err_of(a.fields[0]), 0) << a.describe();
    Event e;
    ASSERT_TRUE(client_.wait_event("Memory", "memoryChanged", &e));
    EXPECT_EQ(e.json(1)[0]["addr"].as_uint(), addr) << e.describe();
    EXPECT_EQ(e.json(1)[0]["size"].as_uint(), 8u) << e.describe();
    EXPECT_EQ(le_value(mem_get(d->process_id(), addr, "8").json(0).bytes()), 12345u);
    EXPECT_EQ(le_value(expr("evaluate", {json_quote(n_id)}).json(0).bytes()), 12345u);
    EXPECT_EQ(err_of(expr("dispose", {json_quote(n_id)}).fields[0]), kErrInvContext);

    // A global: more bytes than its size are all written.
    std::string gi = create(t, "i");
    uint64_t iaddr = address_of(t, "&i");
    std::string before = mem_get(d->process_id(), iaddr, "8").json(0).bytes();
    EXPECT_EQ(err_of(expr("assign", {json_quote(gi), json_base64(le_bytes(0x1122334455667788, 8))})
                         .fields[0]),
              0);
    EXPECT_EQ(le_value(mem_get(d->process_id(), iaddr, "8").json(0).bytes()),
              0x1122334455667788u);
    mem_set(d->process_id(), iaddr, before);
    // A computed value cannot be assigned; a register can, and Registers reads it.
    std::string sum = create(t, "i + 1");
    EXPECT_EQ(err_of(expr("assign", {json_quote(sum), json_base64("abcd")}).fields[0]),
              kErrInvExpression);
    std::string rbx = create(t, "$rbx");
    uint64_t old_rbx = reg(t, "rbx");
    drop_events("Registers", "registerChanged");
    Reply ar = expr("assign", {json_quote(rbx), json_base64(le_bytes(0xfeedface, 8))});
    EXPECT_EQ(err_of(ar.fields[0]), 0) << ar.describe();
    EXPECT_EQ(reg(t, "rbx"), 0xfeedfaceu);
    EXPECT_TRUE(client_.wait_event("Registers", "registerChanged", &e));
    expr("assign", {json_quote(rbx), json_base64(le_bytes(old_rbx, 8))});

    // Children of what has no frame: empty, no error.
    for (const std::string &id : {d->process_id(), std::string("P1.x"), std::string("")}) {
        Reply g = expr("getChildren", {json_quote(id)});
        EXPECT_EQ(err_of(g.fields[0]), 0) << id << ": " << g.describe();
        EXPECT_TRUE(g.json(1).items.empty()) << id << ": " << g.describe();
    }
}

// At -O2 a structure argument lives in two registers: "Pieces" names them, and assigning writes
// both, each with its registerChanged.
TEST_F(ExpressionsServiceTest, PiecesOfARegisterPair) {
    Debuggee *d = expr_prog({"pair"}, "expr_prog_o2");
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    Reply ch = expr("getChildren", {json_quote(t)});
    ASSERT_EQ(ch.json(1).items.size(), 1u) << ch.describe();
    const std::string q = ch.json(1)[0].text;
    Reply v = expr("evaluate", {json_quote(q)});
    ASSERT_EQ(err_of(v.fields[1]), 0) << v.describe();
    EXPECT_EQ(v.json(0).bytes(), le_bytes(3, 8) + le_bytes(4, 8));
    Json obj = v.json(2);
    EXPECT_EQ(obj.names(), (std::vector<std::string>{"Class", "Type", "Symbol", "Pieces"}))
        << v.describe();
    ASSERT_EQ(obj["Pieces"].items.size(), 2u) << v.describe();
    const std::string frame = "@0." + t;
    const std::string rdi = reg_id(t, "rdi");
    const std::string rsi = reg_id(t, "rsi");
    const Json &p0 = obj["Pieces"][0];
    const Json &p1 = obj["Pieces"][1];
    EXPECT_EQ(p0.names(), (std::vector<std::string>{"Size", "Register"}));
    EXPECT_EQ(p0["Size"].as_int(), 8);
    EXPECT_EQ(p0["Register"].text, rdi.substr(0, rdi.find('.')) + frame);
    EXPECT_EQ(p1["Register"].text, rsi.substr(0, rsi.find('.')) + frame);

    drop_events("Registers", "registerChanged");
    Reply a = expr("assign", {json_quote(q), json_base64(le_bytes(5, 8) + le_bytes(6, 8))});
    EXPECT_EQ(err_of(a.fields[0]), 0) << a.describe();
    EXPECT_EQ(reg(t, "rdi"), 5u);
    EXPECT_EQ(reg(t, "rsi"), 6u);
    std::set<std::string> changed;
    Event e;
    while (changed.size() < 2 && client_.wait_event("Registers", "registerChanged", &e))
        changed.insert(e.json(0).text);
    EXPECT_EQ(changed, (std::set<std::string>{rdi, rsi}));
}

// The queue runs one channel's commands in order even when the first waits (here for the
// running process to stop); a closed channel's expressions go, another's stay.
TEST_F(ExpressionsServiceTest, QueueOrderAndChannelClose) {
    Debuggee *d = expr_prog();
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    std::string first = create(t, "i");
    resume(t);
    // The assignment waits for the stop group to stop; the evaluation behind it reads its value.
    std::string ta =
        client_.send("Expressions", "assign", {json_quote(first), json_base64(le_bytes(99, 4))});
    std::string te = client_.send("Expressions", "evaluate", {json_quote(first)});
    Reply ra = client_.reply(ta);
    Reply re = client_.reply(te);
    EXPECT_EQ(err_of(ra.fields[0]), 0) << ra.describe();
    EXPECT_EQ(le_value(re.json(0).bytes()), 99u) << re.describe();
    expr("assign", {json_quote(first), json_base64(le_bytes(7, 4))});
    // Still running: an evaluation stops it too, and reads the moving counter.
    Reply rv = eval(t, "counter");
    EXPECT_EQ(err_of(rv.fields[1]), 0) << rv.describe();
    Reply s = client_.call("RunControl", "suspend", {json_quote(t)});
    EXPECT_EQ(err_of(s.fields[0]), 0) << s.describe();
    ASSERT_TRUE(wait_suspended(t));

    ProtocolClient other;
    ASSERT_TRUE(other.connect(agent_->port()));
    Reply ro = other.call("Expressions", "create", {json_quote(t), json_quote(""), json_quote("i")});
    std::string theirs = ro.json(1)["ID"].text;
    ASSERT_FALSE(theirs.empty()) << ro.describe();
    EXPECT_EQ(err_of(expr("getContext", {json_quote(theirs)}).fields[0]), 0);
    other.close();
    EXPECT_TRUE(eventually([&] {
        return err_of(expr("getContext", {json_quote(theirs)}).fields[0]) == kErrInvContext;
    }));
    EXPECT_EQ(err_of(expr("getContext", {json_quote(first)}).fields[0]), 0);

    // A channel closed while its command waits for the running thread to stop: the command
    // ends without a reply and lets go of run control, which still reports the next stop.
    resume(t);
    ProtocolClient gone;
    ASSERT_TRUE(gone.connect(agent_->port()));
    gone.send("Expressions", "evaluate", {json_quote(first)});
    gone.send("Expressions", "create", {json_quote(t), json_quote(""), json_quote("i")});
    gone.close();
    EXPECT_EQ(le_value(eval(t, "i").json(0).bytes()), 7u);
    Reply s2 = client_.call("RunControl", "suspend", {json_quote(t)});
    EXPECT_EQ(err_of(s2.fields[0]), 0) << s2.describe();
    EXPECT_TRUE(wait_suspended(t));

    // Malformed arguments close the channel; the agent serves the next one.
    ProtocolClient bad;
    ASSERT_TRUE(bad.connect(agent_->port()));
    bad.send("Expressions", "evaluate", {"[1"});
    EXPECT_TRUE(bad.wait_closed());
    EXPECT_EQ(err_of(expr("getContext", {json_quote(first)}).fields[0]), 0);
}

// Injected calls give what gdb's print of the same call gives, and leave every register and the
// program's data as they were.
TEST_F(ExpressionsServiceTest, CallsAgreeWithGdbAndRestoreState) {
    Debuggee *d = expr_prog();
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    struct Case {
        const char *text;
        const char *gdb; // the same call as gdb reads it
    } cases[] = {
        {"add(2, 3)", "add(2, 3)"},
        {"negate(5)", "negate(5)"},
        {"sum7(1, 2, 3, 4, 5, 6, 7)", "sum7(1, 2, 3, 4, 5, 6, 7)"},
        {"sum8(1, 2, 3, 4, 5, 6, 7, -8)", "sum8(1, 2, 3, 4, 5, 6, 7, -8)"},
        {"low_byte(0x1234)", "(int)low_byte(0x1234)"},
        {"node_value(&nodes[1])", "node_value(&nodes[1])"},
        {"node_value(node_next(p))", "node_value(node_next(p))"},
        {"(long)node_next(p->next)", "(long)node_next(p->next)"},
        {"text_length(text)", "text_length(text)"},
        {"text_length(\"abcd\")", "text_length(\"abcd\")"},
        {"(int)next_color(GREEN)", "(int)next_color(GREEN)"},
        {"add(add(1, 2), add(3, 4)) * 2", "add(add(1, 2), add(3, 4)) * 2"},
        {"frame_aligned()", "frame_aligned()"},
    };
    std::vector<std::string> gdb_texts;
    for (const Case &c : cases)
        gdb_texts.push_back(c.gdb);
    std::vector<std::string> gdb = gdb_prints(gdb_texts);

    std::map<std::string, std::string> regs = all_registers(t);
    ASSERT_GT(regs.size(), 40u);
    const uint64_t data = address_of(t, "&nodes");
    const std::string mem = mem_get(d->process_id(), data, "4096").json(0).bytes();
    for (size_t k = 0; k < std::size(cases); k++) {
        Reply r = eval(t, cases[k].text);
        ASSERT_EQ(err_of(r.fields[1]), 0) << cases[k].text << ": " << r.describe();
        EXPECT_EQ(std::to_string(le_signed(r.json(0).bytes())), gdb[k]) << cases[k].text;
        ASSERT_TRUE(wait_suspended(t)) << cases[k].text;
    }
    EXPECT_EQ(all_registers(t), regs);
    EXPECT_EQ(mem_get(d->process_id(), data, "4096").json(0).bytes(), mem);

    // The context object tells that the text calls a function.
    Reply cr = expr("create", {json_quote(t), json_quote(""), json_quote("add(1, 1)")});
    EXPECT_TRUE(cr.json(1)["HasFuncCall"].boolean) << cr.describe();
    EXPECT_EQ(cr.json(1)["Size"].as_int(), 4);
}

// What cannot be called fails with its reason, before anything of the thread is touched.
TEST_F(ExpressionsServiceTest, CallErrors) {
    Debuggee *d = expr_prog();
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    std::map<std::string, std::string> regs = all_registers(t);
    struct Case {
        std::string parent;
        const char *text;
        const char *message; // in the error text
    } cases[] = {
        {d->process_id(), "add(1, 2)", "Cannot inject a function call. Context is not a thread"},
        {t, "add_ptr(1, 2)", "Cannot retrieve function address"},
        {t, "i(1)", "Invalid '()': not a function"},
        {t, "half(1.0)", "Unsupported argument type"},
        {t, "shape_kind(shape)", "Unsupported argument type"},
        {t, "scaled(1)", "Unsupported return type"},
        {t, "add(1, no_such_name)", "no_such_name"},
    };
    for (const Case &c : cases) {
        Reply r = eval(c.parent, c.text);
        EXPECT_NE(eval_error(r), 0) << c.text << ": " << r.describe();
        EXPECT_NE(eval_error_text(r).find(c.message), std::string::npos)
            << c.text << ": " << r.describe();
    }
    EXPECT_EQ(all_registers(t), regs);
    // Nothing was left behind: a call still works.
    Reply ok = eval(t, "add(20, 22)");
    EXPECT_EQ(le_value(ok.json(0).bytes()), 42u) << ok.describe();
    ASSERT_TRUE(wait_suspended(t));
}

// A set-up that fails once the registers are saved (the stack cannot take the copied string)
// puts them back at once: the thread is not left with a lowered stack pointer.
TEST_F(ExpressionsServiceTest, FailedSetupRestoresRegisters) {
    Debuggee *d = expr_prog();
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    const std::string rsp = reg_id(t, "rsp");
    const std::string good = client_.call("Registers", "get", {json_quote(rsp)}).json(1).bytes();
    ASSERT_EQ(err_of(client_.call("Registers", "set", {json_quote(rsp),
                                                       json_base64(le_bytes(0x10000, 8))})
                         .fields[0]),
              0);
    std::map<std::string, std::string> regs = all_registers(t);
    for (const char *text : {"text_length(\"abcd\")", "add(1, 2)"}) {
        Reply r = eval(t, text);
        EXPECT_NE(eval_error(r), 0) << text << ": " << r.describe();
        EXPECT_EQ(all_registers(t), regs) << text;
    }
    client_.call("Registers", "set", {json_quote(rsp), json_base64(good)});
    Reply ok = eval(t, "add(1, 2)");
    EXPECT_EQ(le_value(ok.json(0).bytes()), 3u) << ok.describe();
}

// A callee that ends the process: the evaluation fails instead of waiting for good, and the
// channel's queue goes on.
TEST_F(ExpressionsServiceTest, CalleeExits) {
    Debuggee *d = expr_prog();
    ASSERT_NE(d, nullptr);
    Reply r = eval(d->thread_id(), "quit(3)");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(eval_error(r), 0) << r.describe();
    EXPECT_TRUE(d->proc.wait_exit(Clock::now() + kWait));
    d->attached = false;
    Reply after = eval(d->thread_id(), "1 + 1");
    EXPECT_EQ(err_of(after.fields[0]), kErrInvContext) << after.describe();
}

// The callee is entered with the stack aligned from stops of both alignments.
TEST_F(ExpressionsServiceTest, StackAlignedFromEitherStop) {
    for (const char *mode : {"", "misaligned"}) {
        Debuggee *d = expr_prog(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
        ASSERT_NE(d, nullptr);
        const std::string t = d->thread_id();
        EXPECT_EQ(reg(t, "rsp") & 15, *mode ? 8u : 0u) << mode;
        Reply r = eval(t, "frame_aligned()");
        EXPECT_EQ(le_value(r.json(0).bytes()), 1u) << mode << ": " << r.describe();
        // A variadic C library function (glibc's objects carry the GNU OS ABI) writes into the
        // debuggee's memory and returns its count.
        Reply n = eval(t, "snprintf(&big[0], 16, \"%d\", 12345)");
        EXPECT_EQ(le_value(n.json(0).bytes()), 5u) << mode << ": " << n.describe();
        Reply c = eval(t, "big[4]");
        EXPECT_EQ(le_value(c.json(0).bytes()), static_cast<uint64_t>('5')) << mode << ": " << c.describe();
    }
}

// A breakpoint inside the callee intercepts the call; while it stands there a call from the same
// place is a recursive invocation; when the callee returns, the registers are restored.
TEST_F(ExpressionsServiceTest, InterceptedCallAndRecursion) {
    Debuggee *d = expr_prog({"loop"});
    ASSERT_NE(d, nullptr);
    const std::string t = d->thread_id();
    const uint64_t pc = reg(t, "rip");
    const uint64_t sp = reg(t, "rsp");
    const uint64_t fp = reg(t, "rbp");
    // The callee loops through the stopped PC; the first pass stops at the breakpoint there (the
    // return eventpoint at the same address lets the deeper passes go).
    Reply b = client_.call("Breakpoints", "add",
                           {"{\"ID\":\"fc\",\"Enabled\":true,\"Location\":\"" + hex(pc) + "\"}"});
    ASSERT_EQ(err_of(b.fields[0]), 0) << b.describe();
    Reply r = eval(t, "loop_steps(3)");
    EXPECT_NE(eval_error_text(r).find("Intercepted while executing injected function call"),
              std::string::npos)
        << r.describe();
    ASSERT_TRUE(wait_suspended(t));
    EXPECT_EQ(reg(t, "rip"), pc);
    EXPECT_LT(reg(t, "rsp"), sp);

    Reply rec = eval(t, "add(1, 2)");
    EXPECT_EQ(eval_error(rec), kErrOther) << rec.describe();
    EXPECT_NE(eval_error_text(rec).find("Recursive invocation"), std::string::npos)
        << rec.describe();

    client_.call("Breakpoints", "remove", {"[\"fc\"]"});
    drop_events("Registers", "registerChanged");
    resume(t);
    // The callee returns through the eventpoint, which restores the registers (with their
    // events); the thread runs on in its own loop.
    Event changed;
    EXPECT_TRUE(client_.wait_event("Registers", "registerChanged", &changed));
    Reply s = client_.call("RunControl", "suspend", {json_quote(t)});
    EXPECT_EQ(err_of(s.fields[0]), 0) << s.describe();
    ASSERT_TRUE(wait_suspended(t));
    EXPECT_EQ(reg(t, "rsp"), sp);
    EXPECT_EQ(reg(t, "rbp"), fp);
    Reply ok = eval(t, "add(1, 2)");
    EXPECT_EQ(le_value(ok.json(0).bytes()), 3u) << ok.describe();
}

} // namespace
} // namespace memtest
