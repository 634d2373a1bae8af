// The expression transformer on small hand-made units: each case names a variable whose
// DW_AT_location holds the input bytes, and gives the output bytes or the exact error. The
// crafted file is an executable, so link-time addresses map to themselves.
#include "services/dwarf/dwarf_expr_transform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dwarf_expr_fake_target.h"
#include "dwarf_expr_test_map.h"
#include "dwarf_test_support.h"
#include "framework/cache.h"
#include "framework/channel.h"
#include "framework/context.h"
#include "framework/loc_expr.h"
#include "framework/myalloc.h"
#include "services/dwarf/dwarf_attrs.h"
#include "services/dwarf/dwarf_expr_machine.h"
#include "services/dwarf/dwarf_loclists.h"
#include "services/elf/elf_map.h"

using namespace dwarf_test;

namespace {

// Plain numbers for the attributes and tags that the abbreviation tables below need besides the
// named DW_ constants; AT_data_member_location and AT_frame_base also mark which attribute holds
// an expression.
constexpr uint16_t AT_byte_size = 0x0b;
constexpr uint16_t AT_data_member_location = 0x38;
constexpr uint16_t AT_encoding = 0x3e;
constexpr uint16_t AT_frame_base = 0x40;
constexpr uint16_t TAG_member = 0x0d;
constexpr uint16_t TAG_subrange_type = 0x21;

// The space goes before each byte but the first, so there is no trailing blank and results compare
// as whole strings. Two digits, a space and the terminator fill buf exactly.
std::string to_hex(const uint8_t *p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), i == 0 ? "%02x" : " %02x", p[i]);
        s += buf;
    }
    return s;
}

// Sends expected text through the same printer as the output, so the two strings differ only when
// the bytes do. Error messages must not pass through here, since they are not hex.
std::string norm(const std::string &h) {
    expr_test::Bytes b = expr_test::hex(h);
    return to_hex(b.data(), b.size());
}

using expr_test::message_of;

// Number 16 shows up in packed lists as 92 10 00, which is bregx, ULEB 16, offset 0.
RegisterDefinition pc_def = expr_test::pc_register("rip", 16);
// With -1 there is no register number to put into a bregx, so the transformer has to pick one list
// entry by the frame's PC.
RegisterDefinition pc_no_number = expr_test::pc_register("pc", -1);
using expr_test::frame;

// Stands in for the symbol service: the id is derived from the object's own id, so a test can
// predict the string, for example @S1d for id 0x1d.
const char *fake_symbol_id(DebugContext *, int, ObjectInfo *obj) {
    return tmp_printf("@S%llx", static_cast<unsigned long long>(obj->id));
}

// The unit of the tests. Abbreviations:
//   1 compile unit: name, producer, low_pc
//   2 variable: name, location exprloc
//   3 variable: name, location sec_offset (a .debug_loc list)
//   4 base type: name, byte_size, encoding
//   5 subprogram with children: name, frame_base exprloc
//   6 variable: name, const_value data4;  7 variable: name, const_value sdata
//   8 member: name, data_member_location exprloc
//   9 subprogram without frame base, with children: name
//  10 base type without size: name, encoding
struct Unit {
    // The entries below the compile unit, without the unit's own entry or the null entry that
    // closes it; build() adds both. A test that opens an entry with children must append its
    // closing uleb(0) itself.
    Buf e;
    // The first number is the code that entries in e start with, and the attribute order is the
    // order in which their values must be appended. Tests add their own abbreviations from 11 up,
    // so those codes do not clash with these.
    std::vector<Abbrev> abbrevs = {
        {1,
         DW_TAG_compile_unit,
         true,
         {{DW_AT_name, DW_FORM_string},
          {DW_AT_producer, DW_FORM_string},
          {DW_AT_low_pc, DW_FORM_addr}}},
        {2,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_exprloc}}},
        {3,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_location, DW_FORM_sec_offset}}},
        {4,
         DW_TAG_base_type,
         false,
         {{DW_AT_name, DW_FORM_string},
          {AT_byte_size, DW_FORM_data1},
          {AT_encoding, DW_FORM_data1}}},
        {5,
         DW_TAG_subprogram,
         true,
         {{DW_AT_name, DW_FORM_string}, {AT_frame_base, DW_FORM_exprloc}}},
        {6,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_data4}}},
        {7,
         DW_TAG_variable,
         false,
         {{DW_AT_name, DW_FORM_string}, {DW_AT_const_value, DW_FORM_sdata}}},
        {8,
         TAG_member,
         false,
         {{DW_AT_name, DW_FORM_string}, {AT_data_member_location, DW_FORM_exprloc}}},
        {9, DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}}},
        {10, DW_TAG_base_type, false, {{DW_AT_name, DW_FORM_string}, {AT_encoding, DW_FORM_data1}}},
    };
    // Abbreviation 2 takes the code byte, the terminated name, the ULEB block length and then the
    // block, so a wrong length would shift the parsing of everything after it.
    void var(const std::string &name, const std::string &code) {
        expr_test::Bytes b = expr_test::hex(code);
        e.uleb(2).str(name).uleb(b.size()).bytes(b);
    }
};

// The tests build one unit in a temporary file, look a variable up by name and transform its
// location. build() must come before transform(), which searches below cu.
class TransformTest : public ::testing::Test {
  protected:
    // No PC register is set at first; tests with location lists assign frame().pc themselves
    // before they transform.
    void SetUp() override {
        ini_events_queue();
        expr_test::set_frame_hooks(nullptr);
    }
    // Hooks are process-wide, so they are reset here to keep one test's symbol or PC hooks out of
    // the next.
    void TearDown() override {
        dwarf_expr_reset_hooks();
        elf_invalidate();
    }
    elf_test::TempDir dir;
    // Numbers the files t0, t1 and so on, so a second build in the same test writes a new file and
    // not one that is already open.
    int n = 0;
    ObjectInfo *cu = nullptr;

