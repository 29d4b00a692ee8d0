#include "wire/Framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace browser_bridge {
namespace {

using Lines = std::vector<Bytes>;

Bytes header(std::uint32_t length) {
  char bytes[4];
  ChromeFraming::writeHeader(length, bytes);
  return Bytes(bytes, 4);
}

// The capacity the standard library gives a fresh buffer asked for `bytes` (libc++ rounds the
// request up to its allocation granularity; libstdc++ gives it exactly).
std::size_t capacityFor(std::size_t bytes) {
  Bytes buffer;
  buffer.reserve(bytes);
  return buffer.capacity();
}

TEST(ChromeFraming, FramesWithLittleEndianLength) {
  EXPECT_EQ(ChromeFraming::frame("{}"), Bytes("\x02\x00\x00\x00{}", 6));
  EXPECT_EQ(ChromeFraming::frame(""), Bytes("\0\0\0\0", 4));
  EXPECT_EQ(header(0x01020304), Bytes("\x04\x03\x02\x01", 4));
  EXPECT_EQ(ChromeFraming::maxMessageBytes, 1048576);
}

TEST(ChromeFrameDecoder, FrameFedOneByteAtATimeIsReturnedOnceByItsLastByte) {
  ChromeFrameDecoder decoder(ChromeFraming::maxMessageBytes);
  const Bytes frame = ChromeFraming::frame(R"({"t":"tap"})");
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    auto out = decoder.push(frame.substr(i, 1));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty()) << "byte " << i;
  }
  auto last = decoder.push(frame.substr(frame.size() - 1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, Lines{R"({"t":"tap"})"});
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(ChromeFrameDecoder, ThreeWholeFramesAndAPartialHeader) {
  ChromeFrameDecoder decoder(ChromeFraming::maxMessageBytes);
  const Bytes chunk = ChromeFraming::frame("a") + ChromeFraming::frame("") +
                      ChromeFraming::frame("ccc") + Bytes("\x05\x00", 2);
  auto out = decoder.push(chunk);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (Lines{"a", "", "ccc"}));
  EXPECT_EQ(decoder.bufferedBytes(), 2u);
  out = decoder.push(Bytes("\x00\x00", 2) + "hello");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, Lines{"hello"});
}

TEST(ChromeFrameDecoder, LimitIsInclusiveAndCheckedOnTheHeaderAlone) {
  ChromeFrameDecoder accepting(1048576);
  auto out = accepting.push(header(1048576));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  out = accepting.push(Bytes(1048576, 'x'));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().size(), 1048576u);

  ChromeFrameDecoder refusing(1048576);
  auto failed = refusing.push(ChromeFraming::frame("ok") + header(1048577));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), FramingError::messageTooLarge(1048577));
  // The rejected header stays in front: the decoder keeps failing with the same length.
  failed = refusing.push(ChromeFraming::frame("later"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().length, 1048577);
}

TEST(ChromeFrameDecoder, HugeDeclaredLengthIsReportedUnsigned) {
  ChromeFrameDecoder decoder(ChromeFraming::maxMessageBytes);
  auto failed = decoder.push("\xff\xff\xff\xff");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().length, 4294967295LL);
}

TEST(LineFraming, AppendsOneLineFeed) {
  EXPECT_EQ(LineFraming::frame("{}"), "{}\n");
}

TEST(LineDecoder, CarriageReturnsAndEmptyLines) {
  struct Case {
    const char* name;
    std::vector<Bytes> pushes;
    Lines expected;
    std::size_t leftOver;
  };
  const Case cases[] = {
      {"crlf and empty lines skipped", {Bytes("a\r\n\r\n\nb")}, {"a"}, 1},
      {"rest completed by a later push", {"a\r\n\r\n\nb", "\n"}, {"a", "b"}, 0},
      {"only one carriage return removed", {"x\r\r\n"}, {"x\r"}, 0},
      {"carriage return inside a line stays", {"x\ry\n"}, {"x\ry"}, 0},
      {"line cut across pushes", {"ab", "c", "d\nef"}, {"abcd"}, 2},
      {"carriage return and line feed in separate pushes", {"ab\r", "\n"}, {"ab"}, 0},
      {"lone carriage return line is empty", {"\r\n"}, {}, 0},
  };
  for (const auto& c : cases) {
    LineDecoder decoder(1048576);
    Lines all;
    for (const auto& chunk : c.pushes) {
      auto out = decoder.push(chunk);
      ASSERT_TRUE(out.has_value()) << c.name;
      all.insert(all.end(), out->begin(), out->end());
    }
    EXPECT_EQ(all, c.expected) << c.name;
    EXPECT_EQ(decoder.bufferedBytes(), c.leftOver) << c.name;
  }
}

