/*
 * Checks the enum name look-ups in both states of the library: first with the name tables built,
 * then with them freed, when fixed fallbacks answer. The second test changes tables that the whole
 * process shares, so it rebuilds them before it ends.
 */
#include "media/element/elem_types.h"

#include <gtest/gtest.h>

#include "media/internal/modules.h"
#include "media/library_init.h"

namespace media {
namespace {

TEST(ElemTypesTest, NamesBothWays) {
  EXPECT_EQ(FadeTypeToName(FadeTypeDBLinear), L"DBLinear");
  // 7 is no enumerator: with tables built it gives the empty name, not the "None" that stands for
  // missing tables.
  EXPECT_EQ(FadeTypeToName(static_cast<FadeType>(7)), L"");
  EXPECT_EQ(FadeTypeNameToEnum(L"linear"), FadeTypeNone);  // exact case only
  EXPECT_EQ(FadeTypeNameToEnum(L"Linear"), FadeTypeLinear);
  EXPECT_EQ(MediaElemTypeNameToEnum(L"Movie"), MediaElemTypeMovie);
  EXPECT_EQ(MediaElemTypeToName(static_cast<MediaElemType>(5)), L"");
  EXPECT_EQ(PhonoElemTypeToName(PhonoElemTypeNews), L"News");
  EXPECT_EQ(PhonoElemTypeNameToEnum(L""), PhonoElemTypeUndefined);
}

// The module ends through a private guard whose starts do nothing: the process's own tables
// are the ones freed, and the test builds them again afterwards.
void NoInit() {}
constexpr impl::LibraryModule kEndOnly[] = {
    {"gain_type", NoInit, impl::term_module_gain_type},
    {"media_elem", NoInit, impl::term_module_media_elem},
};

TEST(ElemTypesTest, FallbacksWhileTheTablesAreGone) {
  cmn::sync::SingleInitAndSingleTerm guard;
  impl::RegisterLibraryUser(guard, kEndOnly);
  // This release runs the two end functions; if it fails, the test stops here, before the fallback
  // checks.
  ASSERT_TRUE(impl::ReleaseLibraryUser(guard, kEndOnly));
  EXPECT_EQ(FadeTypeToName(FadeTypeLinear), L"None");
  EXPECT_EQ(MediaElemTypeToName(MediaElemTypePhono), L"Invalid");
  EXPECT_EQ(PhonoElemTypeToName(PhonoElemTypeMusic), L"Undefined");
  EXPECT_EQ(FadeTypeNameToEnum(L"DBLinear"), FadeTypeNone);
  EXPECT_EQ(MediaElemTypeNameToEnum(L"Movie"), MediaElemTypeInvalid);
  EXPECT_EQ(PhonoElemTypeNameToEnum(L"News"), PhonoElemTypeUndefined);
  // Later tests in this process read the same tables.
  impl::init_module_gain_type();
  impl::init_module_media_elem();
  EXPECT_EQ(FadeTypeToName(FadeTypeLinear), L"Linear");
  EXPECT_EQ(PhonoElemTypeToName(PhonoElemTypeMusic), L"Music");
}

}  // namespace
}  // namespace media