    // A DWARF 4 unit (lists in .debug_loc), or with version5 a DWARF 5 one (.debug_loclists).
    void build(Unit &u, const Bytes &loc = {}, const char *producer = "test",
               bool version5 = false) {
        // The low PC 0x1000 is the base that list offsets are added to, so an offset pair 0x10 to
        // 0x20 means 0x1010 to 0x1020.
        Buf e;
        e.uleb(1).str("t.c").str(producer).u8(0x1000);
        e.bytes(u.e.b);
        // Null entry that ends the compile unit's children.
        e.uleb(0);
        CraftedFile f;
        f.add(".debug_info", version5 ? unit_v5(e.b) : unit_v4(e.b))
            .add(".debug_abbrev", abbrev_table(u.abbrevs));
        // Without list data the section is left out altogether, as in the tests that use only
        // exprloc locations.
        if (!loc.empty())
            f.add(version5 ? ".debug_loclists" : ".debug_loc", loc);
        std::string error;
        DwarfCache *c = open_cache(f.write(dir, "t" + std::to_string(n++)), &error);
        ASSERT_NE(c, nullptr) << error;
        cu = c->units->unit_object;
    }
    // Depth-first search, parents before their children, returning the first match. Nameless
    // entries cannot match but are still descended into. Names therefore have to be unique in a
    // unit, which is why the tests build names such as x_f_reg6.
    ObjectInfo *find(ObjectInfo *parent, const char *name) {
        for (ObjectInfo *c = get_dwarf_children(parent); c != nullptr; c = c->sibling) {
            if (c->name != nullptr && strcmp(c->name, name) == 0)
                return c;
            if (ObjectInfo *x = find(c, name))
                return x;
        }
        return nullptr;
    }

    struct Out {
        std::string bytes; // the output, or the error's message
        int error = 0;
        // The code range the result is valid for. Size 0 means no range was narrowed, as for a
        // packed list, a default location or a plain expression.
        uint64_t addr = 0, size = 0;
        // A copy of the list's first entry, taken after the transformation whether it succeeded or
        // not.
        DwarfExpressionEntry entry = {};
    };

  public:
    // Public because transform_client() is a free function and cannot reach the protected
    // transform().
    std::string transform_listed() { return transform("listed", 0).bytes; }

  protected:
    // Runs the three steps a real caller takes: read the raw attribute, turn it into an entry
    // list, transform that list. Frame -1 means no stack frame. The result is written into the
    // first entry, so the output is read from there; a trapped error gives its code and message
    // instead.
    Out transform(const char *name, int frame = -1, uint16_t attr = DW_AT_location) {
        Out o;
        ObjectInfo *obj = find(cu, name);
        EXPECT_NE(obj, nullptr) << name;
        if (obj == nullptr)
            return o;
        // Declared outside the trapped code so that the entry can still be inspected when the
        // transformation itself fails.
        DwarfExpressionEntry *first = nullptr;
        Trap trap;
        if (!trap_run(&trap, [&] {
                PropertyValue pv = {};
                read_dwarf_object_property(nullptr, frame, obj, attr, &pv);
                first = dwarf_get_expression_list(&pv);
                dwarf_transform_expression(nullptr, frame, first);
            })) {
            o.error = get_error_code(trap.error);
            o.bytes = message_of(trap.error);
        } else {
            o.bytes = to_hex(first->expr, first->expr_size);
        }
        if (first != nullptr) {
            o.entry = *first;
            o.addr = first->addr;
            o.size = first->size;
        }
        return o;
    }
};

// The CU entry: code 1, "t.c", producer, 8-byte low PC.
uint32_t cu_entry_size(const char *producer) {
    // For the producer "test" this is 1 + 4 + 5 + 8 = 18 bytes. Adding the 11-byte DWARF 4 unit
    // header puts the first entry of Unit::e at offset 29, or 0x1d.
    return static_cast<uint32_t>(1 + 4 + strlen(producer) + 1 + 8);
}

struct Case {
    const char *name;
    std::string input;
    // With an error set, an empty string means the general text of that error code is expected,
    // and for ERR_SYM_NOT_FOUND the string is only a prefix.
    std::string output; // bytes, or the error message
    int error = 0;
    int frame = -1;
};

