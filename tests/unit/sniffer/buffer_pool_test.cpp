/*
 * Tests BufferPool, which lends 1024-byte buffers through Loan objects that give them back when
 * destroyed. The pool hands a returned buffer out again and keeps at most its bound of idle
 * buffers, even when more were lent at once.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "sniffer/buffer_pool.h"

namespace tarvex::sniffer {
namespace {

TEST(BufferPool, ReusesReturnedBuffersAndKeepsAtMostItsBound) {
    BufferPool pool(2);
    const uint8_t* first;
    {
        BufferPool::Loan a = pool.get();
        first = a.span().data();
        // Every loan is a fixed 1024-byte span.
        EXPECT_EQ(a.span().size(), 1024u);
    }
    EXPECT_EQ(pool.idle(), 1u);
    {
        BufferPool::Loan again = pool.get();
        EXPECT_EQ(again.span().data(), first);
        EXPECT_EQ(pool.idle(), 0u);
    }
    {
        // Three loans at once under a bound of 2 all get distinct buffers, but only two of them
        // stay idle after they return.
        BufferPool::Loan a = pool.get(), b = pool.get(), c = pool.get();
        EXPECT_NE(a.span().data(), b.span().data());
        EXPECT_NE(b.span().data(), c.span().data());
    }
    EXPECT_EQ(pool.idle(), 2u);
}

TEST(BufferPool, MovedLoanReturnsOnce) {
    BufferPool pool(4);
    {
        BufferPool::Loan a = pool.get();
        // Moving the loan leaves a empty, so only b returns the buffer and idle is 1, not 2.
        BufferPool::Loan b = std::move(a);
    }
    EXPECT_EQ(pool.idle(), 1u);
}

TEST(BufferPool, ConcurrentLoansNeverShareABuffer) {
    BufferPool pool(8);
    std::vector<std::thread> threads;
    std::atomic<bool> clash{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, &clash, t] {
            for (int i = 0; i < 2000; ++i) {
                BufferPool::Loan loan = pool.get();
                std::span<uint8_t, 1024> s = loan.span();
                // Each thread fills its buffer with its own index and reads it back; a buffer
                // shared with another thread would show a foreign byte.
                std::fill(s.begin(), s.end(), static_cast<uint8_t>(t));
                for (uint8_t b : s) {
                    if (b != t) clash = true;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(clash);
    // At most four buffers were out at once, so at most four can be idle afterwards.
    EXPECT_LE(pool.idle(), 4u);
}

}  // namespace
}  // namespace tarvex::sniffer
