/*
 * Checks how stream identities compare, clear and share their descriptor. The cases contrast plain
 * calls, which detach one holder, with Unsafe calls, which show through every copy.
 */
#include "media/format/media_stream_id.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace media {
namespace {

TEST(MediaStreamIdTest, EqualityFollowsTheText) {
  MediaStreamID a(L"stream-1"), b(L"stream-1"), c(L"stream-2");
  EXPECT_TRUE(a == b);  // different descriptors, same text
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == a.Clone());
  EXPECT_TRUE(MediaStreamID() == MediaStreamID());
  EXPECT_FALSE(MediaStreamID() < MediaStreamID());
  EXPECT_TRUE(MediaStreamID() < a);
  EXPECT_FALSE(a < MediaStreamID());
  // Which of the two comes first depends on the hash, so the test only requires that exactly one
  // comparison holds.
  EXPECT_NE(a < c, c < a);
  EXPECT_EQ(0u, MediaStreamID().GetHash());
  EXPECT_EQ(L"", MediaStreamID().GetStreamId());
}

TEST(MediaStreamIdTest, EmptyTextIsClearedYetDiffersFromNone) {
  MediaStreamID id;
  id.SetStreamId(L"");
  EXPECT_TRUE(id.IsCleared());
  EXPECT_TRUE(MediaStreamID().IsCleared());
  EXPECT_FALSE(id == MediaStreamID());
  // The constructor, unlike the setter, turns an empty text into a new UUID.
  EXPECT_FALSE(MediaStreamID(L"").IsCleared());
}

TEST(MediaStreamIdTest, UnsafeChangesAreSeenByEveryCopy) {
  MediaStreamID a(L"x");
  MediaStreamID shared = a;
  // Drops only this holder's pointer; the copy keeps the descriptor and its text.
  a.ClearStreamId();
  EXPECT_TRUE(a.IsCleared());
  EXPECT_EQ(L"x", shared.GetStreamId());

  MediaStreamID other = shared;
  shared.ClearStreamIdUnsafe();
  EXPECT_TRUE(other.IsCleared());
  shared.SetStreamIdUnsafe(L"y");
  EXPECT_EQ(L"y", other.GetStreamId());
  EXPECT_TRUE(other == MediaStreamID(L"y"));  // rehashed in place
  shared.SetRandomStreamIdUnsafe();
  EXPECT_EQ(shared.GetStreamId(), other.GetStreamId());

  // Taken before the next in-place change, which must reach the holders sharing the descriptor but
  // not the clone.
  MediaStreamID clone = other.Clone();
  other.SetStreamIdUnsafe(L"z");
  EXPECT_NE(L"z", clone.GetStreamId());
}

TEST(MediaStreamIdTest, NewIdsAreUpperCaseUuidTexts) {
  MediaStreamDesc desc;
  const std::wstring& text = desc.GetStreamId();
  // One character fewer than the usual 36-character UUID text, so code that parses these ids
  // cannot assume the standard form.
  ASSERT_EQ(35u, text.size());
  for (wchar_t ch : text) EXPECT_TRUE(ch == L'-' || std::iswdigit(ch) || std::iswupper(ch)) << text;
  MediaStreamID a, b;
  // Two generated texts must differ, and so must their hashes, which the next line compares.
  EXPECT_FALSE(a.SetRandomStreamId() == b.SetRandomStreamId());
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace media
