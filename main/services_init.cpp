// The order below is the order in which the modules register their listeners, and so the order
// in which those listeners are called. A module that is not part of the build yet keeps its place
// as a comment; it is started there when it lands.

#include "main/services_init.h"

#include "framework/context.h"
#include "machine/x86_64/hw_breakpoints.h"
#include "main/cmdline.h"
#include "services/debug/context_query_service.h"
#include "services/debug/breakpoints_service.h"
#include "services/debug/memory_map_service.h"
#include "services/elf/elf_loader.h"
#include "services/debug/memory_service.h"
#include "services/debug/registers_service.h"
#include "services/debug/run_ctrl_service.h"
#include "services/elf/elf.h"
#include "services/host/processes_service.h"
#include "system/linux/linux_run_ctrl.h"
#include "services/host/filesystem_service.h"
#include "services/host/sysmon_service.h"
#include "services/host/terminals_service.h"
#include "services/host/dprintf_service.h"
#include "services/locator_service.h"
#include "services/symbols/line_numbers_service.h"
#include "services/symbols/path_map_service.h"
#include "services/elf/elf_lines_reader.h"
#include "services/host/streams_service.h"
#include "services/host/diagnostics_service.h"
#include "services/disassembly/disassembly_service.h"
#include "services/disassembly/disassembly_symbols.h"
#include "main/test_debuggee.h"
#include "services/dwarf/dwarf_expr_transform.h"
#include "services/symbols/symbols_lib.h"
#include "services/debug/stack_trace_service.h"
#include "services/expressions/expression_identifiers.h"
#include "services/expressions/expressions_service.h"
#include "services/symbols/symbols_service.h"
#include "services/debug/profiler_service.h"
#include "services/debug/profiler_sst.h"
#include "services/debug/step_machine.h"
#include "services/symbols/symbols_proxy.h"
#include "services/symbols/line_numbers_proxy.h"

void ini_services(Protocol *proto, QRXBroadcastGroup *bcg) {
    ini_locator_service(proto, bcg);
    ini_context_query_service(proto);
    ini_run_ctrl_service(proto, bcg);
    RunControlHooks run_ctrl_console = {};
    run_ctrl_console.cmdline_suspend = cmdline_suspend;
    run_ctrl_console.cmdline_resume = cmdline_resume;
    run_ctrl_console.is_test_process = is_test_process;
    run_control_set_hooks(&run_ctrl_console);
    ini_step_machine();
    ini_breakpoints_service(proto, bcg);
    ini_memory_service(proto, bcg);
    static const MemoryMapHooks memory_map_hooks = {
        .add_path_map_event_listener = add_path_map_change_callback,
    };
    memory_map_set_hooks(&memory_map_hooks);
    ini_memory_map_service(proto, bcg);
    ini_registers_service(proto, bcg);
    ini_stack_trace_service(proto, bcg);
    // Symbols starts the symbol readers on its first initialisation. The two names after it
    // have no commands: they tell a client which revisions of the symbol proxy this agent
    // speaks (the packed location lists and the next-statement address of code areas).
    static const SymbolsLibHooks symbols_lib_hooks = {
        .ini_proxy_symbols_lib = proxy_reader_ini_symbols_lib,
    };
    symbols_lib_set_hooks(&symbols_lib_hooks);
    static const LineNumbersHooks line_numbers_hooks = {
        .proxy_reader_ini_line_numbers_lib = proxy_reader_ini_line_numbers_lib,
    };
    line_numbers_set_hooks(&line_numbers_hooks);
    ini_symbols_service(proto);
    protocol_get_service(proto, "SymbolsProxyV1");
    protocol_get_service(proto, "SymbolsProxyV2");
    ini_line_numbers_service(proto);
    ini_processes_service(proto);
    ini_file_system_service(proto);
    ini_sys_mon_service(proto);
    ini_expressions_service(proto);
    ini_expression_identifiers();
    ini_streams_service(proto);
    ini_path_map_service(proto, bcg);
    elf_set_path_map(path_map_debug_file);
    static const ElfLineReaderHooks line_reader_hooks = {
        .canonic_name = canonic_path_map_file_name,
        .apply_path_map = path_map_source_names,
    };
    elf_line_reader_set_hooks(&line_reader_hooks);
    ini_terminals_service(proto);
    ini_dprintf_service(proto);
    ini_disassembly_service(proto);
    ini_disassembly_symbols();
    ini_profiler_service(proto);
    ini_contexts();
    ini_hw_breakpoints();
    ini_linux_run_ctrl();
    ini_elf();
    ini_dwarf_expressions();
    ini_elf_loader();
    ini_profiler_sst();
    static const DiagnosticsHooks diagnostics_hooks = {
        .run_test_process = run_test_process,
        .find_test_symbol = find_test_symbol,
        .find_symbol_address = find_symbol_address,
    };
    diagnostics_set_hooks(&diagnostics_hooks);
    ini_diagnostics_service(proto);
}
