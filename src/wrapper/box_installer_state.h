// The installer state "cancel_install" that a confirmed box sends to the
// store SDK of the calling program: message 80005 to client type 20001,
// {"state", "product_id"} as JSON text inside the packet, once to the
// elevated channel and once to the plain one (results ignored).
#pragma once

void SendBoxCancelInstallState();
