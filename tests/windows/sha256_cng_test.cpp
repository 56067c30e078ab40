// SHA-256 through the system's CNG: the published test vectors, fed whole and
// in uneven pieces, and files longer than one read block.
#include "update/release_manifest.hpp"
#include "update/sha256.hpp"
#include "update_fixture.hpp"

#include <gtest/gtest.h>

namespace kavori::update {
namespace {

struct Vector {
  std::string message;
  std::string digest;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

TEST(Sha256Cng, GivesThePublishedDigestsWholeAndInPieces) {
  for (const Vector& v : vectors()) {
    EXPECT_EQ(sha256_hex(v.message), v.digest) << v.message.size() << " bytes";
    for (std::size_t piece : {1u, 63u, 64u, 65u, 4099u}) {
      Sha256 h;
      for (std::size_t at = 0; at < v.message.size(); at += piece) h.add(std::string_view(v.message).substr(at, piece));
      EXPECT_EQ(h.hex_digest(), v.digest) << v.message.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256Cng, DigestsOfFilesMatchAcrossReadBlocks) {
  test::TempFolder folder;
  for (const Vector& v : vectors()) {
    test::write_file(folder / "file.bin", v.message);
    EXPECT_EQ(sha256_file(folder / "file.bin"), v.digest);
  }
  // Two read blocks and a bit: the million-'a' vector repeated is no vector,
  // so compare against the digest of the same bytes in memory.
  std::string big(3 * 1048576 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 3);
  test::write_file(folder / "big.bin", big);
  EXPECT_EQ(sha256_file(folder / "big.bin"), sha256_hex(big));
  EXPECT_NE(sha256_hex(big), sha256_hex(big.substr(1)));
}

}  // namespace
}  // namespace kavori::update