// Runs one variable per case through the transformer. Entries that the cases refer to are laid
// down first and their offsets recorded, then the cases are appended as v0, v1 and so on, and the
// unit is built once.
TEST_F(TransformTest, OperationTable) {
    const char *producer = "test";
    Unit u;
    // Offset of the next entry to be appended, so it must be called before the append. The file
    // holds a single unit, so the same number serves unit-relative references and call_ref.
    auto off = [&] { return cu_entry_size(producer) + 11 + static_cast<uint32_t>(u.e.size()); };
    // Encoding 7 is unsigned and 5 signed. Typed operations that survive carry encoding and size
    // in place of the type's offset: the int register read becomes f5 03 05 04, while a final
    // unsigned one becomes regx and a 4-byte piece, 90 03 93 04.
    uint32_t uint_type = off();
    u.e.uleb(4).str("unsigned int").u1(4).u1(7);
    // Converting to an unsigned type becomes a mask: for two bytes, 10 ff ff 03 is constu 0xffff
    // and 1a is the and.
    uint32_t ushort_type = off();
    u.e.uleb(4).str("unsigned short").u1(2).u1(7);
    uint32_t int_type = off();
    u.e.uleb(4).str("int").u1(4).u1(5);
    uint32_t float_type = off();
    u.e.uleb(4).str("float").u1(4).u1(4);
    // Has no byte size, so a conversion to it must be refused.
    uint32_t sizeless = off();
    u.e.uleb(10).str("sizeless").u1(7);
    // The one-byte code 31 (lit1) is what the call cases expect to find pasted in place of the
    // call.
    uint32_t target = off();
    u.var("target", "31");
    uint32_t self = off();
    // call2 to itself (the reference is patched below, once the offset is known).
    u.var("self", "98 00 00");
    uint32_t pself = off(); // an implicit pointer to itself
    u.e.uleb(2).str("pself").uleb(6).u1(0xa0).u4(pself).u1(0);
    // As the target of an implicit pointer this value becomes an implicit_value block, low byte
    // first: 9e 04 44 33 22 11.
    uint32_t c4 = off();
    u.e.uleb(6).str("c4").u4(0x11223344);
    // An sdata constant has no width of its own and is widened to eight bytes, so -2 becomes fe
    // followed by seven ff.
    uint32_t cs = off();
    u.e.uleb(7).str("cs").sleb(-2);
    // Has neither a location nor a constant value, so a call to it and an implicit pointer to it
    // fail in different ways.
    uint32_t noloc = off();
    u.e.uleb(9).str("noloc").uleb(0);
    // Two-byte reference, low byte first, as call2 takes it.
    auto h2 = [](uint32_t v) {
        char buf[8];
        snprintf(buf, sizeof(buf), "%02x %02x", v & 0xff, (v >> 8) & 0xff);
        return std::string(buf);
    };
    // Four-byte reference, low byte first, for call4, call_ref, implicit pointers and variable
    // values.
    auto h4 = [](uint32_t v) {
        char buf[16];
        snprintf(buf, sizeof(buf), "%02x %02x %02x %02x", v & 0xff, (v >> 8) & 0xff,
                 (v >> 16) & 0xff, v >> 24);
        return std::string(buf);
    };
    auto uleb = expr_test::uleb_hex;
    // Removed or shrunk operations force branch distances to be recomputed. In the backward bra
    // case addr 0x1234 shrinks from 9 bytes to constu's 3 (10 b4 24). The input bra ends at byte
    // 13 and jumps by -13 (f3 ff) to byte 0; the output bra ends at byte 7, so the distance
    // becomes -7 (f9 ff) and still reaches byte 0.
    std::vector<Case> cases = {
        {"addr", "03 34 12 00 00 00 00 00 00", "10 b4 24"},
        {"addr then push_tls stays link-time", "03 34 12 00 00 00 00 00 00 e0",
         "Thread local variable, but context is not a thread", ERR_INV_CONTEXT},
        {"form_tls_address", "30 9b", "Thread local variable, but context is not a thread",
         ERR_INV_CONTEXT},
        {"nop removed, skip corrected", "2f 01 00 96 30", "2f 00 00 30"},
        {"skip 0 copied", "2f 00 00 96", "2f 00 00"},
        {"bra back over a shrunk addr", "03 34 12 00 00 00 00 00 00 30 28 f3 ff",
         "10 b4 24 30 28 f9 ff"},
        {"bra forward over nops", "30 28 02 00 96 96 31", "30 28 00 00 31"},
        {"constants copied", "08 01 0a 02 00 0c 03 00 00 00 0e 04 00 00 00 00 00 00 00",
         "08 01 0a 02 00 0c 03 00 00 00 0e 04 00 00 00 00 00 00 00"},
        {"LEB operations copied", "10 80 01 11 7f 23 05 90 06 93 04",
         "10 80 01 11 7f 23 05 90 06 93 04"},
        {"breg, bregx, bit_piece", "76 78 92 06 08 9d 03 14", "76 78 92 06 08 9d 03 14"},
        {"one-byte operations", "12 13 1c 9c 9f", "12 13 1c 9c 9f"},
        {"implicit_value copied", "9e 02 aa bb", "9e 02 aa bb"},
        {"call2", "98 " + h2(target), "31"},
        {"call4", "99 " + h4(target), "31"},
        {"call_ref", "9a " + h4(target), "31"},
        {"call to nothing", "98 ff 7f", "Invalid reference in OP_call", ERR_INV_DWARF},
        {"call to an entry without location", "98 " + h2(noloc),
         "Cannot read symbol attribute 0x02 at 0x" /* prefix checked below */, ERR_SYM_NOT_FOUND},
        {"call to itself", "98 " + h2(self), "Location expression is too complex", ERR_INV_DWARF},
        {"implicit pointer to a location", "a0 " + h4(target) + " 08", "31 ff 08"},
        {"GNU implicit pointer", "f2 " + h4(target) + " 00", "31 ff 00"},
        {"implicit pointer to data4", "a0 " + h4(c4) + " 04", "9e 04 44 33 22 11 ff 04"},
        {"implicit pointer to sdata", "a0 " + h4(cs) + " 00",
         "9e 08 fe ff ff ff ff ff ff ff ff 00"},
        {"implicit pointer pointing back", "a0 " + h4(pself) + " 00",
         "Location expression is too complex", ERR_INV_DWARF},
        {"implicit pointer to neither", "a0 " + h4(noloc) + " 00", "Invalid implicit pointer",
         ERR_INV_DWARF},
        {"implicit pointer to nothing", "a0 ff ff 00 00 00",
         "OP_implicit_pointer: invalid object reference", ERR_INV_DWARF},
        {"const_type unsigned", "a4 " + uleb(uint_type) + " 04 78 56 34 12", "0c 78 56 34 12"},
        {"const_type signed", "a4 " + uleb(int_type) + " 04 fe ff ff ff", "0d fe ff ff ff"},
        {"const_type float", "a4 " + uleb(float_type) + " 04 00 00 c0 3f",
         "f4 04 04 04 00 00 c0 3f"},
        {"convert to unsigned short", "31 a8 " + uleb(ushort_type), "31 10 ff ff 03 1a"},
        {"convert to unsigned int", "31 a8 " + uleb(uint_type), "31 10 ff ff ff ff 0f 1a"},
        {"convert to the generic type", "31 a8 00", "31 f7 00 00"},
        {"convert to int", "31 f7 " + uleb(int_type), "31 f7 05 04"},
        {"regval_type unsigned last", "a5 03 " + uleb(uint_type), "90 03 93 04"},
        {"regval_type unsigned not last", "a5 03 " + uleb(uint_type) + " 9f", "f5 03 07 04 9f"},
        {"regval_type signed", "a5 03 " + uleb(int_type), "f5 03 05 04"},
        {"deref_type unsigned", "30 a6 02 " + uleb(ushort_type), "30 94 02"},
        {"xderef_type unsigned", "30 30 a7 02 " + uleb(ushort_type), "30 30 95 02"},
        {"deref_type signed", "30 a6 04 " + uleb(int_type), "30 f6 04 05 04"},
        {"type reference to nothing", "31 a8 ff 7f", "Invalid type reference in DWARF expression",
         ERR_INV_DWARF},
        {"type reference to a variable", "31 a8 " + uleb(target),
         "Invalid type object tag in DWARF expression", ERR_INV_DWARF},
        {"type without size", "31 a8 " + uleb(sizeless), "Invalid type size in DWARF expression",
         ERR_INV_DWARF},
        {"entry_value", "a3 01 55", "a3 81 80 00 55", 0, 0},
        {"entry_value shrinking its addr", "a3 09 03 34 12 00 00 00 00 00 00",
         "a3 83 80 00 10 b4 24", 0, 0},
        {"entry_value without a frame", "a3 01 55", "Object location is relative to a stack frame",
         ERR_OTHER},
        {"entry_value longer than the expression", "a3 05 55", "", ERR_INV_DWARF, 0},
        {"fbreg without a frame", "91 10", "Object location is relative to a stack frame",
         ERR_OTHER},
        {"parameter_ref without a frame", "fa 00 00 00 00",
         "Object location is relative to a stack frame", ERR_OTHER},
        {"variable value without a symbol reader", "fd " + h4(target),
         "Symbol reader is not available", ERR_UNSUPPORTED},
        {"variable value of nothing", "fd ff ff 00 00",
         "Invalid reference in OP_GNU_variable_value", ERR_INV_DWARF},
        {"addrx without an address table", "a1 00", "Missing AT_addr_base", ERR_INV_DWARF},
        {"unsupported op", "e5", "Unsupported DWARF expression op 0xe5", ERR_OTHER},
        {"other ops copied as one byte", "00 30", "00 30"},
        {"truncated fixed operand", "0a 12", "", ERR_INV_DWARF},
        {"truncated LEB", "10 80", "", ERR_INV_DWARF},
        {"truncated breg", "70", "", ERR_INV_DWARF},
        {"truncated bit_piece", "9d 03", "", ERR_INV_DWARF},
        {"truncated implicit value", "9e 05 aa", "", ERR_INV_DWARF},
        {"truncated addr", "03 34 12", "", ERR_INV_DWARF},
    };
    // Appended after the referenced entries, so the offsets already written into the case strings
    // stay right.
    for (size_t i = 0; i < cases.size(); i++)
        u.var("v" + std::to_string(i), cases[i].input);
    // Patch "self" to call itself: its code is 98 followed by its own offset in the unit.
    {
        // Undoes off(): turns the unit offset back into an index into u.e.
        size_t at = self - 11 - cu_entry_size(producer);
        // abbrev code, "self\0", block length, 0x98, then the 2-byte reference
        size_t ref = at + 1 + 5 + 1 + 1;
        // The reference sits 8 bytes into the entry and is stored low byte first. The patch must
        // happen before build(), which copies these bytes into the file.
        u.e.b[ref] = static_cast<uint8_t>(self & 0xff);
        u.e.b[ref + 1] = static_cast<uint8_t>(self >> 8);
    }
    build(u, {}, producer);
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        Out o = transform(("v" + std::to_string(i)).c_str(), c.frame);
        EXPECT_EQ(o.error, c.error) << o.bytes;
        // Messages are compared as they stand; only byte strings are normalised.
        std::string want = c.error != 0 ? c.output : norm(c.output);
        // The message goes on with an address, so only its start is compared; rfind with position
        // 0 tests for a prefix.
        if (c.error == ERR_SYM_NOT_FOUND) {
            EXPECT_EQ(o.bytes.rfind(want, 0), 0u) << o.bytes;
        } else if (c.error != 0 && want.empty()) {
            EXPECT_EQ(o.bytes, errno_to_str(c.error));
        } else {
            EXPECT_EQ(o.bytes, want);
        }
        // The first entry holds only the result, also after a failure.
        EXPECT_EQ(o.entry.object, nullptr);
        EXPECT_EQ(o.entry.next, nullptr);
        EXPECT_EQ(o.entry.attr, 0);
    }
}

