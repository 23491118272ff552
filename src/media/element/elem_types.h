// elem_types.h
//
// The small enumerations of the playlist element model: fade curve types of markings and gain
// envelopes, element types, kinds of sound elements and the element's command words. The JSON
// and database forms carry them as numbers; the name look-ups serve callers that show or accept
// names and answer fixed fallbacks while the library is not initialised.
//
//   media::FadeTypeToName(media::FadeTypeDBLinear);        // L"DBLinear"
//   media::PhonoElemTypeNameToEnum(L"News");              // media::PhonoElemTypeNews
//
// The name tables are built and freed by the library's module start-up and end; look-ups take
// no lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/enum_convert.h"

namespace media {

enum FadeType : uint32_t {
  FadeTypeNone = 0,
  FadeTypeLinear = 1,
  FadeTypeDBLinear = 2,
};

// Other numbers pass through the element's forms unchanged.
enum MediaElemType : uint32_t {
  MediaElemTypeInvalid = 0,
  MediaElemTypePause = 3,
  MediaElemTypePhono = 4,
  MediaElemTypeMovie = 16,
};

enum PhonoElemType : uint32_t {
  PhonoElemTypeUndefined = 0,
  PhonoElemTypeCommercials = 1,
  PhonoElemTypeJingles = 2,
  PhonoElemTypeMusic = 3,
  PhonoElemTypeProgram = 4,
  PhonoElemTypeNews = 5,
};

// The element's two command words, stored and exchanged as plain numbers.
using MediaElemCmd = uint32_t;
using MediaElemCmd2 = uint32_t;
// The one bit of the second word with a meaning inside the library: a retranslation element.
constexpr MediaElemCmd2 kMediaElemCmd2Retranslation = 256;

// Null until the module start-up has built them.
extern constinit cmn::EnumConvert<FadeType>* FadeTypeEnumConvertor;
extern constinit cmn::EnumConvert<MediaElemType>* MediaElemTypeEnumConvertor;
extern constinit cmn::EnumConvert<PhonoElemType>* PhonoElemTypeEnumConvertor;

// Value to name: "" for a value without a name; "None", "Invalid", "Undefined" while the
// tables do not exist. Name to value: exact and case-sensitive, 0 otherwise.
const std::wstring& FadeTypeToName(FadeType type);
FadeType FadeTypeNameToEnum(const std::wstring& name);
const std::wstring& MediaElemTypeToName(MediaElemType type);
MediaElemType MediaElemTypeNameToEnum(const std::wstring& name);
const std::wstring& PhonoElemTypeToName(PhonoElemType type);
PhonoElemType PhonoElemTypeNameToEnum(const std::wstring& name);

}  // namespace media
