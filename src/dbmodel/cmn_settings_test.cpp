/*
 * Checks settings records from three sides: creation by type, their JSON form, and their files,
 * including what is left on disk when a save or append fails. Most tests write through a record
 * and then read the raw bytes with plain streams, so a mistake shared by saving and reading can't
 * hide. Two tests need processes of their own: one kills a child in the middle of a save, the
 * other fills a tiny file system mounted in a child. Both expect whole file contents afterwards,
 * not a mixture.
 */
#include "dbmodel/cmn_settings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/child_process.h"
#include "base/testing/temp_folder.h"
#include "dbmodel/testing/json_text.h"

namespace {

using namespace VelmarDbServiceCommon;
using testing_dbmodel::ReadError;
using testing_dbmodel::Text;

// A missing file also gives an empty string, so tests that care about existence open the stream
// themselves.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file when
  // the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::wstring ErrorOf(ErrInfo err) {
  err.Silent();
  return err.GetErrorStr();
}

TEST(SettingsTest, CreateByType) {
  // 5 is one past DecroSettings, the last kind.
  for (auto type : {SettingTypes::Undefined, static_cast<SettingTypes>(5)})
    EXPECT_EQ(CreateSettingsByType(type), nullptr);
  auto text = CreateSettingsByType(SettingTypes::CmnSettings);
  // The cast names the most derived class: a plain TextSettings would pass a cast to TextSettings
  // but fails this one.
  ASSERT_NE(dynamic_cast<CommonSettings*>(text.get()), nullptr);
  EXPECT_EQ(text->type, SettingTypes::CmnSettings);
  EXPECT_EQ(text->storage_type, SettingStorageTypes::DbStorage);
  EXPECT_NE(dynamic_cast<DecroSettings*>(CreateSettingsByType(SettingTypes::DecroSettings).get()), nullptr);
  EXPECT_NE(dynamic_cast<TextSettings*>(CreateSettingsByType(SettingTypes::TextSettings).get()), nullptr);
  EXPECT_NE(dynamic_cast<BinarySettings*>(CreateSettingsByType(SettingTypes::BinarySettings).get()), nullptr);
}

TEST(SettingsTest, JsonForm) {
  TextSettings text;
  text.key = L"k";
  text.time_stamp = 5;
  // The members set above must fall back to their defaults, as the JSON carries nothing but the
  // type.
  EXPECT_EQ(ReadError(text, LR"({"type":"TextSettings"})"), L"");
  EXPECT_EQ(text.key, L"");
  EXPECT_EQ(text.time_stamp, 0u);
  EXPECT_EQ(text.type, SettingTypes::TextSettings);
  EXPECT_EQ(text.storage_type, SettingStorageTypes::DbStorage);
  EXPECT_FALSE(text.text.has_value());
  EXPECT_EQ(Text(text),
            LR"({"fail_if_exists":false,"key":"","storage_type":"DbStorage","time_stamp":0,"type":"TextSettings"})");

  // 9 has no name in the conversion table, so the type comes out as "". Keys are in alphabetical
  // order, which puts text_data before time_stamp although the payload is written last.
  text.type = static_cast<SettingTypes>(9);
  text.text = L"т";
  text.storage_type = SettingStorageTypes::DiskStorage;
  EXPECT_EQ(Text(text),
            LR"({"fail_if_exists":false,"key":"","storage_type":"DiskStorage","text_data":"т","time_stamp":0,"type":""})");
  EXPECT_EQ(ReadError(text, LR"({"text_data":5})"), L"access 'wstring' value for non-string object");

  BinarySettings binary;
  // An empty array doesn't create a payload where there was none.
  EXPECT_EQ(ReadError(binary, LR"({"binary_data":[]})"), L"");
  EXPECT_FALSE(binary.binary.has_value());
  // Numbers are cut to their low 8 bits: 256 becomes 0 and 511 becomes 255. The unknown type name
  // and the number given for a boolean are accepted too.
  EXPECT_EQ(ReadError(binary, LR"({"binary_data":[65,256,511],"type":"Nope","fail_if_exists":1})"), L"");
  EXPECT_EQ(*binary.binary, (Bytes{65, 0, 255}));
  EXPECT_EQ(binary.type, SettingTypes::Undefined);
  EXPECT_TRUE(binary.fail_if_exists);
  EXPECT_EQ(ReadError(binary, LR"({})"), L"");
  EXPECT_EQ(binary.binary->size(), 3u);  // a missing payload leaves it as it was
  EXPECT_EQ(ReadError(binary, LR"({"binary_data":[1,"2"]})"),
            L"access 'int64_t' value for object with another type");
  EXPECT_EQ(ReadError(binary, LR"({"binary_data":[1.5]})"), L"access 'int64_t' value for object with another type");
  EXPECT_EQ(ReadError(binary, LR"({"binary_data":7})"), L"access array[] size for non-array object");
  binary.binary = Bytes{0, 200};
  EXPECT_NE(Text(binary).find(LR"("binary_data":[0,200])"), std::wstring::npos);
}

