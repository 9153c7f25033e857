// The end every driver runs before the process exits, so that no counted traffic is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "common/error.h"
#include "log/logger.h"
#include "panel/http_client.h"
#include "panel/panel.h"
#include "ssmanager/manager.h"

namespace tarvex::panel {

// Marks the driver stopping (no cycle after this), waits for a running cycle for a third of the time
// at most, closes every connection so that it is counted, then runs `finalReport` with HTTP limits
// that end by `deadline`. Failures are logged as "upload user traffic > …".
void orderlyEnd(CycleGate& gate, std::atomic<bool>& stopping,
                const std::function<std::shared_ptr<ssmanager::Manager>()>& manager,
                std::chrono::steady_clock::time_point deadline, const log::Logger& logger,
                const std::function<Result<void>(const HttpOptions&)>& finalReport);

}  // namespace tarvex::panel
