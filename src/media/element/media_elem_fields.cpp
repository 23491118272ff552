// The one table of the element's scalar fields. The JSON forms run through the shared field
// engine; the row is read in table order.
#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

#include "base/json_fields.h"
#include "base/string_format.h"
#include "media/element/internal/db_text.h"
#include "media/element/internal/elem_fields.h"
#include "media/internal/json_read.h"

namespace media::impl {

namespace {

namespace Fields = cmn::Fields;
using R = MediaElemFields;
using JsonField = Fields::Field<R>;

// Decides which of the two field lists a table row joins. Rows marked None have a null key and
// join neither, so their JSON functions are not used.
enum class In : uint8_t { None, Entry, Fono };  // where the JSON key stands

// Flags may be combined with "|". Each acts on one path: kAlways on writing JSON, kLow32 on
// reading JSON, kNullWhenZero on the stored column text. They are template arguments, so a field's
// behaviour is fixed at compile time.
enum Opt : unsigned {
  kAlways = 1,        // written to JSON at its default too (else left out there)
  kLow32 = 2,         // JSON: any integer from -2^31 to 2^32-1 keeps its low 32 bits
  kNullWhenZero = 4,  // stored as "NULL" at 0
};

// Accessing a member through a const object yields a const reference. Stripping both leaves the
// plain type, such as uint32_t, which the is_same_v tests below need in order to match.
template <auto M>
using MemberType = std::remove_cvref_t<decltype(std::declval<const R&>().*M)>;

// Enumerations travel as unsigned numbers; a set flag as 1.
template <auto M, unsigned O>
bool WriteJson(const R& r, JSON::Value& out, const JsonField& f, ErrInfo&) {
  using T = MemberType<M>;
  const T& v = r.*M;
  // A default is left out because ReadJson restores the same default for an absent key. So
  // CDTrackId 0 writes nothing, while Size 0 is written, having kAlways.
  if ((O & kAlways) == 0 && v == T{}) return true;
  if constexpr (std::is_same_v<T, bool>) out[f.key] = 1u;
  else if constexpr (std::is_enum_v<T>) out[f.key] = static_cast<unsigned>(v);
  else out[f.key] = v;
  return true;
}

// Absent or of another kind: the default.
template <auto M, unsigned O>
bool ReadJson(R& r, const JSON::Value& in, const JsonField& f, ErrInfo&) {
  using T = MemberType<M>;
  T& m = r.*M;
  // The kLow32 case must come first, since the option is also used on an enumeration, _phonoType,
  // which the enum branch would otherwise take with its narrower range. Example: a Size of
  // -1294967296 written by a signed writer is read as 3000000000.
  if constexpr ((O & kLow32) != 0) m = static_cast<T>(ReadLow32(in, f.key));
  else if constexpr (std::is_same_v<T, bool>) m = in.TryGet<int32_t>(f.key, 0) != 0;
  else if constexpr (std::is_enum_v<T>) m = static_cast<T>(in.TryGet<uint32_t>(f.key, 0u));
  else m = in.TryGet<T>(f.key, T{});
  // A missing or unfit value is not a fault: the member has its default by now, and the old value
  // is gone.
  return true;
}

// The member's type picks the loader call, so a table row needs only a column name. An absent
// column gives 0, false or an empty text, overwriting what the member held.
template <auto M>
void ReadColumn(R& r, IDbMediaElemLoader& row, const char* column) {
  using T = MemberType<M>;
  T& m = r.*M;
  // Unsigned 32-bit members and enumerations end in the last branch, where the int is first cast
  // to uint32_t: -1 becomes 4294967295. 64-bit members need their own call, because a value such
  // as 5555555555 does not fit an int.
  if constexpr (std::is_same_v<T, std::wstring>) m = ReadDbText(row, column);
  else if constexpr (std::is_same_v<T, uint64_t>) m = row.GetUInt64Column(column, 0);
  else if constexpr (std::is_same_v<T, bool>) m = row.GetIntColumn(column, 0) != 0;
  else if constexpr (std::is_same_v<T, int32_t>) m = row.GetIntColumn(column, 0);
  else m = static_cast<T>(static_cast<uint32_t>(row.GetIntColumn(column, 0)));
}

// The counterpart of ReadColumn: the type picks the format, and signed members keep their minus
// sign. Enumerations and unsigned 32-bit members share the last branch, so an element type of 4 is
// stored as "4".
template <auto M, unsigned O>
std::wstring ColumnText(const R& r) {
  using T = MemberType<M>;
  const T& v = r.*M;
  // Checked before the type's own format, so that 0 never reaches it: Version 0 gives "NULL",
  // Version 7 gives "7".
  if constexpr ((O & kNullWhenZero) != 0) {
    if (v == T{}) return L"NULL";
  }
  if constexpr (std::is_same_v<T, std::wstring>) return v;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return wstring_format(L"%lu", static_cast<unsigned long>(v));
  else if constexpr (std::is_same_v<T, int32_t>) return wstring_format(L"%d", v);
  else return wstring_format(L"%u", static_cast<uint32_t>(v));
}

// One row of the table. The member is built into the function pointers as a template argument, so
// fields of different types fit into one array and can be handled by plain loops.
struct ElemField {
  JsonField json;
  In in;
  const char* readColumn;   // null: not read from a row
  const char* storeColumn;  // null: not stored
  void (*read)(R&, IDbMediaElemLoader&, const char*);
  std::wstring (*text)(const R&);
};

// Builds a table row from one member, so that its JSON and column functions cannot refer to
// different members. The options are not passed to ReadColumn, as none of them changes how a row
// is read.
template <auto M, unsigned O = 0>
constexpr ElemField F(const wchar_t* key, In in, const char* readColumn, const char* storeColumn) {
  return {{key, &WriteJson<M, O>, &ReadJson<M, O>}, in, readColumn, storeColumn, &ReadColumn<M>,
          &ColumnText<M, O>};
}

constexpr In E = In::Entry, Fono = In::Fono, None = In::None;

// In the order a row is read; defaults are the members' own (0, false, empty).
constexpr ElemField kElemFields[] = {
    // member and options, JSON key, where it stands, column read, column stored
    F<&R::_dbId, kLow32>(L"dbID", Fono, "ID", "DbId"),
    F<&R::_phonoType, kAlways | kLow32>(L"Type", Fono, "Type", "Type"),
    F<&R::_size, kAlways | kLow32>(L"Size", E, "Duration", "Duration"),
    F<&R::_filePath>(L"FileName", Fono, "FileName", "FileName"),
    F<&R::_cmd, kAlways>(L"Cmd", E, "Cmd", "Cmd"),
    F<&R::ID_Number>(L"ID_Number", Fono, "ID_Number", "ID_Number"),
    F<&R::_dbModifyDt>(L"DB_ModifyDT", E, "ModifyDate", nullptr),
    F<&R::CDId>(L"CDId", E, "CDId", "CDId"),
    F<&R::CDTrackId>(L"CDTrackId", E, "CDTrackId", "CDTrackId"),
    F<&R::LcCode>(L"LcCode", E, "LcCode", "LcCode"),
    F<&R::Version, kNullWhenZero>(L"Version", Fono, "Version", "Version"),
    F<&R::RadioID>(L"RadioID", Fono, "RadioID", "RadioID"),
    F<&R::RemoteCmd>(L"RemoteCmd", Fono, "RemoteCmd", "RemoteCmd"),
    F<&R::LastAirStartTime, kAlways>(L"LastAirStartTime", E, "LastPlayTime", nullptr),
    F<&R::Deleted>(nullptr, None, "Deleted", nullptr),
    F<&R::Publisher>(L"Publisher", E, "Publisher", "Publisher"),
    F<&R::Rds>(L"Rds", E, "Rds", "Rds"),
    F<&R::_cmd2, kAlways>(L"Cmd2", E, "Cmd2", "Cmd2"),
    F<&R::OwnerName>(L"OwnerName", E, "OwnerName", "OwnerName"),
    F<&R::DecroId>(L"DecroId", Fono, "DecroId", "DecroId"),
    F<&R::DDB_Owner>(nullptr, None, "DDB_Owner", nullptr),
    F<&R::DDB_ID>(nullptr, None, "DDB_ID", nullptr),
    F<&R::DdbTmStamp>(nullptr, None, "DdbTmStamp", "DdbTmStamp"),
    F<&R::CRC32>(nullptr, None, "CRC32", "CRC32"),
    F<&R::TextSizeMs>(nullptr, None, "TextSizeMs", "TextSizeMs"),
    F<&R::_elemType, kAlways>(L"PhonoType", E, "PhonoType", "PhonoType"),
    F<&R::KeyFrame>(L"KeyFrame", Fono, "KeyFrame", "KeyFrame"),
    F<&R::ProtyagFirst>(L"ProtyagFirst", Fono, "ProtyagFirst", nullptr),
    F<&R::ProtyagLast>(L"ProtyagLast", Fono, "ProtyagLast", nullptr),
    F<&R::LeftRightCh>(L"LeftRightCh", Fono, "LeftRightCh", nullptr),
    F<&R::CasseteStartFPS>(L"CasseteStartFPS", Fono, "CasseteStartFPS", "CasseteStartFPS"),
    F<&R::CasseteLengthFPS>(L"CasseteLengthFPS", Fono, "CasseteLengthFPS", "CasseteLengthFPS"),
    F<&R::BackupTapeName>(nullptr, None, "BackupTapeName", "BackupTapeName"),
    F<&R::BackupTimeCode>(nullptr, None, "BackupTimeCode", "BackupTimeCode"),
    F<&R::BackupLength>(nullptr, None, "BackupLength", nullptr),
    F<&R::_maxTmStamp>(nullptr, None, "tmstamp", nullptr),
    // Not in the row.
    F<&R::_inBlockId, kAlways | kLow32>(L"ID", E, nullptr, nullptr),
    F<&R::_sourceFile, kAlways>(L"SourceFile", E, nullptr, nullptr),
    F<&R::SourceComp, kAlways>(L"SourceComp", E, nullptr, nullptr),
    F<&R::BeatPerMinute, kAlways>(L"BeatPerMinute", E, nullptr, nullptr),
    F<&R::Runtime, kAlways | kLow32>(L"Runtime", E, nullptr, nullptr),
    F<&R::PlanStartTime, kAlways | kLow32>(L"PlanStartTime", E, nullptr, nullptr),
    F<&R::StartTime, kAlways | kLow32>(L"StartTime", E, nullptr, nullptr),
    F<&R::StopTime, kAlways | kLow32>(L"StopTime", E, nullptr, nullptr),
    F<&R::State, kAlways | kLow32>(L"State", E, nullptr, nullptr),
    F<&R::AvailableMeasure, kAlways>(L"AvailableMeasure", E, nullptr, nullptr),
    F<&R::JnglBtn>(L"JnglBtn", E, nullptr, nullptr),
    F<&R::PrimaryCat>(L"PrimaryCat", E, nullptr, nullptr),
    F<&R::RuntimePriority, kAlways | kLow32>(L"RuntimePriority", Fono, nullptr, nullptr),
    F<&R::VersionIsNull>(L"VersionIsNull", Fono, nullptr, nullptr),
    F<&R::SubjText>(nullptr, None, nullptr, "SubjText"),
};

// The JSON fields that stand in one object, for the engine's reader and writer.
template <In Where>
constexpr auto JsonFields() {
  // Runs at compile time: the matching rows are counted first, because the count is the array's
  // size, and then copied in table order. The lambda captures nothing, so it can be used in that
  // constant expression.
  constexpr auto here = [](const ElemField& f) { return f.in == Where; };
  std::array<JsonField, std::ranges::count_if(kElemFields, here)> out{};
  size_t i = 0;
  for (const ElemField& f : kElemFields)
    if (here(f)) out[i++] = f.json;
  return out;
}

// Both lists come from the one table, so a new row there reaches JSON reading and writing without
// further changes.
constexpr auto kEntryFields = JsonFields<In::Entry>();
constexpr auto kFonoFields = JsonFields<In::Fono>();

}  // namespace

// The second object is read only if the first one succeeded. Nothing here puts back fields already
// changed, so a caller that gets false may hold a partly read element.
bool ReadElemJson(MediaElemFields& fields, const JSON::Value& entry, const JSON::Value& fono) {
  return Fields::Read(fields, entry, kEntryFields).IsOk() &&
         Fields::Read(fields, fono, kFonoFields).IsOk();
}

// Members marked None in the table, such as CRC32, are in neither list and so are lost when an
// element travels as JSON.
void WriteElemJson(const MediaElemFields& fields, JSON::Value& entry, JSON::Value& fono) {
  Fields::Write(fields, entry, kEntryFields);
  Fields::Write(fields, fono, kFonoFields);
}

// The table's order is the order of the loader calls. Members without a read column, such as
// SourceComp, keep the value they had before the load.
void ReadElemColumns(MediaElemFields& fields, IDbMediaElemLoader& row) {
  for (const ElemField& f : kElemFields)
    if (f.readColumn) f.read(fields, row, f.readColumn);
}

// Replaces entries of the same name already in the map. GetValuesMap calls this before it merges
// the metadata, the marking and the rotator, so a column one of those also supplies takes their
// value.
void AddElemColumns(const MediaElemFields& fields, DbValuesMap& map) {
  for (const ElemField& f : kElemFields)
    if (f.storeColumn) map[f.storeColumn] = f.text(fields);
}

}  // namespace media::impl
