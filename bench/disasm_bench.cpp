// The x86-64 decoder over a large body of real code: libc.so.6's .text listed instruction by
// instruction, text built, no context (no symbol names), against `objdump -d --no-show-raw-insn
// -j .text` on the same file in the same run. Both report instructions per second (items_per_
// second); the closing line gives the ratio. The machine is shared: read the ratio.
//
// The file is QRX_BENCH_CODE when set, else /lib/x86_64-linux-gnu/libc.so.6.
#include <benchmark/benchmark.h>
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "machine/x86_64/x86_disasm.h"

namespace {

std::string bench_path() {
    const char *env = getenv("QRX_BENCH_CODE");
    return env != nullptr ? env : "/lib/x86_64-linux-gnu/libc.so.6";
}

struct Code {
    std::vector<uint8_t> bytes; // the section's contents
    uint64_t addr = 0;
    // Turns true only once a .text section has been copied; each early return leaves it false, so
    // callers test this instead of looking at bytes.
    bool ok = false;
};

// The .text section of a 64-bit ELF file.
Code load_text(const std::string &path) {
    Code c;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return c;
    std::vector<uint8_t> file;
    char buf[65536];
    size_t n;
    // The whole file is held in memory because ELF offsets count from its start and can then index
    // this vector directly.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        file.insert(file.end(), buf, buf + n);
    fclose(f);
    // The size test comes first, so EI_CLASS is read only when a full header is present; 32-bit
    // files are turned away because their headers have another layout.
    if (file.size() < sizeof(Elf64_Ehdr) || file[EI_CLASS] != ELFCLASS64)
        return c;
    Elf64_Ehdr eh;
    memcpy(&eh, file.data(), sizeof eh);
    auto shdr = [&](unsigned i, Elf64_Shdr *sh) {
        // Header i starts i entries of 64 bytes after e_shoff: with e_shoff 1000 and i 3 that is
        // 1192, and the file must hold at least 1256 bytes.
        uint64_t off = eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr);
        if (off + sizeof(Elf64_Shdr) > file.size())
            return false;
        memcpy(sh, file.data() + off, sizeof *sh);
        return true;
    };
    Elf64_Shdr strtab;
    // Section names are stored as offsets into this string table, so without its header no section
    // can be matched by name.
    if (!shdr(eh.e_shstrndx, &strtab))
        return c;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        if (!shdr(i, &sh) || strtab.sh_offset + sh.sh_name >= file.size())
            continue;
        if (strcmp(reinterpret_cast<const char *>(file.data() + strtab.sh_offset + sh.sh_name),
                   ".text") != 0 ||
            sh.sh_offset + sh.sh_size > file.size())
            continue;
        c.bytes.assign(file.begin() + long(sh.sh_offset),
                       file.begin() + long(sh.sh_offset + sh.sh_size));
        c.addr = sh.sh_addr;
        c.ok = true;
    }
    return c;
}

const Code &text() {
    // Loaded on the first call and kept for the life of the process, so repeated calls of the
    // benchmark function don't read the file again.
    static const Code *code = new Code(load_text(bench_path()));
    return *code;
}

void BM_DecodeText(benchmark::State &state) {
    const Code &c = text();
    if (!c.ok) {
        state.SkipWithError(("no .text in " + bench_path()).c_str());
        return;
    }
    uint64_t insns = 0;
    size_t chars = 0;
    for (auto _ : state) {
        uint64_t pos = 0;
        while (pos < c.bytes.size()) {
            // The last length argument shrinks as pos grows, telling the decoder how many bytes
            // remain; r->size then moves pos to the next instruction.
            DisassemblyResult *r = disassemble_x86_64(c.bytes.data() + pos, c.addr + pos,
                                                      c.bytes.size() - pos, nullptr);
            // Uses a character of each result, and the sum goes to DoNotOptimize below, so the
            // compiler cannot discard the text as unused.
            chars += r->text[0];
            pos += r->size;
            insns++;
        }
    }
    benchmark::DoNotOptimize(chars);
    // insns adds up over all iterations, matching the total time the library divides by.
    state.SetItemsProcessed(int64_t(insns));
    state.counters["insns/s"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
}

void BM_ObjdumpText(benchmark::State &state) {
    std::string cmd = "objdump -d --no-show-raw-insn -j .text '" + bench_path() + "' 2>/dev/null";
    uint64_t insns = 0;
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) {
            state.SkipWithError("cannot run objdump");
            return;
        }
        char line[4096];
        while (fgets(line, sizeof line, p) != nullptr) {
            // Instruction lines are "  addr:\ttext".
            const char *colon = strstr(line, ":\t");
            // "  26000:\tret" counts; a label line such as "0000000000026000 <f>:" starts with a
            // digit and has no tab after the colon.
            if (colon != nullptr && line[0] == ' ')
                insns++;
        }
        // popen starts a shell, so a missing objdump shows up here as a nonzero exit status, not
        // as a null stream above.
        if (pclose(p) != 0) {
            state.SkipWithError("objdump failed");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(insns));
    state.counters["insns/s"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
}

// Keeps the two insns/s figures of the run for the closing ratio line.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            auto it = r.counters.find("insns/s");
            if (it == r.counters.end())
                continue;
            // Matches the start only, since the library appends settings to the name, as in
            // "BM_ObjdumpText/iterations:3/real_time".
            if (r.benchmark_name().rfind("BM_DecodeText", 0) == 0)
                decoder_per_s = it->second.value;
            else if (r.benchmark_name().rfind("BM_ObjdumpText", 0) == 0)
                objdump_per_s = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double decoder_per_s = 0;
    double objdump_per_s = 0;
};

} // namespace

BENCHMARK(BM_DecodeText)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Real time is needed because objdump works in a child process, whose CPU time is not in this
// process's own count.
BENCHMARK(BM_ObjdumpText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A rate stays 0 when its benchmark was filtered out, and then no ratio is printed; 30e6
    // against 5e6 would give 6.0.
    if (reporter.decoder_per_s > 0 && reporter.objdump_per_s > 0)
        printf("decoder %.2f M instructions/s, objdump %.2f M instructions/s: ratio %.1f\n",
               reporter.decoder_per_s / 1e6, reporter.objdump_per_s / 1e6,
               reporter.decoder_per_s / reporter.objdump_per_s);
    benchmark::Shutdown();
    return 0;
}
