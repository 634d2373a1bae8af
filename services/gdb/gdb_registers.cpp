// Target descriptions of the GDB server, register numbering from the description text, the
// mapping of description registers to the thread's register definitions, and the register and
// memory packets g, p, P, m and M.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/context.h"
#include "framework/cpudefs.h"
#include "framework/errors.h"
#include "framework/myalloc.h"
#include "machine/x86_64/regset.h"
#include "services/gdb/gdb_client.h"
#include "system/linux/linux_memory.h"

namespace {

// The values index descriptions, parsed and kExpeditedNames, so the rows of kExpeditedNames must
// stay in this order and ArchCount must stay last. A new value also needs a case in description(),
// whose default branch builds the 64-bit RISC-V text.
enum Arch {
    ArchI386,
    ArchX86_64,
    ArchArm,
    ArchAarch64,
    ArchPpc,
    ArchPpc64,
    ArchMb,
    ArchMb64,
    ArchRv32,
    ArchRv64,
    ArchCount
};

// Several names may map to one description. The match is exact and case-sensitive, so "amd64" is
// found and "AMD64" is not.
const struct {
    const char *name;
    Arch arch;
} kIsaNames[] = {
    {"i386", ArchI386},     {"i486", ArchI386},       {"i586", ArchI386},     {"i686", ArchI386},
    {"x86", ArchI386},      {"ia32", ArchI386},       {"x86_64", ArchX86_64}, {"amd64", ArchX86_64},
    {"x64", ArchX86_64},    {"arm", ArchArm},         {"a32", ArchArm},       {"arm64", ArchAarch64},
    {"aarch64", ArchAarch64}, {"a64", ArchAarch64},   {"ppc", ArchPpc},       {"ppc32", ArchPpc},
    {"power32", ArchPpc},   {"powerpc", ArchPpc},     {"ppc64", ArchPpc64},   {"power64", ArchPpc64},
    {"microblaze", ArchMb}, {"mb", ArchMb},           {"microblaze64", ArchMb64},
    {"mb64", ArchMb64},     {"riscv32", ArchRv32},    {"rv32", ArchRv32},     {"riscv64", ArchRv64},
    {"rv64", ArchRv64},
};

// Process ISA names (context_get_isa's default name) each description accepts.
const struct {
    // A row says that one process ISA may be debugged through one description. An ISA may have
    // several rows: "Riscv32" is accepted by both the 32-bit and the 64-bit RISC-V description,
    // "Riscv64" only by the latter.
    const char *isa;
    Arch arch;
} kProcessIsas[] = {
    {"386", ArchI386},       {"X86_64", ArchX86_64},     {"ARM", ArchArm},
    {"Thumb", ArchArm},      {"ThumbEE", ArchArm},       {"Jazelle", ArchArm},
    {"A64", ArchAarch64},    {"PPC", ArchPpc},           {"PPC64", ArchPpc64},
    {"MicroBlaze", ArchMb},  {"MicroBlaze64", ArchMb64}, {"Riscv32", ArchRv32},
    {"Riscv32", ArchRv64},   {"Riscv64", ArchRv64},
};

// Returns -1 for an unknown name. The result must be checked before it is cast to Arch, since it
// is then used as an array index.
int find_arch(const char *isa) {
    for (const auto &n : kIsaNames) {
        if (strcmp(n.name, isa) == 0)
            return n.arch;
    }
    return -1;
}

// One register line; the register parser depends on this one-line form.
void reg(std::string &s, const char *name, int bits, const char *type = nullptr,
         const char *group = nullptr, int regnum = -1, int id = -1) {
    // The buffer has to hold the name and bitsize part whole, because snprintf returns the
    // untruncated length and that length is what gets appended. The register names used here are
    // far shorter than that.
    char buf[256];
    int n = snprintf(buf, sizeof(buf), "  <reg name='%s' bitsize='%d'", name, bits);
    s.append(buf, static_cast<size_t>(n));
    if (type != nullptr)
        s.append(" type='").append(type).append("'");
    if (group != nullptr)
        s.append(" group='").append(group).append("'");
    // The number is written only where it breaks the running count. A line without it gets the
    // previous register's number plus one, in GDB and in parsed_description alike.
    if (regnum >= 0)
        s.append(" regnum='").append(std::to_string(regnum)).append("'");
    // The id is not the number used in packets. find_register compares it with the dwarf_id of the
    // thread's register definitions.
    if (id >= 0)
        s.append(" id='").append(std::to_string(id)).append("'");
    s.append("/>\n");
}

// Both ends are included: prefix "st" with 0 and 7 gives the eight registers st0 to st7. With an
// id_base of 0 or more, register i gets id id_base + i; with -1 no id is written and the register
// is looked up by name.
void regs_n(std::string &s, const char *prefix, int from, int to, int bits, const char *type,
            int id_base = -1) {
    for (int i = from; i <= to; i++) {
        std::string name = prefix + std::to_string(i);
        reg(s, name.c_str(), bits, type, nullptr, -1, id_base >= 0 ? id_base + i : -1);
    }
}

void feature(std::string &s, const char *name) {
    s.append("<feature name='").append(name).append("'>\n");
}

void end_feature(std::string &s) { s.append("</feature>\n"); }

// A single bit number serves as both start and end. "EL:2-3" becomes start 2 and end 3, "SP:0"
// becomes start 0 and end 0, and "_:1" becomes a field with an empty name at bit 1.
void flags(std::string &s, const char *id, int size, const char *fields) {
    // fields: "NAME:start[-end] ..." with "_" for an unnamed field.
    s.append("<flags id='").append(id).append("' size='").append(std::to_string(size));
    s.append("'>\n");
    std::string f(fields);
    size_t pos = 0;
    while (pos < f.size()) {
        size_t end = f.find(' ', pos);
        // The last item has no space after it, so it ends at the string's end; pos then becomes
        // size + 1 and the loop stops.
        if (end == std::string::npos)
            end = f.size();
        std::string item = f.substr(pos, end - pos);
        size_t colon = item.find(':');
        std::string name = item.substr(0, colon);
        std::string bits = item.substr(colon + 1);
        std::string lo = bits, hi = bits;
        if (size_t dash = bits.find('-'); dash != std::string::npos) {
            lo = bits.substr(0, dash);
            hi = bits.substr(dash + 1);
        }
        s.append("  <field name='").append(name == "_" ? "" : name).append("' start='");
        s.append(lo).append("' end='").append(hi).append("'/>\n");
        pos = end + 1;
    }
    s.append("</flags>\n");
}

void vector(std::string &s, const char *id, const char *type, int count) {
    s.append("<vector id='").append(id).append("' type='").append(type).append("' count='");
    s.append(std::to_string(count)).append("'/>\n");
}

// The items are split at spaces and then at the colon, as in flags(), so neither a name nor a type
// may contain either character. Fields appear in the order given.
void union_type(std::string &s, const char *id, const char *fields) {
    // fields: "name:type ..."
    s.append("<union id='").append(id).append("'>\n");
    std::string f(fields);
    size_t pos = 0;
    while (pos < f.size()) {
        size_t end = f.find(' ', pos);
        if (end == std::string::npos)
            end = f.size();
        std::string item = f.substr(pos, end - pos);
        size_t colon = item.find(':');
        s.append("  <field name='").append(item.substr(0, colon)).append("' type='");
        s.append(item.substr(colon + 1)).append("'/>\n");
        pos = end + 1;
    }
    s.append("</union>\n");
}

// The vectors come before the union because a type has to be defined before another one refers to
// it. The ids written here, vec128 and i386_mxcsr, are the type names that sse_feature gives its
// registers.
void x86_sse_types(std::string &s) {
    vector(s, "v4f", "ieee_single", 4);
    vector(s, "v2d", "ieee_double", 2);
    vector(s, "v16i8", "int8", 16);
    vector(s, "v8i16", "int16", 8);
    vector(s, "v4i32", "int32", 4);
    vector(s, "v2i64", "int64", 2);
    union_type(s, "vec128",
               "v4_float:v4f v2_double:v2d v16_int8:v16i8 v8_int16:v8i16 v4_int32:v4i32 "
               "v2_int64:v2i64 uint128:uint128");
    flags(s, "i386_mxcsr", 4,
          "IE:0 DE:1 ZE:2 OE:3 UE:4 PE:5 DAZ:6 IM:7 DM:8 ZM:9 OM:10 UM:11 PM:12 FZ:15");
}

// Each of these is 80 bits wide, which reg_bytes turns into 10 bytes, or 20 hex digits in a reply.
void st_regs(std::string &s) { regs_n(s, "st", 0, 7, 80, "i387_ext"); }

// The SSE feature: xmm0 (numbered xmm0_regnum) to xmm<last> and mxcsr.
void sse_feature(std::string &s, int xmm0_regnum, int last) {
    feature(s, "org.gnu.gdb.i386.sse");
    x86_sse_types(s);
    // Only xmm0 carries an explicit number. The others and mxcsr count on from it: with xmm0 at 40
    // and last 15, xmm15 is 55 and mxcsr is 56.
    reg(s, "xmm0", 128, "vec128", nullptr, xmm0_regnum);
    regs_n(s, "xmm", 1, last, 128, "vec128");
    reg(s, "mxcsr", 32, "i386_mxcsr", "vector");
    end_feature(s);
}

// GDB turns on its GNU/Linux support for x86 (shared libraries, signal frames, system-call
// restart) only for a description with this feature. The register is the system call number
// the kernel keeps beside the saved registers; GDB writes it to stop a restart.
void linux_feature(std::string &s, const char *name, int bits) {
    feature(s, "org.gnu.gdb.i386.linux");
    reg(s, name, bits, "int");
    end_feature(s);
}

// The order of the lines is the register numbering and also the layout of the g reply, so a
// register can't be moved or inserted without changing both. Here eax is 0, esp 4, eip 8, st0 16
// and fctrl 24.
std::string build_i386() {
    std::string s = "<architecture>i386</architecture>\n";
    feature(s, "org.gnu.gdb.i386.core");
    for (const char *n : {"eax", "ecx", "edx", "ebx"})
        reg(s, n, 32, "int32");
    reg(s, "esp", 32, "data_ptr");
    reg(s, "ebp", 32, "data_ptr");
    reg(s, "esi", 32, "int32");
    reg(s, "edi", 32, "int32");
    reg(s, "eip", 32, "code_ptr");
    for (const char *n : {"eflags", "cs", "ss", "ds", "es", "fs", "gs"})
        reg(s, n, 32, "int32");
    st_regs(s);
    for (const char *n : {"fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"})
        reg(s, n, 32, "int", "float");
    end_feature(s);
    // The eight registers from fctrl to fop take 24 to 31, so 32 is also what plain counting would
    // give xmm0. mxcsr becomes 40 and orig_eax 41.
    sse_feature(s, 32, 7);
    linux_feature(s, "orig_eax", 32);
    return s;
}

// The numbering differs from the 32-bit form: rbx comes second, rbp is 6, rsp 7, rip 16, eflags 17
// and st0 24. The segment registers stay 32 bits wide, while fioff and fooff grow to 64 bits.
std::string build_x86_64() {
    std::string s = "<architecture>i386:x86-64</architecture>\n";
    feature(s, "org.gnu.gdb.i386.core");
    flags(s, "i386_eflags", 4,
          "CF:0 _:1 PF:2 AF:4 ZF:6 SF:7 TF:8 IF:9 DF:10 OF:11 NT:14 RF:16 VM:17 AC:18 VIF:19 "
          "VIP:20 ID:21");
    for (const char *n : {"rax", "rbx", "rcx", "rdx", "rsi", "rdi"})
        reg(s, n, 64, "int64");
    reg(s, "rbp", 64, "data_ptr");
    reg(s, "rsp", 64, "data_ptr");
    regs_n(s, "r", 8, 15, 64, "int64");
    reg(s, "rip", 64, "code_ptr");
    reg(s, "eflags", 32, "i386_eflags");
    for (const char *n : {"cs", "ss", "ds", "es", "fs", "gs"})
        reg(s, n, 32, "int32");
    st_regs(s);
    // fctrl and fstat carry ids, so find_register matches them by dwarf_id alone and never reaches
    // their kAltNames rows. In the i386 description they have no id and are found by name or
    // alternative name.
    reg(s, "fctrl", 32, "int", "float", -1, 65);
    reg(s, "fstat", 32, "int", "float", -1, 66);
    reg(s, "ftag", 32, "int", "float");
    reg(s, "fiseg", 32, "int", "float");
    reg(s, "fioff", 64, "int", "float");
    reg(s, "foseg", 32, "int", "float");
    reg(s, "fooff", 64, "int", "float");
    reg(s, "fop", 32, "int", "float");
    end_feature(s);
    // fctrl to fop take 32 to 39, so xmm0 is 40, mxcsr 56, fs_base 57, gs_base 58 and orig_rax 59.
    sse_feature(s, 40, 15);
    feature(s, "org.gnu.gdb.i386.segments");
    reg(s, "fs_base", 64, "int");
    reg(s, "gs_base", 64, "int");
    end_feature(s);
    linux_feature(s, "orig_rax", 64);
    return s;
}

std::string build_aarch64() {
    std::string s = "<architecture>aarch64</architecture>\n";
    feature(s, "org.gnu.gdb.aarch64.core");
    flags(s, "cpsr_flags", 4,
          "SP:0 _:1 EL:2-3 nRW:4 _:5 F:6 I:7 A:8 D:9 IL:20 SS:21 V:28 C:29 Z:30 N:31");
    // x0 to x30 get ids equal to their numbers, and sp and pc continue with 31 and 32. cpsr has no
    // id, so it is looked up by name and takes number 33 by counting.
    regs_n(s, "x", 0, 30, 64, nullptr, 0);
    reg(s, "sp", 64, "data_ptr", nullptr, -1, 31);
    reg(s, "pc", 64, "code_ptr", nullptr, -1, 32);
    reg(s, "cpsr", 32, "cpsr_flags");
    end_feature(s);
    feature(s, "org.gnu.gdb.aarch64.fpu");
    vector(s, "v2d", "ieee_double", 2);
    vector(s, "v2u", "uint64", 2);
    vector(s, "v2i", "int64", 2);
    vector(s, "v4f", "ieee_single", 4);
    vector(s, "v4u", "uint32", 4);
    vector(s, "v4i", "int32", 4);
    vector(s, "v8u", "uint16", 8);
    vector(s, "v8i", "int16", 8);
    vector(s, "v16u", "uint8", 16);
    vector(s, "v16i", "int8", 16);
    vector(s, "v1u", "uint128", 1);
    vector(s, "v1i", "int128", 1);
    // Each of these unions shows one element size as float, unsigned or signed where such a vector
    // exists. aarch64v then joins them, so the vectors, the inner unions and aarch64v have to be
    // written in that order.
    union_type(s, "vnd", "f:v2d u:v2u s:v2i");
    union_type(s, "vns", "f:v4f u:v4u s:v4i");
    union_type(s, "vnh", "u:v8u s:v8i");
    union_type(s, "vnb", "u:v16u s:v16i");
    union_type(s, "vnq", "u:v1u s:v1i");
    union_type(s, "aarch64v", "d:vnd s:vns h:vnh b:vnb q:vnq");
    reg(s, "v0", 128, "aarch64v", nullptr, 34);
    regs_n(s, "v", 1, 31, 128, "aarch64v");
    reg(s, "fpsr", 32);
    reg(s, "fpcr", 32);
    end_feature(s);
    return s;
}

std::string build_ppc(bool wide) {
    const int w = wide ? 64 : 32;
    const char *ut = wide ? "uint64" : "uint32";
    std::string s = wide ? "<architecture>powerpc:common64</architecture>\n"
                         : "<architecture>powerpc:common</architecture>\n";
    feature(s, "org.gnu.gdb.power.core");
    regs_n(s, "r", 0, 31, w, ut);
    // The explicit 64 leaves a gap after r31. No register has a number from 32 to 63, so a p
    // packet for one of them is answered with E01, and msr to xer continue as 65 to 69. The gap
    // takes no room in the g reply, where pc directly follows r31.
    reg(s, "pc", w, "code_ptr", nullptr, 64);
    reg(s, "msr", w, ut);
    reg(s, "cr", 32, "uint32");
    reg(s, "lr", w, "code_ptr");
    reg(s, "ctr", w, ut);
    reg(s, "xer", 32, "uint32");
    end_feature(s);
    return s;
}

std::string build_mb(bool wide) {
    std::string s = wide ? "<architecture>microblaze64</architecture>\n"
                         : "<architecture>microblaze</architecture>\n";
    feature(s, wide ? "org.gnu.gdb.microblaze64.core" : "org.gnu.gdb.microblaze.core");
    const int w = wide ? 64 : 32;
    // Every register here has an id, so none is looked up by name. The ids run in step with the
    // numbers: r0 is 0, rpc is 32, rmsr is 33 and shr is 58. Reordering the special list would
    // therefore tie names to the wrong definitions.
    int id = 0;
    reg(s, "r0", w, nullptr, nullptr, 0, id++);
    reg(s, "r1", w, "data_ptr", nullptr, -1, id++);
    for (int i = 2; i <= 31; i++)
        reg(s, ("r" + std::to_string(i)).c_str(), w, nullptr, nullptr, -1, id++);
    reg(s, "rpc", w, "code_ptr", nullptr, -1, id++);
    // Special registers: 32-bit, except those that are wide in the 64-bit form.
    const char *special[] = {"rmsr",  "rear",  "resr",   "rfsr",   "rbtr",   "rpvr0",
                             "rpvr1", "rpvr2", "rpvr3",  "rpvr4",  "rpvr5",  "rpvr6",
                             "rpvr7", "rpvr8", "rpvr9",  "rpvr10", "rpvr11", "redr",
                             "rpid",  "rzpr",  "rtlbx",  "rtlbsx", "rtlblo", "rtlbhi",
                             "slr",   "shr"};
    for (const char *n : special) {
        // These six are the only special registers that widen, and only in the 64-bit form. The
        // width sets how many bytes each takes in the g reply, so it also moves everything after
        // it.
        bool is_wide = wide && (strcmp(n, "rear") == 0 || strcmp(n, "rbtr") == 0 ||
                                strcmp(n, "rpvr8") == 0 || strcmp(n, "rpvr9") == 0 ||
                                strcmp(n, "slr") == 0 || strcmp(n, "shr") == 0);
        reg(s, n, is_wide ? 64 : 32, nullptr, nullptr, -1, id++);
    }
    end_feature(s);
    return s;
}

std::string build_riscv(bool wide) {
    const int w = wide ? 64 : 32;
    std::string s = wide ? "<architecture>riscv:rv64</architecture>\n"
                         : "<architecture>riscv:rv32</architecture>\n";
    feature(s, "org.gnu.gdb.riscv.cpu");
    // The position in this table is the id that find_register looks for, so the names may differ
    // from those in the thread's definitions, but the order must not change.
    const char *x[] = {"zero", "ra", "sp", "gp", "tp",  "t0",  "t1", "t2", "fp", "s1", "a0",
                       "a1",   "a2", "a3", "a4", "a5",  "a6",  "a7", "s2", "s3", "s4", "s5",
                       "s6",   "s7", "s8", "s9", "s10", "s11", "t3", "t4", "t5", "t6"};
    for (int i = 0; i < 32; i++) {
        const char *n = x[i];
        const char *type = "int";
        if (strcmp(n, "ra") == 0)
            type = "code_ptr";
        else if (strcmp(n, "sp") == 0 || strcmp(n, "gp") == 0 || strcmp(n, "tp") == 0 ||
                 strcmp(n, "fp") == 0)
            type = "data_ptr";
        reg(s, n, w, type, nullptr, -1, i);
    }
    // pc takes number 32 by counting, while its id is far from that. From here on numbers and ids
    // differ: ft0 has number 33 and id 32, and fflags has number 65 and id 4097.
    reg(s, "pc", w, "code_ptr", nullptr, -1, 6065);
    end_feature(s);
    feature(s, "org.gnu.gdb.riscv.fpu");
    if (wide)
        union_type(s, "riscv_double", "float:ieee_single double:ieee_double");
    // As with the table above, the position gives the id, here 32 + i. The names don't run in
    // plain groups: fs0 and fs1 come before fa0, and fs2 to fs11 follow fa7.
    const char *f[] = {"ft0", "ft1", "ft2",  "ft3",  "ft4", "ft5", "ft6", "ft7",
                       "fs0", "fs1", "fa0",  "fa1",  "fa2", "fa3", "fa4", "fa5",
                       "fa6", "fa7", "fs2",  "fs3",  "fs4", "fs5", "fs6", "fs7",
                       "fs8", "fs9", "fs10", "fs11", "ft8", "ft9", "ft10", "ft11"};
    for (int i = 0; i < 32; i++)
        reg(s, f[i], w, wide ? "riscv_double" : "float", nullptr, -1, 32 + i);
    reg(s, "fflags", 32, "int", nullptr, -1, 4097);
    reg(s, "frm", 32, "int", nullptr, -1, 4098);
    reg(s, "fcsr", 32, "int", nullptr, -1, 4099);
    end_feature(s);
    // The feature is present but empty, so it adds nothing to the numbering or to the g reply.
    feature(s, "org.gnu.gdb.riscv.csr");
    end_feature(s);
    return s;
}

std::string build_arm() {
    std::string s = "<architecture>arm</architecture>\n";
    feature(s, "org.gnu.gdb.arm.core");
    // r0 to r10 have no id and are found by name. r11 to pc are found by ids 11 to 15, whatever
    // their names in the thread's definitions.
    regs_n(s, "r", 0, 10, 32, "uint32");
    reg(s, "r11", 32, "uint32", nullptr, -1, 11);
    reg(s, "r12", 32, "uint32", nullptr, -1, 12);
    reg(s, "sp", 32, "data_ptr", nullptr, -1, 13);
    reg(s, "lr", 32, nullptr, nullptr, -1, 14);
    reg(s, "pc", 32, "code_ptr", nullptr, -1, 15);
    // The explicit 25 skips 16 to 24, which no register here uses. Counting goes on from it, so d0
    // is 26, d31 is 57 and fpscr is 58.
    reg(s, "cpsr", 32, nullptr, nullptr, 25, 128);
    end_feature(s);
    feature(s, "org.gnu.gdb.arm.vfp");
    regs_n(s, "d", 0, 31, 64, "ieee_double");
    reg(s, "fpscr", 32, "int", "float");
    end_feature(s);
    return s;
}

// Built on first use and kept for the life of the program.
const std::string *descriptions[ArchCount];

// The stored string is never changed or freed, so the reference, and the c_str() pointer that
// gdb_get_regs hands out, stay valid.
const std::string &description(Arch a) {
    if (descriptions[a] == nullptr) {
        std::string s;
        switch (a) {
        case ArchI386: s = build_i386(); break;
        case ArchX86_64: s = build_x86_64(); break;
        case ArchArm: s = build_arm(); break;
        case ArchAarch64: s = build_aarch64(); break;
        case ArchPpc: s = build_ppc(false); break;
        case ArchPpc64: s = build_ppc(true); break;
        case ArchMb: s = build_mb(false); break;
        case ArchMb64: s = build_mb(true); break;
        case ArchRv32: s = build_riscv(false); break;
        default: s = build_riscv(true); break;
        }
        descriptions[a] = new std::string(std::move(s));
    }
    return *descriptions[a];
}

// regnum is the number GDB uses in p and P packets and in stop replies. It can differ from the
// register's index in ParsedDescription::regs, as the PowerPC pc shows with number 64 at index 32.
// An id of -1 means the register is looked up by name.
struct GdbRegister {
    int regnum;
    char name[256];
    int bitsize;
    int id;
};

// Parses one description line (up to '\n' or the end). 1 when it is a register.
int read_reg_attributes(const char *line, int number, GdbRegister *r) {
    // The caller passes the number that counting would give. It stands unless the line has a
    // regnum attribute.
    r->regnum = number;
    r->name[0] = 0;
    r->bitsize = 0;
    r->id = -1;
    while (*line == ' ')
        line++;
    // The space after "reg" is part of the test, so only register elements pass. Feature, flags,
    // vector, union and field lines return 0 and don't advance the caller's count.
    if (strncmp(line, "<reg ", 5) != 0)
        return 0;
    const char *p = line;
    while (*p != 0 && *p != '\n') {
        // An attribute is recognised by '=' followed by a quote. Its name is found by walking back
        // to the space before it, and its value runs to the next quote of the same kind. In "
        // regnum='40'" this gives the name regnum and the value 40. Attributes such as type and
        // group are stepped over.
        if (*p == '=' && (p[1] == '\'' || p[1] == '"')) {
            const char *name_end = p;
            const char *name_start = p;
            while (name_start > line && name_start[-1] != ' ')
                name_start--;
            std::string attr(name_start, static_cast<size_t>(name_end - name_start));
            char q = p[1];
            const char *v = p + 2;
            const char *e = v;
            while (*e != 0 && *e != q)
                e++;
            std::string value(v, static_cast<size_t>(e - v));
            if (attr == "name")
                snprintf(r->name, sizeof(r->name), "%s", value.c_str());
            else if (attr == "bitsize")
                r->bitsize = atoi(value.c_str());
            else if (attr == "regnum")
                r->regnum = atoi(value.c_str());
            else if (attr == "id")
                r->id = atoi(value.c_str());
            // Scanning resumes after the closing quote, so text inside a value is never taken for
            // an attribute. If the text ended before the quote, p stays on the terminating zero
            // and the loop ends.
            p = *e != 0 ? e + 1 : e;
            continue;
        }
        p++;
    }
    // A register needs a name and a nonzero size; without a size it would take no place in the g
    // reply.
    return r->name[0] != 0 && r->bitsize != 0;
}

// A description's registers in numbering order, parsed once from its text, and the positions of
// those a stop reply expedites, in number order.
struct ParsedDescription {
    std::vector<GdbRegister> regs;
    // Indexes into regs, not register numbers.
    std::vector<size_t> expedited;
};

// The frame pointer, stack pointer and PC of each description, as GDB needs them to show a stop.
const char *const kExpeditedNames[ArchCount][3] = {
    {"ebp", "esp", "eip"}, {"rbp", "rsp", "rip"}, {"r11", "sp", "pc"}, {"x29", "sp", "pc"},
    {"r1", "pc", nullptr}, {"r1", "pc", nullptr}, {"r1", "rpc", nullptr},
    {"r1", "rpc", nullptr}, {"fp", "sp", "pc"},   {"fp", "sp", "pc"},
};

const ParsedDescription *parsed[ArchCount];

// The text is the single source: registers are read back from the same lines that GDB receives, so
// both sides agree on order, number and size.
const ParsedDescription &parsed_description(Arch a) {
    if (parsed[a] == nullptr) {
        auto *d = new ParsedDescription();
        int counter = 0;
        const char *line = description(a).c_str();
        while (*line != 0) {
            GdbRegister r;
            if (read_reg_attributes(line, counter, &r)) {
                // Counting goes on from the number the line really got. For PowerPC, pc sets 64
                // and the next line, msr, becomes 65.
                counter = r.regnum + 1;
                d->regs.push_back(r);
            }
            const char *nl = strchr(line, '\n');
            if (nl == nullptr)
                break;
            line = nl + 1;
        }
        // The outer loop runs over the registers, which puts the result in number order whatever
        // the order in kExpeditedNames. For i386 the table says ebp, esp, eip, but the result is
        // esp (4), ebp (5), eip (8).
        for (size_t i = 0; i < d->regs.size(); i++) {
            for (const char *name : kExpeditedNames[a]) {
                if (name != nullptr && strcmp(d->regs[i].name, name) == 0)
                    d->expedited.push_back(i);
            }
        }
        parsed[a] = d;
    }
    return *parsed[a];
}

// Multiplies by 33 and adds each character, wrapping at 32 bits. For "cs" this is 5381 * 33 + 99 =
// 177672, then 177672 * 33 + 115 = 5863291. Reading signed char gives the same hash whether or not
// the platform's plain char is signed.
uint32_t name_hash(const char *name) {
    uint32_t h = 5381;
    for (const signed char *p = reinterpret_cast<const signed char *>(name); *p != 0; p++)
        h = h * 33 + static_cast<uint32_t>(static_cast<int>(*p));
    return h;
}

RegisterDefinition *lookup_name(GdbThread *t, RegisterDefinition *defs, const char *name) {
    // The index is built at the first lookup for a thread and holds row positions in defs, with -1
    // for an empty slot. It does not record which table it was built from, so it has to be cleared
    // when the definitions change, as gdb_register_definitions_changed does.
    if (t->reg_index.empty()) {
        size_t rows = 0;
        while (defs[rows].name != nullptr)
            rows++;
        size_t size = 1;
        // The size is a power of four and at least three times the row count: 100 rows give 1024
        // slots. That makes size - 1 a valid bit mask and leaves empty slots, without which the
        // probing loops would not end. With no rows there is one empty slot and each lookup fails
        // at once.
        while (size < rows * 3)
            size *= 4;
        t->reg_index.assign(size, -1);
        for (size_t i = 0; i < rows; i++) {
            size_t h = name_hash(defs[i].name) & (size - 1);
            // On a collision the row goes into the next free slot, wrapping at the end. If two
            // rows share a name, the earlier one is met first by a lookup.
            while (t->reg_index[h] >= 0)
                h = (h + 1) & (size - 1);
            t->reg_index[h] = static_cast<int>(i);
        }
    }
    size_t mask = t->reg_index.size() - 1;
    size_t h = name_hash(name) & mask;
    // Follows the same probe path as the insertion. An empty slot proves that the name is not in
    // the table.
    while (t->reg_index[h] >= 0) {
        RegisterDefinition *d = defs + t->reg_index[h];
        if (strcmp(d->name, name) == 0)
            return d;
        h = (h + 1) & mask;
    }
    return nullptr;
}

// Other names under which the x87 control registers may appear in the thread's definitions.
// find_register tries them from left to right, only for x86 and only after the description's own
// name has failed; nullptr ends each list.
const struct {
    const char *name;
    const char *alts[4];
} kAltNames[] = {
    {"fctrl", {"control", "fpcr", "cwd", nullptr}}, {"fstat", {"status", "fpsr", "swd", nullptr}},
    {"ftag", {"tag", "fptag", "twd", nullptr}},     {"fiseg", {"fcs", nullptr}},
    {"fioff", {"fip", nullptr}},                    {"foseg", {"fos", nullptr}},
    {"fooff", {"foo", nullptr}},
};

// orig_rax has no row in the register definitions: it is served from the same saved
// registers, as a row of its own (orig_eax is its low half).
RegisterDefinition orig_rax_def = {
    .name = "orig_rax",
    .offset = offsetof(RegisterBuffer, user.regs.orig_rax),
    .size = 8,
    .dwarf_id = -1,
    .eh_frame_id = -1,
    .flags = 0,
    .bits = nullptr,
    .parent = nullptr,
    .values = nullptr,
    .memory_address = 0,
    .memory_context = nullptr,
    .role = nullptr,
    .description = nullptr,
};

// Tries the special case, the id, the name and the alternative names, in that order. A null result
// is a normal outcome: the register then reads as "xx" and a write to it is answered with E01.
RegisterDefinition *find_register(GdbClient *c, GdbThread *t, const GdbRegister &r) {
    if (t == nullptr)
        return nullptr;
    RegisterDefinition *defs = gdb_target->reg_definitions(t->ctx);
    if (defs == nullptr)
        return nullptr;
    int arch = find_arch(c->server->isa);
    bool x86 = arch == ArchI386 || arch == ArchX86_64;
    // This comes before the lookups because the definitions have no such row. For orig_eax the
    // description's 4 bytes limit the access to the 8-byte row, which leaves its low half.
    if (x86 && (strcmp(r.name, "orig_rax") == 0 || strcmp(r.name, "orig_eax") == 0))
        return &orig_rax_def;
    // An id settles the matter: if no definition has that dwarf_id, the name is not tried, so a
    // row that merely shares the name is never used by mistake.
    if (r.id >= 0) {
        for (RegisterDefinition *d = defs; d->name != nullptr; d++) {
            if (d->dwarf_id == r.id)
                return d;
        }
        return nullptr;
    }
    RegisterDefinition *d = lookup_name(t, defs, r.name);
    if (d != nullptr)
        return d;
    if (!x86)
        return nullptr;
    for (const auto &a : kAltNames) {
        if (strcmp(a.name, r.name) != 0)
            continue;
        for (const char *const *n = a.alts; *n != nullptr; n++) {
            if ((d = lookup_name(t, defs, *n)) != nullptr)
                return d;
        }
    }
    return nullptr;
}

// The thread's definition of each register of the description.
const std::vector<RegisterDefinition *> &thread_defs(GdbClient *c, GdbThread *t,
                                                     const ParsedDescription &d) {
    RegisterDefinition *defs = gdb_target->reg_definitions(t->ctx);
    // The size test is needed beside the pointer test. After gdb_register_definitions_changed the
    // vector is empty and reg_defs_of is null, and a thread whose definitions are null would
    // otherwise look up to date and def_at would index an empty vector. Registers that were not
    // found are cached as null too.
    if (t->reg_defs_of != defs || t->reg_defs.size() != d.regs.size()) {
        t->reg_defs.resize(d.regs.size());
        for (size_t i = 0; i < d.regs.size(); i++)
            t->reg_defs[i] = find_register(c, t, d.regs[i]);
        t->reg_defs_of = defs;
    }
    return t->reg_defs;
}

// The largest register of the descriptions, in bytes.
constexpr size_t kMaxRegBytes = 64;

// Rounds up to whole bytes: 80 bits give 10 and 32 bits give 4.
size_t reg_bytes(const GdbRegister &r) { return static_cast<size_t>(r.bitsize + 7) / 8; }

// The value of a register as GDB shows it, reg_bytes(r) bytes into buf; false when it cannot be
// read.
bool read_reg_value(GdbThread *t, RegisterDefinition *def, const GdbRegister &r, uint8_t *buf) {
    size_t len = reg_bytes(r);
    if (def == nullptr || len > kMaxRegBytes)
        return false;
    // Bytes beyond the definition's size stay zero, so a definition narrower than the described
    // register is extended with zeros. A wider one is read only up to len.
    memset(buf, 0, len);
    size_t n = def->size < len ? static_cast<size_t>(def->size) : len;
    if (gdb_target->read_reg(t->ctx, def, n, buf) != 0)
        return false;
    // Two steps put the zero padding at the correct end. The first turns a big-endian value into
    // little-endian order within its own n bytes; the second turns the whole register into the
    // target's order. A 4-byte 12 34 56 78 described as 8 bytes becomes 78 56 34 12 00 00 00 00
    // and then, for a big-endian target, 00 00 00 00 12 34 56 78.
    if ((def->flags & REGDEF_BIG_ENDIAN) != 0)
        std::reverse(buf, buf + n);
    if (t->ctx->big_endian)
        std::reverse(buf, buf + len);
    return true;
}

// The register's value in hex, or "xx" for each byte when it cannot be read.
void add_res_reg_value(GdbClient *c, GdbThread *t, RegisterDefinition *def,
                       const GdbRegister &r) {
    uint8_t buf[kMaxRegBytes];
    if (t != nullptr && read_reg_value(t, def, r, buf)) {
        gdb_add_res_hex_bytes(c, buf, reg_bytes(r));
        return;
    }
    // The placeholder is as long as the value would be, since GDB finds registers in a g reply by
    // their offset alone.
    for (size_t i = reg_bytes(r); i > 0; i--)
        gdb_add_res_raw(c, "xx");
}

// The parsed description of the server's ISA, or NULL with errno ERR_OTHER "Unsupported ISA".
const ParsedDescription *parsed_or_fail(GdbClient *c) {
    // Called for its check and its error message. Once it succeeds, find_arch is known to return a
    // valid index, which makes the cast below sound.
    if (gdb_get_regs(c->server) == nullptr)
        return nullptr;
    return &parsed_description(static_cast<Arch>(find_arch(c->server->isa)));
}

// The result may be null. Register reads then answer "xx", while P, m and M answer E01.
GdbThread *current_thread(GdbClient *c) { return gdb_find_thread(c, c->cur_pid, c->cur_tid); }

// The definition of the register at index i of the description for the thread (NULL without a
// thread).
RegisterDefinition *def_at(GdbClient *c, GdbThread *t, const ParsedDescription &d, size_t i) {
    // thread_defs uses the thread's context at once, so a missing thread has to be caught here.
    return t != nullptr ? thread_defs(c, t, d)[i] : nullptr;
}

// The most memory one m reply holds.
constexpr size_t kMaxMemReply = (GDB_PACKET_SIZE - 8) / 2;

// Reads "addr,len" of m and M packets. false when the form is wrong.
bool read_addr_len(GdbClient *c, size_t *pos, uint64_t *addr, uint64_t *len) {
    // Each number must start with a hex digit. The ",len" part may be absent, which leaves len at
    // 0 and still succeeds. What follows the numbers is not judged here: *pos is left on it, and
    // the callers check for the packet's end or for ':'.
    if (gdb_hex_digit(gdb_cmd_byte(c, *pos)) < 0)
        return false;
    *addr = gdb_get_cmd_uint64(c, pos, 16);
    *len = 0;
    if (gdb_cmd_byte(c, *pos) == ',') {
        (*pos)++;
        if (gdb_hex_digit(gdb_cmd_byte(c, *pos)) < 0)
            return false;
        *len = gdb_get_cmd_uint64(c, pos, 16);
    }
    return true;
}

} // namespace