TEST_F(TransformTest, SymbolValueAndMemberLocation) {
    DwarfExprHooks h = {};
    h.object_symbol_id = fake_symbol_id;
    dwarf_expr_set_hooks(&h);
    const char *producer = "test";
    Unit u;
    // This is 18 + 11 = 29, so the reference is fd 1d 00 00 00 and the object's id is expected to
    // print as 1d.
    uint32_t target = cu_entry_size(producer) + 11; // the first entry after the unit's
    u.var("target", "31");
    char ref[32];
    snprintf(ref, sizeof(ref), "fd %02x %02x 00 00", target & 0xff, target >> 8);
    u.var("vv", ref);
    // A member location that ends without an addition gets 07 appended, giving 10 08 07; member2
    // already ends in 22 (plus) and is copied unchanged.
    expr_test::Bytes m = expr_test::hex("10 08");
    u.e.uleb(8).str("member").uleb(m.size()).bytes(m);
    m = expr_test::hex("10 08 22");
    u.e.uleb(8).str("member2").uleb(m.size()).bytes(m);
    build(u, {}, producer);
    char want[64];
    // The id is written into the code as a terminated string: fd, then 40 53 for "@S", then the
    // two hex digits as characters, 31 64 for 1d, then 00. Two digits are enough because target is
    // below 0x100.
    snprintf(want, sizeof(want), "fd 40 53 %02x %02x 00", "0123456789abcdef"[target >> 4],
             "0123456789abcdef"[target & 15]);
    EXPECT_EQ(transform("vv").bytes, norm(want));
    EXPECT_EQ(transform("member", -1, AT_data_member_location).bytes, norm("10 08 07"));
    EXPECT_EQ(transform("member2", -1, AT_data_member_location).bytes, norm("10 08 22"));
}

// This producer string changes how the input is read. Of two addr operations in a row only the
// second remains, and fd is a one-byte operation written out as 13 (drop), where in other units it
// takes a four-byte reference.
TEST_F(TransformTest, ChessProducer) {
    const char *producer = "CHESS, Synopsys Inc 1.0";
    Unit u;
    u.var("two", "03 11 00 00 00 00 00 00 00 03 22 00 00 00 00 00 00 00");
    u.var("drop", "30 fd");
    build(u, {}, producer);
    EXPECT_EQ(transform("two").bytes, norm("10 22"));
    EXPECT_EQ(transform("drop").bytes, norm("30 13"));
}

