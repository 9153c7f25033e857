/*
 * Does step for step what NodeDriver::Shutdown does, with the gate, the stopping flag, the manager
 * lookup and the final report all passed in by the caller.
 */
#include "panel/orderly_end.h"

namespace tarvex::panel {

void orderlyEnd(CycleGate& gate, std::atomic<bool>& stopping,
                const std::function<std::shared_ptr<ssmanager::Manager>()>& manager,
                std::chrono::steady_clock::time_point deadline, const log::Logger& logger,
                const std::function<Result<void>(const HttpOptions&)>& finalReport) {
    using namespace std::chrono;
    stopping.store(true);
    // Wait for a running cycle, but not past a share of the time: the final report matters more.
    const auto now = steady_clock::now();
    // If the wait times out, lock comes back unowned and the end goes on while the cycle still
    // runs. An owned lock stays held until return, so no cycle starts during the report.
    auto lock = gate.lockUntil(now + (deadline - now) / 3);
    if (auto m = manager()) m->Shutdown(deadline - (deadline - steady_clock::now()) / 3);

    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) {
        logger.error("upload user traffic > no time left for the final report");
        return;
    }
    HttpOptions quick;
    quick.requestTimeout = left;
    quick.connectTimeout = std::min<milliseconds>(left, quick.connectTimeout);
    quick.tlsHandshakeTimeout = std::min<milliseconds>(left, quick.tlsHandshakeTimeout);
    if (Result<void> r = finalReport(quick); !r) {
        logger.error("upload user traffic > {}", r.error().what());
    } else {
        logger.info("final traffic report sent");
    }
}

}  // namespace tarvex::panel
