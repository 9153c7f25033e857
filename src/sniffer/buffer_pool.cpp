#include "sniffer/buffer_pool.h"

namespace tarvex::sniffer {

BufferPool::Loan BufferPool::get() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            std::unique_ptr<Buffer> buf = std::move(idle_.back());
            idle_.pop_back();
            return Loan(*this, std::move(buf));
        }
    }
    // Left uninitialised on purpose: only the filled part is ever read.
    return Loan(*this, std::make_unique_for_overwrite<Buffer>());
}

void BufferPool::put(std::unique_ptr<Buffer> buf) {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(buf));
}

size_t BufferPool::idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

BufferPool& ScratchPool() {
    // Enough for a burst of new connections on every thread; idle memory stays at 256 KiB at most.
    static BufferPool pool(256);
    return pool;
}

}  // namespace tarvex::sniffer
