// The PIPE transport: a placeholder that refuses every server and connection with
// ERR_UNSUPPORTED, so that "PIPE:" URLs give a clear error.
#pragma once

#include "framework/channel.h"

void ini_channel_pipe();
ChannelServer *channel_pipe_server(PeerServer *ps); // NULL, errno ERR_UNSUPPORTED
// Calls callback (args, ERR_UNSUPPORTED, NULL) before returning.
void channel_pipe_connect(PeerServer *ps, ChannelConnectCallBack callback, void *args);
