// The start-up of the agent's services and modules.
#pragma once

#include "framework/channel.h"
#include "framework/protocol.h"

// Starts every service and module in the fixed order that their listener registrations rely on
// (listeners are called in registration order everywhere). Once, on the dispatch thread, before
// any server is opened.
void ini_services(Protocol *proto, QRXBroadcastGroup *bcg);
