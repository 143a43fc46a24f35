/*
 * Digests are checked against published values, and the stream against the one-shot function.
 */
#include "common/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(common::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(common::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  common::Sha256Digest d = common::sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(Digest, StreamInPiecesEqualsOneShot) {
  const std::string text(10000, 'x');
  // SHA-256 works on blocks of 64 bytes: pieces of 7 straddle the block borders, 4096 fills whole
  // blocks, and the last size adds everything at once.
  for (size_t piece : {size_t(1), size_t(7), size_t(4096), text.size()}) {
    SCOPED_TRACE(piece);
    common::Sha256Stream stream;
    for (size_t at = 0; at < text.size(); at += piece) stream.add(std::string_view(text).substr(at, piece));
    EXPECT_EQ(stream.hex(), common::sha256Hex(text));
  }
  // A stream that was given nothing must still finish, with the digest of empty input.
  common::Sha256Stream empty;
  EXPECT_EQ(empty.hex(), common::sha256Hex(""));
}

}  // namespace
