/*
 * Checks allocation, sizing, pixel copying and colour fills on frames small enough for the
 * expected bytes to be worked out by hand. The tests build a format, allocate a frame from it, act
 * on it and then read the raw bytes back through the frame's own pointers. Writers that return
 * nothing are judged by the bytes or the data size they leave behind. Several tests first fill the
 * frame with a marker value, so that a byte written outside the expected area shows up. No test
 * uses a buffer made by another, so their order does not matter.
 */
#include "media/buffer/video_buffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace media {
namespace {

std::shared_ptr<const VideoFormat> Format(VideoCodecType type, unsigned w, unsigned h,
                                          ColorSpace space = ColorSpaceBT709) {
  auto f = std::make_shared<VideoFormat>();
  f->Setup(type, {1, 25}, w, h, space);
  return f;
}

std::vector<unsigned char> Plane(const VideoBuffer& b, unsigned i) {
  // The plane must lie wholly inside the frame's data, because the pointer is null otherwise and
  // the range below would start from null. The braces pick the iterator-range constructor, since
  // pointers do not convert to byte values.
  const unsigned char* p = b.GetPlaneMemoryPtr(i);
  return {p, p + b.GetPlaneSize(i)};
}

bool AllEqual(const std::vector<unsigned char>& v, unsigned char value) {
  for (unsigned char c : v)
    if (c != value) return false;
  // An empty vector counts as a mismatch, so a plane that came back without bytes cannot pass.
  return !v.empty();
}

TEST(VideoBufferTest, AllocateChecksFormatAndType) {
  auto yuv = Format(VideoCodecYUV420P, 1920, 1080);
  auto frame = VideoBuffer::Allocate(yuv, VideoBuffer::RasterFrame);
  ASSERT_TRUE(frame);
  // 4:2:0 layout: 1920 x 1080 = 2073600 luma bytes plus two chroma planes of 960 x 540 = 518400
  // each, 3110400 in all.
  EXPECT_EQ(3110400u, frame->GetBufferSize());
  EXPECT_EQ(0, frame->GetVideoPositionCounter());
  EXPECT_EQ(yuv->GetFrameRate(), frame->GetVideoPosition().GetFramePeriod());
  EXPECT_TRUE(frame->IsValidVideoBuffer());
  EXPECT_EQ(1920u, frame->GetPixelWidth());

  EXPECT_FALSE(VideoBuffer::Allocate(yuv, VideoBuffer::Compressed));
  // Unlike Compressed above, a value outside the enumeration still yields a frame, but one with no
  // data. SetupVideoBuffer throws for such a value, as the next test checks.
  auto other = VideoBuffer::Allocate(yuv, static_cast<VideoBuffer::CreateType>(5));
  ASSERT_TRUE(other);
  EXPECT_EQ(0u, other->GetBufferSize());

  auto h264 = Format(VideoCodecH264AVC, 1920, 1080);
  EXPECT_FALSE(VideoBuffer::Allocate(h264, VideoBuffer::RasterFrame));
  EXPECT_TRUE(VideoBuffer::Allocate(h264, VideoBuffer::Compressed));
  auto packet = VideoBuffer::Allocate(h264, 1000ul);
  ASSERT_TRUE(packet);
  EXPECT_EQ(1000u, packet->GetBufferSize());
  EXPECT_FALSE(VideoBuffer::Allocate(yuv, 1000ul));  // raster format for a compressed frame
  EXPECT_FALSE(VideoBuffer::Allocate(std::shared_ptr<const VideoFormat>(), VideoBuffer::RasterEmpty));

  // The reference form holds its own copy.
  VideoFormat local;
  local.Setup(VideoCodecRGB24, {1, 50}, 4, 2, ColorSpaceRGB);
  auto copy = VideoBuffer::Allocate(local, VideoBuffer::RasterFrame);
  ASSERT_TRUE(copy);
  EXPECT_NE(&local, copy->GetVideoFormatPtr().get());
  // 4 x 2 pixels of 3 bytes, with no padding between rows.
  EXPECT_EQ(24u, copy->GetBufferSize());

  // Counter sums saturate instead of wrapping.
  copy->SetVideoPositionCounter(FrameCounter(LLONG_MAX - 1));
  // The plain sum would pass the limit by 4, and signed overflow is undefined in C++, so the clamp
  // has to happen without first computing that sum in 64 bits.
  copy->AddVideoPositionCounter(FrameCounter(5));
  EXPECT_EQ(LLONG_MAX, copy->GetVideoPositionCounter());
  copy->SetVideoPositionCounter(FrameCounter(LLONG_MIN + 1));
  copy->AddVideoPositionCounter(FrameCounter(-5));
  EXPECT_EQ(LLONG_MIN, copy->GetVideoPositionCounter());
}

TEST(VideoBufferTest, WithoutFormatQueriesAnswerEmptyOrThrow) {
  auto b = VideoBuffer::Allocate();
  ASSERT_TRUE(b);
  // The fallback rate is 0/1, so its denominator is still usable.
  EXPECT_EQ((ratio::NaturalRatio32{0, 1}), b->GetFormatFrameRate());
  EXPECT_FALSE(b->GetBufferDuration().IsValid());
  EXPECT_FALSE(b->GetEndingVideoPosition().IsValid());
  EXPECT_EQ(0u, b->GetPixelWidth());
  EXPECT_THROW(b->GetPlaneSize(0), std::exception);
  // A missing format throws here as well; null is kept for a plane that has a layout but lies
  // outside the data.
  EXPECT_THROW(b->GetPlaneMemoryPtr(0), std::exception);
  EXPECT_THROW(b->SetupVideoBuffer(Format(VideoCodecRGB24, 4, 4), static_cast<VideoBuffer::CreateType>(7)),
               std::exception);

  auto f = VideoBuffer::Allocate(Format(VideoCodecRGB24, 4, 4), VideoBuffer::RasterFrame);
  f->SetVideoPositionCounter(FrameCounter(7));
  // The end is the position plus one frame, 7 + 1 = 8, which matches the duration of 1 checked
  // next.
  EXPECT_EQ(8, f->GetEndingVideoPosition().GetCount());
  EXPECT_EQ(1, f->GetBufferDuration().GetCount());
  f->ResetVideoBuffer();
  EXPECT_FALSE(f->GetVideoPosition().IsValid());
  EXPECT_EQ(0u, f->GetBufferSize());
  // A reset drops the position and the data size but keeps the memory object, so a non-null
  // GetBufferPtr does not mean that the frame holds data.
  EXPECT_NE(nullptr, f->GetBufferPtr());
}

TEST(VideoBufferTest, SharedBufferSeesTheSameBytes) {
  auto a = VideoBuffer::Allocate(Format(VideoCodecRGB24, 2, 2), VideoBuffer::RasterFrame);
  auto b = VideoBuffer::Allocate(*a);
  // White sets all three channels to 255, so the first byte is 255 whatever the channel order.
  b->MakeColor(0x00FFFFFF);
  EXPECT_EQ(255, a->GetBufferMemoryPtr()[0]);
  EXPECT_EQ(a->GetBufferPtr(), b->GetBufferPtr());
}

TEST(VideoBufferTest, PutPixelsClipsAndChecksAlignment) {
  // A 4x2 BGR24 source whose bytes are their column number.
  const unsigned w = 4, h = 2;
  std::vector<unsigned char> src(w * 3 * h);
  // Bytes 3 to 5 give 1, the three channels of column 1; the modulo by the 12-byte row starts the
  // count again on the second row.
  for (unsigned i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>((i % (w * 3)) / 3);
  const unsigned char* planes[] = {src.data()};
  unsigned strides[] = {w * 3};

  auto frame = VideoBuffer::Allocate(Format(VideoCodecBGR24, 4, 2), VideoBuffer::RasterFrame);
  // The source holds values 0 to 3, so 0xEE marks bytes that the copy did not touch.
  std::memset(frame->GetBufferMemoryPtr(), 0xEE, frame->GetBufferSize());
  // At x = -2 source columns 0 and 1 fall off the left edge, and columns 2 and 3 fill bytes 0 to 5
  // of the row.
  ASSERT_TRUE(frame->PutVideoPixelsToBuffer(VideoCodecBGR24, planes, strides, w, h, -2, 0, false));
  const unsigned char* row = frame->GetBufferMemoryPtr();
  EXPECT_EQ(2, row[0]);   // source column 2 landed on column 0
  EXPECT_EQ(3, row[3]);
  EXPECT_EQ(0xEE, row[6]);  // columns beyond the clipped copy untouched

  struct Case { int x, y; bool ok; };
  // Positions 4 and 2 are the first ones past the right and bottom edges. The extremes catch int
  // arithmetic that overflows: INT_MIN cannot be negated and INT_MAX + 4 does not fit. An image
  // clipped away completely is a success that writes nothing.
  const Case edges[] = {{4, 0, true}, {0, 2, true}, {INT_MIN, 0, true}, {0, INT_MIN, true}, {INT_MAX, 0, true}};
  for (const auto& c : edges) {
    std::vector<unsigned char> before(row, row + frame->GetBufferSize());
    EXPECT_EQ(c.ok, frame->PutVideoPixelsToBuffer(VideoCodecBGR24, planes, strides, w, h, c.x, c.y, false))
        << c.x << "," << c.y;
    EXPECT_EQ(before, std::vector<unsigned char>(row, row + frame->GetBufferSize())) << c.x;
  }
  // A source type other than the frame's is refused, not converted. Null planes fail too, while a
  // zero width is a success with nothing to copy.
  EXPECT_FALSE(frame->PutVideoPixelsToBuffer(VideoCodecRGB24, planes, strides, w, h, 0, 0, false));
  EXPECT_FALSE(frame->PutVideoPixelsToBuffer(VideoCodecBGR24, nullptr, strides, w, h, 0, 0, false));
  EXPECT_TRUE(frame->PutVideoPixelsToBuffer(VideoCodecBGR24, planes, strides, 0, h, 0, 0, false));
}

TEST(VideoBufferTest, PutPixelsOddWidthIntoYuv420) {
  const unsigned w = 5, h = 4;
  // Chroma is half size with the odd width rounded up: 5 luma columns need 3 chroma columns, over
  // 2 rows.
  std::vector<unsigned char> y(w * h, 50), u(3 * 2, 60), v(3 * 2, 70);
  const unsigned char* planes[] = {y.data(), u.data(), v.data()};
  unsigned strides[] = {w, 3, 3};
  // The frame is 6 wide, so luma column 4 and chroma column 2 exist and can show whether they were
  // written.
  auto frame = VideoBuffer::Allocate(Format(VideoCodecYUV420P, 6, 4), VideoBuffer::RasterFrame);
  std::memset(frame->GetBufferMemoryPtr(), 0, frame->GetBufferSize());
  // Width 5 ends in the middle of a chroma sample. Without align the copy is refused; with it the
  // width drops to 4, which gives 2 chroma columns.
  EXPECT_FALSE(frame->PutVideoPixelsToBuffer(VideoCodecYUV420P, planes, strides, w, h, 0, 0, false));
  ASSERT_TRUE(frame->PutVideoPixelsToBuffer(VideoCodecYUV420P, planes, strides, w, h, 0, 0, true));
  const auto luma = Plane(*frame, 0);
  EXPECT_EQ(50, luma[3]);
  EXPECT_EQ(0, luma[4]);  // the odd last column was dropped
  EXPECT_EQ(60, Plane(*frame, 1)[1]);
  EXPECT_EQ(0, Plane(*frame, 1)[2]);
  EXPECT_EQ(70, Plane(*frame, 2)[0]);
}

TEST(VideoBufferTest, FailedSizingWritesNothing) {
  const unsigned char pixel[3] = {1, 2, 3};
  const unsigned char* planes[] = {pixel};
  unsigned strides[] = {3};
  auto frame = VideoBuffer::Allocate(Format(VideoCodecBGR24, 1, 1), VideoBuffer::RasterEmpty);
  // Memory that cannot hold a frame: the writers must not go past it.
  unsigned char small[1] = {0xAB};
  // One byte is too little for either frame: 1x1 BGR24 needs 3 bytes and 2x2 YUV420P needs 4 + 1 +
  // 1 = 6.
  frame->GetBufferPtr()->AttachMemoryToBuffer(small, 1, 0);
  EXPECT_FALSE(frame->PutVideoPixelsToBuffer(VideoCodecBGR24, planes, strides, 1, 1, 0, 0, false));
  frame->MakeColor(0x00112233);
  auto yuv = VideoBuffer::Allocate(Format(VideoCodecYUV420P, 2, 2), VideoBuffer::RasterEmpty);
  yuv->GetBufferPtr()->AttachMemoryToBuffer(small, 1, 0);
  yuv->MakeBlack();
  // MakeColor and MakeBlack report no failure, so the unchanged byte is the evidence that they
  // stopped.
  EXPECT_EQ(0xAB, small[0]);

  // A plane pointer is handed out only when the whole plane is data.
  auto part = VideoBuffer::Allocate(Format(VideoCodecYUV420P, 2, 2), VideoBuffer::RasterFrame);
  ASSERT_TRUE(part->SetDataBufferSize(5));  // Y is 4 bytes, Cb starts at 4 and is 1 byte
  EXPECT_NE(nullptr, part->GetPlaneMemoryPtr(1));
  EXPECT_EQ(nullptr, part->GetPlaneMemoryPtr(2));
  // Three of the four luma bytes are present, and a partly filled plane gives null as well.
  ASSERT_TRUE(part->SetDataBufferSize(3));
  EXPECT_EQ(nullptr, part->GetPlaneMemoryPtr(0));
}

TEST(VideoBufferTest, MakeColorPerType) {
  struct Case {
    VideoCodecType type;
    unsigned colour;
    std::vector<unsigned char> pixel;
  };
  const Case cases[] = {
      {VideoCodecRGB24, 0x00FF0000, {255, 0, 0}},
      {VideoCodecBGR24, 0x00FF0000, {0, 0, 255}},
      {VideoCodecRGBA32, 0x80FF0000, {255, 0, 0, 128}},
      {VideoCodecBGRA32, 0x80FF0000, {0, 0, 255, 128}},
      {VideoCodecYUYV422, 0, {16, 128, 16, 128}},
  };
  for (const auto& c : cases) {
    auto f = VideoBuffer::Allocate(Format(c.type, 4, 2), VideoBuffer::RasterFrame);
    f->MakeColor(c.colour);
    const unsigned char* p = f->GetBufferMemoryPtr();
    // The frames hold 24, 32 or 16 bytes, multiples of their 3- or 4-byte patterns, so the last
    // comparison ends exactly at the end of the data. The YUYV pattern covers two pixels.
    for (uint64_t at = 0; at < f->GetBufferSize(); at += c.pixel.size())
      ASSERT_EQ(c.pixel, std::vector<unsigned char>(p + at, p + at + c.pixel.size())) << c.type;
  }
}

TEST(VideoBufferTest, MakeBlackPerColourSpace) {
  struct Case {
    VideoCodecType type;
    ColorSpace space;
    std::vector<std::vector<unsigned char>> planes;  // the repeating bytes of each plane
  };
  // Black depends on the colour space: BT.709 video range puts it at luma 16, JPEG full range at
  // 0, both with neutral chroma 128.
  const Case cases[] = {
      {VideoCodecYUV420P, ColorSpaceBT709, {{16}, {128}, {128}}},
      {VideoCodecYUV420P, ColorSpaceJPEG, {{0}, {128}, {128}}},
      {VideoCodecYUV420P, ColorSpaceRGB, {{255}, {255}, {255}}},
      // Semi-planar: Y, then chroma pairs, not zeros (which show green).
      {VideoCodecYUV420NV12, ColorSpaceBT709, {{16}, {128, 128}}},
  };
  for (const auto& c : cases) {
    auto f = VideoBuffer::Allocate(Format(c.type, 4, 4, c.space), VideoBuffer::RasterFrame);
    f->MakeBlack();
    for (unsigned i = 0; i < c.planes.size(); ++i) {
      const auto plane = Plane(*f, i);
      for (size_t k = 0; k < plane.size(); ++k)
        ASSERT_EQ(c.planes[i][k % c.planes[i].size()], plane[k]) << c.type << " plane " << i;
    }
  }
}

TEST(VideoBufferTest, SemiPlanarChromaFollowsTheTypeOrder) {
  const unsigned red = 0x00FF0000;
  // The packed word holds Y, Cb, Y, Cr from the low byte up. Passing red for both pixels gives the
  // chroma of pure red, and the fill is compared with the library's own conversion instead of
  // fixed numbers.
  const unsigned w = BGR2YUYV(ColorSpaceBT709, red, red);
  const unsigned char y = w & 0xFF, cb = (w >> 8) & 0xFF, cr = w >> 24;
  // With equal chroma values the two byte orders could not be told apart.
  ASSERT_NE(cb, cr);
  struct Case { VideoCodecType type; unsigned char first, second; };
  for (const Case& c : {Case{VideoCodecYUV420NV12, cb, cr}, Case{VideoCodecYUV420NV21, cr, cb}}) {
    auto f = VideoBuffer::Allocate(Format(c.type, 4, 4), VideoBuffer::RasterFrame);
    f->MakeColor(red);
    EXPECT_TRUE(AllEqual(Plane(*f, 0), y));
    const auto chroma = Plane(*f, 1);
    for (size_t k = 0; k + 1 < chroma.size(); k += 2) {
      ASSERT_EQ(c.first, chroma[k]) << c.type;
      ASSERT_EQ(c.second, chroma[k + 1]) << c.type;
    }
  }
}

TEST(VideoBufferTest, CopyPixelsNeedsSameTypeAndSize) {
  auto a = VideoBuffer::Allocate(Format(VideoCodecRGB24, 4, 2), VideoBuffer::RasterFrame);
  auto b = VideoBuffer::Allocate(Format(VideoCodecRGB24, 4, 2), VideoBuffer::RasterEmpty);
  auto c = VideoBuffer::Allocate(Format(VideoCodecRGB24, 2, 2), VideoBuffer::RasterEmpty);
  a->MakeColor(0x00102030);
  b->CopyVideoPixelsFrom(*a);
  // The destination began without data, so the copy has to size it to 24 bytes first. The
  // assertion also keeps memcmp from reading past a shorter buffer.
  ASSERT_EQ(a->GetBufferSize(), b->GetBufferSize());
  EXPECT_EQ(0, std::memcmp(a->GetBufferMemoryPtr(), b->GetBufferMemoryPtr(), a->GetBufferSize()));
  c->CopyVideoPixelsFrom(*a);
  // The 2x2 frame differs in size; the refused copy returns nothing, and the data size still at 0
  // shows that it did not even allocate.
  EXPECT_EQ(0u, c->GetBufferSize());
}

TEST(VideoBufferTest, SwabyReversesBytes) { EXPECT_EQ(0x78563412u, swaby(0x12345678u)); }

TEST(VideoBufferTest, EmptyHandleReleasesCleanly) {
  VideoBufferPtr empty;
  EXPECT_FALSE(empty);
  VideoBufferPtr copy = empty;
  EXPECT_FALSE(copy);
  EXPECT_EQ(0, copy.use_count());  // no control block: only a buffer holds the library
}

}  // namespace
}  // namespace media
