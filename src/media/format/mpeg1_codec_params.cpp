/*
 * Translates MPEG audio header fields between enum values, names, JSON members and a one-line
 * text. Five global tables back the name lookups in both directions, so what GetToJson writes
 * through the ToName functions, SetFromJson can match through the NameToValue functions.
 * init_module_audio_format_mpeg1 builds these tables and term_module_audio_format_mpeg1 deletes
 * them. Outside that span the names come down to the fallbacks passed to impl::NameOf, so JSON
 * work belongs between the two calls.
 */
#include "media/format/mpeg1_codec_params.h"

#include "media/internal/json_read.h"
#include "media/internal/modules.h"
#include "media/internal/names.h"

namespace media {

// constinit rules out a dynamic initialiser that could run late and reset a pointer already filled
// by the module's init.
constinit cmn::EnumConvert<Mpeg1AudioVersion>* Mpeg1AudioVersionEnumConvertor = nullptr;
constinit cmn::EnumConvert<Mpeg1AudioLayer>* Mpeg1AudioLayerEnumConvertor = nullptr;
constinit cmn::EnumConvert<Mpeg1AudioMode>* Mpeg1AudioModeEnumConvertor = nullptr;
constinit cmn::EnumConvert<uint16_t>* Mpeg1AudioFmtFlagsEnumConvertor = nullptr;
constinit cmn::EnumConvert<Mpeg1AudioEmphasis>* Mpeg1AudioEmphasisEnumConvertor = nullptr;

const std::wstring& Mpeg1AudioVersionToName(Mpeg1AudioVersion v) {
  // Static because the function returns a reference: a local string would dangle once the call
  // ends.
  static const std::wstring kFallback = L"Undefined";
  return impl::NameOf(Mpeg1AudioVersionEnumConvertor, v, kFallback);
}
const std::wstring& Mpeg1AudioLayerToName(Mpeg1AudioLayer v) {
  static const std::wstring kFallback = L"Undefined";
  return impl::NameOf(Mpeg1AudioLayerEnumConvertor, v, kFallback);
}
const std::wstring& Mpeg1AudioModeToName(Mpeg1AudioMode v) {
  // The fallback covers the time without a table. Once the table exists, a value outside it, such
  // as 7, gives an empty name instead.
  static const std::wstring kFallback = L"Stereo";
  return impl::NameOf(Mpeg1AudioModeEnumConvertor, v, kFallback);
}
const std::wstring& Mpeg1AudioEmphasisToName(Mpeg1AudioEmphasis v) {
  static const std::wstring kFallback = L"None";
  return impl::NameOf(Mpeg1AudioEmphasisEnumConvertor, v, kFallback);
}
const std::wstring& Mpeg1AudioFmtFlagToName(uint16_t flag) {
  static const std::wstring kFallback;
  return impl::NameOf(Mpeg1AudioFmtFlagsEnumConvertor, flag, kFallback);
}

Mpeg1AudioVersion Mpeg1AudioVersionNameToValue(const std::wstring& name) {
  return impl::ValueOf(Mpeg1AudioVersionEnumConvertor, name);
}
Mpeg1AudioLayer Mpeg1AudioLayerNameToValue(const std::wstring& name) {
  return impl::ValueOf(Mpeg1AudioLayerEnumConvertor, name);
}
Mpeg1AudioMode Mpeg1AudioModeNameToValue(const std::wstring& name) {
  return impl::ValueOf(Mpeg1AudioModeEnumConvertor, name);
}
Mpeg1AudioEmphasis Mpeg1AudioEmphasisNameToValue(const std::wstring& name) {
  return impl::ValueOf(Mpeg1AudioEmphasisEnumConvertor, name);
}
uint16_t Mpeg1AudioFmtFlagNameToValue(const std::wstring& name) {
  return impl::ValueOf(Mpeg1AudioFmtFlagsEnumConvertor, name);
}

unsigned int GetMpeg1AudioFrameSize(Mpeg1AudioLayer layer, unsigned int sampleRate) {
  switch (layer) {
    case Mpeg1Layer1: return 384;
    case Mpeg1Layer2: return 1152;
    // The rate stands in for the version: MPEG-1 starts at 32000 Hz, and the lower-rate versions
    // halve the Layer III frame. So 24000 gives 576 and 32000 gives 1152.
    case Mpeg1Layer3: return sampleRate < 32000 ? 576 : 1152;
    default: return 0;
  }
}

namespace {
// The order here is the order of names in the JSON array. A bit not listed is not written, so a
// new flag needs an entry here as well as in the name table.
constexpr uint16_t kNamedFlags[] = {Mpeg1FlagCopyright, Mpeg1FlagOriginal, Mpeg1FlagCrcProtected,
                                    Mpeg1FlagPrivate};
}  // namespace

void Mpeg1AudioCodecParameters::GetToJson(JSON::Value& json) const {
  json[L"BitRate"] = bit_rate;
  json[L"PaddingBytes"] = padding_bytes;
  json[L"Version"] = Mpeg1AudioVersionToName(version);
  json[L"Layer"] = Mpeg1AudioLayerToName(layer);
  json[L"Mode"] = Mpeg1AudioModeToName(mode);
  json[L"Emphasis"] = Mpeg1AudioEmphasisToName(emphasis);
  unsigned index = 0;
  for (uint16_t flag : kNamedFlags) {
    if (flags & flag) json[L"Flags"][index++] = Mpeg1AudioFmtFlagToName(flag);
  }
}

bool Mpeg1AudioCodecParameters::SetFromJson(const JSON::Value& json) {
  // The layer is compared, not assigned, since the derived classes fix it in their constructors. A
  // mismatch only sets the result; the other fields are still read.
  bool result = impl::ReadText(json, L"Layer", L"") == Mpeg1AudioLayerToName(layer);
  // All 32 bits: a stored rate must read back as written.
  bit_rate = impl::ReadMember<unsigned int>(json, L"BitRate");
  padding_bytes = static_cast<uint16_t>(impl::ReadMember<unsigned int>(json, L"PaddingBytes"));
  // An absent or unknown name becomes 0 here and for mode and emphasis, without making the result
  // false.
  version = Mpeg1AudioVersionNameToValue(impl::ReadText(json, L"Version", L""));
  mode = Mpeg1AudioModeNameToValue(impl::ReadText(json, L"Mode", L""));
  emphasis = Mpeg1AudioEmphasisNameToValue(impl::ReadText(json, L"Emphasis", L""));
  // Cleared before the list is looked up, so an absent or malformed list leaves no flags from an
  // earlier use.
  flags = 0;
  const JSON::Value* list = json.Find(L"Flags");
  if (list == nullptr) return result;
  if (list->Type() != JSON::Array) return false;
  for (size_t i = 0; i < list->ArraySize(); ++i) {
    // An element that is not a string throws JSON::Exception from this cast, with the fields read
    // so far already stored.
    const uint16_t flag =
        Mpeg1AudioFmtFlagNameToValue(static_cast<const std::wstring&>((*list)[i]));
    if (flag == 0) result = false;
    flags |= flag;
  }
  return result;
}

std::wstring Mpeg1AudioCodecParameters::GetDecriptionString() const {
  // The layer is printed as its number, "Layer2", not as its table name "MP2".
  std::wstring text = L"MPEG " + Mpeg1AudioVersionToName(version) + L" Layer" +
                      std::to_wstring(layer) + L" " + std::to_wstring(bit_rate) + L"Kbps " +
                      Mpeg1AudioModeToName(mode);
  text += padding_bytes ? L" padding " + std::to_wstring(padding_bytes) : L" no padding";
  text += emphasis ? L" emphasis " + Mpeg1AudioEmphasisToName(emphasis) : L" no emphasis";
  if (flags != 0) {
    text += L" flags[ ";
    // Walks all 16 bits, not just kNamedFlags, so an unnamed bit still shows: flags 16 adds an
    // empty name and a space, giving "flags[  ]".
    for (unsigned bit = 0; bit < 16; ++bit) {
      const uint16_t flag = static_cast<uint16_t>(1u << bit);
      if (flags & flag) text += Mpeg1AudioFmtFlagToName(flag) + L" ";
    }
    text += L"]";
  }
  return text;
}

namespace impl {

void init_module_audio_format_mpeg1() {
  // These strings are the stored JSON form and are matched exactly. Renaming one makes existing
  // JSON read back as 0 for that field.
  BuildTable(Mpeg1AudioVersionEnumConvertor, {{Mpeg1VersionUndefined, L"Undefined"},
                                              {Mpeg1V1, L"V1"},
                                              {Mpeg1V2, L"V2"},
                                              {Mpeg1V25, L"V25"}});
  BuildTable(Mpeg1AudioLayerEnumConvertor, {{Mpeg1LayerUndefined, L"Undefined"},
                                            {Mpeg1Layer1, L"MP1"},
                                            {Mpeg1Layer2, L"MP2"},
                                            {Mpeg1Layer3, L"MP3"}});
  BuildTable(Mpeg1AudioModeEnumConvertor, {{Mpeg1Stereo, L"Stereo"},
                                           {Mpeg1JointStereo, L"JointStereo"},
                                           {Mpeg1DualChannel, L"DualChannel"},
                                           {Mpeg1SingleChannel, L"SingleChannel"}});
  // Unlike the other tables this one has no entry for 0, which lets SetFromJson take 0 as
  // "unknown".
  BuildTable(Mpeg1AudioFmtFlagsEnumConvertor, {{Mpeg1FlagCopyright, L"Copyright"},
                                               {Mpeg1FlagOriginal, L"Original"},
                                               {Mpeg1FlagCrcProtected, L"CrcProtected"},
                                               {Mpeg1FlagPrivate, L"Private"}});
  BuildTable(Mpeg1AudioEmphasisEnumConvertor, {{Mpeg1EmphasisNone, L"None"},
                                               {Mpeg1Emphasis50_15, L"50/15_ms"},
                                               {Mpeg1EmphasisReserved, L"Reserved_2"},
                                               {Mpeg1EmphasisCCITT, L"CCITT_J.17"}});
}

// Mirrors the init function: a table added there needs its DeleteTable here.
void term_module_audio_format_mpeg1() {
  DeleteTable(Mpeg1AudioVersionEnumConvertor);
  DeleteTable(Mpeg1AudioLayerEnumConvertor);
  DeleteTable(Mpeg1AudioModeEnumConvertor);
  DeleteTable(Mpeg1AudioFmtFlagsEnumConvertor);
  DeleteTable(Mpeg1AudioEmphasisEnumConvertor);
}

}  // namespace impl
}  // namespace media
