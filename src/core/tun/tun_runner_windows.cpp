// Global mode's packet loop on Windows. The loop of tun_runner.cpp reads and writes a device
// descriptor, which a Wintun session does not have, so here starting stops at the adapter: its
// error (the driver library missing, no administrator rights) is the one the user sees, and a
// device that could be made is refused with its own error rather than run half-way.
#include "core/tun/tun_runner.h"

#ifdef _WIN32

#include "lib/base/runtime.h"

namespace varkel::tun {

Task<Result<std::shared_ptr<TunRunner>>> TunRunner::Start(asio::any_io_executor net, asio::thread_pool& pool,
                                                          std::string socksAddr, FlowRouter route,
                                                          std::string dnsUpstream, std::string physIface,
                                                          TunOptions opts) {
  auto dev = co_await runBlocking(pool, [] { return platform::createTunDevice(); });
  if (!dev.ok()) co_return dev.error();
  co_return Error("create Varkel adapter (admin rights required): no packet loop for this device");
}

TunRunner::~TunRunner() = default;

Task<Error> TunRunner::Activate() { co_return Error("tun: not started"); }
Task<void> TunRunner::Deactivate() { co_return; }
Task<void> TunRunner::Stop() { co_return; }
// No runner gets this far on Windows, so there are no captured UDP flows to switch or end.
void TunRunner::setUdp(bool) {}
void TunRunner::closeUdpFlows() {}

}  // namespace varkel::tun

#endif
