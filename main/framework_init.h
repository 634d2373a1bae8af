// The start-up of the framework that both programs share.
#pragma once

// Initialises, in order: the operating-system helpers, the trace log, the event queue, the worker
// pool, the socket transports (TCP, SSL, UNIX), the pipe transport and the HTTP front end
// (transport "HTTP", static pages from /etc/qrx/http). First call of main, on the
// main thread, which becomes the dispatch thread.
void ini_framework();
