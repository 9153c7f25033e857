// Connects the sniff pipeline to the engine.
#pragma once

namespace tarvex::sniffer {

// Installs the engine's sniff hook so that each audited TCP stream is sniffed. Call once during
// process initialisation, before any port opens.
void InstallSniffHook();

}  // namespace tarvex::sniffer
