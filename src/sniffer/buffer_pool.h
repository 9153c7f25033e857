// A bounded, thread-safe pool of fixed-size scratch buffers, so that each sniff does not allocate
// a fresh buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tarvex::sniffer {

class BufferPool {
public:
    static constexpr size_t kBufferSize = 1024;
    using Buffer = std::array<uint8_t, kBufferSize>;

    // A buffer on loan; it goes back to its pool when the loan ends. A buffer may hold bytes from an
    // earlier loan: readers must only look at the part they filled themselves.
    class Loan {
    public:
        Loan(BufferPool& pool, std::unique_ptr<Buffer> buf) : pool_(&pool), buf_(std::move(buf)) {}
        Loan(Loan&& other) noexcept = default;
        Loan& operator=(Loan&&) = delete;
        Loan(const Loan&) = delete;
        ~Loan() {
            if (buf_) pool_->put(std::move(buf_));
        }
        std::span<uint8_t, kBufferSize> span() { return *buf_; }

    private:
        BufferPool* pool_;
        std::unique_ptr<Buffer> buf_;
    };

    // Keeps at most `maxIdle` returned buffers; more are freed.
    explicit BufferPool(size_t maxIdle) : maxIdle_(maxIdle) { idle_.reserve(maxIdle); }

    Loan get();
    size_t idle() const;

private:
    void put(std::unique_ptr<Buffer> buf);

    const size_t maxIdle_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Buffer>> idle_;
};

// The pool that every sniff draws from.
BufferPool& ScratchPool();

}  // namespace tarvex::sniffer
