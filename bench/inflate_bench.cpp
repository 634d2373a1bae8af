// Inflate throughput on a real compressed .debug_info section: the system's decoder beside
// zlib's inflate and libdeflate's decompressor, on the same bytes in one run. Compare the
// bytes_per_second of the three; the machine is shared, so read ratios, not absolute numbers.
// Each decoder's output must be zlib's byte for byte, or its figure is dropped with an error.
//
// The section comes from QRX_BENCH_ELF when set, else from the separate debug file of the C
// library (libc6-dbg compresses its sections), else from this program, whose uncompressed
// .debug_info is then compressed with zlib's default level, as -gz does.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/events.h"
#include "framework/inflate.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_sections.h"

namespace {

struct Sample {
    std::string origin;
    std::vector<uint8_t> zlib;     // the zlib stream: header, DEFLATE data, trailer
    size_t size = 0;               // uncompressed size
    std::vector<uint8_t> expected; // zlib's output, which every decoder must reproduce
};

ElfSection *find_section(ElfFile *file, const char *name) {
    for (uint32_t i = 1; file != nullptr && i < file->section_cnt; i++) {
        if (file->sections[i].name != nullptr && strcmp(file->sections[i].name, name) == 0) {
            return file->sections + i;
        }
    }
    return nullptr;
}

bool sample_from(const char *path, Sample *s) {
    ElfFile *file = get_dwarf_file(elf_open(path));
    ElfSection *info = find_section(file, ".debug_info");
    if (info == nullptr || info->size == 0)
        return false;
    s->origin = file->name;
    s->size = info->size;
    if (info->compressed && info->compression_type == 1) {
        s->zlib.resize(info->compressed_size);
        FILE *f = fopen(file->name, "rb");
        if (f == nullptr)
            return false;
        bool ok = fseek(f, static_cast<long>(info->compressed_offset), SEEK_SET) == 0 &&
                  fread(s->zlib.data(), 1, s->zlib.size(), f) == s->zlib.size();
        fclose(f);
        s->origin += " (compressed in the file)";
        return ok;
    }
    if (elf_load(info) < 0)
        return false;
    uLongf n = compressBound(info->size);
    s->zlib.resize(n);
    if (compress2(s->zlib.data(), &n, static_cast<const Bytef *>(info->data), info->size,
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        return false;
    }
    s->zlib.resize(n);
    s->origin += " (compressed here at zlib's default level)";
    return true;
}

// zlib's output for the sample; the sample is dropped when zlib cannot decode it.
void decode_reference(Sample *s) {
    s->expected.resize(s->size);
    uLongf n = s->expected.size();
    if (uncompress(s->expected.data(), &n, s->zlib.data(), s->zlib.size()) != Z_OK ||
        n != s->size) {
        s->zlib.clear();
        s->origin += ": zlib cannot decode it";
    }
}

const Sample &sample() {
    static Sample s;
    static bool ready = false;
    if (ready)
        return s;
    ready = true;
    ini_events_queue();
    const char *env = getenv("QRX_BENCH_ELF");
    if (!(env != nullptr && sample_from(env, &s)) &&
        !sample_from("/lib/x86_64-linux-gnu/libc.so.6", &s)) {
        sample_from("/proc/self/exe", &s);
    }
    if (!s.zlib.empty())
        decode_reference(&s);
    return s;
}

// A decoder's figure counts only when its last output is zlib's, byte for byte.
void check_output(benchmark::State &state, const Sample &s, const std::vector<uint8_t> &out) {
    if (!state.error_occurred() && out != s.expected)
        state.SkipWithError("the output differs from zlib's");
}

bool usable(benchmark::State &state, const Sample &s) {
    if (!s.zlib.empty()) {
        state.SetLabel(s.origin);
        return true;
    }
    state.SkipWithError("no .debug_info section found");
    return false;
}

void BM_InflateQrx(benchmark::State &state) {
    const Sample &s = sample();
    if (!usable(state, s))
        return;
    std::vector<uint8_t> out(s.size);
    for (auto _ : state) {
        Trap trap;
        size_t produced = 0;
        if (!trap_run(&trap,
                      [&] {
                          decompress(s.zlib.data() + 2, s.zlib.size() - 2, out.data(), out.size(),
                                     &produced);
                      }) ||
            produced != s.size) {
            state.SkipWithError("decompress failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    check_output(state, s, out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void BM_InflateZlib(benchmark::State &state) {
    const Sample &s = sample();
    if (!usable(state, s))
        return;
    std::vector<uint8_t> out(s.size);
    for (auto _ : state) {
        uLongf n = out.size();
        if (uncompress(out.data(), &n, s.zlib.data(), s.zlib.size()) != Z_OK || n != s.size) {
            state.SkipWithError("uncompress failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    check_output(state, s, out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void BM_InflateLibdeflate(benchmark::State &state) {
    const Sample &s = sample();
    if (!usable(state, s))
        return;
    std::vector<uint8_t> out(s.size);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        size_t n = 0;
        if (libdeflate_zlib_decompress(d, s.zlib.data(), s.zlib.size(), out.data(), out.size(),
                                       &n) != LIBDEFLATE_SUCCESS ||
            n != s.size) {
            state.SkipWithError("libdeflate failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    check_output(state, s, out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

BENCHMARK(BM_InflateQrx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateLibdeflate)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
