// media_metadata.h
//
// The descriptive texts of a media element or file: album, artist, author, category, comment,
// name, database name, times, year, archive flag, end code, report lines, headline and any
// number of further named texts. Inside the element's JSON the record lives in
// "FONO_INFO"/"FONO_STRING_INFO" (the further texts in "ValStorage"/"MediaMetadata"); in the
// database it is eleven columns.
//
//   auto meta = media::CreateMediaMetadataObject();
//   meta->Set(L"Artist", L"...");                 // one of the seven names: its field
//   meta->Set(L"Mood", L"calm");                  // any other name: a further text
//
// One thread at a time uses a record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/json_value.h"
#include "media/element/db_elem_loader.h"
#include "media/library_init.h"

namespace media {

class IMediaMetadata {
 public:
  virtual ~IMediaMetadata() = default;
  // The field of one of the seven property names, else the further text of that name ("" when
  // there is none).
  virtual const std::wstring& Get(const std::wstring& name) const = 0;
  virtual const std::wstring& Get(const wchar_t* name) const = 0;
  virtual const std::wstring& GetAlbum() const = 0;
  virtual const std::wstring& GetArtist() const = 0;
  virtual const std::wstring& GetAuthor() const = 0;
  virtual const std::wstring& GetCategory() const = 0;
  virtual const std::wstring& GetComment() const = 0;
  virtual const std::wstring& GetDbName() const = 0;
  virtual const std::wstring& GetName() const = 0;
  virtual uint64_t GetModifyDT() const = 0;
  virtual uint64_t GetDateCreation() const = 0;
  virtual uint32_t GetYear() const = 0;
  // Into an element's object: "FONO_INFO"/"FONO_STRING_INFO" when "FONO_INFO" is an object,
  // the further texts into "ValStorage"/"MediaMetadata" when "ValStorage" is there.
  virtual void GetToJson(JSON::Value& element) const = 0;
  // False for a non-object element, a "FONO_INFO", "FONO_STRING_INFO", "ValStorage" or
  // "MediaMetadata" that is no object, or a further text that is no string; what was read
  // before stays.
  virtual bool SetFromJson(const JSON::Value& element) = 0;
  virtual void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) = 0;
  // Empties every field; the further texts stay.
  virtual void Clear() = 0;
  // The seven property names, then the empty text.
  virtual const std::wstring* GetPropNames() const = 0;
  virtual DbValuesMap GetValuesMap() const = 0;
  virtual void Set(const std::wstring& name, const std::wstring& value) = 0;
  virtual void Set(const wchar_t* name, const std::wstring& value) = 0;
  virtual void SetAlbum(const std::wstring& text) = 0;
  virtual void SetArtist(const std::wstring& text) = 0;
  virtual void SetAuthor(const std::wstring& text) = 0;
  virtual void SetCategory(const std::wstring& text) = 0;
  virtual void SetComment(const std::wstring& text) = 0;
  virtual void SetDbName(const std::wstring& text) = 0;
  virtual void SetName(const std::wstring& text) = 0;
  virtual void SetModifyDT(uint64_t value) = 0;
  virtual void SetDateCreation(uint64_t value) = 0;
  virtual void SetYear(uint32_t value) = 0;
};

class MediaMetadata : private impl::LibraryInitTerm, public IMediaMetadata {
 public:
  MediaMetadata() = default;
  // Checks nothing and reads nothing: the record is empty.
  explicit MediaMetadata(const JSON::Value&) {}
  // An empty record for null or an object; null for any other value.
  static std::unique_ptr<MediaMetadata> Create(const JSON::Value* value);

  const std::wstring& Get(const std::wstring& name) const override;
  const std::wstring& Get(const wchar_t* name) const override;
  const std::wstring& GetAlbum() const override { return _album; }
  const std::wstring& GetArtist() const override { return _artist; }
  const std::wstring& GetAuthor() const override { return _author; }
  const std::wstring& GetCategory() const override { return _category; }
  const std::wstring& GetComment() const override { return _comment; }
  const std::wstring& GetDbName() const override { return _dbName; }
  const std::wstring& GetName() const override { return _name; }
  uint64_t GetModifyDT() const override { return _modifyDT; }
  uint64_t GetDateCreation() const override { return _createDT; }
  uint32_t GetYear() const override { return _year; }
  void GetToJson(JSON::Value& element) const override;
  bool SetFromJson(const JSON::Value& element) override;
  void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) override;
  void Clear() override;
  const std::wstring* GetPropNames() const override;
  DbValuesMap GetValuesMap() const override;
  void Set(const std::wstring& name, const std::wstring& value) override;
  void Set(const wchar_t* name, const std::wstring& value) override;
  void SetAlbum(const std::wstring& text) override { _album = text; }
  void SetArtist(const std::wstring& text) override { _artist = text; }
  void SetAuthor(const std::wstring& text) override { _author = text; }
  void SetCategory(const std::wstring& text) override { _category = text; }
  void SetComment(const std::wstring& text) override { _comment = text; }
  void SetDbName(const std::wstring& text) override { _dbName = text; }
  void SetName(const std::wstring& text) override { _name = text; }
  void SetModifyDT(uint64_t value) override { _modifyDT = value; }
  void SetDateCreation(uint64_t value) override { _createDT = value; }
  void SetYear(uint32_t value) override { _year = value; }

 private:
  // The field of a property name; null for other names.
  std::wstring* _Field(const std::wstring& name);

  std::wstring _album;
  std::wstring _artist;
  std::wstring _author;
  std::wstring _category;
  std::wstring _comment;
  std::wstring _dbName;
  std::wstring _name;
  uint64_t _modifyDT = 0;
  uint64_t _createDT = 0;
  uint32_t _year = 0;
  bool _archive = false;
  std::wstring _endCode;
  std::wstring _firstReportLine;
  std::wstring _lastReportLine;
  std::wstring _headline;
  uint64_t _nextPlayTime = 0;
  std::map<std::wstring, std::wstring> _extra;
};

// "Album", "Artist", "Author", "Category", "Comment", "DbName", "Name", then "" (the value of a
// missing text). Built by the module start-up.
extern constinit std::wstring* metadata_prop_names_table;

std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject();
// An empty record when value is an object; empty otherwise.
std::shared_ptr<IMediaMetadata> CreateMediaMetadataObject(const JSON::Value& value);

}  // namespace media