// The text stays owned by this file and must not be freed. On failure the result is null and errno
// carries the message.
const char *gdb_get_regs(GdbServer *s) {
    int a = find_arch(s->isa);
    if (a < 0) {
        set_errno(ERR_OTHER, tmp_printf("Unsupported ISA %s", s->isa));
        return nullptr;
    }
    return description(static_cast<Arch>(a)).c_str();
}

// An unknown server ISA gives -1, which equals no row's arch, so the answer is false.
bool gdb_isa_compatible(const char *server_isa, const char *process_isa) {
    int a = find_arch(server_isa);
    for (const auto &p : kProcessIsas) {
        if (p.arch == a && strcmp(p.isa, process_isa) == 0)
            return true;
    }
    return false;
}

// Drops each thread's name index and resolved definitions, since both refer to rows of the old
// table. Nothing is rebuilt here; the next register access does that through thread_defs and
// lookup_name. The server list is circular, with gdb_servers as its head and not an entry.
void gdb_register_definitions_changed(void *) {
    for (LINK *l = gdb_servers.next; l != &gdb_servers; l = l->next) {
        for (GdbClient *c : link_a2s_owner(l)->clients) {
            for (GdbProcess *p : c->processes) {
                for (GdbThread *t : p->threads) {
                    t->reg_index.clear();
                    t->reg_defs.clear();
                    t->reg_defs_of = nullptr;
                }
            }
        }
    }
}

