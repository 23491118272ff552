/*
 * Stores FFmpeg codec-parameter records inside the codec parameter classes and converts them to
 * and from JSON. LavxCodecParametersBlock owns one record or none; the audio and video holders
 * contain such a block and, after loading it, copy the bit rate, and for video the profile and
 * level, into their own fields. A record is written as a "common" section, a "video" or "audio"
 * section and an optional "extradata" byte array. On reading, sections may be missing, and stored
 * numbers are checked before they become enumerations or sizes.
 */
#include "media/format/lavx_codec_params.h"

#include <algorithm>
#include <climits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

#include "base/utfconv.h"
#include "media/format/internal/lavx_extradata.h"
#include "media/internal/json_read.h"

namespace media {
namespace lavx {
namespace {

// The header repeats the padding size so that it needs no FFmpeg include; the build stops here if
// the library's value differs, since ReadExtradata allocates by the constant.
static_assert(kExtradataPadding == AV_INPUT_BUFFER_PADDING_SIZE);

using impl::ReadMember;

// Sizes and counts from outside: a negative one would be taken as huge further on.
int ReadCount(const JSON::Value& json, std::wstring_view key) {
  const int v = ReadMember<int>(json, key);
  return v < 0 ? 0 : v;
}

void WriteCommon(JSON::Value& out, const AVCodecParameters& par) {
  // Enumerations are stored as FFmpeg's own numbers, so ReadCommon and ReadVideo must check them
  // against the library they run with.
  out[L"codec_type"] = static_cast<int>(par.codec_type);
  out[L"codec_id"] = static_cast<int>(par.codec_id);
  out[L"codec_tag"] = static_cast<unsigned int>(par.codec_tag);
  out[L"bit_rate"] = static_cast<long>(par.bit_rate);
  out[L"bits_per_coded_sample"] = par.bits_per_coded_sample;
  out[L"bits_per_raw_sample"] = par.bits_per_raw_sample;
  out[L"profile"] = par.profile;
  out[L"level"] = par.level;
}

void WriteVideo(JSON::Value& out, const AVCodecParameters& par) {
  out[L"format"] = par.format;
  out[L"width"] = par.width;
  out[L"height"] = par.height;
  out[L"video_delay"] = par.video_delay;
  out[L"field_order"] = static_cast<int>(par.field_order);
  out[L"color_range"] = static_cast<int>(par.color_range);
  out[L"color_primaries"] = static_cast<int>(par.color_primaries);
  out[L"color_trc"] = static_cast<int>(par.color_trc);
  out[L"color_space"] = static_cast<int>(par.color_space);
  out[L"chroma_location"] = static_cast<int>(par.chroma_location);
  out[L"sample_aspect_ratio"][L"num"] = par.sample_aspect_ratio.num;
  out[L"sample_aspect_ratio"][L"den"] = par.sample_aspect_ratio.den;
}

void WriteAudio(JSON::Value& out, const AVCodecParameters& par) {
  // The 4.4 keys: the layout mask of a native-order layout, and the channel count.
  const uint64_t mask = par.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par.ch_layout.u.mask : 0;
  out[L"format"] = par.format;
  // A layout that is not in native order is stored as mask 0 with its channel count, and reads
  // back as an unspecified layout with that count.
  out[L"channel_layout"] = static_cast<unsigned long>(mask);
  out[L"channels"] = par.ch_layout.nb_channels;
  out[L"sample_rate"] = par.sample_rate;
  out[L"block_align"] = par.block_align;
  out[L"frame_size"] = par.frame_size;
  out[L"initial_padding"] = par.initial_padding;
  out[L"trailing_padding"] = par.trailing_padding;
  out[L"seek_preroll"] = par.seek_preroll;
}

// A stored number outside an enumeration's values reads as its fallback: casting it is undefined.
template <class E>
E InRange(int value, int end, E fallback) {
  // The end is exclusive. AVFieldOrder has no count enumerator, which is why its caller passes
  // AV_FIELD_BT + 1.
  return value >= 0 && value < end ? static_cast<E>(value) : fallback;
}

// Only ids the library knows become an AVCodecID: casting any other number is undefined.
AVCodecID KnownCodecId(int value) {
  // A linear walk over the library's descriptors; an id that this library does not list becomes
  // AV_CODEC_ID_NONE.
  for (const AVCodecDescriptor* d = avcodec_descriptor_next(nullptr); d != nullptr;
       d = avcodec_descriptor_next(d)) {
    if (static_cast<int>(d->id) == value) return d->id;
  }
  return AV_CODEC_ID_NONE;
}

void ReadCommon(AVCodecParameters& par, const JSON::Value& in) {
  const int type = ReadMember<int>(in, L"codec_type");
  // AVMEDIA_TYPE_UNKNOWN is -1, so InRange, which starts at 0, does not fit here.
  par.codec_type = type >= AVMEDIA_TYPE_UNKNOWN && type < AVMEDIA_TYPE_NB ? static_cast<AVMediaType>(type)
                                                                           : AVMEDIA_TYPE_UNKNOWN;
  par.codec_id = KnownCodecId(ReadMember<int>(in, L"codec_id"));
  par.codec_tag = ReadMember<unsigned int>(in, L"codec_tag");
  par.bit_rate = ReadMember<long>(in, L"bit_rate");
  par.bits_per_coded_sample = ReadCount(in, L"bits_per_coded_sample");
  par.bits_per_raw_sample = ReadCount(in, L"bits_per_raw_sample");
  // Profile and level keep their sign, unlike the counts above: FFmpeg marks both as unknown with
  // a negative number, -99.
  par.profile = ReadMember<int>(in, L"profile");
  par.level = ReadMember<int>(in, L"level");
}

void ReadVideo(AVCodecParameters& par, const JSON::Value& in) {
  const int format = ReadMember<int>(in, L"format");
  par.format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format)) ? format : AV_PIX_FMT_NONE;
  par.width = ReadCount(in, L"width");
  par.height = ReadCount(in, L"height");
  par.video_delay = ReadCount(in, L"video_delay");
  par.field_order = InRange(ReadMember<int>(in, L"field_order"), AV_FIELD_BT + 1, AV_FIELD_UNKNOWN);
  par.color_range = InRange(ReadMember<int>(in, L"color_range"), AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
  par.color_primaries = InRange(ReadMember<int>(in, L"color_primaries"), AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
  par.color_trc = InRange(ReadMember<int>(in, L"color_trc"), AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
  par.color_space = InRange(ReadMember<int>(in, L"color_space"), AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
  par.chroma_location = InRange(ReadMember<int>(in, L"chroma_location"), AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
  // Reset first, so that a section without a ratio leaves 0/0 and not the value the record held
  // before.
  par.sample_aspect_ratio = AVRational{0, 0};
  if (const JSON::Value* sar = in.Find(L"sample_aspect_ratio")) {
    par.sample_aspect_ratio.num = ReadMember<int>(*sar, L"num");
    par.sample_aspect_ratio.den = ReadMember<int>(*sar, L"den");
  }
}

void ReadAudio(AVCodecParameters& par, const JSON::Value& in) {
  const int format = ReadMember<int>(in, L"format");
  par.format = av_get_sample_fmt_name(static_cast<AVSampleFormat>(format)) ? format
                                                                           : AV_SAMPLE_FMT_NONE;
  const uint64_t mask = ReadMember<unsigned long>(in, L"channel_layout");
  const int channels = ReadCount(in, L"channels");
  par.sample_rate = ReadCount(in, L"sample_rate");
  par.block_align = ReadCount(in, L"block_align");
  par.frame_size = ReadCount(in, L"frame_size");
  par.initial_padding = ReadCount(in, L"initial_padding");
  par.trailing_padding = ReadCount(in, L"trailing_padding");
  par.seek_preroll = ReadCount(in, L"seek_preroll");
  // A known mask gives a native layout; otherwise only the count is known.
  av_channel_layout_uninit(&par.ch_layout);
  // A usable mask sets the channel count by itself: 0x3F has six bits and gives 6 channels, and
  // the stored "channels" is then ignored. The count matters only in the fallback, where the
  // uninit above has already cleared the old layout.
  if (mask == 0 || av_channel_layout_from_mask(&par.ch_layout, mask) < 0) {
    par.ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    par.ch_layout.nb_channels = channels;
  }
}


}  // namespace

bool ReadExtradata(AVCodecParameters& par, const JSON::Value& in, size_t maxBytes) {
  // The old data goes first, so each refusal below leaves a null pointer with size 0.
  av_freep(&par.extradata);
  par.extradata_size = 0;
  if (in.Type() != JSON::Array) return false;
  const size_t n = in.ArraySize();
  // Taking the smaller limit keeps a caller's larger maxBytes from exceeding what the int size
  // field can hold.
  if (n > std::min(maxBytes, kMaxExtradataBytes)) return false;
  // The zeroed allocation supplies the padding bytes, and it must come from FFmpeg's allocator
  // because the library frees it with the record. An empty array still allocates the 64 bytes and
  // succeeds with size 0.
  auto* bytes = static_cast<uint8_t*>(av_mallocz(n + kExtradataPadding));
  if (bytes == nullptr) return false;
  // Owned by the record before the first read, which may throw.
  par.extradata = bytes;
  par.extradata_size = static_cast<int>(n);
  // Only the low 8 bits of a number are kept: 256 becomes 0 and -1 becomes 255.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(static_cast<long>(in[i]));
  return true;
}

void AVCodecParameters_GetToJson(JSON::Value& json, const AVCodecParameters& par, bool video,
                                 bool audio) {
  WriteCommon(json[L"common"], par);
  if (video) WriteVideo(json[L"video"], par);
  if (audio) WriteAudio(json[L"audio"], par);
  // Empty extradata writes no member, so a reader does not meet an empty array.
  if (par.extradata != nullptr && par.extradata_size > 0) {
    JSON::Value& bytes = json[L"extradata"];
    for (int i = 0; i < par.extradata_size; ++i)
      bytes[static_cast<unsigned int>(i)] = static_cast<unsigned int>(par.extradata[i]);
  }
}

// A missing section leaves its fields as the caller passed them. The result is false only when an
// "extradata" member is present and refused; the sections read before it stay in the record.
bool AVCodecParameters_SetFromJson(AVCodecParameters& par, const JSON::Value& json) {
  if (const JSON::Value* common = json.Find(L"common")) ReadCommon(par, *common);
  if (const JSON::Value* video = json.Find(L"video")) ReadVideo(par, *video);
  // The video and audio sections both set par.format, so if a record has both, the audio value
  // remains.
  if (const JSON::Value* audio = json.Find(L"audio")) ReadAudio(par, *audio);
  if (const JSON::Value* extradata = json.Find(L"extradata")) return ReadExtradata(par, *extradata);
  return true;
}

}  // namespace lavx

LavxCodecParametersBlock::LavxCodecParametersBlock(const LavxCodecParametersBlock& other) {
  // SetBlock makes a deep copy, extradata included, so the two objects never free the same record.
  if (other._block) SetBlock(*other._block);
}

LavxCodecParametersBlock& LavxCodecParametersBlock::operator=(const LavxCodecParametersBlock& other) {
  // SetBlock frees the current record before it reads the source, so self-assignment would copy
  // from freed memory.
  if (this == &other) return *this;
  if (other._block) SetBlock(*other._block);
  else FreeBlock();
  return *this;
}

LavxCodecParametersBlock::~LavxCodecParametersBlock() { FreeBlock(); }

// Replaces the held record with a copy of src. For the same reason as in the assignment, src must
// not be the record this object already holds. After a failure the object holds none.
bool LavxCodecParametersBlock::SetBlock(const AVCodecParameters& src) {
  FreeBlock();
  AVCodecParameters* block = avcodec_parameters_alloc();
  if (block == nullptr) return false;
  if (avcodec_parameters_copy(block, &src) < 0) {
    // Also releases what a partly finished copy had allocated; _block is set only once the copy is
    // complete.
    avcodec_parameters_free(&block);
    return false;
  }
  _block = block;
  return true;
}

// Replaces the record with a fresh one holding FFmpeg's defaults and reads the stored values over
// it. JSON without "lavc-codecpars" therefore leaves a default record, not an empty block, unless
// the allocation fails.
void LavxCodecParametersBlock::SetBlockFromJson(const JSON::Value& json) {
  FreeBlock();
  _block = avcodec_parameters_alloc();
  if (_block == nullptr) return;
  if (const JSON::Value* record = json.Find(L"lavc-codecpars"))
    lavx::AVCodecParameters_SetFromJson(*_block, *record);
}

void LavxCodecParametersBlock::FreeBlock() {
  if (_block) avcodec_parameters_free(&_block);
  _block = nullptr;
}

void LavxCodecParametersBlock::WriteBlock(JSON::Value& json, bool video) const {
  if (_block == nullptr) {
    // An empty object rather than an undefined member, which no text writer accepts.
    if (json.Type() == JSON::Undefined) json.SetTypeObject();
    return;
  }
  // The one flag selects both sections, so a written record has either "video" or "audio".
  lavx::AVCodecParameters_GetToJson(json[L"lavc-codecpars"], *_block, video, !video);
}

std::wstring LavxCodecParametersBlock::CodecName() const {
  // FFmpeg returns a name for each id, "none" for AV_CODEC_ID_NONE, so the text is empty only
  // without a record.
  return _block ? text::UTF8_UTF16(avcodec_get_name(_block->codec_id)) : std::wstring();
}

void LavxAudioCodecParametersData::SetAvCodecParameters(const AVCodecParameters& src) {
  av_codec_pars.SetBlock(src);
  SetCommonFieldsFromAvCodecPars();
}

void LavxAudioCodecParametersData::SetCommonFieldsFromAvCodecPars() {
  // Without a record the field keeps its earlier value.
  if (const AVCodecParameters* block = av_codec_pars.Block()) bit_rate = block->bit_rate;
}

bool LavxAudioCodecParametersData::SetFromJson(const JSON::Value& json) {
  av_codec_pars.SetBlockFromJson(json);
  SetCommonFieldsFromAvCodecPars();
  return true;
}

// Gives, for instance, "lavc:aac; bitrate=96000". The number is the holder's field and not the
// record's, so a bit rate assigned directly shows up here.
std::wstring LavxAudioCodecParametersData::GetDecriptionString() const {
  if (av_codec_pars.Block() == nullptr) return std::wstring();
  return L"lavc:" + av_codec_pars.CodecName() + L"; bitrate=" +
         std::to_wstring(static_cast<uint64_t>(bit_rate));
}

void LavxVideoCodecParametersData::SetAvCodecParameters(const AVCodecParameters& src) {
  av_codec_pars.SetBlock(src);
  SetCommonFieldsFromAvCodecPars();
}

// Copies the three values out of the record so that they can be read without FFmpeg's headers; it
// has to run after each load of the block, or they go stale.
void LavxVideoCodecParametersData::SetCommonFieldsFromAvCodecPars() {
  if (const AVCodecParameters* block = av_codec_pars.Block()) {
    bit_rate = block->bit_rate;
    profile = block->profile;
    level = block->level;
  }
}

bool LavxVideoCodecParametersData::SetFromJson(const JSON::Value& json) {
  av_codec_pars.SetBlockFromJson(json);
  SetCommonFieldsFromAvCodecPars();
  return true;
}

// Gives, for instance, "lavc:h264; bitrate=4000000; profile=100; level=40"; an unknown profile or
// level prints as -99.
std::wstring LavxVideoCodecParametersData::GetDecriptionString() const {
  if (av_codec_pars.Block() == nullptr) return std::wstring();
  return L"lavc:" + av_codec_pars.CodecName() + L"; bitrate=" +
         std::to_wstring(static_cast<uint64_t>(bit_rate)) + L"; profile=" +
         std::to_wstring(profile) + L"; level=" + std::to_wstring(level);
}

bool LavxAudioCodecParameters::SetFromJson(const JSON::Value& json) {
  // This class expects the holder's JSON one level down, under "data". Without that member the
  // call succeeds and changes nothing, whereas the holder's own reader would replace the record
  // with a default one.
  const JSON::Value* data = json.Find(L"data");
  return data == nullptr || LavxAudioCodecParametersData::SetFromJson(*data);
}

bool LavxVideoCodecParameters::SetFromJson(const JSON::Value& json) {
  const JSON::Value* data = json.Find(L"data");
  return data == nullptr || LavxVideoCodecParametersData::SetFromJson(*data);
}

}  // namespace media
