// zip_archiver.h
//
// Test archiver for the backup pass, over libzip: one writer per archive, entries added from
// memory, the archive finished (libzip renames its temporary file) by Close.
//
//   filer->SetArchiver(std::make_shared<storage_test::ZipArchiver>());
#pragma once

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utfconv.h"
#include "storage/key_storage_filer.h"

namespace storage_test {

class ZipWriter : public Storage::IArchiveWriter {
 public:
  ~ZipWriter() override {
    if (_zip) zip_discard(_zip);
  }
  ErrInfo Open(const std::wstring& path) override {
    ErrInfo err("ZipWriter::Open", __FILE__, __LINE__);
    int code = 0;
    _zip = zip_open(text::UTF16_UTF8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!_zip) err.ApiError(static_cast<unsigned>(code), L"zip open error: file \"" + path + L"\"");
    return err;
  }
  ErrInfo AddFile(const void* data, unsigned long size, const std::wstring& name) override {
    ErrInfo err("ZipWriter::AddFile", __FILE__, __LINE__);
    if (!_zip) return err.StrError(L"zip not open");
    void* copy = std::malloc(size ? size : 1);  // libzip frees it once the archive is written
    std::memcpy(copy, data, size);
    zip_source_t* source = zip_source_buffer(_zip, copy, size, 1);
    if (!source) {
      std::free(copy);
      return err.StrError(L"zip source error");
    }
    if (zip_file_add(_zip, text::UTF16_UTF8(name).c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(source);
      return err.StrError(L"zip add error: " + name);
    }
    return err;
  }
  ErrInfo Close() override {
    ErrInfo err("ZipWriter::Close", __FILE__, __LINE__);
    if (_zip && zip_close(_zip) < 0) {
      err.StrError(std::string("zip close error: ") + zip_strerror(_zip));
      zip_discard(_zip);
    }
    _zip = nullptr;
    return err;
  }

 private:
  zip_t* _zip = nullptr;
};

class ZipArchiver : public Storage::IArchiver {
 public:
  Storage::IArchiveWriter* CreateWriter() override { return new ZipWriter(); }
};

}  // namespace storage_test
