// rubber_gain_list.h
//
// A gain envelope an editor draws over an element: points of (time, linear gain, curve type)
// in ascending time, the envelope's curve type and the editor's gain scale. Two JSON forms:
// the named form in seconds (read only) and the packed form with sample positions in
// hexadecimal, which the element's JSON and database forms carry.
//
//   media::RubberGainList env;
//   env.AddPoint(2.0, 0.5, media::FadeTypeLinear);
//   env.GetToJson(json, 48000);                  // {"GainType":1,"DbMin":-18,"DbMax":6,"ge":[...]}
//
// A plain value used by one thread at a time. The limits and types are editor data: playback
// (the marking's fades) ramps linearly between the points whatever they say.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/json_value.h"
#include "media/element/elem_types.h"

namespace media {

struct GainPoint {
  double position = 0;  // seconds from the start of the file
  double gain = 0;      // linear factor
  FadeType type = FadeTypeDBLinear;
};

class RubberGainList {
 public:
  RubberGainList() = default;
  std::unique_ptr<RubberGainList> Clone() const { return std::make_unique<RubberGainList>(*this); }
  void Clear() { *this = RubberGainList(); }

  FadeType GetFadeType() const { return _fadeType; }
  void SetFadeType(FadeType type) { _fadeType = type; }
  double GetMinGainLimit() const { return _minGainDb; }
  void SetMinGainLimit(double db) { _minGainDb = db; }
  double GetMaxGainLimit() const { return _maxGainDb; }
  void SetMaxGainLimit(double db) { _maxGainDb = db; }

  size_t GetNumPoints() const { return _points.size(); }
  // {0, 0, DBLinear} for an index past the end.
  const GainPoint& GetPoint(size_t index) const;
  const std::vector<GainPoint>& GetPoints() const { return _points; }
  // After every point at the same or an earlier position.
  void AddPoint(double position, double gain, FadeType type);
  void DelPoint(size_t index);

  // Named form {"GainType", "MinGainDb", "MaxGainDb", "Points": [{"Position", "Gain", "Type"}]}.
  // False for a non-object or a "Points" that is not an array (no points then).
  bool SetFromJson(const JSON::Value& json);
  // Packed form; factor is position units per second (the marking's sample rate).
  void GetToJson(JSON::Value& json, unsigned factor) const;
  // False for a non-object or a "ge" that is not an array; entries that are not texts of 32
  // digits (34 with "0x") are skipped.
  bool SetFromJson(const JSON::Value& json, unsigned factor);

 private:
  void _SortPoints();

  std::vector<GainPoint> _points;
  FadeType _fadeType = FadeTypeDBLinear;
  double _minGainDb = -18.0;
  double _maxGainDb = 6.0;
};

}  // namespace media