TEST(LineDecoder, LimitAppliesToTheUnterminatedRest) {
  LineDecoder atLimit(1048576);
  auto out = atLimit.push("done\n" + Bytes(1048576, 'x'));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, Lines{"done"});

  LineDecoder overLimit(1048576);
  auto failed = overLimit.push("lost\n" + Bytes(1048577, 'x'));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), FramingError::messageTooLarge(1048577));
  // Still failing until a line feed arrives; then the long line comes out whole.
  failed = overLimit.push("y");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().length, 1048578);
  out = overLimit.push("\n");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(out->front().size(), 1048578u);

  // A complete line longer than the limit inside one push is returned.
  LineDecoder whole(16);
  out = whole.push(Bytes(100, 'z') + "\n");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->front().size(), 100u);
}

TEST(Decoders, ReturnedMessagesStayValidAfterLaterPushes) {
  // Many small messages fed in uneven chunks exercise the buffer compaction.
  ChromeFrameDecoder frames(ChromeFraming::maxMessageBytes);
  LineDecoder lines(1048576);
  Bytes frameStream, lineStream;
  Lines expected;
  for (int i = 0; i < 5000; ++i) {
    Bytes message = "{\"t\":\"tap\",\"n\":" + std::to_string(i) + "}";
    frameStream += ChromeFraming::frame(message);
    lineStream += LineFraming::frame(message);
    expected.push_back(std::move(message));
  }
  Lines fromFrames, fromLines;
  for (std::size_t at = 0, step = 1; at < frameStream.size();
       at += step, step = step * 7 % 4099 + 1) {
    auto out = frames.push(frameStream.substr(at, step));
    ASSERT_TRUE(out.has_value());
    fromFrames.insert(fromFrames.end(), out->begin(), out->end());
  }
  for (std::size_t at = 0, step = 3; at < lineStream.size();
       at += step, step = step * 5 % 3001 + 1) {
    auto out = lines.push(lineStream.substr(at, step));
    ASSERT_TRUE(out.has_value());
    fromLines.insert(fromLines.end(), out->begin(), out->end());
  }
  EXPECT_EQ(fromFrames, expected);
  EXPECT_EQ(fromLines, expected);
}

TEST(Decoders, ViewsMatchCopiesAndBuffersStayWithinOneMessagePlusOneRead) {
  // 1 MiB messages, then small ones, in read-sized chunks: the views name the same bytes as the
  // copies, the buffer never holds more than one message plus one read, and after the large
  // messages its memory is given back.
  constexpr std::size_t kRead = 65'536;
  const std::size_t limit = capacityFor(ChromeFraming::maxMessageBytes + 4 + kRead);
  const Bytes big(ChromeFraming::maxMessageBytes, 'x');
  const Bytes small = R"({"t":"tap"})";
  Bytes frameStream, lineStream;
  Lines expected;
  for (const Bytes* message : {&big, &big, &big, &small, &small, &small}) {
    frameStream += ChromeFraming::frame(*message);
    lineStream += LineFraming::frame(*message);
    expected.push_back(*message);
  }
  ChromeFrameDecoder frames(ChromeFraming::maxMessageBytes);
  LineDecoder lines(ChromeFraming::maxMessageBytes);
  Lines fromFrames, fromLines;
  for (std::size_t at = 0; at < frameStream.size(); at += kRead - 3) {
    const auto out = frames.pushViews(std::string_view(frameStream).substr(at, kRead - 3));
    ASSERT_TRUE(out.has_value());
    fromFrames.insert(fromFrames.end(), out->begin(), out->end());
    EXPECT_LE(frames.capacity(), limit);
  }
  for (std::size_t at = 0; at < lineStream.size(); at += kRead - 5) {
    const auto out = lines.pushViews(std::string_view(lineStream).substr(at, kRead - 5));
    ASSERT_TRUE(out.has_value());
    fromLines.insert(fromLines.end(), out->begin(), out->end());
    EXPECT_LE(lines.capacity(), limit);
  }
  EXPECT_EQ(fromFrames, expected);
  EXPECT_EQ(fromLines, expected);
  // One more small push after the large messages are out gives their memory back.
  ASSERT_TRUE(frames.pushViews(ChromeFraming::frame(small)).has_value());
  ASSERT_TRUE(lines.pushViews(LineFraming::frame(small)).has_value());
  EXPECT_LT(frames.capacity(), 512u * 1024);
  EXPECT_LT(lines.capacity(), 512u * 1024);
}

