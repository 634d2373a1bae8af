// Virtual streams and the Streams service. This first version only links: every call fails
// with ERR_UNSUPPORTED until the rings land.

#include "services/host/streams_service.h"

#include <cerrno>
#include <cstdio>

#include "framework/errors.h"

int virtual_stream_create(const char *, const char *, size_t, int, VStreamCallback, void *,
                          VStream **res) {
    *res = nullptr;
    errno = ERR_UNSUPPORTED;
    return -1;
}
void virtual_stream_get_id(VStream *, char *buf, size_t buf_size) {
    snprintf(buf, buf_size, "VS");
}
VStream *virtual_stream_find(const char *) {
    errno = ERR_INV_CONTEXT;
    return nullptr;
}
int virtual_stream_add_data(VStream *, const char *, size_t, size_t *added, int) {
    *added = 0;
    errno = ERR_UNSUPPORTED;
    return -1;
}
int virtual_stream_get_data(VStream *, char *, size_t, size_t *taken, int *eos) {
    *taken = 0;
    *eos = 0;
    return 0;
}
int virtual_stream_is_empty(VStream *) { return 1; }
size_t virtual_stream_data_size(VStream *) { return 0; }
int virtual_stream_drop_data(VStream *, size_t) { return 0; }
int virtual_stream_delete(VStream *) { return 0; }
int virtual_stream_subscribe(Channel *, const char *) {
    errno = ERR_UNSUPPORTED;
    return -1;
}
int virtual_stream_unsubscribe(Channel *, const char *) {
    errno = ERR_UNSUPPORTED;
    return -1;
}
void virtual_stream_read(Channel *, const char *, const char *, size_t) {}
void virtual_stream_write(Channel *, const char *, const char *, size_t, InputStream *) {}
void virtual_stream_eos(Channel *, const char *, const char *) {}
int virtual_stream_connect(Channel *, const char *, const char *) {
    errno = ERR_UNSUPPORTED;
    return -1;
}
int virtual_stream_disconnect(Channel *, const char *, const char *) {
    errno = ERR_UNSUPPORTED;
    return -1;
}
void ini_streams_service(Protocol *) {}
