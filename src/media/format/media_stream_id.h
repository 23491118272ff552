// media_stream_id.h
//
// The identity of one media stream: a text (by default a new UUID text) shared cheaply by every
// buffer and stage of the stream and compared through a precomputed 64-bit hash, never the text.
//
//   media::MediaStreamID id;
//   id.SetRandomStreamId();                 // a source sets up its output stream
//   media::MediaStreamID derived = id.Clone();
//   if (incoming == id) ...                 // compares two hashes
//
// Copies share the descriptor. The plain setters give this holder a new descriptor; the Unsafe
// ones change the shared one in place and are for identities not yet shared with other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace media {

class MediaStreamDesc {
 public:
  MediaStreamDesc();                              // a new UUID text
  explicit MediaStreamDesc(const std::wstring& id);  // empty: a new UUID text
  virtual ~MediaStreamDesc() = default;

  bool IsCleared() const { return _id.empty(); }
  std::uint64_t GetHash() const { return _hash; }
  const std::wstring& GetStreamId() const { return _id; }

  void ClearStreamId();
  const std::wstring& SetRandomStreamId();
  const std::wstring& SetStreamId(const std::wstring& id);

 protected:
  void _UpdateHash();

 private:
  std::wstring _id;
  std::uint64_t _hash = 0;
};

class MediaStreamID {
 public:
  MediaStreamID() = default;
  explicit MediaStreamID(const std::wstring& id);

  bool IsCleared() const { return !_desc || _desc->IsCleared(); }
  std::uint64_t GetHash() const { return _desc ? _desc->GetHash() : 0; }
  const std::wstring& GetStreamId() const;

  void ClearStreamId() { _desc.reset(); }
  void ClearStreamIdUnsafe();
  const std::wstring& SetRandomStreamId();
  const std::wstring& SetRandomStreamIdUnsafe();
  const std::wstring& SetStreamId(const std::wstring& id);
  const std::wstring& SetStreamIdUnsafe(const std::wstring& id);
  MediaStreamID Clone() const;

  bool operator==(const MediaStreamID& other) const;
  bool operator!=(const MediaStreamID& other) const { return !(*this == other); }
  bool operator<(const MediaStreamID& other) const;

 private:
  std::shared_ptr<MediaStreamDesc> _desc;
};

}  // namespace media