// One read of `piece` into the room a decoder offers, as a read of a descriptor would store it.
auto reading(std::string_view piece) {
  return [piece](std::span<char> room) -> std::optional<std::size_t> {
    if (piece.size() > room.size()) std::abort();
    std::copy(piece.begin(), piece.end(), room.begin());
    return piece.size();
  };
}

TEST(Decoders, ReadsIntoTheBufferDecodeLikePushes) {
  // Reads straight into the buffer that fill less than the room they are offered, of every size
  // from a byte to the whole room, give what pushes of the same bytes give, within the same
  // memory; a read that gives nothing (end of stream) gives nothing and keeps what is held.
  constexpr std::size_t kRoom = 65'536;
  const std::size_t limit = capacityFor(ChromeFraming::maxMessageBytes + 4 + kRoom);
  const Bytes big(ChromeFraming::maxMessageBytes, 'x');
  Bytes frameStream, lineStream;
  Lines expected;
  for (int i = 0; i < 3000; ++i) {
    const Bytes message = i % 1000 == 500 ? big : "{\"t\":\"tap\",\"n\":" + std::to_string(i) + "}";
    frameStream += ChromeFraming::frame(message);
    lineStream += LineFraming::frame(message);
    expected.push_back(message);
  }
  struct Case {
    const char* name;
    std::size_t firstPiece, factor;  // piece sizes: first, then (size * factor) % room + 1
  };
  for (const Case& c :
       {Case{"small pieces", 1, 7}, Case{"mixed", 100, 4099}, Case{"whole rooms", kRoom, 1}}) {
    SCOPED_TRACE(c.name);
    ChromeFrameDecoder frames(ChromeFraming::maxMessageBytes);
    LineDecoder lines(ChromeFraming::maxMessageBytes);
    Lines fromFrames, fromLines;
    const auto feed = [&](auto& decoder, std::string_view stream, Lines& into) {
      for (std::size_t at = 0, piece = c.firstPiece; at < stream.size();
           at += piece, piece = c.factor == 1 ? kRoom : piece * c.factor % kRoom + 1) {
        const auto out = decoder.pushRead(kRoom, reading(stream.substr(at, piece)));
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(out->has_value());
        into.insert(into.end(), (*out)->begin(), (*out)->end());
        ASSERT_LE(decoder.capacity(), limit);
      }
    };
    feed(frames, frameStream, fromFrames);
    feed(lines, lineStream, fromLines);
    EXPECT_EQ(fromFrames, expected);
    EXPECT_EQ(fromLines, expected);
  }

  const auto nothing = [](std::span<char>) { return std::optional<std::size_t>(); };
  ChromeFrameDecoder frames(ChromeFraming::maxMessageBytes);
  LineDecoder lines(ChromeFraming::maxMessageBytes);
  const Bytes frame = ChromeFraming::frame(R"({"t":"tap"})");
  ASSERT_TRUE(frames.pushRead(kRoom, reading(frame.substr(0, 6)))->has_value());
  ASSERT_TRUE(lines.pushRead(kRoom, reading(R"({"t":)"))->has_value());
  EXPECT_FALSE(frames.pushRead(kRoom, nothing).has_value());
  EXPECT_FALSE(lines.pushRead(kRoom, nothing).has_value());
  EXPECT_EQ(frames.bufferedBytes(), 6u);
  EXPECT_EQ(lines.bufferedBytes(), 5u);
  const auto lastFrame = frames.pushRead(kRoom, reading(frame.substr(6)));
  const auto lastLine = lines.pushRead(kRoom, reading("\"tap\"}\n"));
  EXPECT_EQ(Lines((*lastFrame)->begin(), (*lastFrame)->end()), Lines{R"({"t":"tap"})"});
  EXPECT_EQ(Lines((*lastLine)->begin(), (*lastLine)->end()), Lines{R"({"t":"tap"})"});
}

TEST(Decoders, ViewsOfAFailedPushAreNone) {
  ChromeFrameDecoder frames(8);
  const auto failed = frames.pushViews(ChromeFraming::frame("{}") + header(9));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), FramingError::messageTooLarge(9));
  EXPECT_EQ(frames.pushViews("x").error(), FramingError::messageTooLarge(9));
  LineDecoder lines(4);
  EXPECT_EQ(lines.pushViews("ab\ncdefg").error(), FramingError::messageTooLarge(5));
}

}  // namespace
}  // namespace browser_bridge