// Adds "number:value;" for each chosen register, and only for a stopped thread. On x86_64, rip has
// number 16, so its entry is "10:" followed by 16 hex digits and ";". An unsupported ISA adds
// nothing and, unlike in the packet handlers, sets no error.
void gdb_add_res_expedited_regs(GdbClient *c, GdbThread *t) {
    if (t == nullptr || !gdb_target->is_intercepted(t->ctx))
        return;
    int a = find_arch(c->server->isa);
    if (a < 0)
        return;
    const ParsedDescription &d = parsed_description(static_cast<Arch>(a));
    for (size_t i : d.expedited) {
        uint8_t buf[kMaxRegBytes];
        // A register that can't be read is left out rather than sent as "xx", because each entry
        // names its own register and nothing depends on position.
        if (!read_reg_value(t, def_at(c, t, d, i), d.regs[i], buf))
            continue;
        // Two digits at least.
        uint64_t number = static_cast<uint64_t>(d.regs[i].regnum);
        if (number < 256)
            gdb_add_res_hex8(c, static_cast<uint8_t>(number));
        else
            gdb_add_res_hex(c, number);
        gdb_add_res_raw(c, ":");
        gdb_add_res_hex_bytes(c, buf, reg_bytes(d.regs[i]));
        gdb_add_res_raw(c, ";");
    }
}

