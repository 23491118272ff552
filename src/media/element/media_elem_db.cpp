// The element's database forms: loading from a row through the caller's loader, and the
// column map with the "nc_root" document of the stores and the gain envelope.
#include <string>

#include "base/md5_hash.h"
#include "base/string_format.h"
#include "base/utfconv.h"
#include "media/element/internal/db_text.h"
#include "media/element/media_elem.h"

namespace media {

namespace {

std::wstring Dec(uint32_t v) { return wstring_format(L"%u", v); }
std::wstring Signed(int32_t v) { return wstring_format(L"%d", v); }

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
  _SetFromDb(*loader);
  _ReadRootDocument(*loader);
  _rotator = std::make_shared<PhonoRotatorInfo>();
  _rotator->SetFromDb(loader);
  // Loading a row twice must not double the commands.
  _rmt.clear();
  RmtListFromString(loader->GetTextColumn("RmtList", std::string()), _rmt);
}

void MediaElem::_SetFromDb(IDbMediaElemLoader& row) {
  Carried& c = _carried;
  auto u32 = [&row](const char* column) {
    return static_cast<uint32_t>(row.GetIntColumn(column, 0));
  };
  auto i32 = [&row](const char* column) { return row.GetIntColumn(column, 0); };
  auto u64 = [&row](const char* column) { return row.GetUInt64Column(column, 0); };
  auto text = [&row](const char* column) { return impl::ReadDbText(row, column); };
  _dbId = u32("ID");
  _phonoType = static_cast<PhonoElemType>(u32("Type"));
  _size = u32("Duration");
  _filePath = text("FileName");
  _cmd = u32("Cmd");
  c.ID_Number = text("ID_Number");
  _dbModifyDt = u64("ModifyDate");
  c.CDId = text("CDId");
  c.CDTrackId = u32("CDTrackId");
  c.LcCode = text("LcCode");
  c.Version = u32("Version");
  c.RadioID = i32("RadioID");
  c.RemoteCmd = i32("RemoteCmd");
  c.LastAirStartTime = u64("LastPlayTime");
  c.Deleted = i32("Deleted") != 0;
  c.Publisher = text("Publisher");
  c.Rds = text("Rds");
  _cmd2 = u32("Cmd2");
  c.OwnerName = text("OwnerName");
  c.DecroId = text("DecroId");
  c.DDB_Owner = text("DDB_Owner");
  c.DDB_ID = u32("DDB_ID");
  c.DdbTmStamp = u64("DdbTmStamp");
  c.CRC32 = u32("CRC32");
  c.TextSizeMs = u32("TextSizeMs");
  _elemType = static_cast<MediaElemType>(u32("PhonoType"));
  c.KeyFrame = i32("KeyFrame");
  c.ProtyagFirst = u32("ProtyagFirst");
  c.ProtyagLast = u32("ProtyagLast");
  c.LeftRightCh = i32("LeftRightCh");
  c.CasseteStartFPS = u32("CasseteStartFPS");
  c.CasseteLengthFPS = u32("CasseteLengthFPS");
  c.BackupTapeName = text("BackupTapeName");
  c.BackupTimeCode = u32("BackupTimeCode");
  c.BackupLength = u32("BackupLength");
  _maxTmStamp = u64("tmstamp");
}

void MediaElem::_ReadRootDocument(IDbMediaElemLoader& row) {
  const std::wstring text = impl::ReadDbText(row, "nc_root");
  JSON::Value doc;
  if (text.empty() || !JSON::Value::Parse(text, doc) || doc.Type() != JSON::Object) return;
  const JSON::Value* root = doc.Find(L"root");
  if (root == nullptr || root->Type() != JSON::Object) return;
  const std::pair<const wchar_t*, std::shared_ptr<JSON::Value>*> stores[] = {
      {L"ValStorage", &_valStorage},
      {L"ExtendedFields", &_stores[static_cast<size_t>(Store::ExtendedFields)]},
      {L"AudioFormat", &_stores[static_cast<size_t>(Store::AudioFormat)]},
      {L"VideoFormat", &_stores[static_cast<size_t>(Store::VideoFormat)]},
      {L"AudioQualityResults", &_stores[static_cast<size_t>(Store::AudioQualityResults)]},
  };
  for (const auto& [key, store] : stores)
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
  const Carried& c = _carried;
  std::string rmt;
  RmtListToString(_rmt, rmt);
  DbValuesMap map = {
      {"DbId", Dec(_dbId)},
      {"Type", Dec(_phonoType)},
      {"Duration", Dec(_size)},
      {"FileName", _filePath},
      {"Cmd", Dec(_cmd)},
      {"RadioID", Signed(c.RadioID)},
      {"RemoteCmd", Signed(c.RemoteCmd)},
      {"CDId", c.CDId},
      {"CDTrackId", Dec(c.CDTrackId)},
      {"ID_Number", c.ID_Number},
      {"RmtList", text::UTF8_UTF16(rmt)},
      {"Version", c.Version == 0 ? L"NULL" : Dec(c.Version)},
      {"CRC32", Dec(c.CRC32)},
      {"SubjText", c.SubjText},
      {"CasseteStartFPS", Dec(c.CasseteStartFPS)},
      {"CasseteLengthFPS", Dec(c.CasseteLengthFPS)},
      {"BackupTapeName", c.BackupTapeName},
      {"BackupTimeCode", Dec(c.BackupTimeCode)},
      {"KeyFrame", Signed(c.KeyFrame)},
      {"LcCode", c.LcCode},
      {"Publisher", c.Publisher},
      {"Rds", c.Rds},
      {"Cmd2", Dec(_cmd2)},
      {"TextSizeMs", Dec(c.TextSizeMs)},
      {"PhonoType", Dec(_elemType)},
      {"OwnerName", c.OwnerName},
      {"DdbTmStamp", wstring_format(L"%lu", static_cast<unsigned long>(c.DdbTmStamp))},
      {"DecroId", c.DecroId},
  };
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
