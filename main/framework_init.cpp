// The framework start-up order matters: the trace log and the event queue must exist before the
// worker pool, and every transport must be registered before the first server or connection is
// made by name.

#include "main/framework_init.h"

#include "framework/asyncreq.h"
#include "framework/channel_pipe.h"
#include "framework/channel_tcp.h"
#include "framework/events.h"
#include "framework/mdep.h"
#include "framework/trace.h"
#include "http/http.h"

void ini_framework() {
    ini_mdep();
    ini_trace();
    ini_events_queue();
    ini_asyncreq();
    ini_channel_tcp();
    ini_channel_pipe();
    // After the socket and pipe transports and before any server is created.
    ini_http();
}