// The values follow each other without separators, in the order of the description. Without a
// thread the reply still has its full length, all "xx".
int gdb_handle_g_command(GdbClient *c) {
    const ParsedDescription *d = parsed_or_fail(c);
    if (d == nullptr)
        return -1;
    GdbThread *t = current_thread(c);
    for (size_t i = 0; i < d->regs.size(); i++)
        add_res_reg_value(c, t, def_at(c, t, *d, i), d->regs[i]);
    return 0;
}

// The register named by the number after 'p' or 'P' (its index in *d); *pos ends after the
// number. -1 when the server has no description, 0 when no register has that number ("E01" is
// the reply), else 1.
int packet_register(GdbClient *c, size_t *pos, const ParsedDescription **d, size_t *index) {
    *d = parsed_or_fail(c);
    if (*d == nullptr)
        return -1;
    *pos = 2;
    int number = static_cast<int>(gdb_get_cmd_uint(c, pos));
    // Searches by number instead of indexing with it, because the numbering can have gaps: the
    // PowerPC pc is number 64 but stands at index 32.
    for (size_t i = 0; i < (*d)->regs.size(); i++) {
        if ((*d)->regs[i].regnum == number) {
            *index = i;
            return 1;
        }
    }
    gdb_add_res_str(c, "E01");
    return 0;
}

