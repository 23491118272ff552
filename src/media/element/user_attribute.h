// user_attribute.h
//
// Users' own tags on media elements: an attribute (id, name) holding a list of values (id,
// name), and categories, values arranged in a tree whose paths are written with backslashes.
// An element keeps its attributes by name; in JSON an attribute is {"ID", "Name", "Value"}
// with the value names joined by ';' (their ids are not carried).
//
//   auto genre = media::CreateUserAttribute(7, L"Genre");
//   genre->AddValue(L"Pop");
//   const media::Category* c = music.FindByPath(L"Rock\\Classic Rock", false);
//
// Records are used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "media/element/db_elem_loader.h"
#include "media/element/elem_types.h"
#include "media/library_init.h"

namespace media {

class UserAttributeValue {
 public:
  UserAttributeValue() = default;
  explicit UserAttributeValue(const std::wstring& name) : Name(name) {}
  UserAttributeValue(unsigned id, const std::wstring& name) : Id(id), Name(name) {}
  virtual ~UserAttributeValue() = default;

  unsigned GetId() const { return Id; }
  const std::wstring& GetName() const { return Name; }
  // "attrib_vals_id", "attrib_vals_name".
  void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);

  uint32_t Id = 0;
  std::wstring Name;
};

std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(unsigned id, const std::wstring& name);

class UserAttribute {
 public:
  UserAttribute() = default;
  UserAttribute(unsigned id, const std::wstring& name) : Id(id), Name(name) {}

  unsigned GetId() const { return Id; }
  const std::wstring& GetName() const { return Name; }
  std::vector<std::shared_ptr<UserAttributeValue>> GetValues() const { return Values; }

  void AddValue(std::shared_ptr<UserAttributeValue> value);
  void AddValue(const std::wstring& name);
  // The names of the object's "Value" text, cut at each ';' (no empty value after a final
  // one). A value that is no object adds nothing.
  void AddValue(const JSON::Value& json);
  void AddValue(std::shared_ptr<IDbMediaElemLoader> loader);
  // The first value of that name only.
  void RemoveValue(const std::wstring& name);

  // "ID" and "Name" replace the members, the values are appended; true.
  bool SetFromJson(const JSON::Value& json);
  // Adds "ID", "Name", "Value" to the object given.
  void GetToJson(JSON::Value& json) const;
  // "attribs_id", "attribs_name", then one value from the same row.
  void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);

  uint32_t Id = 0;
  std::wstring Name;
  std::vector<std::shared_ptr<UserAttributeValue>> Values;
};

std::shared_ptr<UserAttribute> CreateUserAttribute(unsigned id, const std::wstring& name);
std::shared_ptr<UserAttribute> CreateUserAttribute(const JSON::Value& json);

// A node of the category tree; it owns its children by value. Copies and moves keep every
// Parent link inside the tree it belongs to; the top node keeps the parent of its source.
class Category : public UserAttributeValue {
 public:
  Category() = default;
  Category(const std::wstring& name, PhonoElemType type) : UserAttributeValue(name), Type(type) {}
  Category(const Category& other);
  Category(Category&& other) noexcept;
  Category& operator=(const Category& other);
  Category& operator=(Category&& other) noexcept;

  // Head of the path up to its first backslash among the children, the rest below it. A miss
  // gives this node when nearest is set, else null.
  Category* FindByPath(const std::wstring& path, bool nearest);
  const Category* FindByPath(const std::wstring& path, bool nearest) const;
  // Names from the top down, joined by backslashes; parents without a name add nothing.
  std::wstring GetPath() const;
  // Stores the child under its name, replacing a child of that name with its whole subtree.
  void Add(Category child);
  // "id", "Type", "Name" (only the part after its last backslash).
  void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader);

  Category* Parent = nullptr;
  PhonoElemType Type = PhonoElemTypeUndefined;
  std::map<std::wstring, Category> Children;

 private:
  void _AdoptChildren();
  bool _Holds(const Category& node) const;
};

std::shared_ptr<Category> CreateCategory(const std::wstring& name, PhonoElemType type);
std::shared_ptr<Category> CreateCategoryFromDb(std::shared_ptr<IDbMediaElemLoader> loader);

}  // namespace media