// Covers how fbreg is folded into the frame base of the enclosing function, for the different
// shapes a frame base can have.
TEST_F(TransformTest, FrameBases) {
    const char *producer = "test";
    Unit u;
    // A register base folds into one operation: reg6 (56) with fbreg -20 (91 6c) gives breg6 -20
    // (76 6c), and offset 0 still needs 76 00. Other bases are copied and followed by consts, the
    // offset and 07; there an offset of 0 adds nothing, so 9c stays 9c. In f_cycle the frame base
    // refers to itself, which ends in an error and not in endless expansion.
    struct Fb {
        const char *fn;
        const char *frame_base;
        const char *var_code;
        const char *output;
    } cases[] = {
        {"f_reg6", "56", "91 6c", "76 6c"},
        {"f_reg6_0", "56", "91 00", "76 00"},
        {"f_regx", "90 06", "91 6c", "92 06 6c"},
        {"f_cfa", "9c", "91 10", "9c 11 10 07"},
        {"f_cfa_0", "9c", "91 00", "9c"},
        {"f_atom", "01 06 00 00 00 00 00 00 00", "91 6c", "02 06 00 00 00 00 00 00 00 11 6c 07"},
        {"f_atom_0", "01 06 00 00 00 00 00 00 00", "91 00", "02 06 00 00 00 00 00 00 00"},
        {"f_breg", "77 08", "91 7c 23 01", "77 08 11 7c 07 23 01"},
        {"f_cycle", "91 00", "91 00", "Location expression is too complex"},
    };
    // Each variable is nested in its own function, because fbreg looks for the frame base among
    // the entry's parents.
    for (const Fb &c : cases) {
        expr_test::Bytes fb = expr_test::hex(c.frame_base);
        u.e.uleb(5).str(c.fn).uleb(fb.size()).bytes(fb);
        u.var(std::string("x_") + c.fn, c.var_code);
        u.e.uleb(0);
    }
    // Abbreviation 9 carries no frame base, so this function cannot answer fbreg itself.
    u.e.uleb(9).str("inl");
    u.var("x_inl", "91 08");
    u.e.uleb(0);
    build(u, {}, producer);
    for (const Fb &c : cases) {
        SCOPED_TRACE(c.fn);
        Out o = transform((std::string("x_") + c.fn).c_str(), 0);
        // The outcome decides how the expected text is read: as a message after an error,
        // otherwise as bytes. An unexpected error or success therefore shows up as a mismatch.
        EXPECT_EQ(o.bytes, o.error != 0 ? std::string(c.output) : norm(c.output));
    }
    // A function without frame base needs the frame's out-of-line function: with no context
    // the frame's PC maps to no file.
    Out o = transform("x_inl", 0);
    EXPECT_EQ(o.bytes, "Cannot get link-time address of the stack frame");
    EXPECT_EQ(o.error, ERR_INV_CONTEXT);
}

// .debug_loc list of a unit with low PC 0x1000: [0x1000, 0x1010) lit0, [0x1010, 0x1020) lit1.
Bytes two_entry_loc() {
    Buf b;
    // Start and end are 8-byte offsets from the unit's low PC, followed by a 2-byte length and the
    // expression.
    b.u8(0).u8(0x10).u2(1).u1(0x30);
    b.u8(0x10).u8(0x20).u2(1).u1(0x31);
    // A pair of zeros ends the list.
    b.u8(0).u8(0);
    return b.b;
}

// Takes one list along both routes: packed into a single expression that selects by PC at run
// time, and reduced to one entry when the PC register has no number.
TEST_F(TransformTest, LocationLists) {
    Unit u;
    u.e.uleb(3).str("listed").u4(0);
    build(u, two_entry_loc());

    // Packed: bregx(PC, 0), 0xFE, total, two entries, terminator.
    frame().pc = &pc_def;
    Out o = transform("listed");
    // After fe comes the 2-byte total, 0e = 14: two entries of 6 bytes and the terminator 00 00.
    // An entry is a 2-byte length, ULEB start, ULEB size and code, so 04 00 80 20 10 30 reads: 4
    // bytes, start 0x1000, size 0x10, lit0.
    EXPECT_EQ(o.bytes, norm("92 10 00 fe 0e 00 04 00 80 20 10 30 04 00 90 20 10 31 00 00"));
    EXPECT_EQ(o.size, 0u);

    // The packed list runs on the machine: the PC pushed by bregx picks the entry.
    for (uint64_t pc : {0x1004u, 0x1014u, 0x1024u}) {
        // Must precede set_reg, and it also replaces the transformer's hooks with the fake
        // target's.
        expr_test::reset_target();
        expr_test::set_reg(0, 16, pc);
        expr_test::Result r = expr_test::run(expr_test::hex(o.bytes));
        // 0x1024 lies past the end of the second range at 0x1020, so no entry matches.
        if (pc == 0x1024) {
            EXPECT_EQ(r.message, "Object is not available at this location in the code");
        } else {
            ASSERT_EQ(r.rc, 0) << r.message;
            EXPECT_EQ(r.stack, std::vector<uint64_t>{pc == 0x1004 ? 0u : 1u});
        }
    }
    // The loop left the fake target's hooks installed. This puts the frame hooks back and also
    // clears frame(), so the PC register has to be assigned again below.
    expr_test::set_frame_hooks(nullptr);

    // A PC register without a DWARF number: the entry of the frame's PC, range narrowed.
    frame().pc = &pc_no_number;
    frame().pc_value = 0x1014;
    o = transform("listed", 0);
    EXPECT_EQ(o.bytes, norm("31"));
    // 0x1014 falls in [0x1010, 0x1020), and the result reports that range and not the whole
    // list's.
    EXPECT_EQ(o.addr, 0x1010u);
    EXPECT_EQ(o.size, 0x10u);
    frame().pc_value = 0x2000;
    o = transform("listed", 0);
    EXPECT_EQ(o.bytes, "Object is not available at this location in the code");
    // An entry can be chosen only with a PC, and without a frame there is none.
    o = transform("listed", -1);
    EXPECT_EQ(o.bytes, "Need stack frame");
    EXPECT_EQ(o.error, ERR_INV_CONTEXT);
}

