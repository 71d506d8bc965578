// The kill switch's Windows side. Its Linux form is an nftables table matched by socket marks;
// Windows would need a filtering-platform session of its own, which this build does not have. So
// switching it on fails with a reason the page shows (the setting then stays off), there is never
// a table to find or remove, and marking a socket has nothing to do.
#include "platform/kill_switch.h"

namespace varkel::platform {

Error applyKillSwitch(const KillSwitchRules&) { return Error("kill switch: not available on Windows in this version"); }

Error removeKillSwitch() { return Error(); }

bool killSwitchPresent() { return false; }

Error markSocket(int, uint32_t) { return Error(); }

}  // namespace varkel::platform
