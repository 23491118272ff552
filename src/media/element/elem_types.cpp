/*
 * Converts the element enums to names and back through one table per enum, each held in a global
 * pointer. The pointers start out null; the init functions build the tables and the term functions
 * delete them, so the tables exist only between those calls. The conversion functions just pass
 * the right table on, together with a fallback text when going to a name.
 */
#include "media/element/elem_types.h"

#include "media/internal/modules.h"
#include "media/internal/names.h"
#include "media/library_init.h"

namespace media {

// With constinit these are null before any dynamic initialiser runs, so a table built early during
// start-up cannot be overwritten by a later initialisation of its pointer.
constinit cmn::EnumConvert<FadeType>* FadeTypeEnumConvertor = nullptr;
constinit cmn::EnumConvert<MediaElemType>* MediaElemTypeEnumConvertor = nullptr;
constinit cmn::EnumConvert<PhonoElemType>* PhonoElemTypeEnumConvertor = nullptr;

const std::wstring& FadeTypeToName(FadeType type) {
  // Static because the function returns a reference, which would dangle if it led to a local
  // string.
  static const std::wstring kNone = L"None";
  return impl::NameOf(FadeTypeEnumConvertor, type, kNone);
}

FadeType FadeTypeNameToEnum(const std::wstring& name) {
  return impl::ValueOf(FadeTypeEnumConvertor, name);
}

const std::wstring& MediaElemTypeToName(MediaElemType type) {
  static const std::wstring kInvalid = L"Invalid";
  return impl::NameOf(MediaElemTypeEnumConvertor, type, kInvalid);
}

MediaElemType MediaElemTypeNameToEnum(const std::wstring& name) {
  return impl::ValueOf(MediaElemTypeEnumConvertor, name);
}

const std::wstring& PhonoElemTypeToName(PhonoElemType type) {
  static const std::wstring kUndefined = L"Undefined";
  return impl::NameOf(PhonoElemTypeEnumConvertor, type, kUndefined);
}

PhonoElemType PhonoElemTypeNameToEnum(const std::wstring& name) {
  return impl::ValueOf(PhonoElemTypeEnumConvertor, name);
}

namespace impl {

void init_module_gain_type() {
  BuildTable(
      FadeTypeEnumConvertor,
      {{FadeTypeNone, L"None"}, {FadeTypeLinear, L"Linear"}, {FadeTypeDBLinear, L"DBLinear"}});
}

void term_module_gain_type() { DeleteTable(FadeTypeEnumConvertor); }

void init_media_phono_type_dictionary() {
  BuildTable(PhonoElemTypeEnumConvertor, {{PhonoElemTypeUndefined, L"Undefined"},
                                          {PhonoElemTypeCommercials, L"Commercials"},
                                          {PhonoElemTypeJingles, L"Jingles"},
                                          {PhonoElemTypeMusic, L"Music"},
                                          {PhonoElemTypeProgram, L"Program"},
                                          {PhonoElemTypeNews, L"News"}});
}

void init_module_media_elem() {
  BuildTable(MediaElemTypeEnumConvertor, {{MediaElemTypeInvalid, L"Invalid"},
                                          {MediaElemTypePause, L"Pause"},
                                          {MediaElemTypePhono, L"Phono"},
                                          {MediaElemTypeMovie, L"Movie"}});
  // The phono table has no term function of its own: term_module_media_elem deletes both tables,
  // so they must be built together here.
  init_media_phono_type_dictionary();
}

void term_module_media_elem() {
  DeleteTable(MediaElemTypeEnumConvertor);
  DeleteTable(PhonoElemTypeEnumConvertor);
}

}  // namespace impl
}  // namespace media
