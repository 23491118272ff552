// lavx_media.h
//
// Test helper for the FFmpeg-backed file: media made once per test binary by the command-line
// tools (in a folder removed at exit), opening through the file layer, and pulling a file's
// units to the end.
//
//   const std::string& mp3 = media_testing::LavxMedia("tone.mp3", "ffmpeg -f lavfi -i sine -t 2 {}");
//   auto file = media_testing::OpenLavx(mp3);          // null when refused
//   auto units = media_testing::PullAll(*file);
//
// One thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fsapi.h"
#include "media/file/lavx_media_file.h"
#include "media/testing/media_tools.h"
#include "media/testing/memory_file.h"

namespace media_testing {

inline const std::string& LavxMediaFolder() {
  struct Folder {
    Folder() {
      path = (std::filesystem::temp_directory_path() / "velmar_lavx_XXXXXX").string();
      if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string path;
  };
  static Folder folder;
  return folder.path;
}

// The file `name` in the shared folder, made by `command` the first time ("{}" stands for its
// path, "{dir}" for the folder).
inline std::string LavxMedia(const std::string& name, std::string command) {
  static std::map<std::string, bool> made;
  const std::string dir = LavxMediaFolder();
  const std::string path = dir + "/" + name;
  if (made.count(name)) return path;
  for (size_t at; (at = command.find("{dir}")) != std::string::npos;) command.replace(at, 5, dir);
  for (size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, path);
  made[name] = Tool(command);
  return path;
}

// Quiet ffmpeg that overwrites.
inline std::string Ffmpeg(const std::string& args) { return "ffmpeg -nostdin -y -loglevel error " + args; }

// Opens through the file layer; a refused file's handle is closed here, as its caller would.
inline std::shared_ptr<media::IMediaFile> OpenLavx(const std::string& path, const std::wstring& name = L"") {
  fs::IFile* f = fs::fsys->OpenFile(path.c_str(), fs::OpenRead, 0);
  if (!f) {
    ADD_FAILURE() << "cannot open " << path;
    return nullptr;
  }
  unsigned long size = 0;
  f->GetSize(size);
  auto file = media::LavxMediaFile::CheckFileAndCreateFileObject(
      f, name.empty() ? std::wstring(path.begin(), path.end()) : name, size, {});
  if (!file) {
    f->Close();
    delete f;
  }
  return file;
}

inline media::LavxMediaFile& Lavx(const std::shared_ptr<media::IMediaFile>& file) {
  return *std::dynamic_pointer_cast<media::LavxMediaFile>(file);
}

// Every unit up to the first empty one; fails the test past `limit` units.
inline std::vector<media::MediaBuffer> PullAll(media::IMediaFile& file, size_t limit = 200000) {
  std::vector<media::MediaBuffer> units;
  for (;;) {
    media::MediaBuffer unit = file.GetMediaData();
    if (unit.IsEmpty()) break;
    units.push_back(unit);
    if (units.size() > limit) {
      ADD_FAILURE() << "the file never ends";
      break;
    }
  }
  return units;
}

// A MemoryFile that counts the bytes it hands out.
class CountingFile : public MemoryFile {
 public:
  using MemoryFile::MemoryFile;
  bool Read(void* buffer, unsigned size, unsigned& got) override {
    const bool ok = MemoryFile::Read(buffer, size, got);
    bytesRead += got;
    ++reads;
    return ok;
  }
  uint64_t bytesRead = 0;
  uint64_t reads = 0;
};

}  // namespace media_testing
