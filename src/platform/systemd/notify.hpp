// Service manager notifications ($NOTIFY_SOCKET). Without the variable, as when started by hand
// or by a test, they do nothing.
#pragma once

namespace tolvane::systemd {

// The service accepts connections now.
void notifyReady();
// The service has begun to stop (drains its connections before it exits).
void notifyStopping();

}  // namespace tolvane::systemd
