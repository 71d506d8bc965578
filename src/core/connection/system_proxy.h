// The system proxy as connection control uses it: ours while connected, with the user's own
// settings kept meanwhile in a record file in the state directory, so that a disconnect, a quit,
// a signal, or the next start after a crash puts them back.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace varkel::connection {

// The record's file in the state directory.
std::string systemProxyRecordPath(const std::string& stateDir);

// Records the user's settings in the record file (unless an earlier record still holds them),
// then points the system proxy at the local proxies. The settings are not touched when the
// record cannot be stored: they could not be given back after a crash. Blocking.
Error pointSystemProxy(const std::string& stateDir, const std::string& socksAddr, const std::string& httpAddr);

// What restoreUserProxy did.
enum class ProxyRestore {
  kNothing,      // nothing of ours was in place
  kRestored,     // the recorded settings are back
  kSwitchedOff,  // settings naming our addresses, with no record to restore, were switched off
};

// Puts the recorded settings back where ours are still in place and removes the record; then
// switches off settings that still name socksAddr/httpAddr (left by a run that kept no record).
// A record that is not one is removed and logged; when the settings cannot be written the
// record stays for the next try and the error is returned. Blocking.
Result<ProxyRestore> restoreUserProxy(const std::string& stateDir, const std::string& socksAddr,
                                      const std::string& httpAddr);

// At start, with nothing connected: restoreUserProxy for a setting an earlier run left behind
// when it crashed or was killed, and a log line saying what was done. Blocking.
void removeStaleSystemProxy(const std::string& stateDir, const std::string& socksAddr, const std::string& httpAddr);

}  // namespace varkel::connection