TEST(SettingsTest, TextFiles) {
  testing_fs::TempFolder tmp;
  const std::wstring path = tmp.PathW("t.txt");
  TextSettings rec;
  EXPECT_EQ(ErrorOf(rec.SaveToFile(path)), L"No data to save");
  EXPECT_EQ(ErrorOf(rec.AppendToFile(path)), L"No data to append");
  // The refusals above must come before a file is created.
  EXPECT_FALSE(std::ifstream(tmp.Path("t.txt")).good());

  rec.text = std::wstring(L"a\0b", 3);  // saved whole, not up to the zero
  ASSERT_TRUE(rec.SaveToFile(path).IsOk());
  EXPECT_EQ(ReadFile(tmp.Path("t.txt")), std::string("a\0b", 3));
  TextSettings back;
  ASSERT_TRUE(back.ReadFromFile(path).IsOk());
  EXPECT_EQ(back.text, rec.text);

  // Bytes that are not UTF-8 fail and leave the payload.
  for (const std::string& bad : {std::string("\xFF\xFE\x41"), std::string("ok\xD0"), std::string("\xC0\x80")}) {
    // The three inputs fail in different ways: bytes that UTF-8 doesn't use, a lead byte with
    // nothing after it, and a zero encoded in two bytes instead of one.
    WriteFile(tmp.Path("bad.txt"), bad);
    back.text = L"keep";
    EXPECT_EQ(ErrorOf(back.ReadFromFile(tmp.PathW("bad.txt"))), L"invalid UTF-8: file \"" + tmp.PathW("bad.txt") + L"\"");
    EXPECT_EQ(back.text, L"keep");
  }

  // A lone surrogate has no UTF-8 form: nothing is written.
  TextSettings surrogate;
  // 0xD800 is the first half of a surrogate pair, here without its second half.
  surrogate.text = std::wstring(1, static_cast<wchar_t>(0xD800));
  EXPECT_FALSE(ErrorOf(surrogate.SaveToFile(path)).empty());
  EXPECT_FALSE(ErrorOf(surrogate.AppendToFile(path)).empty());
  EXPECT_EQ(ReadFile(tmp.Path("t.txt")), std::string("a\0b", 3));

  WriteFile(tmp.Path("empty"), "");
  // Cleared first, so the empty string expected below can only come from the read.
  back.text.reset();
  ASSERT_TRUE(back.ReadFromFile(tmp.PathW("empty")).IsOk());
  EXPECT_EQ(back.text, L"");
  // rfind with position 0 tests for a prefix, which leaves the path at the end of the message out
  // of the comparison.
  EXPECT_EQ(ErrorOf(back.ReadFromFile(tmp.PathW("missing"))).rfind(L"open error: file ", 0), 0u);
}

TEST(SettingsTest, ReplaceAppendAndFailIfExists) {
  testing_fs::TempFolder tmp;
  const std::wstring path = tmp.PathW("b.bin");
  // Longer than the new payload, so that a tail left over from the old file would show.
  WriteFile(tmp.Path("b.bin"), "a much longer old content");
  BinarySettings rec;
  rec.binary = Bytes{'x', 0, 'y'};
  ASSERT_TRUE(rec.SaveToFile(path).IsOk());
  EXPECT_EQ(ReadFile(tmp.Path("b.bin")), std::string("x\0y", 3));

  rec.fail_if_exists = true;
  // Differs from the stored bytes, so a replacement in spite of the flag would be noticed.
  rec.binary = Bytes{'z'};
  EXPECT_EQ(ErrorOf(rec.SaveToFile(path)), L"FailIfExists");
  EXPECT_EQ(ReadFile(tmp.Path("b.bin")), std::string("x\0y", 3));
  // The flag is still set: appending to an existing file is allowed.
  ASSERT_TRUE(rec.AppendToFile(path).IsOk());
  EXPECT_EQ(ReadFile(tmp.Path("b.bin")), std::string("x\0yz", 4));

  TextSettings text;
  text.text = L"Привет";
  // The first append creates the file and the second extends it.
  ASSERT_TRUE(text.AppendToFile(tmp.PathW("new.txt")).IsOk());
  ASSERT_TRUE(text.AppendToFile(tmp.PathW("new.txt")).IsOk());
  EXPECT_EQ(ReadFile(tmp.Path("new.txt")), "ПриветПривет");

  BinarySettings back;
  WriteFile(tmp.Path("empty"), "");
  ASSERT_TRUE(back.ReadFromFile(tmp.PathW("empty")).IsOk());
  EXPECT_TRUE(back.binary.has_value() && back.binary->empty());
  back.binary = Bytes{1};
  EXPECT_FALSE(back.ReadFromFile(tmp.PathW("missing")).IsOk());
  EXPECT_EQ(*back.binary, Bytes{1});
}