// A DWARF 5 list whose default location comes first: it is chosen and packed only after the
// ranged entry, and a list of one default location is a plain expression.
TEST_F(TransformTest, DefaultLocationComesLast) {
    Buf l;
    // Header of .debug_loclists: length (filled in below), version 5, address size 8, segment
    // selector size 0, no offset table. It takes 12 bytes, so the first list starts at offset 12.
    l.u4(0).u2(5).u1(8).u1(0).u4(0);
    uint32_t both = static_cast<uint32_t>(l.size());
    l.u1(5).uleb(1).u1(0x33);                    // default_location: lit3
    l.u1(4).uleb(0).uleb(0x10).uleb(1).u1(0x30); // offset_pair [0x1000, 0x1010): lit0
    l.u1(0);
    uint32_t only = static_cast<uint32_t>(l.size());
    l.u1(5).uleb(1).u1(0x33);
    l.u1(0);
    // The length does not count its own four bytes: 25 bytes in all give 21.
    l.put4(0, static_cast<uint32_t>(l.size() - 4));
    Unit u;
    u.e.uleb(3).str("both").u4(both);
    u.e.uleb(3).str("only").u4(only);
    build(u, l.b, "test", true);

    frame().pc = &pc_def;
    // The ranged entry is written first although the default precedes it in the input. The default
    // becomes 03 00 00 00 33, with start 0 and size 0, and the total is 6 + 5 + 2 = 13 (0d).
    EXPECT_EQ(transform("both").bytes,
              norm("92 10 00 fe 0d 00 04 00 80 20 10 30 03 00 00 00 33 00 00"));
    // With nothing to choose between, no PC push and no fe are written.
    EXPECT_EQ(transform("only").bytes, norm("33"));

    frame().pc = &pc_no_number;
    frame().pc_value = 0x1004;
    // The default comes first in the list, yet the entry whose range holds 0x1004 wins.
    Out o = transform("both", 0);
    EXPECT_EQ(o.bytes, norm("30"));
    EXPECT_EQ(o.addr, 0x1000u);
    EXPECT_EQ(o.size, 0x10u);
    frame().pc_value = 0x2000;
    o = transform("both", 0);
    // No range holds 0x2000, so the default applies, and it reports no range.
    EXPECT_EQ(o.bytes, norm("33"));
    EXPECT_EQ(o.size, 0u);
}

// DW_OP_GNU_parameter_ref: the value a caller's GNU call site passes for the parameter, keyed to
// the call's return address, inside an entry value.
TEST_F(TransformTest, ParameterReference) {
    const char *producer = "test";
    Unit u;
    // Abbreviation 12 is the formal parameter, 13 a function without frame base, 14 the call site
    // with its return address, and 15 the call site's parameter, which names the callee's
    // parameter and holds the value expression.
    u.abbrevs.push_back({12, 0x05, false, {{DW_AT_name, DW_FORM_string}}});
    u.abbrevs.push_back({13, DW_TAG_subprogram, true, {{DW_AT_name, DW_FORM_string}}});
    u.abbrevs.push_back({14, 0x4109, true, {{DW_AT_low_pc, DW_FORM_addr}}});
    u.abbrevs.push_back(
        {15, 0x410a, false, {{DW_AT_abstract_origin, DW_FORM_ref4}, {0x2111, DW_FORM_exprloc}}});
    auto off = [&] { return cu_entry_size(producer) + 11 + static_cast<uint32_t>(u.e.size()); };
    u.e.uleb(5).str("callee").uleb(1).u1(0x56);
    uint32_t param = off();
    u.e.uleb(12).str("p");
    char code[32];
    snprintf(code, sizeof(code), "fa %02x %02x 00 00", param & 0xff, param >> 8);
    u.var("pr", code);
    // One byte past the parameter's entry, an offset that no call site names, so the lookup must
    // find no value.
    snprintf(code, sizeof(code), "fa %02x %02x 00 00", (param + 1) & 0xff, (param + 1) >> 8);
    u.var("other", code);
    u.e.uleb(0);
    u.e.uleb(13).str("caller");
    // The call site is keyed by its return address 0x1100, and the value passed there for p is
    // lit5 (35).
    u.e.uleb(14).u8(0x1100);
    u.e.uleb(15).u4(param).uleb(1).u1(0x35);
    u.e.uleb(0);
    u.e.uleb(0);
    build(u, {}, producer);

    frame().pc = &pc_def;
    // The entry value's length is a ULEB padded to three bytes: 8e 80 00 is 14, made of 3 bytes of
    // bregx, 3 of fe and total, a 6-byte entry and the 2-byte terminator. The entry's start 80 22
    // is 0x1100 and its size is 1.
    EXPECT_EQ(transform("pr", 0).bytes,
              norm("a3 8e 80 00 92 10 00 fe 08 00 04 00 80 22 01 35 00 00"));
    Out o = transform("other", 0);
    EXPECT_EQ(o.bytes, "Object is not available at this location in the code");
    EXPECT_EQ(o.error, ERR_OTHER);

    // Without packed lists the value is chosen by the frame's PC: only the return address.
    frame().pc = &pc_no_number;
    frame().pc_value = 0x1100;
    o = transform("pr", 0);
    EXPECT_EQ(o.bytes, norm("a3 81 80 00 35"));
    // The range is the single address 0x1100, so a PC of 0x1101 already finds nothing.
    EXPECT_EQ(o.addr, 0x1100u);
    EXPECT_EQ(o.size, 1u);
    frame().pc_value = 0x1101;
    EXPECT_EQ(transform("pr", 0).bytes, "Object is not available at this location in the code");
}