int gdb_handle_p_command(GdbClient *c) {
    size_t pos, i;
    const ParsedDescription *d;
    // For 0 the E01 reply is already in place, so the handler only has to return 0; i is set only
    // when the result is 1.
    int found = packet_register(c, &pos, &d, &i);
    if (found > 0) {
        GdbThread *t = current_thread(c);
        add_res_reg_value(c, t, def_at(c, t, *d, i), d->regs[i]);
    }
    return found < 0 ? -1 : 0;
}

int gdb_handle_P_command(GdbClient *c) {
    size_t pos, i;
    const ParsedDescription *d;
    int found = packet_register(c, &pos, &d, &i);
    if (found <= 0)
        return found;
    // Only a value of exactly the register's size in hex digits is written: a short or bad
    // value would otherwise write zeros.
    const GdbRegister &r = d->regs[i];
    size_t len = reg_bytes(r);
    std::string buf(len, '\0');
    GdbThread *t = current_thread(c);
    RegisterDefinition *def = def_at(c, t, *d, i);
    // A null def also covers a missing thread, since def_at returns null for it, so t may be used
    // below. All digits are decoded before the write, and a bad one leaves the register untouched.
    if (gdb_cmd_byte(c, pos) != '=' || def == nullptr ||
        gdb_get_cmd_hex_bytes(c, pos + 1, reinterpret_cast<uint8_t *>(buf.data()), len) < 0) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    // Never passes more than the definition holds or the packet supplied. For orig_eax that is 4
    // bytes of an 8-byte row.
    size_t n = def->size < len ? static_cast<size_t>(def->size) : len;
    gdb_add_res_str(c, gdb_target->write_reg(t->ctx, def, n, buf.data()) == 0 ? "OK" : "E01");
    return 0;
}

