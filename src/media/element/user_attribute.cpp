/*
 * Loads attributes, values and category nodes from database rows, carries attributes to and from
 * JSON, and keeps the category tree linked. JSON and rows both end in the AddValue overloads,
 * which append, so loading twice into one attribute accumulates values. Category nodes own their
 * children in a map and refer upwards through raw Parent pointers. FindByPath descends by map key
 * and GetPath climbs by Parent, so copies, moves and Add must leave both consistent.
 */
#include "media/element/user_attribute.h"

#include <algorithm>

#include "media/element/internal/db_text.h"
#include "media/internal/json_read.h"

namespace media {

void UserAttributeValue::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) {
  if (!loader) return;
  Id = static_cast<uint32_t>(loader->GetIntColumn("attrib_vals_id", 0));
  Name = impl::ReadDbText(*loader, "attrib_vals_name");
}

std::shared_ptr<UserAttributeValue> CreateUserAttributeValue(unsigned id,
                                                             const std::wstring& name) {
  return std::make_shared<UserAttributeValue>(id, name);
}

void UserAttribute::AddValue(std::shared_ptr<UserAttributeValue> value) {
  // A null pointer is stored as it comes, which is why RemoveValue and GetToJson test each entry
  // before using it.
  Values.push_back(std::move(value));
}

void UserAttribute::AddValue(const std::wstring& name) {
  Values.push_back(std::make_shared<UserAttributeValue>(0, name));
}

