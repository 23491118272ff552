// block_cmd.h
//
// Commands a block carries for the players (a channel, a type and an opaque text the library
// never runs) and the block's enumerations with their name tables: block types (a bit set) and
// behaviours.
//
//   auto cmd = media::CreateBlockCmdObject(json);          // {"Chan", "Type", "Cmd"}
//   media::MediaElemBlockTypeToName(media::MediaElemBlockTypeMusic);   // L"Music"
//
// The tables are built and freed by the library's module start-up and end; look-ups take no
// lock. A command is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/enum_convert.h"
#include "base/json_value.h"
#include "media/library_init.h"

namespace media {

enum MediaElemBlockType : uint32_t {
  MediaElemBlockTypeInvalid = 0,
  MediaElemBlockTypeAdvert = 1,
  MediaElemBlockTypeNews = 2,
  MediaElemBlockTypeProgram = 4,
  MediaElemBlockTypeMusic = 16,
  MediaElemBlockTypeRegular = 0x40000000,
};

enum MediaElemBlockBehaviour : int32_t {
  MediaElemBlockBehaviourUnknown = -1,
  MediaElemBlockBehaviourBroadCast = 0,
  MediaElemBlockBehaviourRetranslation = 1,
  MediaElemBlockBehaviourRepeat = 2,
};

// Bit sets the library passes through.
using MediaElemBlockFlags = uint32_t;
using BlockRetrFlags = uint32_t;

// Null until the module start-up has built them.
extern constinit cmn::EnumConvert<MediaElemBlockType>* MediaElemBlockTypeEnumConvertor;
extern constinit cmn::EnumConvert<MediaElemBlockBehaviour>* MediaElemBlockBehaviourEnumConvertor;

// Value to name: "" for a value without a name (a combination of bits included); "Invalid" /
// "Unknown" while the tables do not exist.
const std::wstring& MediaElemBlockTypeToName(MediaElemBlockType type);
const std::wstring& MediaElemBlockBehaviourToName(MediaElemBlockBehaviour behaviour);
// Exact, case-sensitive; 0 for another name; Regular / Unknown while the tables do not exist.
MediaElemBlockType MediaElemBlockTypeNameToEnum(const std::wstring& name);
MediaElemBlockBehaviour MediaElemBlockBehaviourNameToEnum(const std::wstring& name);

class BlockCmd : private impl::LibraryInitTerm {
 public:
  BlockCmd() = default;
  virtual ~BlockCmd() = default;

  uint32_t GetChannel() const { return _channel; }
  uint32_t GetType() const { return _type; }
  const std::wstring& GetCmd() const { return _cmd; }
  void SetChannel(uint32_t channel) { _channel = channel; }
  void SetType(uint32_t type) { _type = type; }
  void SetCmd(const std::wstring& cmd) { _cmd = cmd; }
  void Clear();

  // `out` is replaced by {"Chan", "Type", "Cmd"}.
  void GetToJson(JSON::Value& out) const;
  // Missing or refused members give the defaults, a non-object gives a cleared command; true.
  bool SetFromJson(const JSON::Value& in);
  // The legacy form: each key, else its prefixed form ("i_Chan", "i_Type", "s_Cmd"). False for
  // a non-object.
  bool SetFromJsonVAskBlock(const JSON::Value& in);

 private:
  void _Read(const JSON::Value& in, bool legacy);

  uint32_t _channel = 0;
  uint32_t _type = 0;
  std::wstring _cmd;
};

// Never empty: SetFromJson always succeeds.
std::shared_ptr<BlockCmd> CreateBlockCmdObject(const JSON::Value& in);

}  // namespace media
