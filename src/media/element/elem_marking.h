// elem_marking.h
//
// Which stretch of an element's file plays and how: roll-in point, duration, roll-out, fade-in
// and fade-out with their curve types, start points, intro and outro points, the common gain,
// the least gain the fades start from or end at, loudness figures and an optional gain
// envelope. Times are seconds here and sample counts at the marking's rate (Freq) in the
// legacy block entry and database forms.
//
//   auto marking = media::CreateMediaElemMarkingObjectFromJsonVAskBlock(entry);   // empty on
//   failure marking->ApplyFadesRubberGain(*buffer);     // each buffer, while it carries its file
//   position
//
// One thread at a time uses a marking; ApplyFadesRubberGain keeps no state between buffers.
#pragma once

#include <cstdint>
#include <memory>

#include "base/json_value.h"
#include "media/buffer/audio_buffer.h"
#include "media/buffer/media_buffer.h"
#include "media/element/db_elem_loader.h"
#include "media/element/elem_types.h"
#include "media/element/rubber_gain_list.h"
#include "media/library_init.h"

namespace media {

class IMediaElemMarking {
 public:
  virtual ~IMediaElemMarking() = default;
  virtual void ResetMarking() = 0;

  virtual unsigned GetFreq() const = 0;
  virtual double GetDuration() const = 0;
  virtual double GetRollIn() const = 0;
  virtual double GetRollOut() const = 0;
  virtual double GetFadeIn() const = 0;
  virtual double GetFadeOut() const = 0;
  virtual double GetStartThis() const = 0;
  virtual double GetStartNext() const = 0;
  virtual FadeType GetFadeInType() const = 0;
  virtual FadeType GetFadeOutType() const = 0;
  virtual double GetCommonGain() const = 0;
  virtual double GetCommonGainDB() const = 0;
  virtual double GetFadesLeastGain() const = 0;
  virtual double GetFadesLeastGainDB() const = 0;
  virtual std::shared_ptr<RubberGainList> GetRubberGainList() const = 0;

  virtual void SetFreq(unsigned freq) = 0;
  virtual void SetDuration(double seconds) = 0;
  virtual void SetRollIn(double seconds) = 0;
  virtual void SetRollOut(double seconds) = 0;
  virtual void SetFadeIn(double seconds) = 0;
  virtual void SetFadeOut(double seconds) = 0;
  virtual void SetStartThis(double seconds) = 0;
  virtual void SetStartNext(double seconds) = 0;
  virtual void SetCommonGain(double gain) = 0;
  virtual void SetCommonGainDB(double db) = 0;
  virtual void SetFadesLeastGain(double gain) = 0;
  virtual void SetFadesLeastGainDB(double db) = 0;
  virtual void SetRubberGainList(std::shared_ptr<RubberGainList> list) = 0;

  // Multiplies the samples in place by the common gain, the fade ramps and the envelope, by
  // the buffer's position in the file. Buffers other than 32/64-bit float PCM pass unchanged.
  virtual void ApplyFadesRubberGain(MediaBuffer& buffer) const = 0;
  virtual void ApplyFadesRubberGain(AudioBuffer& buffer) const = 0;

  // Legacy block entry: adds "Freq", "SmplRealSize", "GAIN_LIST" and the "FONO_INFO" members
  // to the element's object.
  virtual void GetToJson(JSON::Value& entry) const = 0;
  // Seconds form: {"Duration", "Start", "Stop", "FadeIn", ..., "Gain" (linear), "GainList"}.
  // False for a non-object or a "GainList" that does not read; the other fields are read.
  virtual bool SetFromJson(const JSON::Value& json) = 0;
  virtual void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) = 0;
  // False for a non-object entry, a "FONO_INFO" that is no object, Freq 0 (reset marking) or a
  // "GAIN_LIST" that does not read.
  virtual bool SetMarkingObjectFromVAskBlock(const JSON::Value& entry) = 0;

  // A copy that shares nothing, the envelope included.
  virtual std::unique_ptr<IMediaElemMarking> Clone() const = 0;
};

class MediaElemMarking : public IMediaElemMarking, private impl::LibraryInitTerm {
 public:
  MediaElemMarking() = default;
  MediaElemMarking(const MediaElemMarking& other);
  MediaElemMarking& operator=(const MediaElemMarking& other);

  void ResetMarking() override;

  unsigned GetFreq() const override { return _freq; }
  double GetDuration() const override { return _duration; }
  double GetRollIn() const override { return _rollIn; }
  double GetRollOut() const override { return _rollOut; }
  double GetFadeIn() const override { return _fadeIn; }
  double GetFadeOut() const override { return _fadeOut; }
  double GetStartThis() const override { return _startThis; }
  double GetStartNext() const override { return _startNext; }
  FadeType GetFadeInType() const override { return _fadeInType; }
  FadeType GetFadeOutType() const override { return _fadeOutType; }
  double GetCommonGain() const override { return _commonGain; }
  double GetCommonGainDB() const override;
  double GetFadesLeastGain() const override { return _fadesLeastGain; }
  double GetFadesLeastGainDB() const override;
  std::shared_ptr<RubberGainList> GetRubberGainList() const override { return _gainList; }

  void SetFreq(unsigned freq) override { _freq = freq; }
  void SetDuration(double seconds) override { _duration = seconds; }
  void SetRollIn(double seconds) override { _rollIn = seconds; }
  void SetRollOut(double seconds) override { _rollOut = seconds; }
  void SetFadeIn(double seconds) override { _fadeIn = seconds; }
  void SetFadeOut(double seconds) override { _fadeOut = seconds; }
  void SetStartThis(double seconds) override { _startThis = seconds; }
  void SetStartNext(double seconds) override { _startNext = seconds; }
  void SetCommonGain(double gain) override { _commonGain = gain; }
  void SetCommonGainDB(double db) override;
  void SetFadesLeastGain(double gain) override { _fadesLeastGain = gain; }
  void SetFadesLeastGainDB(double db) override;
  void SetRubberGainList(std::shared_ptr<RubberGainList> list) override {
    _gainList = std::move(list);
  }

  void ApplyFadesRubberGain(MediaBuffer& buffer) const override;
  void ApplyFadesRubberGain(AudioBuffer& buffer) const override;

  void GetToJson(JSON::Value& entry) const override;
  bool SetFromJson(const JSON::Value& json) override;
  void SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) override;
  bool SetMarkingObjectFromVAskBlock(const JSON::Value& entry) override;

  std::unique_ptr<IMediaElemMarking> Clone() const override;

 private:
  // Times from sample counts read as they were; negative roll-in, roll-out and duration
  // become 0 afterwards.
  void _SetRange(uint64_t total, int64_t rollIn, int64_t rollOut);

  unsigned _freq = 0;
  double _duration = 0;
  double _rollIn = 0;
  double _rollOut = 0;
  double _fadeIn = 0;
  double _fadeOut = 0;
  double _startThis = 0;
  double _startNext = 0;
  double _intro = 0;
  double _intro2 = 0;
  double _intro3 = 0;
  double _outro = 0;
  double _loudness = 0;
  double _maxLvl = 0;
  bool _maxLvlOk = false;
  double _commonGain = 1.0;
  double _fadesLeastGain = 1.0;
  FadeType _fadeInType = FadeTypeNone;
  FadeType _fadeOutType = FadeTypeNone;
  std::shared_ptr<RubberGainList> _gainList;
};

std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject();
// Empty when SetFromJson fails.
std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject(const JSON::Value& json);
// Empty when SetMarkingObjectFromVAskBlock fails.
std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObjectFromJsonVAskBlock(
    const JSON::Value& entry);

}  // namespace media