// An array bound at unit level takes the frame base of the subprogram that declares a variable
// of the array type.
TEST_F(TransformTest, ArrayBoundFrameBase) {
    const char *producer = "test";
    Unit u;
    // Abbreviation 12 is the array type, 13 a subrange whose 0x2f attribute is its upper bound as
    // an expression, and 14 a variable with a type reference.
    u.abbrevs.push_back({12, 0x01, true, {{DW_AT_name, DW_FORM_string}}});
    u.abbrevs.push_back(
        {13, TAG_subrange_type, false, {{DW_AT_name, DW_FORM_string}, {0x2f, DW_FORM_exprloc}}});
    u.abbrevs.push_back(
        {14, DW_TAG_variable, false, {{DW_AT_name, DW_FORM_string}, {DW_AT_type, DW_FORM_ref4}}});
    auto off = [&] { return cu_entry_size(producer) + 11 + static_cast<uint32_t>(u.e.size()); };
    uint32_t array = off();
    u.e.uleb(12).str("vla");
    // The bound is fbreg -24 (91 68), but its parents are the array and the unit, neither of which
    // has a frame base.
    u.e.uleb(13).str("bound").uleb(2).u1(0x91).u1(0x68);
    u.e.uleb(0);
    // A bound outside any array: no variable's type leads to it, so no function can supply a frame
    // base.
    u.e.uleb(13).str("lonely").uleb(2).u1(0x91).u1(0x68);
    u.e.uleb(5).str("user").uleb(1).u1(0x56);
    // This variable is the link. It has the array's type and sits in a function whose frame base
    // is reg6, so the bound becomes breg6 -24 (76 68).
    u.e.uleb(14).str("a").u4(array);
    u.e.uleb(0);
    build(u, {}, producer);
    EXPECT_EQ(transform("bound", 0, 0x2f).bytes, norm("76 68"));
    Out o = transform("lonely", 0, 0x2f);
    EXPECT_EQ(o.bytes, "OP_fbreg: no parent function");
    EXPECT_EQ(o.error, ERR_INV_DWARF);
}

// Inside a data-cache transaction the packed form is used only when the client lists
// "SymbolsProxyV1" (exactly); otherwise the entry of the frame's PC is chosen.
TransformTest *cache_test = nullptr;
// The client function returns nothing to the caller of cache_enter, so the result is handed over
// here.
std::string cache_result;
// Runs as a cache client, which gives the transformer a channel to look at. The transaction is
// closed with cache_exit once the result is stored.
void transform_client(void *) {
    cache_result = cache_test->transform_listed();
    cache_exit();
}

TEST_F(TransformTest, PackedListsFollowTheClient) {
    Unit u;
    u.e.uleb(3).str("listed").u4(0);
    build(u, two_entry_loc());
    frame().pc = &pc_def;
    // Inside the second range, so a list that is not packed shows up as the single byte 31.
    frame().pc_value = 0x1014;
    cache_test = this;
    struct {
        std::vector<const char *> services;
        const char *want;
    } cases[] = {
        {{"Locator", "SymbolsProxyV1"},
         "92 10 00 fe 0e 00 04 00 80 20 10 30 04 00 90 20 10 31 00 00"},
        {{"Locator", "SymbolsProxy"}, "31"},
        {{"SymbolsProxyV1x"}, "31"},
        {{}, "31"},
    };
    for (auto &c : cases) {
        // Only the peer's service list is filled in. The strings stay owned by the case table,
        // which outlives the call.
        Channel ch = {};
        ch.peer_service_cnt = static_cast<int>(c.services.size());
        ch.peer_service_list = const_cast<char **>(c.services.data());
        // Cleared so that a client that does not finish cannot pass on the previous case's result.
        cache_result.clear();
        cache_enter(transform_client, &ch, nullptr, 0);
        EXPECT_EQ(cache_result, norm(c.want));
    }
}

TEST_F(TransformTest, CheckInRange) {
    Unit u;
    // The high PC has a constant form, so it is a length added to the low PC: f covers 0x2000 up
    // to but not including 0x2010.
    u.abbrevs.push_back({11,
                         DW_TAG_subprogram,
                         false,
                         {{DW_AT_name, DW_FORM_string},
                          {DW_AT_low_pc, DW_FORM_addr},
                          {DW_AT_high_pc, DW_FORM_data4}}});
    u.e.uleb(11).str("f").u8(0x2000).u4(0x10);
    // Ends at 0xfffffffffffffff0, close to the top of the address space, to catch range arithmetic
    // that goes wrong with large addresses.
    u.e.uleb(11).str("top").u8(0xffffffffffffffe0).u4(0x10);
    // No PC attributes, so it contains no address, not even 0.
    u.e.uleb(9).str("none").uleb(0);
    build(u);
    struct {
        const char *fn;
        uint64_t addr;
        int in;
    } cases[] = {
        {"f", 0x1fff, 0},
        {"f", 0x2000, 1},
        {"f", 0x200f, 1},
        {"f", 0x2010, 0},
        {"top", 0xffffffffffffffe0, 1},
        {"top", 0xffffffffffffffef, 1},
        {"top", 0xfffffffffffffff0, 0},
        {"none", 0, 0},
    };
    for (const auto &c : cases) {
        ObjectInfo *obj = find(cu, c.fn);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(dwarf_check_in_range(obj, nullptr, c.addr), c.in) << c.fn << " " << c.addr;
        // A linked file's units name no code section: the frame's section does not filter.
        EXPECT_EQ(dwarf_check_in_range(obj, cu->unit->desc.section, c.addr), c.in)
            << c.fn << " " << c.addr;
    }
}

} // namespace

// ---- Globals of the compiled fixtures, loaded at a base address, against nm.

namespace {

// Added to a link-time address to get the run-time one: a symbol that nm lists at 0x4010 is
// expected at 0x404010.
constexpr uint64_t LOAD_BASE = 0x400000;

// nm's data symbols of a file: name -> value.
std::map<std::string, uint64_t> nm_data_symbols(const std::string &path,
                                                const char *types = "DdBbRr") {
    // Stays empty if nm cannot be started or prints nothing usable; the address test checks for
    // that. If a name occurs twice, the later line wins.
    std::map<std::string, uint64_t> out;
    std::string cmd = "nm --defined-only '" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr) {
        unsigned long long v = 0;
        char type = 0;
        char name[400];
        // A line must have value, type and name. Upper-case type letters are global symbols and
        // lower-case ones local; the default set takes initialised, zeroed and read-only data. The
        // width 399 leaves room in name for the terminator.
        if (sscanf(line, "%llx %c %399s", &v, &type, name) == 3 && strchr(types, type) != nullptr)
            out[name] = v;
    }
    pclose(p);
    return out;
}

