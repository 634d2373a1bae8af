// The decoder of /proc/<pid>/stat lines. Any process chooses its own name, parentheses, spaces
// and newlines included, so the line is outside input. The decoder must not read or write out of
// bounds, and the name it returns is a terminated text shorter than its field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "services/host/sysmon_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    SysMonProcStat st;
    int found = sys_mon_parse_stat(reinterpret_cast<const char *>(data), size, &st);
    size_t len = strnlen(st.name, sizeof st.name);
    if (len >= sizeof st.name)
        abort();
    if (!found && len != 0)
        abort();
    return 0;
}
