// The PIPE transport placeholder.
#include "framework/channel_pipe.h"

#include <cerrno>

#include "framework/errors.h"

// Server creation reports failure through errno, connecting through its callback; neither keeps
// any state.
void ini_channel_pipe() {}

ChannelServer *channel_pipe_server(PeerServer *) {
    errno = ERR_UNSUPPORTED;
    return nullptr;
}

void channel_pipe_connect(PeerServer *, ChannelConnectCallBack callback, void *args) {
    // Runs on the caller's stack, so args must be ready beforehand.
    callback(args, ERR_UNSUPPORTED, nullptr);
}