// Evaluates variables of compiled fixtures in a fake process that has the file mapped at
// LOAD_BASE, so run-time addresses differ from those in the file.
class FixtureGlobalsTest : public expr_test::MappedFileTest {
  protected:
    // The hooks are reset before ini_dwarf_expressions so that evaluation does not start with
    // hooks left by another test.
    void SetUp() override {
        MappedFileTest::SetUp();
        dwarf_expr_reset_hooks();
        ini_dwarf_expressions();
    }
    void TearDown() override {
        MappedFileTest::TearDown();
        dwarf_reset_evaluation_hooks();
    }
    // The process maps the file at LOAD_BASE.
    void map_at_base(const std::string &path) { map_at(path, LOAD_BASE); }
    // The located objects of a fixture mapped at LOAD_BASE.
    std::vector<ObjectInfo *> located(const std::string &path, bool parameters) {
        // Replaces the previous fixture's mapping, as the client map holds one file at a time.
        map_at_base(path);
        std::vector<ObjectInfo *> objs;
        std::string error;
        DwarfCache *cache = open_cache(path, &error);
        EXPECT_NE(cache, nullptr) << error;
        // If the file did not open, the failure is already recorded and the loop is skipped, which
        // returns an empty list.
        for (CompUnit *u = cache != nullptr ? cache->units : nullptr; u != nullptr;
             u = u->next_in_cache) {
            expr_test::collect_located(u->unit_object, &objs, parameters);
        }
        return objs;
    }
};

TEST_F(FixtureGlobalsTest, AddressesEqualNmAtTheLoadBase) {
    int fixtures = 0;
    for (const char *name :
         {"gcc_dwarf4", "gcc_dwarf5", "gcc_o2", "clang_dwarf4", "clang_dwarf5"}) {
        // A fixture that was not built is passed over; the count at the end demands that at least
        // one was there.
        if (!have_fixture(name))
            continue;
        SCOPED_TRACE(name);
        fixtures++;
        std::string path = fixture(name);
        std::map<std::string, uint64_t> nm = nm_data_symbols(path);
        ASSERT_FALSE(nm.empty());
        std::vector<ObjectInfo *> vars = located(path, false);
        int compared = 0;
        for (ObjectInfo *v : vars) {
            // Matching is by name alone, so variables without a data symbol are skipped.
            auto it = nm.find(v->name);
            if (it == nm.end())
                continue;
            PropertyValue pv = {};
            std::string err = trapped([&] {
                // Evaluated with frame -1, since a global's address must not depend on a stack
                // frame.
                read_and_evaluate_dwarf_object_property_with_args(&ctx, -1, v, DW_AT_location,
                                                                  nullptr, 0, &pv);
            });
            ASSERT_EQ(err, "") << v->name;
            EXPECT_EQ(pv.form, FORM_EVALUATED);
            // No pieces means that the variable is one plain address, which is what makes the
            // comparison of pv.value meaningful.
            EXPECT_EQ(pv.piece_cnt, 0u) << v->name;
            EXPECT_EQ(pv.value, it->second + LOAD_BASE) << v->name;
            compared++;
        }
        // Keeps the test from passing because almost no names matched.
        EXPECT_GT(compared, 2);
    }
    EXPECT_GT(fixtures, 0);
}

} // namespace

// ---- Every location of the optimised fixtures: transformed for frame 0 (packed), then run on
// the fake target. What the compilers write must transform, and what the transformer writes must
// be code the machine knows: its failures may only come from the fake target's registers,
// memory and missing symbol reader.

namespace {

TEST_F(FixtureGlobalsTest, OptimisedLocationsTransformAndRun) {
    frame() = {&pc_def, 0};
    // These hooks read frame() when they are called, so changing pc_value for the next fixture
    // takes effect without installing them again.
    DwarfExprHooks h = expr_test::frame_hooks();
    dwarf_expr_set_hooks(&h);
    int fixtures = 0;
    std::map<std::string, int> failures;
    for (const char *name : {"gcc_o2", "gcc_dwarf4", "clang_dwarf4", "clang_dwarf5"}) {
        if (!have_fixture(name))
            continue;
        SCOPED_TRACE(name);
        fixtures++;
        std::string path = fixture(name);
        // The frame is stopped in main: inlined subroutines there find main's frame base.
        frame().pc_value = LOAD_BASE + nm_data_symbols(path, "T")["main"];
        // Parameters are included, nameless ones too, to cover as many of the compilers' location
        // forms as possible.
        std::vector<ObjectInfo *> objs = located(path, true);
        int transformed = 0;
        for (ObjectInfo *v : objs) {
            DwarfExpressionEntry *first = nullptr;
            Trap trap;
            bool ok = trap_run(&trap, [&] {
                PropertyValue pv = {};
                read_dwarf_object_property(&ctx, 0, v, DW_AT_location, &pv);
                first = dwarf_get_expression_list(&pv);
                dwarf_transform_expression(&ctx, 0, first);
            });
            std::string what = v->name != nullptr ? v->name : "?";
            if (!ok) {
                // Counted by message and judged after the loop, so one location that cannot be
                // transformed does not stop the others.
                failures[message_of(trap.error)]++;
                continue;
            }
            transformed++;
            expr_test::reset_target(); // installs the fake target's hooks: add the PC row again
            dwarf_expr_set_hooks(&h);
            expr_test::Result r =
                expr_test::run(Bytes(first->expr, first->expr + first->expr_size));
            // These three messages would mean that the transformer wrote code the machine cannot
            // decode or that leaves the stack wrong. Other failures are accepted here, since the
            // registers and memory are not real.
            EXPECT_NE(r.message, "Invalid command") << what;
            EXPECT_EQ(r.message.find("Unsupported location expression op"), std::string::npos)
                << what << ": " << to_hex(first->expr, first->expr_size);
            EXPECT_NE(r.message, "Invalid location expression stack") << what;
        }
        EXPECT_GT(transformed, 5);
    }
    EXPECT_GT(fixtures, 0);
    // Failures only where the setting lacks what the location needs: a thread for TLS, a frame
    // in the function of an inlined subroutine.
    for (auto &[message, count] : failures) {
        // The list of tolerated messages is closed: a new kind of transformation failure in any
        // fixture fails the test and is printed with its count.
        EXPECT_TRUE(message == "Thread local variable, but context is not a thread" ||
                    message == "OP_fbreg: no parent function")
            << message << " (" << count << ")";
    }
}

} // namespace
