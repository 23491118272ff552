/*
 * Checks encoder settings and opens twolame for layer II or lame for layer III with them.
 * Encoder::Create picks the class by layer and hands it out only after InitStream has succeeded,
 * so a caller gets an opened encoder or null. Each InitStream closes the previous stream, limits
 * the values in _settings, passes them to its library and closes again if the library refuses the
 * set. Rounding to the standard bit rates is a separate step: Create does not call
 * CheckSelectEncodingParameters.
 */
#include "media/mpeg/mpeg_encoder.h"

#include "media/mpeg/internal/mpeg_encoders.h"

namespace MPEG {

namespace {

// Indexed by layer - 1, then 0 for rates from 30000 Hz and 1 below. Each row must stay in rising
// order, because CheckSelectBitRate takes the first entry that is large enough.
constexpr uint32_t kBitRates[3][2][14] = {
    {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}},
    {{32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
    {{32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

// The three MPEG-2.5 rates must stay last: layer II cuts them off by position.
constexpr uint32_t kRates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

}  // namespace

namespace impl {

int implEncoderLayer2::InitStream() {
  // Closing first lets the method be called again on an open encoder.
  CloseStream();
  EncoderSettings& s = _settings;
  const uint32_t* end = std::end(kRates) - 3;  // layer II knows no MPEG-2.5 rates
  // Layer II does not resample here: the output rate has to be 0, meaning unchanged, or equal to
  // the input rate.
  if ((s.outputRate != 0 && s.outputRate != s.inputRate) || std::find(kRates, end, s.inputRate) == end ||
      s.scale < 0)
    return kEncodeError;
  // This only limits the range; 100, which is no layer II rate, passes unchanged.
  s.bitRate = s.inputRate >= 32000 ? std::clamp<uint32_t>(s.bitRate, 32, 384)
                                   : std::clamp<uint32_t>(s.bitRate, 8, 160);
  if (s.flags & kEncVbr) {
    // A missing or too low ceiling is raised to the bit rate: 192 with a maximum of 0 gives 192.
    if (s.maxBitRate < s.bitRate) s.maxBitRate = s.bitRate;
    if (s.flags & kEncAbr) return kEncodeError;
  } else if ((s.flags & kEncAbr) || s.maxBitRate != 0) {
    return kEncodeError;
  }
  if (s.channels > 2) return kEncodeError;
  s.quality = std::min<uint32_t>(s.quality, 100);
  s.vbrQuality = std::min<uint32_t>(s.vbrQuality, 20);

  _opts = twolame_init();
  if (!_opts) return kEncodeError;
  twolame_set_in_samplerate(_opts, int(s.inputRate));
  twolame_set_out_samplerate(_opts, int(EffectiveRate(s)));
  static constexpr TWOLAME_MPEG_mode kModes[] = {TWOLAME_STEREO, TWOLAME_JOINT_STEREO, TWOLAME_DUAL_CHANNEL,
                                                 TWOLAME_MONO};
  // The mode only suggests the input channels; a nonzero s.channels overrides it below, so
  // two-channel input can be encoded as mono.
  twolame_set_num_channels(_opts, s.mode == 3 ? 1 : 2);
  twolame_set_mode(_opts, kModes[s.mode <= 3 ? s.mode : 0]);
  if (s.channels != 0) twolame_set_num_channels(_opts, int(s.channels));
  twolame_set_bitrate(_opts, int(s.bitRate));
  twolame_set_psymodel(_opts, 3);
  twolame_set_quick_mode(_opts, s.quality != 0);
  // In quick mode the psychoacoustic model is recomputed once in this many frames, so quality 4
  // gives 5; quality 0 keeps quick mode off.
  if (s.quality != 0) twolame_set_quick_count(_opts, int(s.quality + 1));
  twolame_set_padding(_opts, TWOLAME_PAD_NO);
  twolame_set_VBR(_opts, (s.flags & kEncVbr) != 0);
  if (s.flags & kEncVbr) {
    if (s.maxBitRate != 0) twolame_set_VBR_max_bitrate_kbps(_opts, int(s.maxBitRate));
    twolame_set_VBR_level(_opts, float(s.vbrQuality));
  }
  twolame_set_copyright(_opts, (s.flags & kEncCopyright) != 0);
  twolame_set_original(_opts, (s.flags & kEncOriginal) != 0);
  twolame_set_error_protection(_opts, (s.flags & kEncCrc) != 0);
  twolame_set_scale(_opts, float(s.scale));
  twolame_set_emphasis(_opts, TWOLAME_EMPHASIS_N);
  // A parameter set the library refuses would open and then encode nothing.
  if (_InitParams() != 0) {
    CloseStream();
    return kEncodeError;
  }
  return kEncodeOk;
}

int implEncoderLayer3::InitStream() {
  CloseStream();
  EncoderSettings& s = _settings;
  const bool vbr = (s.flags & kEncVbr) != 0;
  // A ceiling makes sense only with VBR, so one given for constant or average bit rate is refused
  // rather than ignored.
  if (s.channels > 2 || (s.maxBitRate != 0 && !vbr) || s.scale < 0) return kEncodeError;
  s.bitRate = std::clamp<uint32_t>(s.bitRate, 8, 320);
  if (vbr && s.maxBitRate < s.bitRate) s.maxBitRate = s.bitRate;
  s.quality = std::min<uint32_t>(s.quality, 9);
  s.vbrQuality = std::min<uint32_t>(s.vbrQuality, 9);

  _gf = lame_init();
  if (!_gf) return kEncodeError;
  lame_set_in_samplerate(_gf, int(s.inputRate));
  lame_set_out_samplerate(_gf, int(EffectiveRate(s)));
  static constexpr MPEG_mode kModes[] = {STEREO, JOINT_STEREO, STEREO, MONO};
  lame_set_num_channels(_gf, s.mode == 3 ? 1 : 2);
  lame_set_mode(_gf, kModes[s.mode <= 3 ? s.mode : 0]);
  if (s.mode == 2) lame_set_force_ms(_gf, 1);
  if (s.channels != 0) lame_set_num_channels(_gf, int(s.channels));
  lame_set_brate(_gf, int(s.bitRate));
  lame_set_quality(_gf, int(s.quality));
  // The VBR flag is tested first, so it wins if the ABR flag is set as well.
  if (vbr) {
    lame_set_VBR_q(_gf, int(s.vbrQuality));
    lame_set_VBR(_gf, (s.flags & kEncVbrMode2) ? vbr_rh : vbr_mtrh);
    if (s.maxBitRate != 0) lame_set_VBR_max_bitrate_kbps(_gf, int(s.maxBitRate));
    // In VBR the bit rate is the floor and maxBitRate the ceiling; in the ABR branch the same
    // field is the mean.
    lame_set_VBR_min_bitrate_kbps(_gf, int(s.bitRate));
    lame_set_disable_reservoir(_gf, (s.flags & kEncVbrNoReservoir) != 0);
    lame_set_VBR_hard_min(_gf, (s.flags & kEncVbrHardMin) != 0);
  } else if (s.flags & kEncAbr) {
    lame_set_VBR(_gf, vbr_abr);
    lame_set_VBR_mean_bitrate_kbps(_gf, int(s.bitRate));
  } else {
    lame_set_VBR(_gf, vbr_off);
  }
  lame_set_strict_ISO(_gf, (s.flags & kEncStrictIso) != 0);
  lame_set_copyright(_gf, (s.flags & kEncCopyright) != 0);
  lame_set_original(_gf, (s.flags & kEncOriginal) != 0);
  lame_set_extension(_gf, (s.flags & kEncPrivate) != 0);
  lame_set_error_protection(_gf, (s.flags & kEncCrc) != 0);
  lame_set_bWriteVbrTag(_gf, (s.flags & kEncVbrTag) != 0);
  lame_set_write_id3tag_automatic(_gf, (s.flags & kEncAutoId3) != 0);
  lame_set_scale(_gf, float(s.scale));
  lame_set_emphasis(_gf, 0);
  // A parameter set the library refuses would open and then encode nothing.
  if (_InitParams() < 0) {
    CloseStream();
    return kEncodeError;
  }
  return kEncodeOk;
}

unsigned int implEncoderLayer3::GetOutputBufferSize(unsigned int samples) const {
  // With no samples, as when flushing, only the fixed reserve is needed.
  if (samples == 0) return 7200;
  const EncoderSettings& s = _settings;
  uint64_t peak = s.bitRate;
  if (s.flags & kEncVbr)
    peak = s.maxBitRate;
  else if (s.flags & kEncAbr)
    peak = 2 * uint64_t(s.bitRate);
  uint64_t rate = EffectiveRate(s);
  // The lowest rate gives the largest estimate and avoids a division by zero.
  if (rate == 0) rate = 8000;
  const uint64_t bitsPerSecond = peak != 0 ? peak * 1000 : rate <= 24000 ? 160000 : 320000;
  // 1152 samples at 128 kbit/s and 44100 Hz give 417 + 7200 = 7617 bytes. The product needs 64
  // bits: 100000 samples at this rate already exceed 32.
  return static_cast<unsigned int>(uint64_t(samples) * bitsPerSecond / rate / 8 + 7200);
}

}  // namespace impl

using impl::EffectiveRate;

// ---- Settings ------------------------------------------------------------------------------

EncoderSettings& EncoderSettings::SetDefaults(unsigned int l) {
  *this = EncoderSettings();
  // Any other argument leaves the plain defaults, including the layer they contain.
  if (l == 3) {
    layer = 3;
    quality = 3;
    vbrQuality = 4;
  }
  return *this;
}

bool EncoderSettings::CheckSampleFrequency() const {
  return std::find(std::begin(kRates), std::end(kRates), inputRate) != std::end(kRates);
}

uint32_t EncoderSettings::CheckSelectBitRate(unsigned int kbps) const {
  if (layer < 1 || layer > 3) return 0;
  // The row follows the effective rate rather than the input rate, since resampling can move the
  // stream to the lower table.
  const uint32_t* row = kBitRates[layer - 1][EffectiveRate(*this) >= 30000 ? 0 : 1];
  const uint32_t* hit = std::find_if(row, row + 14, [kbps](uint32_t r) { return r >= kbps; });
  // For layer III at 44100 Hz, 100 becomes 112, and 500, above the whole row, becomes 320.
  return hit != row + 14 ? *hit : row[13];
}

bool EncoderSettings::CheckSelectEncodingParameters() {
  // Written as !(scale > 0), the test also refuses NaN. A scale of 0 is refused here, though
  // InitStream accepts it.
  if (channels > 2 || !(scale > 0)) return false;
  // The settings are changed in place, so this flag stays set even if a later test returns false.
  if ((flags & (kEncCbr | kEncVbr | kEncAbr)) == 0) flags |= kEncCbr;
  if (layer == 3) {
    // One input channel requires mono mode; otherwise only mode 2 is refused.
    if (channels == 1) {
      if (mode != 3) return false;
    } else if (mode == 2) {
      return false;
    }
    quality = std::min<uint32_t>(quality, 9);
    vbrQuality = std::min<uint32_t>(vbrQuality, 9);
    // An unset rate counts as 192, which below 30000 Hz comes out as 160, the top of that row.
    bitRate = CheckSelectBitRate(bitRate == 0 ? 192 : bitRate);
    if ((flags & kEncVbr) && maxBitRate != 0) maxBitRate = CheckSelectBitRate(maxBitRate);
    return true;
  }
  if (layer != 2) return false;
  if (!CheckSampleFrequency() || (outputRate != 0 && outputRate != inputRate) ||
      (flags & (kEncVbr | kEncAbr)))
    return false;
  bitRate = CheckSelectBitRate(bitRate == 0 ? 192 : bitRate);
  // MPEG-1 layer II does not allow every pairing: mono excludes the highest rates and two channels
  // the lowest. The test must follow the rounding above, since it compares exact table values.
  if (inputRate >= 32000) {
    static constexpr uint32_t kMono[] = {224, 256, 320, 384}, kTwo[] = {32, 48, 56, 80};
    const auto& refused = mode == 3 ? kMono : kTwo;
    if (std::find(std::begin(refused), std::end(refused), bitRate) != std::end(refused)) return false;
  }
  flags &= ~uint32_t(0x3F00);
  return true;
}

// ---- Encoder -------------------------------------------------------------------------------

std::unique_ptr<Encoder> Encoder::Create(const EncoderSettings& settings) {
  std::unique_ptr<Encoder> enc;
  if (settings.layer == 2) {
    // A bad rate is refused before an encoder is built; layer III has no such check here and
    // relies on InitStream.
    if (!settings.CheckSampleFrequency() || settings.inputRate < 16000) return nullptr;
    enc = std::make_unique<impl::implEncoderLayer2>(settings);
  } else if (settings.layer == 3) {
    enc = std::make_unique<impl::implEncoderLayer3>(settings);
  } else {
    return nullptr;
  }
  // On failure the unique_ptr destroys the half-opened encoder.
  if (enc->InitStream() != kEncodeOk) return nullptr;
  return enc;
}

Layer3LibraryVersion GetLayer3LibraryVersion() {
  return {get_lame_version(), get_lame_short_version(), get_lame_very_short_version(), get_lame_os_bitness(),
          get_lame_url()};
}

}  // namespace MPEG
