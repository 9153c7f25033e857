#include "net/stream.h"

#include <boost/asio/error.hpp>

namespace tarvex::net {

asio::awaitable<Result<void>> readFull(AsyncReader& reader, std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        Result<size_t> n = co_await reader.read(buf.subspan(got));
        if (!n) {
            if (n.error().is(ErrEOF) && got > 0) co_return fail(ErrUnexpectedEOF);
            co_return fail(n.error());
        }
        got += *n;
    }
    co_return Result<void>{};
}

Error fromErrorCode(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return ErrEOF;
    if (ec == asio::error::operation_aborted) return ErrCanceled;
    return Error(ec.message());
}

}  // namespace tarvex::net
