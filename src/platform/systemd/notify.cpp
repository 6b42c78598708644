#include "platform/systemd/notify.hpp"

#include <systemd/sd-daemon.h>

namespace tolvane::systemd {

// The variable stays in the environment for the second message. The transfer clients get an
// environment of their own; the transcoder inherits it, but the unit hears the main process only.
void notifyReady() {
  ::sd_notify(0, "READY=1\nSTATUS=Serving");
}

void notifyStopping() {
  ::sd_notify(0, "STOPPING=1\nSTATUS=Draining connections");
}

}  // namespace tolvane::systemd
