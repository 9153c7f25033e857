/*
 * Forwards the engine's reader and deadline setter unchanged to the sniff pipeline.
 */
#include "sniffer/hook.h"

#include "metrics/shadowsocks_metrics.h"
#include "sniffer/sniff.h"

namespace tarvex::sniffer {

void InstallSniffHook() {
    metrics::SniffHook = [](std::shared_ptr<net::AsyncReader> r, metrics::SetReadDeadline setDeadline) {
        return Sniff(std::move(r), std::move(setDeadline));
    };
}

}  // namespace tarvex::sniffer
