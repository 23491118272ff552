/*
 * Checks how ErrInfo records collect, format, share and log errors, and how the os helpers
 * describe system codes. A record logs its error when it is destroyed, so tests that count log
 * records build them in an inner block and look at the log only after it closes. Copying,
 * assigning or adding an error to another record passes on the duty to log and leaves the source
 * silent. Tests about other things silence or clear their records before they end.
 */
#include "base/err_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/testing/recording_debug_log.h"

namespace {

using Records = std::vector<std::wstring>;

class ErrInfoTest : public ::testing::Test {
 protected:
  testing_log::ScopedProcessLog log;
};

TEST_F(ErrInfoTest, FreshRecordIsSuccessAndLogsNothing) {
  {
    ErrInfo err("F", "f.cpp", 1);
    EXPECT_TRUE(err.IsOk());
    EXPECT_TRUE(static_cast<bool>(err));
    EXPECT_EQ(err.GetErrorCode(), 0u);
    EXPECT_EQ(err.GetErrorType(), 0u);
    // Compares addresses, not text: a record without an error hands out the shared static string
    // instead of one of its own.
    EXPECT_EQ(&err.GetErrorStr(), &ErrInfo::_EmptyString);
    EXPECT_EQ(err.GetErrorText(), L"");
    EXPECT_TRUE(err.SetErrorDirect().IsOk());
    std::vector<std::wstring> list{L"stale"};
    EXPECT_EQ(err.GetErrorsStrList(list), 0u);
    EXPECT_TRUE(list.empty());
  }
  EXPECT_TRUE(log->Records().empty());
}

TEST_F(ErrInfoTest, TextFormats) {
  ErrInfo api("Open", "a/b", 42);
  api.ApiError(13, L"cannot open");
  // The description comes from the same helper because the system's wording can vary. The code is
  // printed in decimal and then in hex, 13 as D.
  EXPECT_EQ(api.GetErrorText(), L" ErrType=1 ErrCode=13/Dh (" + os::SystemErrCodeTextW(13) +
                                    L") ErrStr=cannot open Method=Open File=a/b Line=42");
  EXPECT_EQ(os::SystemErrCodeTextW(13).rfind(L"13: ", 0), 0u);
  EXPECT_EQ(api.GetErrorTextShort(),
            L" ErrType=1 ErrCode=13/Dh (" + os::SystemErrCodeTextW(13) + L") ErrStr=cannot open");

  // The records are filled by index after the table is built, so the order of the rows must match
  // the calls below. 2147483648 is one above the largest signed 32-bit value and has to print as a
  // positive number.
  struct Case { ErrInfo err; std::wstring full; std::wstring brief; };
  Case cases[] = {
      {ErrInfo("M", "x.cpp", -3), L" ErrType=6 ErrCode=2147483648/80000000h ErrStr=big Method=M File=x.cpp Line=-3",
       L" ErrType=6 ErrCode=2147483648/80000000h ErrStr=big"},
      {ErrInfo("M", "x.cpp", 7), L" ErrType=2 ErrCode=0/0h Method=M File=x.cpp Line=7", L" ErrType=2 ErrCode=0/0h"},
      {ErrInfo("M", "x.cpp", 7), L" ErrStr=plain Method=M File=x.cpp Line=7", L" ErrStr=plain"},
      // An empty text makes an error of kind 3 whose short text is empty.
      {ErrInfo("M", "x.cpp", 7), L" Method=M File=x.cpp Line=7", L""},
  };
  cases[0].err.GenericError(2147483648u, "big");
  cases[1].err.HResError(0, std::wstring());
  cases[2].err.SetErrorDirect(std::string("plain"));
  cases[3].err.AddError(L"");
  for (auto& c : cases) {
    EXPECT_FALSE(c.err.IsOk());
    EXPECT_EQ(c.err.GetErrorText(), c.full);
    EXPECT_EQ(c.err.GetErrorTextShort(), c.brief);
    c.err.Silent();
  }
  EXPECT_EQ(cases[3].err.GetErrorType(), 3u);
  api.Silent();
}

TEST_F(ErrInfoTest, ErrorIsLoggedOnceByItsLastHolder) {
  {
    ErrInfo a("A", "a.cpp", 1);
    a.StrError("first");
    ErrInfo b("B", "b.cpp", 2);
    // The assignment passes the duty to log from a to b, and the copy into c passes it on again,
    // so three holders produce one record.
    b = a;
    EXPECT_TRUE(a.IsSilent());
    EXPECT_FALSE(b.IsSilent());
    b.AddError(L"second");  // the data is shared, not copied
    EXPECT_EQ(a.GetErrorStr(), L"first\r\nsecond");
    ErrInfo c(b);
    EXPECT_TRUE(b.IsSilent());
  }
  // Method, File and Line are those of a, where the error began, not those of the later holders.
  EXPECT_EQ(log->Records(), Records{L" ErrStr=first\r\nsecond Method=A File=a.cpp Line=1"});
}

TEST_F(ErrInfoTest, AssigningOverAnErrorDoesNotLogTheOldOne) {
  {
    ErrInfo old("Old", "o.cpp", 1);
    old.StrError("old");
    ErrInfo fresh("New", "n.cpp", 2);
    fresh.StrError("new");
    old = fresh;
  }
  EXPECT_EQ(log->Records(), Records{L" ErrStr=new Method=New File=n.cpp Line=2"});
}

TEST_F(ErrInfoTest, AddingToASuccessTakesTheError) {
  {
    ErrInfo r("R", "r.cpp", 1);
    ErrInfo e("E", "e.cpp", 2);
    e.StrError("failed");
    // With no error of its own, r takes over the one in e, including the place it came from.
    r += e;
    EXPECT_FALSE(r.IsOk());
    EXPECT_FALSE(r.IsSilent());
    EXPECT_TRUE(e.IsSilent());
  }
  EXPECT_EQ(log->Records(), Records{L" ErrStr=failed Method=E File=e.cpp Line=2"});
}

TEST_F(ErrInfoTest, ChainedErrorsLogInOrderAfterTheMainOne) {
  {
    ErrInfo a("A", "a.cpp", 1);
    a.StrError("a");
    ErrInfo b("B", "b.cpp", 2);
    b.StrError("b");
    ErrInfo c("C", "c.cpp", 3);
    c.StrError("c");
    ErrInfo none("N", "n.cpp", 4);
    a += b;
    a += c;
    a += none;  // nothing to append
    a += a;     // a record never chains its own data
    EXPECT_EQ(a.GetErrorStr(), L"a");
    std::vector<std::wstring> list;
    EXPECT_EQ(a.GetErrorsStrList(list), 3u);
    EXPECT_EQ(list, (Records{L"a", L"b", L"c"}));
    EXPECT_TRUE(b.IsSilent());
  }
  EXPECT_EQ(log->Records(), (Records{L" ErrStr=a Method=A File=a.cpp Line=1",
                                     L" ErrStr=b Method=B File=b.cpp Line=2",
                                     L" ErrStr=c Method=C File=c.cpp Line=3"}));
}

TEST_F(ErrInfoTest, AddingASilentRecordSilencesTheSum) {
  {
    ErrInfo a("A", "a.cpp", 1);
    a.StrError("a");
    ErrInfo b("B", "b.cpp", 2);
    b.StrError("b");
    // The silence has to be set before the addition: it then spreads to a, which had been due to
    // log its own error.
    b.Silent();
    a += b;
    EXPECT_TRUE(a.IsSilent());
    EXPECT_TRUE(a.Data().chained.front().IsSilent());
  }
  EXPECT_TRUE(log->Records().empty());
}

TEST_F(ErrInfoTest, LevelAndMissingLogDecideWhetherToWrite) {
  // Each record here is a temporary, destroyed at the end of its own statement, so it meets the
  // level set just before it: 0 lets the error through and -1 stops it.
  log->SetLogLevel(0);
  { ErrInfo("L", "l.cpp", 1).StrError("at level 0"); }
  log->SetLogLevel(-1);
  { ErrInfo("L", "l.cpp", 2).StrError("negative level"); }
  EXPECT_EQ(log->Records(), Records{L" ErrStr=at level 0 Method=L File=l.cpp Line=1"});

  // A process without a log: nothing written, no crash, "\r\n" joins lines.
  auto previous = cmn::SetProcessDebugLogProvider([] { return std::shared_ptr<IDebugLog>(); });
  {
    // The record must also die inside this block, while the provider still returns no log, so that
    // both the joining and the destructor run without one.
    ErrInfo err("L", "l.cpp", 3);
    err.AddError(L"x").AddError(L"y");
    EXPECT_EQ(err.GetErrorStr(), L"x\r\ny");
  }
  cmn::SetProcessDebugLogProvider(previous);
}

TEST_F(ErrInfoTest, AddErrorJoinsWithTheLogsNewLineAndKeepsTheKind) {
  log->NewLine = L"\r\n    ";
  ErrInfo err("F", "f.cpp", 1);
  err.AddError(L"one").AddError(std::wstring(L"two"));
  EXPECT_EQ(err.GetErrorType(), 3u);
  EXPECT_EQ(err.GetErrorStr(), L"one\r\n    two");
  ErrInfo api("F", "f.cpp", 2);
  // Adding text to an API error keeps type 1 and code 2, while the fresh record above became type
  // 3.
  api.ApiError(2, "missing").AddError(L"more");
  EXPECT_EQ(api.GetErrorType(), 1u);
  EXPECT_EQ(api.GetErrorCode(), 2u);
  err.Silent();
  api.Silent();
}

TEST_F(ErrInfoTest, BadInputLeavesTheRecordUnchanged) {
  ErrInfo err("F", "f.cpp", 1);
  err.StrError(L"kept");
  // C0 80 is an overlong form of the zero character and FF can't occur in UTF-8 at all, so both
  // conversions throw. The type staying 3 rather than 1 shows that a failed call leaves nothing
  // half set.
  EXPECT_THROW(err.ApiError(5, "\xC0\x80"), std::range_error);
  EXPECT_THROW(err.StrError(std::string("\xFF")), std::range_error);
  EXPECT_THROW(err.ApiError(5, static_cast<const wchar_t*>(nullptr)), std::logic_error);
  EXPECT_THROW(err.AddError(static_cast<const wchar_t*>(nullptr)), std::logic_error);
  EXPECT_EQ(err.GetErrorType(), 3u);
  EXPECT_EQ(err.GetErrorStr(), L"kept");
  err.Silent();
}

TEST_F(ErrInfoTest, ApiLastErrorTakesErrno) {
  ErrInfo err("F", "f.cpp", 1);
  // errno is set right before the call because other library calls may overwrite it; EACCES is 13
  // on Linux.
  errno = EACCES;
  err.ApiLastError(std::wstring(L"denied"));
  EXPECT_EQ(err.GetErrorCode(), 13u);
  EXPECT_EQ(err.GetErrorType(), 1u);
  err.ClearError();
  EXPECT_TRUE(err.IsOk());
}

TEST_F(ErrInfoTest, ExceptionCarriesUtf8Text) {
  ErrInfo err("F", "f.cpp", 9);
  err.StrError(L"\x416");
  EXPECT_STREQ(ErrException(err).what(), " ErrStr=\xD0\x96 Method=F File=f.cpp Line=9");
  EXPECT_STREQ(ErrException(std::wstring(L"\x416")).what(), "\xD0\x96");
  EXPECT_STREQ(ErrException(std::string("plain")).what(), "plain");
  err.Silent();
}

TEST(SysErrCodeTest, Predicates) {
  struct Case { long code; bool notFound; bool denied; bool noMore; };
  // Code 0 means success and also the end of a directory listing, so two predicates are true for
  // it.
  const Case cases[] = {
      {0, false, false, true},
      {2, true, false, false},   // ENOENT: a missing file is "not found" too
      {20, true, false, false},
      {13, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::isPathOrFileNotFound(c.code), c.notFound) << c.code;
    EXPECT_EQ(os::isAccessDenied(c.code), c.denied) << c.code;
    EXPECT_EQ(os::isNoMoreFiles(c.code), c.noMore) << c.code;
    EXPECT_EQ(os::isSuccess(c.code), c.code == 0) << c.code;
    EXPECT_FALSE(os::isRecoverableScanDir(c.code));
  }
  EXPECT_EQ(os::getInvalidSysErrCode(), 2147483648L);
  EXPECT_TRUE(os::isInvalid(os::getInvalidSysErrCode()));
  errno = 7;
  EXPECT_EQ(os::GetLastSysErrCode(), 7);
}

TEST(SysErrCodeTest, DescriptionFitsItsBuffer) {
  const std::string description = std::strerror(EACCES);
  char small[12];
  // Size 12 leaves 11 characters beside the terminator and yields the bare description. With 13
  // the "13: " prefix appears and the description is cut to the 8 characters left.
  EXPECT_EQ(std::string(os::SystemErrCodeText(13, small, sizeof small)),
            description.substr(0, 11));
  char bigger[13];
  EXPECT_EQ(std::string(os::SystemErrCodeText(13, bigger, sizeof bigger)),
            ("13: " + description).substr(0, 12));
  char tiny[1];
  EXPECT_STREQ(os::SystemErrCodeText(13, tiny, 1), "");
  char large[512];
  EXPECT_EQ(std::string(os::SystemErrCodeText(13, large, sizeof large)), "13: " + description);
  EXPECT_EQ(os::SystemErrCodeText(13), "13: " + description);
  EXPECT_EQ(os::SystemErrCodeText(-1).rfind("-1: ", 0), 0u);

  wchar_t wide[1] = {L'x'};
  EXPECT_EQ(os::SystemErrCodeText(13, wide, 1)[0], L'\0');
  wchar_t wide4[4];
  EXPECT_EQ(std::wstring(os::SystemErrCodeText(13, wide4, 4)), L"13:");
  std::wstring out;
  os::SystemErrCodeText(13, out);
  EXPECT_EQ(out, os::SystemErrCodeTextW(13));
}

}  // namespace