void UserAttribute::AddValue(const JSON::Value& json) {
  if (json.Type() != JSON::Object) return;
  const std::wstring text = json.TryGet<std::wstring>(L"Value", std::wstring());
  // As a line reader with ';' as delimiter: no empty piece after the last ';'.
  size_t begin = 0;
  // For "a;;b" begin goes 0, 2, 3, 5 and yields "a", "" and "b"; for "a;" it goes 0, 2 and stops
  // at the size.
  while (begin < text.size()) {
    size_t end = text.find(L';', begin);
    if (end == std::wstring::npos) end = text.size();
    AddValue(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

void UserAttribute::AddValue(std::shared_ptr<IDbMediaElemLoader> loader) {
  auto value = std::make_shared<UserAttributeValue>();
  value->SetFromDb(std::move(loader));
  Values.push_back(std::move(value));
}

void UserAttribute::RemoveValue(const std::wstring& name) {
  const auto it = std::find_if(Values.begin(), Values.end(),
                               [&](const auto& v) { return v && v->Name == name; });
  if (it != Values.end()) Values.erase(it);
}

bool UserAttribute::SetFromJson(const JSON::Value& json) {
  const bool object = json.Type() == JSON::Object;
  // Anything but an object clears id and name, while values already held stay.
  Id = object ? json.TryGet<uint32_t>(L"ID", 0u) : 0u;
  Name = object ? json.TryGet<std::wstring>(L"Name", std::wstring()) : std::wstring();
  AddValue(json);
  return true;
}

void UserAttribute::GetToJson(JSON::Value& json) const {
  std::wstring joined;
  for (size_t i = 0; i < Values.size(); ++i) {
    // The separator depends on position alone, so a null entry still takes a slot: Pop, null, Rock
    // gives "Pop;;Rock".
    if (i != 0) joined += L';';
    if (Values[i]) joined += Values[i]->Name;
  }
  json[L"ID"] = Id;
  json[L"Name"] = Name;
  json[L"Value"] = joined;
}

void UserAttribute::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) {
  if (!loader) return;
  Id = static_cast<uint32_t>(loader->GetIntColumn("attribs_id", 0));
  Name = impl::ReadDbText(*loader, "attribs_name");
  // The loader is handed on last, because the two reads above still need it.
  AddValue(std::move(loader));
}

std::shared_ptr<UserAttribute> CreateUserAttribute(unsigned id, const std::wstring& name) {
  return std::make_shared<UserAttribute>(id, name);
}

std::shared_ptr<UserAttribute> CreateUserAttribute(const JSON::Value& json) {
  auto attribute = std::make_shared<UserAttribute>();
  if (!attribute->SetFromJson(json)) return nullptr;
  return attribute;
}

// Copying the map copies each child through this same constructor, so deeper levels relink
// themselves; the direct children still carry the source's Parent until adopted here.
Category::Category(const Category& other)
    : UserAttributeValue(other), Parent(other.Parent), Type(other.Type), Children(other.Children) {
  _AdoptChildren();
}

Category::Category(Category&& other) noexcept
    : UserAttributeValue(std::move(other)),
      Parent(other.Parent),
      Type(other.Type),
      Children(std::move(other.Children)) {
  _AdoptChildren();
}

// The temporary keeps other's Parent, so _Holds in the move assignment still recognises a
// descendant.
Category& Category::operator=(const Category& other) {
  if (this == &other) return *this;
  // Through a copy: other may live inside this subtree.
  return *this = Category(other);
}

bool Category::_Holds(const Category& node) const {
  for (const Category* p = node.Parent; p != nullptr; p = p->Parent)
    if (p == this) return true;
  return false;
}

Category& Category::operator=(Category&& other) noexcept {
  if (this == &other) return *this;
  // A node taking over its own descendant keeps its place: that parent link would point into
  // the subtree being freed.
  if (!_Holds(other)) Parent = other.Parent;
  // All that is needed from other is read before Children is replaced, since that step may destroy
  // other.
  Id = other.Id;
  Name = std::move(other.Name);
  Type = other.Type;
  // Through a local: other may live inside this subtree, which the assignment frees.
  std::map<std::wstring, Category> children = std::move(other.Children);
  Children = std::move(children);
  _AdoptChildren();
  return *this;
}

void Category::_AdoptChildren() {
  // Nodes below the children already point at their own parents, whose addresses are stable.
  for (auto& [name, child] : Children) child.Parent = this;
}

// With nearest set, a miss gives the deepest node reached: "Rock\Jazz" without a Jazz child ends
// at Rock. An empty path looks for a child with an empty key.
Category* Category::FindByPath(const std::wstring& path, bool nearest) {
  const size_t cut = path.find(L'\\');
  const auto it = Children.find(path.substr(0, cut));
  if (it == Children.end()) return nearest ? this : nullptr;
  if (cut == std::wstring::npos) return &it->second;
  return it->second.FindByPath(path.substr(cut + 1), nearest);
}

const Category* Category::FindByPath(const std::wstring& path, bool nearest) const {
  // Casting const away is sound here because the other overload changes nothing; its find inserts
  // no key.
  return const_cast<Category*>(this)->FindByPath(path, nearest);
}

std::wstring Category::GetPath() const {
  std::wstring path = Name;
  for (const Category* p = Parent; p != nullptr; p = p->Parent)
    if (!p->Name.empty()) path = p->Name + L'\\' + path;
  return path;
}

// The key is taken from Name once; renaming a stored child later changes GetPath but not what
// FindByPath matches.
void Category::Add(Category child) {
  const std::wstring name = child.Name;
  // Move assignment copies this Parent into the map's node, so it has to be set first.
  child.Parent = this;
  Children[name] = std::move(child);
}

void Category::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) {
  if (!loader) return;
  Id = static_cast<uint32_t>(loader->GetIntColumn("id", 0));
  Type = static_cast<PhonoElemType>(loader->GetIntColumn("Type", 0));
  const std::wstring name = impl::ReadDbText(*loader, "Name");
  // "Music\Rock\Classic Rock" is cut at index 10 and leaves "Classic Rock"; Parent and Children
  // are not touched.
  const size_t cut = name.rfind(L'\\');
  Name = cut == std::wstring::npos ? name : name.substr(cut + 1);
}

std::shared_ptr<Category> CreateCategory(const std::wstring& name, PhonoElemType type) {
  return std::make_shared<Category>(name, type);
}

std::shared_ptr<Category> CreateCategoryFromDb(std::shared_ptr<IDbMediaElemLoader> loader) {
  auto category = std::make_shared<Category>();
  category->SetFromDb(std::move(loader));
  return category;
}

}  // namespace media
