/*
 * Translates block types and behaviours to and from names through two tables, and moves a block
 * command to and from JSON. The module start-up builds the tables and the module end frees them; a
 * look-up made before start-up gets a fixed fallback. Both JSON readers clear the command and then
 * share one routine, which differs in the keys it accepts.
 */
#include "media/element/block_cmd.h"

#include "media/internal/json_read.h"
#include "media/internal/modules.h"
#include "media/internal/names.h"

namespace media {

// constinit sets the pointer to null before any dynamic initialisation runs, so a look-up from
// another static constructor meets null and takes the fallback.
constinit cmn::EnumConvert<MediaElemBlockType>* MediaElemBlockTypeEnumConvertor = nullptr;
constinit cmn::EnumConvert<MediaElemBlockBehaviour>* MediaElemBlockBehaviourEnumConvertor =
    nullptr;

const std::wstring& MediaElemBlockTypeToName(MediaElemBlockType type) {
  // The function returns a reference, so the fallback needs static storage to outlive the call.
  static const std::wstring kInvalid = L"Invalid";
  return impl::NameOf(MediaElemBlockTypeEnumConvertor, type, kInvalid);
}

const std::wstring& MediaElemBlockBehaviourToName(MediaElemBlockBehaviour behaviour) {
  static const std::wstring kUnknown = L"Unknown";
  return impl::NameOf(MediaElemBlockBehaviourEnumConvertor, behaviour, kUnknown);
}

MediaElemBlockType MediaElemBlockTypeNameToEnum(const std::wstring& name) {
  if (MediaElemBlockTypeEnumConvertor == nullptr) return MediaElemBlockTypeRegular;
  return impl::ValueOf(MediaElemBlockTypeEnumConvertor, name);
}

MediaElemBlockBehaviour MediaElemBlockBehaviourNameToEnum(const std::wstring& name) {
  // Missing tables give -1 here, whereas an unlisted name gives 0, which is the value of BroadCast
  // in this enumeration.
  if (MediaElemBlockBehaviourEnumConvertor == nullptr) return MediaElemBlockBehaviourUnknown;
  return impl::ValueOf(MediaElemBlockBehaviourEnumConvertor, name);
}

void BlockCmd::Clear() {
  _channel = 0;
  _type = 0;
  _cmd.clear();
}

void BlockCmd::GetToJson(JSON::Value& out) const {
  // Members left from an earlier use of the value would otherwise survive beside the three keys.
  out.Clear();
  out[L"Chan"] = _channel;
  out[L"Type"] = _type;
  out[L"Cmd"] = _cmd;
}

// Both callers clear the command and check for an object first. With legacy set, {"i_Chan": 3}
// gives channel 3; without it the key is ignored and the channel is 0.
void BlockCmd::_Read(const JSON::Value& in, bool legacy) {
  // The plain key wins; the legacy form may carry the member under its typed name instead.
  auto key = [&in, legacy](std::wstring_view plain, std::wstring_view prefixed) {
    return legacy ? impl::KeyOrLegacy(in, plain, prefixed) : plain;
  };
  _channel = in.TryGet<uint32_t>(key(L"Chan", L"i_Chan"), 0u);
  _type = in.TryGet<uint32_t>(key(L"Type", L"i_Type"), 0u);
  _cmd = in.TryGet<std::wstring>(key(L"Cmd", L"s_Cmd"), std::wstring());
}

bool BlockCmd::SetFromJson(const JSON::Value& in) {
  Clear();
  // An array or a string leaves the cleared command and still counts as success, unlike in the
  // legacy reader below.
  if (in.Type() == JSON::Object) _Read(in, false);
  return true;
}

bool BlockCmd::SetFromJsonVAskBlock(const JSON::Value& in) {
  Clear();
  if (in.Type() != JSON::Object) return false;
  _Read(in, true);
  return true;
}

std::shared_ptr<BlockCmd> CreateBlockCmdObject(const JSON::Value& in) {
  auto cmd = std::make_shared<BlockCmd>();
  if (!cmd->SetFromJson(in)) return nullptr;
  return cmd;
}

namespace impl {

void init_media_elem_block_type_dictionary() {
  // A new enumerator needs a row here, or its name look-up gives an empty string.
  BuildTable(MediaElemBlockTypeEnumConvertor, {{MediaElemBlockTypeInvalid, L"Invalid"},
                                               {MediaElemBlockTypeAdvert, L"Advert"},
                                               {MediaElemBlockTypeNews, L"News"},
                                               {MediaElemBlockTypeProgram, L"Program"},
                                               {MediaElemBlockTypeMusic, L"Music"},
                                               {MediaElemBlockTypeRegular, L"Regular"}});
  BuildTable(MediaElemBlockBehaviourEnumConvertor,
             {{MediaElemBlockBehaviourUnknown, L"Unknown"},
              {MediaElemBlockBehaviourBroadCast, L"BroadCast"},
              {MediaElemBlockBehaviourRetranslation, L"Retranslation"},
              {MediaElemBlockBehaviourRepeat, L"Repeat"}});
}

void init_module_media_elem_block() { init_media_elem_block_type_dictionary(); }

void term_module_media_elem_block() {
  // Look-ups take no lock, so none may be running on another thread while the tables are freed.
  DeleteTable(MediaElemBlockTypeEnumConvertor);
  DeleteTable(MediaElemBlockBehaviourEnumConvertor);
}

}  // namespace impl
}  // namespace media
