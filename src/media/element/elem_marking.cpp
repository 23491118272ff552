/*
 * Fills a playback marking from a legacy block entry, a seconds-based JSON object or a database
 * row, writes it back as a legacy entry and copies it deeply. The legacy and database readers
 * reset first and then divide sample counts by the rate, so the rate has to be known and non-zero
 * before a time is worked out. The seconds reader does not reset and leaves the rate alone. Gains
 * are held as linear factors and converted where a form carries decibels. The JSON factories turn
 * a failed read into an empty pointer.
 */
#include "media/element/elem_marking.h"

#include "dsp/sample_manip.h"
#include "media/element/internal/elem_numbers.h"
#include "media/internal/json_read.h"

namespace media {

namespace {

// Every reader that fills a marking starts and ends the fades here, about 0.0316.
double ReadersLeastGain() { return dsp::DbToValue(-30.0); }

// Legacy writers carry None as 4294967295: the type minus 1 as an unsigned number.
unsigned LegacyFadeType(FadeType type) { return static_cast<uint32_t>(impl::FadeTypeNumber(type)); }

// A missing column counts as 0, which is the number of Linear; None is -1.
FadeType DbFadeType(IDbMediaElemLoader& loader, const char* column) {
  return impl::FadeTypeFromNumber(loader.GetIntColumn(column, 0));
}

}  // namespace

// The members start at their defaults and the assignment does the copying, so the envelope is
// cloned in one place. A new field must be added to operator= too: otherwise copies lose it and
// ResetMarking leaves its old value standing.
MediaElemMarking::MediaElemMarking(const MediaElemMarking& other)
    : IMediaElemMarking(other), impl::LibraryInitTerm(other) {
  *this = other;
}

MediaElemMarking& MediaElemMarking::operator=(const MediaElemMarking& other) {
  if (this == &other) return *this;
  _freq = other._freq;
  _duration = other._duration;
  _rollIn = other._rollIn;
  _rollOut = other._rollOut;
  _fadeIn = other._fadeIn;
  _fadeOut = other._fadeOut;
  _startThis = other._startThis;
  _startNext = other._startNext;
  _intro = other._intro;
  _intro2 = other._intro2;
  _intro3 = other._intro3;
  _outro = other._outro;
  _loudness = other._loudness;
  _maxLvl = other._maxLvl;
  _maxLvlOk = other._maxLvlOk;
  _commonGain = other._commonGain;
  _fadesLeastGain = other._fadesLeastGain;
  _fadeInType = other._fadeInType;
  _fadeOutType = other._fadeOutType;
  // Copying the pointer would let an edit through one marking change the other. A null envelope
  // stays null, which is how ResetMarking drops the old one.
  _gainList = other._gainList ? std::shared_ptr<RubberGainList>(other._gainList->Clone()) : nullptr;
  return *this;
}

void MediaElemMarking::ResetMarking() { *this = MediaElemMarking(); }

double MediaElemMarking::GetCommonGainDB() const { return dsp::ValueToDb(_commonGain); }
double MediaElemMarking::GetFadesLeastGainDB() const { return dsp::ValueToDb(_fadesLeastGain); }
void MediaElemMarking::SetCommonGainDB(double db) { _commonGain = dsp::DbToValue(db); }
void MediaElemMarking::SetFadesLeastGainDB(double db) { _fadesLeastGain = dsp::DbToValue(db); }

std::unique_ptr<IMediaElemMarking> MediaElemMarking::Clone() const {
  return std::make_unique<MediaElemMarking>(*this);
}

void MediaElemMarking::ApplyFadesRubberGain(MediaBuffer& buffer) const {
  if (buffer.audio) ApplyFadesRubberGain(*buffer.audio);
}

// Needs _freq set and non-zero. The total covers the rolled-off ends as well: 441000 samples at
// 44100 with rolls of 44100 and 88200 give 10 - (1 + 2) = 7 seconds.
void MediaElemMarking::_SetRange(uint64_t total, int64_t rollIn, int64_t rollOut) {
  const double freq = _freq;
  _rollIn = static_cast<double>(rollIn) / freq;
  _rollOut = static_cast<double>(rollOut) / freq;
  _duration = static_cast<double>(total) / freq - (_rollIn + _rollOut);
  // Raising to 0 comes after the subtraction, so a roll-in of -4410 at 44100 first lengthens a 10
  // second total to a duration of 10.1 and only then becomes 0.
  if (_rollIn < 0) _rollIn = 0;
  if (_rollOut < 0) _rollOut = 0;
  if (_duration < 0) _duration = 0;
}

void MediaElemMarking::GetToJson(JSON::Value& entry) const {
  // An undefined value may pass because writing the first member makes it an object; a value of
  // another kind is left as it is.
  if (entry.Type() != JSON::Object && entry.Type() != JSON::Undefined) return;
  const double freq = _freq;
  auto samples = [freq](double seconds) { return impl::SamplesOf<int64_t>(seconds, freq); };
  entry[L"Freq"] = _freq;
  // Adds up the parts that _SetRange took apart. Where a negative roll was raised to 0 the sum
  // differs from the count read: the 10.1 second case gives 445410, not 441000.
  entry[L"SmplRealSize"] = impl::SamplesOf<uint64_t>(_duration + _rollIn + _rollOut, freq);
  if (_gainList) _gainList->GetToJson(entry[L"GAIN_LIST"], _freq);
  JSON::Value& fono = entry[L"FONO_INFO"];
  // By now the rate, the total and the envelope are written, so an entry whose FONO_INFO is of
  // another kind still receives those.
  if (fono.Type() != JSON::Object && fono.Type() != JSON::Undefined) return;
  fono[L"FadeIn"] = samples(_fadeIn);
  fono[L"FadeInType"] = LegacyFadeType(_fadeInType);
  fono[L"FadeOut"] = samples(_fadeOut);
  fono[L"FadeOutType"] = LegacyFadeType(_fadeOutType);
  fono[L"Gain"] = dsp::ValueToDb(_commonGain);
  fono[L"Intro"] = samples(_intro);
  fono[L"Intro2"] = samples(_intro2);
  fono[L"Intro3"] = samples(_intro3);
  fono[L"Outro"] = samples(_outro);
  fono[L"Loudness"] = _loudness;
  fono[L"MaxLvl"] = _maxLvl;
  fono[L"MaxLvlOk"] = _maxLvlOk ? 1u : 0u;
  fono[L"RollIn"] = samples(_rollIn);
  fono[L"RollOut"] = samples(_rollOut);
  fono[L"StartThis"] = samples(_startThis);
  fono[L"StartNext"] = samples(_startNext);
}

bool MediaElemMarking::SetMarkingObjectFromVAskBlock(const JSON::Value& entry) {
  using impl::ReadMember;
  ResetMarking();
  if (entry.Type() != JSON::Object) return false;
  const JSON::Value* fono = entry.Find(L"FONO_INFO");
  // Without FONO_INFO the read succeeds but the marking stays reset, and even a Freq in the entry
  // is not taken over.
  if (fono == nullptr) return true;
  if (fono->Type() != JSON::Object) return false;
  const unsigned freq = ReadMember<unsigned>(entry, L"Freq", 0u);
  if (freq == 0) return false;
  // Has to come before _SetRange, which divides by the member and not by the local value.
  _freq = freq;
  auto seconds = [fono, freq](const wchar_t* key) {
    return static_cast<double>(ReadMember<long>(*fono, key, 0L)) / freq;
  };
  _SetRange(ReadMember<unsigned long>(entry, L"SmplRealSize", 0UL),
            ReadMember<long>(*fono, L"RollIn", 0L), ReadMember<long>(*fono, L"RollOut", 0L));
  _intro = seconds(L"Intro");
  _intro2 = seconds(L"Intro2");
  _intro3 = seconds(L"Intro3");
  _outro = seconds(L"Outro");
  _fadeIn = seconds(L"FadeIn");
  _fadeOut = seconds(L"FadeOut");
  _startThis = seconds(L"StartThis");
  _startNext = seconds(L"StartNext");
  _fadeInType = impl::ReadFadeType(*fono, L"FadeInType");
  _fadeOutType = impl::ReadFadeType(*fono, L"FadeOutType");
  // This form carries decibels, so a missing Gain of 0 dB becomes the factor 1.0.
  _commonGain = dsp::DbToValue(ReadMember<double>(*fono, L"Gain", 0.0));
  // GetToJson writes no member for the least gain, so a value set by a caller does not survive a
  // trip through the entry.
  _fadesLeastGain = ReadersLeastGain();
  _loudness = ReadMember<double>(*fono, L"Loudness", 0.0);
  _maxLvl = ReadMember<double>(*fono, L"MaxLvl", 0.0);
  _maxLvlOk = ReadMember<unsigned>(*fono, L"MaxLvlOk", 0u) != 0;
  const JSON::Value* gainList = entry.Find(L"GAIN_LIST");
  if (gainList == nullptr) return true;
  _gainList = std::make_shared<RubberGainList>();
  // A failure here comes after the other fields are filled, so the marking is not reset when false
  // is returned.
  return _gainList->SetFromJson(*gainList, _freq);
}

bool MediaElemMarking::SetFromJson(const JSON::Value& json) {
  using impl::ReadMember;
  if (json.Type() != JSON::Object) return false;
  auto seconds = [&json](const wchar_t* key) { return ReadMember<double>(json, key, 0.0); };
  _duration = seconds(L"Duration");
  _rollIn = seconds(L"Start");
  _rollOut = seconds(L"Stop");
  _fadeIn = seconds(L"FadeIn");
  _fadeOut = seconds(L"FadeOut");
  _startThis = seconds(L"StartThis");
  _startNext = seconds(L"StartNext");
  _intro = seconds(L"Intro");
  _intro2 = seconds(L"Intro2");
  _intro3 = seconds(L"Intro3");
  _outro = seconds(L"Outro");
  // Linear in this form, hence the default of 1.0 where the other two readers use 0 dB.
  _commonGain = ReadMember<double>(json, L"Gain", 1.0);
  _fadeInType = impl::ReadFadeType(json, L"FadeInType");
  _fadeOutType = impl::ReadFadeType(json, L"FadeOutType");
  _loudness = seconds(L"Loudness");
  _maxLvl = seconds(L"MaxLvl");
  _maxLvlOk = ReadMember<unsigned>(json, L"MaxLvlOk", 0u) != 0;
  _fadesLeastGain = ReadersLeastGain();
  const JSON::Value* gainList = json.Find(L"GainList");
  if (gainList == nullptr) return true;
  // An envelope already present is filled in place, so whoever holds its pointer sees the new
  // contents.
  if (!_gainList) _gainList = std::make_shared<RubberGainList>();
  return _gainList->SetFromJson(*gainList);
}

void MediaElemMarking::SetFromDb(std::shared_ptr<IDbMediaElemLoader> loader) {
  ResetMarking();
  if (!loader) return;
  IDbMediaElemLoader& row = *loader;
  const int freq = row.GetIntColumn("Freq", 0);
  const int total = row.GetIntColumn("SmplSize", 0);
  const int rollIn = row.GetIntColumn("Ph_Start", 0);
  const int rollOut = row.GetIntColumn("Ph_Stop", 0);
  // A braced list is evaluated from left to right, so the columns are asked for in the order
  // written, and before the rate is checked.
  const int counts[] = {row.GetIntColumn("Intro", 0),     row.GetIntColumn("Intro2", 0),
                        row.GetIntColumn("Intro3", 0),    row.GetIntColumn("Outro", 0),
                        row.GetIntColumn("FadeIN", 0),    row.GetIntColumn("FadeOUT", 0),
                        row.GetIntColumn("StartNext", 0), row.GetIntColumn("StartThis", 0)};
  if (freq == 0) return;
  _freq = static_cast<unsigned>(freq);
  // The total is taken as an unsigned 32-bit number, so a column value of -1 means 4294967295
  // samples, while the rolls keep their sign.
  _SetRange(static_cast<uint32_t>(total), rollIn, rollOut);
  // Paired with counts by index, so both lists must keep the same order; StartNext stands before
  // StartThis in both.
  double* const fields[] = {&_intro,  &_intro2,  &_intro3,    &_outro,
                            &_fadeIn, &_fadeOut, &_startNext, &_startThis};
  for (size_t i = 0; i < std::size(fields); ++i)
    *fields[i] = static_cast<double>(counts[i]) / _freq;
  _fadeInType = DbFadeType(row, "FadeInType");
  _fadeOutType = DbFadeType(row, "FadeOutType");
  _commonGain = dsp::DbToValue(row.GetDoubleColumn("Gain", 0.0));
  _fadesLeastGain = ReadersLeastGain();
  _loudness = row.GetDoubleColumn("loudness", 0.0);
  _maxLvl = row.GetDoubleColumn("MaxLvl", 0.0);
  _maxLvlOk = row.GetIntColumn("MaxLvlOk", 0) != 0;
}

std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject() {
  return std::make_shared<MediaElemMarking>();
}

std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObject(const JSON::Value& json) {
  auto marking = std::make_shared<MediaElemMarking>();
  if (!marking->SetFromJson(json)) return nullptr;
  return marking;
}

std::shared_ptr<IMediaElemMarking> CreateMediaElemMarkingObjectFromJsonVAskBlock(
    const JSON::Value& entry) {
  auto marking = std::make_shared<MediaElemMarking>();
  if (!marking->SetMarkingObjectFromVAskBlock(entry)) return nullptr;
  return marking;
}

}  // namespace media