// Characters left after the numbers make the packet invalid. A length of 0 reads no memory and
// gives an empty reply, and a failed read gives E01 with no partial data.
int gdb_handle_m_command(GdbClient *c) {
    // Index 2 is the first byte after the command letter.
    size_t pos = 2;
    uint64_t addr = 0, len = 0;
    GdbThread *t = current_thread(c);
    if (!read_addr_len(c, &pos, &addr, &len) || pos != gdb_cmd_end(c) || t == nullptr) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    // At most what fits the announced packet size: GDB reads on after a short answer.
    if (len > kMaxMemReply)
        len = kMaxMemReply;
    // Large enough for any length that gets past the clamp above, so the read can't overrun it.
    uint8_t buf[kMaxMemReply];
    if (len != 0 && gdb_target->read_mem(t->ctx, addr, buf, static_cast<size_t>(len)) < 0) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    gdb_add_res_hex_bytes(c, buf, static_cast<size_t>(len));
    return 0;
}

// For "M1000,2:abcd" the length is 2 and four digits follow the colon, so the sizes agree. The
// order of the tests matters: the colon is confirmed before the data behind it is measured, and
// len is bounded before it is doubled, so the product can't overflow.
int gdb_handle_M_command(GdbClient *c) {
    size_t pos = 2;
    uint64_t addr = 0, len = 0;
    GdbThread *t = current_thread(c);
    // The data must hold exactly len bytes: checked before anything is allocated or written.
    if (!read_addr_len(c, &pos, &addr, &len) || gdb_cmd_byte(c, pos) != ':' || t == nullptr ||
        len > GDB_PACKET_SIZE || gdb_cmd_end(c) - (pos + 1) != len * 2) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    std::string buf(static_cast<size_t>(len), '\0');
    // The whole text is decoded into buf before any memory is written, so a bad digit changes
    // nothing in the process. A length of 0 skips the write and is answered with OK.
    if (gdb_get_cmd_hex_bytes(c, pos + 1, reinterpret_cast<uint8_t *>(buf.data()), buf.size()) <
            0 ||
        (len != 0 && gdb_target->write_mem(t->ctx, addr, buf.data(), buf.size()) < 0)) {
        gdb_add_res_str(c, "E01");
        return 0;
    }
    gdb_add_res_str(c, "OK");
    return 0;
}
