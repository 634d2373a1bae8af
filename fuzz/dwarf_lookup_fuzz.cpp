// Lookups by ID in the DWARF cache, with the IDs taken from the input: find_object on every
// information section, the children and the parent of what it finds, and the public-names path,
// whose .debug_pubnames set the target writes from the same IDs. Whatever the IDs, an object
// found has exactly the ID asked for, lookups never add a unit, and every public name can be
// found by its name.
//
// Input: [ID count N (1 byte)][N IDs (4 bytes each, little-endian)], then records of debug
// sections as in dwarf_fuzz (elf_input.h: dwarf_input_records). A record of .debug_info with
// bit 4 of its kind set is stretched, so that the cache reads lazily and find_object reads
// entries from their units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/elf_input.h"
#include "services/dwarf/dwarf_cache.h"
#include "services/dwarf/dwarf_objects.h"
#include "services/elf/elf.h"

namespace {

using fuzz_input::dwarf_input_elf;
using fuzz_input::dwarf_input_records;
using fuzz_input::elf_input_close;
using fuzz_input::elf_input_open;
using fuzz_input::InputBytes;
using fuzz_input::InputRecord;
using fuzz_input::InputSection;
using fuzz_input::trapped;

// Bounds the work per input.
constexpr unsigned kMaxSteps = 4096;

// A public-names set of unit 0 listing every ID (taken inside the unit), each without a name:
// the cache looks each one up while it builds its table.
InputSection pub_names_of(const std::vector<uint64_t> &ids, uint64_t unit_size) {
    InputBytes b;
    fuzz_input::input_put(b, 0, 4);
    fuzz_input::input_put(b, 2, 2);
    fuzz_input::input_put(b, 0, 4);
    fuzz_input::input_put(b, unit_size, 4);
    for (uint64_t id : ids) {
        if (unit_size != 0 && id % unit_size != 0) {
            fuzz_input::input_put(b, id % unit_size, 4);
            b.push_back(0);
        }
    }
    fuzz_input::input_put(b, 0, 4);
    const uint32_t length = static_cast<uint32_t>(b.size() - 4);
    memcpy(b.data(), &length, 4);
    return InputSection{".debug_pubnames", b, 0};
}

unsigned unit_count(const DwarfCache *cache) {
    unsigned n = 0;
    for (const CompUnit *u = cache->units; u != nullptr; u = u->next_in_cache)
        n++;
    return n;
}

void look_up(ElfSection *section, uint64_t id, unsigned *budget) {
    trapped([&] {
        ObjectInfo *o = find_object(section, id);
        if (o == nullptr)
            return;
        if (o->id != id)
            abort(); // an object of another ID
        get_dwarf_parent(o);
        for (ObjectInfo *c = get_dwarf_children(o); c != nullptr && *budget > 0; c = c->sibling)
            (*budget)--;
    });
}

void check_pub_names(const PubNamesTable *t) {
    for (uint32_t i = 1; i < t->record_cnt; i++) {
        const ObjectInfo *o = t->records[i].object;
        if (o == nullptr || o->name == nullptr)
            abort();
        uint32_t j = find_pub_name(t, o->name);
        for (unsigned steps = 0; j != 0 && j != i && steps < kMaxSteps; steps++)
            j = t->records[j].next;
        if (j != i && t->record_cnt < kMaxSteps)
            abort(); // a listed object its name does not find
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const size_t id_cnt = data[0] < (size - 1) / 4 ? data[0] : (size - 1) / 4;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < id_cnt; i++) {
        uint32_t id;
        memcpy(&id, data + 1 + 4 * i, 4);
        ids.push_back(id);
    }
    const size_t skip = 1 + 4 * id_cnt;
    std::vector<InputRecord> records = dwarf_input_records(data + skip, size - skip);
    uint64_t info_size = 0;
    for (const InputRecord &r : records) {
        if (r.name == ".debug_info") {
            info_size = r.bytes.size();
            break;
        }
    }
    std::vector<InputSection> extra;
    if (!ids.empty())
        extra.push_back(pub_names_of(ids, info_size));
    InputBytes elf = dwarf_input_elf(std::move(records), std::move(extra));
    ElfFile *file = elf_input_open(elf.data(), elf.size());
    if (file != nullptr) {
        DwarfCache *cache = nullptr;
        trapped([&] { cache = get_dwarf_cache(file); });
        if (cache != nullptr) {
            const unsigned units = unit_count(cache);
            unsigned budget = kMaxSteps;
            for (uint32_t i = 1; i < file->section_cnt; i++) {
                ElfSection *sec = file->sections + i;
                if (sec->name == nullptr || (strcmp(sec->name, ".debug_info") != 0 &&
                                             strcmp(sec->name, ".debug_types") != 0)) {
                    continue;
                }
                for (uint64_t id : ids) {
                    look_up(sec, id, &budget);
                    if (info_size != 0)
                        look_up(sec, id % info_size, &budget);
                }
            }
            if (unit_count(cache) != units)
                abort(); // a lookup made a unit
            check_pub_names(&cache->pub_names);
        }
    }
    elf_input_close();
    return 0;
}