using testing_os::InChild;

TEST(SettingsTest, KilledSaveLeavesOldOrNewFile) {
  testing_fs::TempFolder tmp;
  const std::wstring path = tmp.PathW("big.bin");
  BinarySettings oldRec, newRec;
  // Both payloads are 5 MiB of one repeated letter, so a truncated or mixed file equals neither of
  // them.
  oldRec.binary = Bytes(5u << 20, 'o');
  newRec.binary = Bytes(5u << 20, 'n');
  const std::string oldText(oldRec.binary->begin(), oldRec.binary->end());
  const std::string newText(newRec.binary->begin(), newRec.binary->end());
  for (int round = 0; round < 20; ++round) {
    // Puts the old content back, whichever version the previous round left.
    ASSERT_TRUE(oldRec.SaveToFile(path).IsOk());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // Tells the parent that the child is running, so the delay below is counted from about the
      // start of the save and not from the fork.
      if (write(ready[1], "g", 1) != 1) _exit(2);
      newRec.SaveToFile(path).Silent();
      // _exit ends the child here without exit handlers or flushing output buffers copied from the
      // parent, and keeps it from running the rest of the test.
      _exit(0);
    }
    // With the parent's copy of the write end closed, the read below returns 0 instead of blocking
    // if the child dies early.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Kill points spread over the write, the sync and the rename.
    usleep(static_cast<useconds_t>(round * 1500));
    // The delay runs from 0 in the first round to 19 * 1500 = 28500 microseconds in the last. A
    // child that has already finished stays a zombie until waitpid, so its pid can't belong to
    // another process yet.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string now = ReadFile(tmp.Path("big.bin"));
    // Prints the size alone, as the contents are megabytes long.
    ASSERT_TRUE(now == oldText || now == newText) << "round " << round << ": " << now.size() << " bytes";
  }
}

// A 64 KiB tmpfs in a private mount namespace; body runs in a child that mounted it at `root`.
int OnTinyTmpfs(const std::string& root, const std::function<int()>& body) {
  return InChild([&] {
    if (geteuid() != 0) {
      // The ids are read before unshare, because inside the new user namespace they are unmapped
      // until the maps are written.
      const uid_t uid = geteuid();
      const gid_t gid = getegid();
      // An ordinary user may not mount, but gains that right inside a user namespace of its own.
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 90;
      // The kernel refuses an unprivileged write to gid_map until setgroups is denied, so this
      // comes first.
      std::ofstream("/proc/self/setgroups") << "deny";
      // Maps root inside to the caller outside, for one id: user 1000 writes "0 1000 1".
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    } else if (unshare(CLONE_NEWNS) != 0) {
      return 90;
    }
    // Without private propagation the mount below could appear in the parent's namespace as well.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
    // The mount goes away with the child's namespace, so nothing has to unmount it. Codes from 90
    // up mean that the setup failed, which leaves the lower ones to the body.
    if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") != 0) return 92;
    return body();
  });
}

TEST(SettingsTest, FullDiskKeepsFiles) {
  testing_fs::TempFolder tmp;
  const std::string root = tmp.Path("tiny");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  // Widening char by char is enough for an ASCII path; the body narrows it back in the same way.
  const std::wstring file = std::wstring(root.begin(), root.end()) + L"/s.bin";
  // The body runs in the child, where a failed gtest assertion wouldn't reach the parent, so each
  // check returns its own number.
  const int code = OnTinyTmpfs(root, [&] {
    BinarySettings small, big;
    small.binary = Bytes(1024, 's');
    // 100 KiB can't fit in 64 KiB even with the small file gone, while 1 KiB fits easily.
    big.binary = Bytes(100 * 1024, 'b');
    if (!small.SaveToFile(file).IsOk()) return 1;
    ErrInfo save = big.SaveToFile(file);
    save.Silent();
    if (save.IsOk() || save.GetErrorStr() != L"write error: file \"" + file + L"\"") return 2;
    // The failed save must leave the earlier file under its name, whole.
    if (ReadFile(std::string(file.begin(), file.end())) != std::string(1024, 's')) return 3;
    ErrInfo append = big.AppendToFile(file);
    append.Silent();
    if (append.IsOk() || append.GetErrorCode() != ENOSPC) return 4;
    // Part of the data may fit before the space runs out, so an unchanged 1024 bytes means that a
    // partial append doesn't stay in the file.
    if (ReadFile(std::string(file.begin(), file.end())) != std::string(1024, 's')) return 5;
    return 0;
  });
  // Separates a machine that doesn't allow the mount from a wrong result in the body.
  ASSERT_LT(code, 90) << "no private mount namespace with a tmpfs here (code " << code << ")";
  EXPECT_EQ(code, 0);
}

}  // namespace
