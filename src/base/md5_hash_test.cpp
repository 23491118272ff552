/*
 * Checks the digest code against known values, against itself and against the system's md5sum. The
 * in-memory tests cover published vectors, wide text, feeding in pieces and the comparison
 * operators. The file tests write into a temporary folder and compare the file digest with one
 * obtained another way. Expected digests in lower case go through Upper first, since the class
 * returns upper-case hex.
 */
#include "base/md5_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"

namespace {

// The lambda takes unsigned char because toupper is undefined for negative values other than EOF,
// which a plain char can hold.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Md5Test, Rfc1321Vectors) {
  struct Case { const char* message; const char* digest; };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const std::string m = c.message;
    EXPECT_EQ(cmn::CalculateMD5BufferHash(m.data(), m.size()), Upper(c.digest)) << m;
    cmn::MD5Hash h;
    EXPECT_TRUE(h.CalculateHash(m));
    EXPECT_EQ(h.GetHashAsString(), Upper(c.digest)) << m;
  }
  EXPECT_EQ(cmn::CalculateMD5BufferHash(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Md5Test, WideTextIsHashedAsUtf32) {
  // The expected input is spelled out byte by byte, so the test does not depend on how wchar_t
  // lies in memory.
  const unsigned char utf32abc[12] = {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0x63, 0, 0, 0};
  const std::string expected = cmn::CalculateMD5BufferHash(utf32abc, sizeof utf32abc);
  EXPECT_EQ(cmn::CalculateMD5StringHash(L"abc"), expected);
  // This is the digest of the narrow "abc"; a match would mean the wide text had been narrowed
  // before hashing.
  EXPECT_NE(expected, "900150983CD24FB0D6963F7D28E17F72");
  cmn::MD5Hash h;
  h.CalculateHash(std::wstring(L"abc"));
  EXPECT_EQ(h.GetHashAsString(), expected);
  EXPECT_THROW(cmn::CalculateMD5StringHash(nullptr), std::logic_error);
}

TEST(Md5Test, PiecesAndBlockBoundaries) {
  std::string message(1000, 0);
  // The factor 31 is odd, so byte values repeat only after 256 positions. Neighbouring 64-byte
  // blocks therefore differ, and a skipped or repeated block changes the digest.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 31 + 7);
  // Lengths around the padding boundary: 55 bytes fit the length in one block, 56 need two.
  for (size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
    cmn::MD5Hash whole;
    whole.CalculateHash(message.data(), length);
    // Pieces of 1 fill the buffer slowly, 63 and 65 make calls straddle block ends at shifting
    // offsets, and 64 stays aligned. At length 0 the feeding loop never runs, so a fresh object is
    // completed with no input.
    for (size_t piece : {1, 63, 64, 65}) {
      cmn::MD5Hash fed;
      for (size_t at = 0; at < length; at += piece)
        fed.ProcessDataToHash(message.data() + at, std::min(piece, length - at));
      fed.CompleteHash();
      EXPECT_EQ(fed.GetHashAsString(), whole.GetHashAsString()) << length << " by " << piece;
    }
  }
  // Known digests either side of the boundary: 55 and 56 bytes of 'a'.
  EXPECT_EQ(cmn::CalculateMD5BufferHash(std::string(55, 'a').data(), 55), "EF1772B6DFF9A122358552954AD0DF65");
  EXPECT_EQ(cmn::CalculateMD5BufferHash(std::string(56, 'a').data(), 56), "3B0C8AC703F828B04C6C197006D17218");
}

TEST(Md5Test, CompletionAndComparison) {
  cmn::MD5Hash a, b;
  EXPECT_EQ(a.GetHashDataPtr(), nullptr);
  EXPECT_EQ(a.GetHashAsString(), "");
  EXPECT_TRUE(a == b);  // neither completed
  EXPECT_FALSE(a < b);
  b.CalculateHash("x", 1);
  ASSERT_NE(b.GetHashDataPtr(), nullptr);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  cmn::MD5Hash c;
  c.CalculateHash("y", 1);
  EXPECT_NE(b, c);
  // Exactly one direction holds for different digests; which one is left open, as it depends on
  // the digest bytes.
  EXPECT_TRUE((b < c) != (c < b));
  cmn::MD5Hash d;
  d.CalculateHash("x", 1);
  EXPECT_EQ(b, d);
  EXPECT_FALSE(b < d);

  const std::string before = b.GetHashAsString();
  b.CompleteHash();  // a second close leaves the digest alone
  EXPECT_EQ(b.GetHashAsString(), before);
  // A reset object must be indistinguishable from one that was never completed, here a.
  b.ResetHash();
  EXPECT_EQ(b.GetHashDataPtr(), nullptr);
  EXPECT_EQ(b, a);
}

class Md5FileTest : public ::testing::Test {
 protected:
  std::wstring Write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned.
    std::ofstream(_tmp.Path(name), std::ios::binary) << content;
    return _tmp.PathW(name);
  }
  testing_fs::TempFolder _tmp;
};

TEST_F(Md5FileTest, SmallFiles) {
  std::string content(65'537, 0);  // one byte past the read chunk: two reads
  // 251 does not divide the chunk size: byte 65,536 has the value 25 while byte 0 has 0. Hashing a
  // stale first byte in the second read would therefore show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const std::wstring path = Write("two_reads.bin", content);
  cmn::MD5Hash h;
  EXPECT_TRUE(h.CalculateFileHash(path.c_str()));
  EXPECT_EQ(h.GetHashAsString(), cmn::CalculateMD5BufferHash(content.data(), content.size()));
  EXPECT_EQ(cmn::CalculateMD5FileHash(path.c_str()), h.GetHashAsString());

  // An empty file, a missing one and a folder have no hash; the object is left incomplete.
  const std::wstring empty = Write("empty.bin", "");
  // h still holds the previous file's digest here, so the null pointer below proves that a failed
  // call discards it.
  EXPECT_FALSE(h.CalculateFileHash(empty.c_str()));
  EXPECT_EQ(h.GetHashDataPtr(), nullptr);
  EXPECT_EQ(cmn::CalculateMD5FileHash(empty.c_str()), "");
  EXPECT_EQ(cmn::CalculateMD5FileHash(_tmp.PathW("missing.bin").c_str()), "");
  EXPECT_EQ(cmn::CalculateMD5FileHash(_tmp.PathW("").c_str()), "");
  EXPECT_FALSE(h.CalculateFileHash(nullptr));
}

// Hashes 100 MiB, which takes many reads, and compares the result with an independent
// implementation. The test needs md5sum on the path.
TEST_F(Md5FileTest, LargeFileMatchesMd5sum) {
  const std::string path = _tmp.Path("large.bin");
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    uint32_t x = 12345;
    for (int block = 0; block < 100; ++block) {
      for (char& c : chunk) {
        // A fixed seed gives the same file on each run. The top byte is used because the low bits
        // of such a generator repeat after short periods.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  std::string reference;
  {
    // The stream above went out of scope with its block, so md5sum sees the complete file.
    FILE* p = popen(("md5sum '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    // A non-zero status means the command failed, and its output is then not used as a reference.
    ASSERT_EQ(pclose(p), 0);
    // The digest is the first 32 characters of the line; the file name follows it.
    reference = Upper(std::string(line, 32));
  }
  EXPECT_EQ(cmn::CalculateMD5FileHash(_tmp.PathW("large.bin").c_str()), reference);
}

}  // namespace
