// The element's database forms: loading from a row through the caller's loader, and the
// column map with the "nc_root" document of the stores and the gain envelope.
#include <string>

#include "base/md5_hash.h"
#include "base/string_format.h"
#include "base/utfconv.h"
#include "media/element/internal/db_text.h"
#include "media/element/internal/elem_fields.h"
#include "media/element/media_elem.h"

namespace media {

namespace {

// Numbers of a JSON object as columns: integers "%ld", doubles "%f"; other kinds are skipped.
void AddNumberColumns(const JSON::Value& json, DbValuesMap& map) {
  json.EnumSubObjects([&map](const std::wstring& key, const JSON::Value& v) {
    const std::string column(key.begin(), key.end());  // the marking's keys are ASCII
    if (v.Type() == JSON::Integer) map[column] = wstring_format(L"%ld", static_cast<long>(v));
    if (v.Type() == JSON::Double) map[column] = wstring_format(L"%f", static_cast<double>(v));
  });
}

}  // namespace

void MediaElem::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) {
  if (!loader) return;
  auto metadata = CreateMediaMetadataObject();
  metadata->SetFromDb(loader);
  auto marking = CreateMediaElemMarkingObject();
  marking->SetFromDb(loader);
  _metadata = std::move(metadata);
  _marking = std::move(marking);
  impl::ReadElemColumns(*this, *loader);
  _ReadRootDocument(*loader);
  _rotator = std::make_shared<PhonoRotatorInfo>();
  _rotator->SetFromDb(loader);
  // Loading a row twice must not double the commands.
  _rmt.clear();
  RmtListFromString(loader->GetTextColumn("RmtList", std::string()), _rmt);
}

void MediaElem::_ReadRootDocument(IDbMediaElemLoader& row) {
  const std::wstring text = impl::ReadDbText(row, "nc_root");
  JSON::Value doc;
  if (text.empty() || !JSON::Value::Parse(text, doc) || doc.Type() != JSON::Object) return;
  const JSON::Value* root = doc.Find(L"root");
  if (root == nullptr || root->Type() != JSON::Object) return;
  for (const auto& [key, store] : _Stores(*this))
    if (const JSON::Value* v = root->Find(key); v && v->Type() == JSON::Object)
      *store = std::make_shared<JSON::Value>(*v);
  const JSON::Value* gains = root->Find(L"GainList");
  if (gains == nullptr || gains->Type() != JSON::Object) return;
  const int freq = row.GetIntColumn("Freq", 0);
  if (freq == 0) return;
  auto envelope = std::make_shared<RubberGainList>();
  envelope->SetFromJson(*gains, static_cast<unsigned>(freq));
  _marking->SetRubberGainList(std::move(envelope));
}

JSON::Value MediaElem::_RootDocument() const {
  JSON::Value doc;
  JSON::Value& root = doc[L"root"];
  root.SetTypeObject();
  _WriteStores(root);
  if (_marking)
    if (auto envelope = _marking->GetRubberGainList())
      envelope->GetToJson(root[L"GainList"], _marking->GetFreq());
  return doc;
}

DbValuesMap MediaElem::GetValuesMap() const {
  std::string rmt;
  RmtListToString(_rmt, rmt);
  DbValuesMap map = {{"RmtList", text::UTF8_UTF16(rmt)}};
  impl::AddElemColumns(*this, map);
  // A later entry of the same name replaces an earlier one.
  auto merge = [&map](const DbValuesMap& more) {
    for (const auto& [column, value] : more) map[column] = value;
  };
  if (_metadata) merge(_metadata->GetValuesMap());
  if (_marking) {
    JSON::Value marking;
    _marking->GetToJson(marking);
    AddNumberColumns(marking, map);
    if (const JSON::Value* fono = marking.Find(L"FONO_INFO")) AddNumberColumns(*fono, map);
  }
  if (_rotator) merge(_rotator->GetValuesMap());
  const std::wstring root = _RootDocument().GetString();
  map["nc_root_md5"] = text::UTF8_UTF16(cmn::CalculateMD5StringHash(root.c_str()));
  map["nc_root"] = root;
  return map;
}

}  // namespace media
