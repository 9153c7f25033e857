#include "shadowsocks/stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/duplex.h"

namespace tarvex::shadowsocks {
namespace {

constexpr size_t kLengthBlockSize = 2 + kTagSize;
constexpr size_t kPayloadBlockMax = kMaxPayloadSize + kTagSize;
constexpr size_t kChunkMax = kLengthBlockSize + kPayloadBlockMax;
// Chunks a bulk copy moves per read and write once a stream is seen to be busy.
constexpr size_t kBulkChunks = 4;

// "%v" wrapping: the text joins the cause's text, and is() still sees the cause.
Error wrapv(std::string_view prefix, const Error& cause) {
    return Error(fmt::format("{}{}", prefix, cause.what()), cause);
}

// A mutex for coroutines: a waiter parks as a completion handler, never as a blocked thread, and
// unlock() hands the lock straight to the first waiter. m_ is held only for a few instructions.
class AsyncLock {
public:
    asio::awaitable<void> lock() {
        if (tryLock()) co_return;
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                asio::any_io_executor ex = asio::get_associated_executor(handler);
                park(Waiter{std::move(ex), std::move(handler)});
            },
            asio::use_awaitable);
    }

    void unlock() {
        std::unique_lock g(m_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        Waiter next = std::move(waiters_.front());
        waiters_.erase(waiters_.begin());
        g.unlock();
        resume(std::move(next));  // still locked: ownership passes to `next`
    }

private:
    bool tryLock() {
        std::lock_guard g(m_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    struct Waiter {
        asio::any_io_executor executor;
        asio::any_completion_handler<void()> handler;
    };

    void park(Waiter w) {
        std::unique_lock g(m_);
        if (!locked_) {  // released since tryLock(); resume through post, not inline
            locked_ = true;
            g.unlock();
            resume(std::move(w));
            return;
        }
        waiters_.push_back(std::move(w));
    }

    static void resume(Waiter w) {
        asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }

    std::mutex m_;
    bool locked_ = false;
    std::vector<Waiter> waiters_;  // rarely more than one; empty costs no allocation, unlike a deque
};

// Releases a taken AsyncLock at scope exit, also when the coroutine frame is destroyed.
class Held {
public:
    explicit Held(AsyncLock& lock) : lock_(&lock) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (lock_ != nullptr) lock_->unlock();
    }

private:
    AsyncLock* lock_;
};

// A read cut short by cancellation or its deadline: the reader keeps its place and can go on.
bool isCancellation(const Error& e) { return e.is(net::ErrCanceled) || e.is(net::ErrTimeout); }

bool isZero(const Nonce& n) {
    return std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// ---- Writer ----

struct Writer::Impl {
    Impl(net::AsyncWriter& s, const AeadCipher& c)
        : sink(s), cipher(c), saltSize(c.SaltSize()), saltGenerator(RandomSaltGenerator()) {}

    net::AsyncWriter& sink;
    AeadCipher cipher;
    size_t saltSize;
    std::shared_ptr<const SaltGenerator> saltGenerator;
    // Rule: pending and needFlush are touched, and chunks sent, only with mu held, except by the
    // main loop of ReadFrom, which runs only when no lazily written bytes wait (needFlush clear).
    AsyncLock mu;
    bool needFlush = false;
    size_t pending = 0;
    // [salt S][length 2+T][payload 16383 + tag T]; for a busy ReadFrom, kBulkChunks such chunks
    // back to back (`bulk`), so that one read and one write carry them all.
    std::unique_ptr<uint8_t[]> buf;
    bool bulk = false;
    std::optional<Aead> aead;
    Nonce counter{};

    uint8_t* payload() { return buf.get() + saltSize + kLengthBlockSize; }

    Result<void> firstUse() {
        if (aead) return {};
        std::array<uint8_t, kMaxSaltSize> salt{};
        std::span<uint8_t> s(salt.data(), saltSize);
        if (auto r = saltGenerator->GetSalt(s); !r) return fail(wrapv("failed to generate salt: ", r.error()));
        Result<Aead> a = cipher.AeadForSalt(s);
        if (!a) return fail(wrapv("failed to create AEAD: ", a.error()));
        aead.emplace(std::move(*a));
        saltGenerator.reset();
        buf = std::make_unique_for_overwrite<uint8_t[]>(saltSize + kLengthBlockSize + kPayloadBlockMax);
        std::memcpy(buf.get(), salt.data(), saltSize);
        return {};
    }

    uint8_t* chunkAt(size_t k) { return buf.get() + saltSize + k * kChunkMax; }

    // Seals `n` payload bytes already in place at chunk slot `k`.
    void sealAt(size_t k, size_t n) {
        uint8_t* length = chunkAt(k);
        length[0] = static_cast<uint8_t>(n >> 8);
        length[1] = static_cast<uint8_t>(n);
        aead->seal(counter, {length, kLengthBlockSize}, 2);
        incrementNonce(counter);
        aead->seal(counter, {length + kLengthBlockSize, n + kTagSize}, n);
        incrementNonce(counter);
    }

    // Seals the pending bytes as one chunk in place and returns what to send (empty: nothing).
    std::span<const uint8_t> sealChunk() {
        if (pending == 0) return {};
        bool first = isZero(counter);
        sealAt(0, pending);
        size_t from = first ? 0 : saltSize;
        size_t end = saltSize + kLengthBlockSize + pending + kTagSize;
        pending = 0;
        return {buf.get() + from, end - from};
    }

    // Seals `n` bytes read into the payload slots of chunks 0, 1, ... as full chunks and one last
    // partial one; they lie back to back, so one span holds them all.
    std::span<const uint8_t> sealRun(size_t n) {
        bool first = isZero(counter);
        size_t k = 0;
        for (size_t left = n; left > 0; ++k) {
            size_t len = std::min(left, kMaxPayloadSize);
            sealAt(k, len);
            left -= len;
        }
        size_t from = first ? 0 : saltSize;
        size_t end = saltSize + n + k * (kLengthBlockSize + kTagSize);
        return {buf.get() + from, end - from};
    }

    // Swaps the one-chunk buffer for the bulk one. Only the main ReadFrom loop owns the payload area
    // then (nothing lazily written waits), so only the salt has to move.
    void growToBulk() {
        auto big = std::make_unique_for_overwrite<uint8_t[]>(saltSize + kBulkChunks * kChunkMax);
        std::memcpy(big.get(), buf.get(), saltSize);
        buf = std::move(big);
        bulk = true;
    }

    // One read from `source`, or from `bytes` when there is no source (Write).
    static Result<size_t> take(std::span<const uint8_t>& bytes, std::span<uint8_t> into) {
        if (bytes.empty()) return fail(net::ErrEOF);
        size_t n = std::min(bytes.size(), into.size());
        std::memcpy(into.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        return n;
    }

    asio::awaitable<Result<size_t>> readFrom(net::AsyncReader* source, std::span<const uint8_t> bytes,
                                             size_t& total) {
        total = 0;
        if (auto r = firstUse(); !r) co_return fail(r.error());
        std::optional<Error> err;

        co_await mu.lock();
        {
            std::optional<Held> held(std::in_place, mu);
            if (needFlush) {
                // Read behind the pending bytes and their tag room, so that a Flush meanwhile can seal
                // them in place; then append to whatever is still pending.
                size_t p = pending;
                held.reset();
                std::span<uint8_t> into(payload() + p + kTagSize, kMaxPayloadSize - p);
                Result<size_t> n = 0;
                if (source == nullptr) n = take(bytes, into);
                else n = co_await source->read(into);  // not inside ?: — GCC 12 miscompiles that
                co_await mu.lock();
                held.emplace(mu);
                size_t got = n ? *n : 0;
                if (!n) err = n.error();
                std::memmove(payload() + pending, into.data(), got);
                pending += got;
                total += got;
                if (std::span<const uint8_t> chunk = sealChunk(); !chunk.empty()) {
                    Result<size_t> sent = co_await sink.write(chunk);
                    if (!sent) err = sent.error();
                }
                needFlush = false;
            }
        }

        while (!err) {
            if (bulk && source != nullptr) {
                // One scatter read straight into the payload slots of several chunks.
                std::array<std::span<uint8_t>, kBulkChunks> slots;
                for (size_t k = 0; k < kBulkChunks; ++k) slots[k] = {chunkAt(k) + kLengthBlockSize, kMaxPayloadSize};
                Result<size_t> n = co_await source->readv(slots);
                if (!n) {
                    err = n.error();
                    break;
                }
                total += *n;
                if (*n == 0) continue;
                std::span<const uint8_t> run = sealRun(*n);
                Result<size_t> sent = co_await sink.write(run);
                if (!sent) err = sent.error();
                continue;
            }
            std::span<uint8_t> into(payload(), kMaxPayloadSize);
            Result<size_t> n = 0;
            if (source == nullptr) n = take(bytes, into);
            else n = co_await source->read(into);
            if (!n) {
                err = n.error();
                break;
            }
            pending = *n;
            total += *n;
            if (std::span<const uint8_t> chunk = sealChunk(); !chunk.empty()) {
                Result<size_t> sent = co_await sink.write(chunk);
                if (!sent) err = sent.error();
            }
            // A read that filled a whole chunk: the source keeps up, so read several at a time.
            if (!err && source != nullptr && *n == kMaxPayloadSize) growToBulk();
        }
        if (*err == net::ErrEOF) co_return total;
        co_return fail(wrapv("Failed to read payload: ", *err));
    }
};

Writer::Writer(net::AsyncWriter& sink, const AeadCipher& cipher) : impl_(std::make_unique<Impl>(sink, cipher)) {}
Writer::~Writer() = default;

void Writer::SetSaltGenerator(std::shared_ptr<const SaltGenerator> generator) {
    if (generator) impl_->saltGenerator = std::move(generator);
}

asio::awaitable<Result<size_t>> Writer::write(std::span<const uint8_t> data) {
    size_t total = 0;
    Result<size_t> r = co_await impl_->readFrom(nullptr, data, total);
    co_return r;
}

asio::awaitable<net::CopyResult> Writer::ReadFrom(net::AsyncReader& source) {
    size_t total = 0;
    Result<size_t> r = co_await impl_->readFrom(&source, {}, total);
    net::CopyResult out{static_cast<int64_t>(total), std::nullopt};
    if (!r) out.error = r.error();
    co_return out;
}

asio::awaitable<Result<size_t>> Writer::ReadFrom(net::AsyncReader& source, size_t& total) {
    return impl_->readFrom(&source, {}, total);
}

asio::awaitable<Result<size_t>> Writer::LazyWrite(std::span<const uint8_t> data) {
    Impl& w = *impl_;
    if (auto r = w.firstUse(); !r) co_return fail(r.error());
    co_await w.mu.lock();
    Held held(w.mu);
    size_t done = 0;
    for (;;) {
        size_t k = std::min(data.size() - done, kMaxPayloadSize - w.pending);
        std::memcpy(w.payload() + w.pending, data.data() + done, k);
        w.pending += k;
        done += k;
        if (done == data.size()) {
            w.needFlush = true;
            co_return done;
        }
        Result<size_t> sent = co_await w.sink.write(w.sealChunk());
        if (!sent) co_return fail(sent.error());
    }
}

asio::awaitable<Result<void>> Writer::Flush() {
    Impl& w = *impl_;
    co_await w.mu.lock();
    Held held(w.mu);
    if (!w.needFlush) co_return Result<void>{};
    // Nothing is left in the payload area after this, sent or lost.
    w.needFlush = false;
    if (std::span<const uint8_t> chunk = w.sealChunk(); !chunk.empty()) {
        Result<size_t> sent = co_await w.sink.write(chunk);
        if (!sent) co_return fail(sent.error());
    }
    co_return Result<void>{};
}

// ---- ChunkReader ----

struct ChunkReader::Impl {
    enum class Phase : uint8_t { Salt, Length, Payload };
    // Room for a length block and a full payload block: a sender's whole chunk fits one read.
    static constexpr size_t kBufSize = kChunkMax;
    // A bulk reader whose source keeps the buffer full grows it to hold several chunks.
    static constexpr size_t kBulkBufSize = kBulkChunks * kChunkMax;

    Impl(net::AsyncReader& s, const AeadCipher& c) : source(s), cipher(c) {}

    net::AsyncReader& source;
    AeadCipher cipher;
    std::optional<Aead> aead;
    Nonce counter{};
    // From the salt on: bytes read ahead of need, buf[begin, end) not yet opened. Reads take what
    // the socket has, so one read usually brings a length block and its payload together.
    std::unique_ptr<uint8_t[]> buf;
    size_t bufSize = kBufSize;
    size_t begin = 0;
    size_t end = 0;
    bool mayGrow = false;  // set by a bulk copy
    bool sawFullRead = false;  // one read brought a whole chunk's worth: the source keeps up
    std::array<uint8_t, kMaxSaltSize> salt{};
    size_t saltFilled = 0;
    // Where the reader stands, kept across calls so that a cancelled read resumes without loss.
    Phase phase = Phase::Salt;
    size_t payloadSize = 0;

    size_t need() const { return phase == Phase::Length ? kLengthBlockSize : payloadSize + kTagSize; }

    Error readError(const Error& e) const {
        if (isCancellation(e)) return e;
        if (e == net::ErrEOF) {
            const bool partial = phase == Phase::Salt ? saltFilled > 0 : end > begin || phase == Phase::Payload;
            return partial ? net::ErrUnexpectedEOF : net::ErrEOF;
        }
        if (e == net::ErrUnexpectedEOF) return e;
        switch (phase) {
            case Phase::Salt: return wrapv("failed to read salt: ", e);
            case Phase::Length: return wrapv("failed to read payload size: ", e);
            case Phase::Payload: break;
        }
        return e;
    }

    // Opens the blocks already read ahead up to the next payload; nullopt when a block is still
    // incomplete. Moves no bytes, so payloads handed out before stay valid.
    Result<std::optional<std::span<const uint8_t>>> openBuffered() {
        for (;;) {
            const size_t n = need();
            if (end - begin < n) return std::nullopt;
            std::span<uint8_t> block(buf.get() + begin, n);
            begin += n;
            if (begin == end) begin = end = 0;
            if (phase == Phase::Length) {
                if (auto o = open(block); !o) return fail(wrapv("failed to read payload size: ", o.error()));
                payloadSize = ((size_t{block[0]} << 8) | block[1]) & kMaxPayloadSize;
                phase = Phase::Payload;
                continue;
            }
            phase = Phase::Length;
            if (auto o = open(block); !o) return fail(o.error());
            return std::optional<std::span<const uint8_t>>(std::span<const uint8_t>(block.data(), payloadSize));
        }
    }

    // Makes room for the next block before a read: grows a busy bulk reader's buffer, and moves a
    // partial block to the front when the whole block would not fit behind it.
    void makeRoom() {
        if (mayGrow && sawFullRead && bufSize == kBufSize) {
            auto big = std::make_unique_for_overwrite<uint8_t[]>(kBulkBufSize);
            std::memcpy(big.get(), buf.get() + begin, end - begin);
            buf = std::move(big);
            bufSize = kBulkBufSize;
            end -= begin;
            begin = 0;
        }
        if (begin + need() > bufSize) {
            std::memmove(buf.get(), buf.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
    }

    // Opens the full block in place; the counter moves on whether or not it opens.
    Result<void> open(std::span<uint8_t> sealed) {
        Result<void> r = aead->open(counter, sealed);
        incrementNonce(counter);
        if (!r) return fail(wrapv("failed to decrypt: ", r.error()));
        return {};
    }
};

ChunkReader::ChunkReader(net::AsyncReader& source, const AeadCipher& cipher)
    : impl_(std::make_unique<Impl>(source, cipher)) {}
ChunkReader::~ChunkReader() = default;

asio::awaitable<Result<std::span<const uint8_t>>> ChunkReader::ReadChunk() {
    using Phase = Impl::Phase;
    Impl& r = *impl_;
    if (r.phase == Phase::Salt) {
        // Exactly the salt: nothing of the stream is read before the reader knows its key.
        const std::span<uint8_t> salt(r.salt.data(), r.cipher.SaltSize());
        while (r.saltFilled < salt.size()) {
            Result<size_t> n = co_await r.source.read(salt.subspan(r.saltFilled));
            if (!n) co_return fail(r.readError(n.error()));
            r.saltFilled += *n;
        }
        Result<Aead> a = r.cipher.AeadForSalt(salt);
        if (!a) co_return fail(wrapv("failed to create AEAD: ", a.error()));
        r.aead.emplace(std::move(*a));
        r.buf = std::make_unique_for_overwrite<uint8_t[]>(Impl::kBufSize);
        r.phase = Phase::Length;
    }
    for (;;) {
        Result<std::optional<std::span<const uint8_t>>> chunk = r.openBuffered();
        if (!chunk) co_return fail(chunk.error());
        if (*chunk) co_return **chunk;
        r.makeRoom();
        const std::span<uint8_t> room(r.buf.get() + r.end, r.bufSize - r.end);
        Result<size_t> n = co_await r.source.read(room);
        if (!n) co_return fail(r.readError(n.error()));
        r.end += *n;
        if (*n >= kChunkMax) r.sawFullRead = true;
    }
}

Result<std::optional<std::span<const uint8_t>>> ChunkReader::TakeBuffered() {
    if (impl_->phase == Impl::Phase::Salt) return std::nullopt;
    return impl_->openBuffered();
}

void ChunkReader::AllowGrowth() { impl_->mayGrow = true; }

// ---- Reader ----

Reader::Reader(net::AsyncReader& source, const AeadCipher& cipher) : chunks_(source, cipher) {}

asio::awaitable<Result<size_t>> Reader::read(std::span<uint8_t> buf) {
    if (leftover_.empty()) {
        Result<std::span<const uint8_t>> chunk = co_await chunks_.ReadChunk();
        if (!chunk) co_return fail(chunk.error());
        leftover_ = *chunk;
    }
    size_t n = std::min(buf.size(), leftover_.size());
    if (n > 0) std::memcpy(buf.data(), leftover_.data(), n);
    leftover_ = leftover_.subspan(n);
    co_return n;
}

asio::awaitable<net::CopyResult> Reader::WriteTo(net::AsyncWriter& sink) {
    size_t total = 0;
    Result<size_t> r = co_await WriteTo(sink, total);
    net::CopyResult out{static_cast<int64_t>(total), std::nullopt};
    if (!r) out.error = r.error();
    co_return out;
}

asio::awaitable<Result<size_t>> Reader::WriteTo(net::AsyncWriter& sink, size_t& total) {
    total = 0;
    chunks_.AllowGrowth();
    std::array<std::span<const uint8_t>, kBulkChunks> parts;
    for (;;) {
        if (leftover_.empty()) {
            Result<std::span<const uint8_t>> chunk = co_await chunks_.ReadChunk();
            if (!chunk) {
                if (chunk.error() == net::ErrEOF) co_return total;
                co_return fail(chunk.error());
            }
            leftover_ = *chunk;
            if (leftover_.empty()) continue;  // an empty chunk has nothing to hand on
        }
        // Chunks already read ahead go along in the same write; a bad one fails after the good
        // ones before it were handed on, as if read one by one.
        size_t count = 0;
        parts[count++] = leftover_;
        std::optional<Error> bad;
        while (count < parts.size()) {
            Result<std::optional<std::span<const uint8_t>>> more = chunks_.TakeBuffered();
            if (!more) {
                bad = more.error();
                break;
            }
            if (!*more) break;
            if (!(*more)->empty()) parts[count++] = **more;
        }
        Result<size_t> n = 0;
        if (count == 1) {
            n = co_await sink.write(leftover_);
        } else {
            const std::span<const std::span<const uint8_t>> gather(parts.data(), count);
            n = co_await sink.writev(gather);
        }
        if (!n) co_return fail(n.error());
        leftover_ = {};
        total += *n;
        if (bad) co_return fail(*bad);
    }
}

}  // namespace tarvex::shadowsocks
