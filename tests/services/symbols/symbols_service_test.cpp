// The "Symbols" commands that take symbol IDs, over an in-memory channel whose peer is the test,
// with a reader of the test's own behind the multiplexer: the members of "getContext" in their
// order and under their conditions (addresses, offsets and values from evaluated locations, a
// value too large to send), children, array types, location objects, IDs longer than 255
// characters, and reader errors passed through.
#include "services/symbols/symbols_service.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "services/symbols/symbols_mux.h"
#include "support/channel_pair.h"
#include "support/protocol_client.h"

#include "proxy_test_support.h"

namespace {

using qrx_test::error_code;
using qrx_test::Json;
using qrx_test::json_quote;

// What the fake reader knows of one symbol; a query whose field is unset fails.
struct Facts {
    // A VALUE symbol by default, so a plain Facts{} is refused by fake_array, which takes only
    // symbols of the TYPE class.
    int sym_class = SYM_CLASS_VALUE;
    const char *name = nullptr;
    // TYPE_CLASS_UNKNOWN is reported with success, and the expected replies then have no
    // "TypeClass", as for "m".
    int type_class = TYPE_CLASS_UNKNOWN;
    const char *type = nullptr; // the reader ID of the type
    // When false, fake_policy fails, and "OwnerID" and "UpdatePolicy" drop out of the reply
    // together.
    bool owner = true;
    int frame = STACK_NO_FRAME;
    // Separate flags, not a zero value, mark size, length and lower bound as unset, because zero
    // is a legal answer for each of them.
    bool has_size = false;
    uint64_t size = 0;
    bool has_length = false;
    uint64_t length = 0;
    bool has_lower = false;
    int64_t lower = 0;
    uint32_t flags = 0;
    SymbolProperties props = {};
    std::vector<LocationExpressionCommand> loc; // empty: no location
    int args_cnt = 0;
    int big_endian = 0;
    uint64_t code_addr = 0;
    uint64_t code_size = 0;
    std::vector<DiscriminantRange> discr;
    std::vector<std::string> children;
    // A nonzero value makes fake_children fail with this code, whatever the children list holds.
    int children_error = 0;
};

// Keyed by the reader's own ID, without the "@M0." prefix that clients use. SetUp clears the map,
// and each test fills it before sending commands, because the fake callbacks look in it at the
// time of each call.
std::map<std::string, Facts> facts;

// What the service holds as an opaque Symbol pointer is one of these, cast in make and cast back
// in the callbacks. The callbacks need only the ID, since everything else is looked up in the
// facts by it.
struct FakeSymbol {
    SymbolReader *reader;
    const char *id; // the reader's own ID, temporary memory
};

SymbolReader fake;
DebugContext owner_ctx;

// The lookup inserts a default entry for an unknown ID, so symbols made without facts, such as
// array types, still answer queries. Map references stay valid across such inserts, but not across
// an assignment to the whole map.
const Facts &facts_of(const Symbol *sym) {
    return facts[reinterpret_cast<const FakeSymbol *>(sym)->id];
}

// Builds a symbol without checking that its ID has facts; only fake_id2symbol checks. Both the
// symbol and its copy of the ID are temporary memory, so nothing may keep them beyond the handling
// of the current command.
Symbol *make(const std::string &id) {
    auto *s = static_cast<FakeSymbol *>(tmp_alloc_zero(sizeof(FakeSymbol)));
    s->reader = &fake;
    s->id = tmp_strdup(id.c_str());
    return reinterpret_cast<Symbol *>(s);
}

// Callbacks report failure as -1 with the reason in errno, so a query can fail in one expression.
// errno must be set last, just before the return, or another call could overwrite it.
int fail(int err) {
    errno = err;
    return -1;
}

// Uses count and not the subscript operator, because the latter would create the entry and make an
// unknown ID valid. IDs beginning with "array:" pass without an entry, since fake_array hands them
// out without adding one.
int fake_id2symbol(const char *id, Symbol **sym) {
    if (facts.count(id) == 0 && strncmp(id, "array:", 6) != 0)
        return fail(ERR_INV_CONTEXT);
    *sym = make(id);
    return 0;
}

const char *fake_symbol2id(const Symbol *sym) {
    return reinterpret_cast<const FakeSymbol *>(sym)->id;
}

int fake_class(const Symbol *sym, int *c) {
    *c = facts_of(sym).sym_class;
    return 0;
}

// A missing name is an error here but not for the whole request: the context is still sent, only
// without "Name".
int fake_name(const Symbol *sym, char **name) {
    if (facts_of(sym).name == nullptr)
        return fail(ERR_SYM_NOT_FOUND);
    *name = const_cast<char *>(facts_of(sym).name);
    return 0;
}

int fake_type_class(const Symbol *sym, int *tc) {
    *tc = facts_of(sym).type_class;
    return 0;
}

int fake_type(const Symbol *sym, Symbol **type) {
    if (facts_of(sym).type == nullptr)
        return fail(ERR_SYM_NOT_FOUND);
    *type = make(facts_of(sym).type);
    return 0;
}

// Stands in for the base type, index type and container queries, so none of the expected contexts
// has a member for these.
int fake_no_symbol(const Symbol *, Symbol **) {
    return fail(ERR_SYM_NOT_FOUND);
}

// Every symbol with an owner belongs to the same context, whose ID "P77" is set once for the
// suite.
int fake_policy(const Symbol *sym, DebugContext **owner, int *policy) {
    if (!facts_of(sym).owner)
        return fail(ERR_INV_CONTEXT);
    *owner = &owner_ctx;
    *policy = UPDATE_ON_EXE_STATE_CHANGES;
    return 0;
}

// Failure tells the service that the size is unknown, which leaves "Size" out; a size of zero
// would be a successful answer. The length and lower bound callbacks below follow the same
// pattern.
int fake_size(const Symbol *sym, uint64_t *size) {
    if (!facts_of(sym).has_size)
        return fail(ERR_OTHER);
    *size = facts_of(sym).size;
    return 0;
}

int fake_length(const Symbol *sym, uint64_t *length) {
    if (!facts_of(sym).has_length)
        return fail(ERR_OTHER);
    *length = facts_of(sym).length;
    return 0;
}

int fake_lower(const Symbol *sym, int64_t *lower) {
    if (!facts_of(sym).has_lower)
        return fail(ERR_OTHER);
    *lower = facts_of(sym).lower;
    return 0;
}

// The error check comes first so that a failing symbol never yields a list. The extra array slot
// keeps the allocation from being zero bytes for a symbol with no children, which is a success
// with a count of 0.
int fake_children(const Symbol *sym, Symbol ***children, int *cnt) {
    const Facts &s = facts_of(sym);
    if (s.children_error != 0)
        return fail(s.children_error);
    *cnt = static_cast<int>(s.children.size());
    *children = static_cast<Symbol **>(tmp_alloc(sizeof(Symbol *) * (s.children.size() + 1)));
    for (size_t i = 0; i < s.children.size(); i++)
        (*children)[i] = make(s.children[i]);
    return 0;
}

// Always succeeds; with flags of zero the expected contexts have no "Flags" member.
int fake_flags(const Symbol *sym, uint32_t *flags) {
    *flags = facts_of(sym).flags;
    return 0;
}

// Always succeeds, and properties left zeroed add no members to the expected contexts.
int fake_props(const Symbol *sym, SymbolProperties *props) {
    *props = facts_of(sym).props;
    return 0;
}

// The default STACK_NO_FRAME is returned as a success too, and only a real frame number, such as 2
// for "s", shows up as "Frame".
int fake_frame(const Symbol *sym, DebugContext **ctx, int *frame) {
    *ctx = &owner_ctx;
    *frame = facts_of(sym).frame;
    return 0;
}

// Encodes the length and element type in the new ID: length 10 of "p" gives "array:10:p". That
// lets a test check both arguments from the reply alone.
int fake_array(const Symbol *sym, uint64_t length, Symbol **array) {
    const std::string id = fake_symbol2id(sym);
    if (facts[id].sym_class != SYM_CLASS_TYPE)
        return fail(ERR_INV_DATA_TYPE);
    *array = make("array:" + std::to_string(length) + ":" + id);
    return 0;
}

// The returned structure is temporary, but its command and discriminant lists point straight into
// the facts. The entry must therefore stay unchanged while a command is being handled; the
// const_casts only fit the field types and allow no writing.
int fake_location(const Symbol *sym, LocationInfo **info) {
    const Facts &s = facts_of(sym);
    if (s.loc.empty())
        return fail(ERR_INV_DWARF);
    auto *l = static_cast<LocationInfo *>(tmp_alloc_zero(sizeof(LocationInfo)));
    l->value_cmds = const_cast<LocationExpressionCommand *>(s.loc.data());
    l->value_cmds_cnt = static_cast<unsigned>(s.loc.size());
    l->args_cnt = s.args_cnt;
    l->big_endian = s.big_endian;
    l->code_addr = s.code_addr;
    l->code_size = s.code_size;
    l->discr_lst = const_cast<DiscriminantRange *>(s.discr.data());
    l->discr_cnt = static_cast<unsigned>(s.discr.size());
    *info = l;
    return 0;
}

// Clearing the whole command first leaves no stray bytes in the arguments that a command does not
// set.
LocationExpressionCommand number(uint64_t n) {
    LocationExpressionCommand c;
    memset(&c, 0, sizeof(c));
    c.cmd = LOC_CMD_NUMBER;
    c.args.num = n;
    return c;
}

// Arguments stay zero, so op(LOC_CMD_ARGUMENT) refers to argument 0, which LocationObjects sees as
// the 0 after 19.
LocationExpressionCommand op(uint32_t code) {
    LocationExpressionCommand c;
    memset(&c, 0, sizeof(c));
    c.cmd = code;
    return c;
}

// With bytes given, the piece carries its own value; without them it takes its place from the
// preceding commands, as after number(0x1000) in "huge". Only the pointer is stored, so the bytes
// must outlive the facts that use them.
LocationExpressionCommand piece(uint32_t bits, const uint8_t *value = nullptr, size_t size = 0) {
    LocationExpressionCommand c = op(LOC_CMD_PIECE);
    c.args.piece.bit_size = bits;
    c.args.piece.value = value;
    c.args.piece.value_size = size;
    return c;
}

using proxytest::Fields;

class SymbolsService : public ::testing::Test {
  protected:
    // The protocol and its service are set up once and shared by the tests, while the reader,
    // facts and channel are renewed for each test.
    static void SetUpTestSuite() {
        test_dispatch_init();
        proto_ = protocol_alloc();
        ini_symbols_service(proto_);
        strcpy(owner_ctx.id, "P77");
    }
    void SetUp() override {
        // The reset must come before the reader is added: the IDs in these tests start with
        // "@M0.", which holds only if the fake is the first reader registered.
        symbols_mux_reset();
        fake = SymbolReader{};
        fake.id2symbol = fake_id2symbol;
        fake.symbol2id = fake_symbol2id;
        fake.get_symbol_class = fake_class;
        fake.get_symbol_name = fake_name;
        fake.get_symbol_type_class = fake_type_class;
        fake.get_symbol_type = fake_type;
        fake.get_symbol_base_type = fake_no_symbol;
        fake.get_symbol_index_type = fake_no_symbol;
        fake.get_symbol_container = fake_no_symbol;
        fake.get_symbol_update_policy = fake_policy;
        fake.get_symbol_size = fake_size;
        fake.get_symbol_length = fake_length;
        fake.get_symbol_lower_bound = fake_lower;
        fake.get_symbol_children = fake_children;
        fake.get_symbol_flags = fake_flags;
        fake.get_symbol_props = fake_props;
        fake.get_symbol_frame = fake_frame;
        fake.get_array_symbol = fake_array;
        fake.get_location_info = fake_location;
        add_symbols_reader(&fake);
        facts.clear();
        c_ = channel_pair_connect_raw(proto_, {"Client"});
        ASSERT_EQ(c_->state, ChannelStateConnected);
        // Drops what was sent while connecting, so that call() finds nothing but the reply to its
        // own command.
        channel_pair_take_sent(c_);
    }
    void TearDown() override {
        // Closing comes first and pending events are run next, so that work still queued for the
        // channels is done before the readers are removed.
        channel_pair_close_all();
        test_run_ready();
        symbols_mux_reset();
    }
    // Sends a command and returns the fields of its one reply after the token.
    Fields call(const std::string &name, std::initializer_list<std::string> args) {
        // Token "7" is fixed because commands go out one at a time; the reply must be an "R"
        // message with the same token.
        std::vector<std::string> f = {"C", "7", "Symbols", name};
        f.insert(f.end(), args.begin(), args.end());
        std::string wire;
        for (const std::string &x : f)
            wire += wire_fields({x});
        channel_pair_inject(c_, wire + "\3\1");
        test_run_ready();
        std::vector<Fields> ms = wire_messages(channel_pair_take_sent(c_));
        EXPECT_EQ(ms.size(), 1u);
        // Gives an empty list if the reply does not have the expected shape, so callers must check
        // the number of fields before they index the result.
        if (ms.size() != 1 || ms[0].size() < 2 || ms[0][0] != "R" || ms[0][1] != "7")
            return {};
        return Fields(ms[0].begin() + 2, ms[0].end());
    }
    // Takes the reader's own ID and adds the prefix. With no err pointer the reply must carry no
    // error, so a property that the reader fails to supply is proved to be left out without
    // failing the command.
    Json context_of(const std::string &id, int *err = nullptr) {
        Fields r = call("getContext", {json_quote("@M0." + id)});
        EXPECT_EQ(r.size(), 2u);
        if (r.size() != 2)
            return {};
        if (err != nullptr)
            *err = error_code(r[0]);
        else
            EXPECT_EQ(error_code(r[0]), 0) << r[0];
        return Json::parse(r[1]);
    }
    inline static Protocol *proto_ = nullptr;
    Channel *c_ = nullptr;
};

TEST_F(SymbolsService, ContextMembersInOrderUnderTheirConditions) {
    // Static because constant.loc keeps a pointer to these bytes, and the facts outlive the test
    // body until the next SetUp clears them.
    static const uint8_t four[] = {1, 2, 3, 4};
    const uint32_t big = 9u * 1024 * 1024 * 8; // two pieces of 9 MiB pass the 16 MiB cap
    Facts global;
    global.name = "g";
    global.type_class = TYPE_CLASS_INTEGER;
    global.type = "int";
    global.has_size = true;
    global.size = 4;
    global.flags = SYM_FLAG_EXTERNAL;
    global.loc = {number(0x601040)};
    Facts member;
    member.name = "m";
    // The location depends on an argument and adds 8 to it, so it describes a place relative to
    // something else: "Offset" 8 is expected where "g" has "Address".
    member.loc = {op(LOC_CMD_ARGUMENT), number(8), op(LOC_CMD_ADD)};
    member.args_cnt = 1;
    Facts array;
    array.sym_class = SYM_CLASS_TYPE;
    array.type_class = TYPE_CLASS_ARRAY;
    array.has_size = true;
    array.size = 40;
    array.has_length = true;
    array.length = 10;
    array.has_lower = true;
    array.lower = 1;
    // Shows that the upper bound depends on the lower one: with "LowerBound" unknown, "UpperBound"
    // goes too, though "Length" is still sent.
    Facts array_no_bound = array;
    array_no_bound.has_lower = false;
    Facts constant;
    constant.name = "k";
    // The 32 bits come from the command itself and not from an address, so the reply has "Value"
    // and "BigEndian" but no "Address".
    constant.loc = {piece(32, four, sizeof(four))};
    constant.big_endian = 1;
    Facts huge;
    huge.name = "huge";
    // Each piece alone is 9 MiB and under the cap; only the sum of 18 MiB exceeds it, so the limit
    // has to be applied to the total.
    huge.loc = {number(0x1000), piece(big), number(0x2000), piece(big)};
    Facts bare;
    bare.sym_class = SYM_CLASS_FUNCTION;
    // With no owner, name or other facts, just "ID" and "Class" are left, the smallest context
    // expected here.
    bare.owner = false;
    Facts scaled;
    scaled.sym_class = SYM_CLASS_NAMESPACE; // no location properties for this class
    scaled.loc = {number(1)};
    scaled.props = {-3, 2, 4, 8, "_ZN1s"};
    scaled.frame = 2;
    facts = {{"g", global},  {"m", member}, {"a", array},  {"a1", array_no_bound}, {"k", constant},
             {"huge", huge}, {"f", bare},   {"s", scaled}, {"int", Facts{}}};
    const struct {
        const char *id;
        std::vector<std::string> names;
    } cases[] = {
        {"g",
         {"ID", "OwnerID", "UpdatePolicy", "Name", "TypeClass", "TypeID", "Size", "Address",
          "Flags", "Class"}},
        {"m", {"ID", "OwnerID", "UpdatePolicy", "Name", "Offset", "Class"}},
        {"a",
         {"ID", "OwnerID", "UpdatePolicy", "TypeClass", "Size", "Length", "LowerBound",
          "UpperBound", "Class"}},
        {"a1", {"ID", "OwnerID", "UpdatePolicy", "TypeClass", "Size", "Length", "Class"}},
        {"k", {"ID", "OwnerID", "UpdatePolicy", "Name", "Value", "BigEndian", "Class"}},
        // Too large to send: no Value, as for any property that cannot be read.
        {"huge", {"ID", "OwnerID", "UpdatePolicy", "Name", "Class"}},
        {"f", {"ID", "Class"}},
        {"s",
         {"ID", "OwnerID", "UpdatePolicy", "BinaryScale", "DecimalScale", "BitStride",
          "LocalEntryOffset", "LinkageName", "Frame", "Class"}},
    };
    for (const auto &c : cases) {
        Json j = context_of(c.id);
        // Compares the full list of names, so a missing, extra or misplaced member fails the case.
        // The values are checked separately below.
        EXPECT_EQ(j.names(), c.names) << c.id;
        EXPECT_EQ(j["ID"].text, std::string("@M0.") + c.id);
    }
    Json g = context_of("g");
    EXPECT_EQ(g["OwnerID"].text, "P77");
    EXPECT_EQ(g["UpdatePolicy"].as_int(), 1);
    EXPECT_EQ(g["TypeID"].text, "@M0.int");
    EXPECT_EQ(g["Address"].as_uint(), 0x601040u);
    EXPECT_EQ(g["Flags"].as_uint(), SYM_FLAG_EXTERNAL);
    EXPECT_EQ(g["Class"].as_int(), SYM_CLASS_VALUE);
    EXPECT_EQ(context_of("m")["Offset"].as_int(), 8);
    Json a = context_of("a");
    EXPECT_EQ(a["LowerBound"].as_int(), 1);
    // Lower bound 1 and length 10 give 1 + 10 - 1 = 10, an inclusive upper bound.
    EXPECT_EQ(a["UpperBound"].as_int(), 10);
    EXPECT_EQ(context_of("k")["Value"].bytes(), std::string("\1\2\3\4", 4));
    Json s = context_of("s");
    EXPECT_EQ(s["BinaryScale"].as_int(), -3);
    EXPECT_EQ(s["LinkageName"].text, "_ZN1s");
    EXPECT_EQ(s["Frame"].as_int(), 2);
}

TEST_F(SymbolsService, ContextErrorsAndLongIds) {
    // An ID is read whole: 300 characters name this symbol, not one whose ID is a prefix.
    const std::string long_id(300, 'x');
    Facts named;
    named.name = "long";
    facts[long_id] = named;
    // A decoy: with the four characters of "@M0." this prefix makes an ID of 255 characters. If
    // the long ID were cut there, the lookup would still succeed but find this nameless symbol,
    // and the checks on "ID" and "Name" would fail.
    facts[long_id.substr(0, 251)] = Facts{};
    Json j = context_of(long_id);
    EXPECT_EQ(j["ID"].text, "@M0." + long_id);
    EXPECT_EQ(j["Name"].text, "long");

    // The IDs are already JSON text and are sent as they stand, which is how a bare null can be
    // one of them.
    const struct {
        std::string id;
        int error;
    } cases[] = {
        {"\"@M0.nosuch\"", ERR_INV_CONTEXT}, // the reader's own error
        {"\"@M7.x\"", ERR_INV_CONTEXT},      // no such reader
        {"\"nonsense\"", ERR_INV_CONTEXT},
        {"null", ERR_INV_CONTEXT},
    };
    for (const auto &c : cases) {
        // The commands share the rule that a bad ID gives an error report followed by null, and
        // the channel stays open for the next one.
        for (const char *cmd : {"getContext", "getChildren", "getLocationInfo"}) {
            Fields r = call(cmd, {c.id});
            ASSERT_EQ(r.size(), 2u) << cmd << " " << c.id;
            EXPECT_EQ(error_code(r[0]), c.error) << cmd << " " << c.id;
            EXPECT_EQ(r[1], "null") << cmd << " " << c.id;
        }
    }
}

TEST_F(SymbolsService, ChildrenAndArrayTypes) {
    Facts parent;
    parent.sym_class = SYM_CLASS_TYPE;
    // The children have no facts of their own; the list needs only their IDs.
    parent.children = {"c1", "c2"};
    Facts leaf;
    Facts broken;
    broken.children_error = ERR_INV_DWARF;
    facts = {{"p", parent}, {"leaf", leaf}, {"broken", broken}};
    Fields r = call("getChildren", {json_quote("@M0.p")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], R"(["@M0.c1","@M0.c2"])");
    r = call("getChildren", {json_quote("@M0.leaf")});
    ASSERT_EQ(r.size(), 2u);
    // Having no children is a success with an empty array, unlike the null that goes with an
    // error.
    EXPECT_EQ(r[1], "[]");
    r = call("getChildren", {json_quote("@M0.broken")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(error_code(r[0]), ERR_INV_DWARF);
    EXPECT_EQ(r[1], "null");

    r = call("getArrayType", {json_quote("@M0.p"), "10"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], json_quote("@M0.array:10:p"));
    // "leaf" has the default VALUE class, so the reader refuses it as an element type.
    r = call("getArrayType", {json_quote("@M0.leaf"), "10"});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(error_code(r[0]), ERR_INV_DATA_TYPE);
    EXPECT_EQ(r[1], "null");
}

TEST_F(SymbolsService, LocationObjects) {
    Facts plain;
    plain.loc = {number(7)};
    Facts full;
    full.loc = {op(LOC_CMD_ARGUMENT), number(16), op(LOC_CMD_ADD)};
    full.args_cnt = 1;
    full.big_endian = 1;
    full.code_addr = 0x1000;
    full.code_size = 0x20;
    // The two forms of a discriminant: a range with equal ends is sent as the single number 5, and
    // 1 to 3 as an object with "X" and "Y".
    full.discr = {{5, 5}, {1, 3}};
    Facts none;
    facts = {{"plain", plain}, {"full", full}, {"none", none}};
    Fields r = call("getLocationInfo", {json_quote("@M0.plain")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(error_code(r[0]), 0);
    // The command list is flat, each code followed by its arguments: 1 is the number command and 7
    // its operand. Argument count, code range and discriminants are unset here and so absent.
    EXPECT_EQ(r[1], R"({"BigEndian":false,"ValueCmds":[1,7]})");
    r = call("getLocationInfo", {json_quote("@M0.full")});
    ASSERT_EQ(r.size(), 2u);
    // Read as 19 with argument 0, then 1 with operand 16, then 5 for the addition, which has no
    // operand. The code range 0x1000 and 0x20 appears in decimal as 4096 and 32.
    EXPECT_EQ(r[1], R"({"BigEndian":true,"ValueCmds":[19,0,1,16,5],"ArgCnt":1,)"
                    R"("CodeAddr":4096,"CodeSize":32,"Discriminant":[5,{"X":1,"Y":3}]})");
    r = call("getLocationInfo", {json_quote("@M0.none")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(error_code(r[0]), ERR_INV_DWARF);
    EXPECT_EQ(r[1], "null");
}

// Arguments that cannot be parsed, are missing or are left over break the protocol itself, so the
// outcome is a closed channel and not an error reply as for an unknown ID.
TEST_F(SymbolsService, MalformedArgumentsCloseTheChannel) {
    const struct {
        const char *cmd;
        std::vector<std::string> args;
    } cases[] = {
        {"getContext", {"42"}},
        {"getContext", {}},
        {"getArrayType", {json_quote("@M0.p"), "\"ten\""}},
        {"findByName", {json_quote("P1"), "{}"}},
        {"findInScope", {json_quote("P1"), "0", json_quote("")}},
        {"getContext", {json_quote("@M0.p"), json_quote("extra")}},
    };
    for (const auto &c : cases) {
        // A new channel for each case, because the command is expected to close it. The message is
        // built by hand since call() uses the fixture's channel and insists on a reply.
        Channel *ch = channel_pair_connect_raw(proto_, {"Client"});
        channel_pair_take_sent(ch);
        std::string wire = wire_fields({"C"}) + wire_fields({"1"}) + wire_fields({"Symbols"}) +
                           wire_fields({c.cmd});
        for (const std::string &a : c.args)
            wire += wire_fields({a});
        channel_pair_inject(ch, wire + "\3\1");
        EXPECT_TRUE(test_run_until([&] { return is_channel_closed(ch); })) << c.cmd;
    }
    // The test's own channel is untouched.
    facts["p"] = Facts{};
    // A normal command on the fixture's channel proves that closing the others affected neither it
    // nor the service.
    Fields r = call("getContext", {json_quote("@M0.p")});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(error_code(r[0]), 0);
}

} // namespace
