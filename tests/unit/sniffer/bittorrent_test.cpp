/*
 * Checks the BitTorrent sniffer against its handshake. Every prefix shorter than 20 bytes is
 * undecided, and the first 20 bytes decide. Input that differs anywhere in those 20 bytes is
 * rejected with ErrNotBittorrentHeader.
 */
#include <gtest/gtest.h>

#include "sniff_helpers.h"
#include "sniffer/bittorrent/sniffer.h"

namespace tarvex::sniffer::bittorrent {
namespace {

using testing::span;

// The length byte 0x13 (19) is followed by the 19-letter protocol name, 8 reserved zero bytes and
// 40 filler bytes, 68 bytes in all.
const std::string kHandshake = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0') + std::string(40, 'h');

TEST(BitTorrentSniff, EveryPrefixUnder20IsUndecidedAndThe20thByteDecides) {
    for (size_t n = 0; n < 20; ++n) {
        SniffAnswer got = Sniff(span(std::string_view(kHandshake).substr(0, n)));
        ASSERT_FALSE(got) << n;
        EXPECT_EQ(got.error(), ErrUndecided) << n;
    }
    // Lengths 20, 28 (just past the reserved bytes) and 68 all give the same result, so the
    // reserved and filler bytes do not change the answer.
    for (size_t n : {size_t{20}, size_t{28}, kHandshake.size()}) {
        SniffAnswer got = Sniff(span(std::string_view(kHandshake).substr(0, n)));
        ASSERT_TRUE(got) << n;
        EXPECT_EQ((*got)->Protocol(), "bittorrent");
        // A BitTorrent result carries no domain.
        EXPECT_EQ((*got)->Domain(), "");
    }
    std::string wrongLast = kHandshake.substr(0, 20);
    // Changing only the 20th byte turns the decision into a rejection, so the last letter of the
    // name is compared too.
    wrongLast[19] = 'L';
    SniffAnswer got = Sniff(span(wrongLast));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrNotBittorrentHeader);
}

TEST(BitTorrentSniff, Rejects) {
    const std::string cases[] = {
        std::string("\x12") + "BitTorrent protocol",  // wrong length byte
        std::string("\x13") + "bittorrent protocol",  // case matters
        std::string("\x13") + "BitTorrent_protocol",
        std::string(20, '\0'),
        "GET / HTTP/1.1\r\nHost: x\r\n",
    };
    for (const std::string& c : cases) {
        SniffAnswer got = Sniff(span(c));
        ASSERT_FALSE(got) << c;
        EXPECT_EQ(got.error(), ErrNotBittorrentHeader);
        EXPECT_EQ(got.error().what(), "not bittorrent header");
    }
}

}  // namespace
}  // namespace tarvex::sniffer::bittorrent
