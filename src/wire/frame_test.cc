/*
 * Pins the frame format byte for byte, along with the errors of each layer: WriteFrame and
 * WriteMsg output and write counts, the size limit checked before any write, ReadMsg over one-byte
 * reads, length bounds, a clean end versus an unexpected one, envelope decoding, and how Expect
 * turns Error frames and wrong types into failures. MemorySource, MemorySink and Pipe take the
 * place of real streams, and the last two tests run Pipe across threads.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cbor/test_bytes.h"
#include "wire/memory_pipe.h"

namespace pb::wire {
namespace {

using cbor::test_bytes::Cat;
using cbor::test_bytes::H;

// Big-endian length bytes; for example, 7 gives 00 00 00 07.
Bytes Length(std::uint32_t n) {
  return H({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF),
            static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)});
}

// Prefixes an envelope with its true length.
Bytes Frame(const Bytes& envelope) {
  return Cat(Length(static_cast<std::uint32_t>(envelope.size())), envelope);
}

TEST(Frame, WritesTheExampleFramesInTwoWrites) {
  MemorySink sink;
  ASSERT_TRUE(WriteMsg(sink, BeginData{8}));
  // The 7-byte envelope holds the map head, key 1 with type 5 and key 2 with the encoded body; the
  // length and the envelope arrive as separate writes.
  EXPECT_EQ(sink.bytes(), H({0x00, 0x00, 0x00, 0x07, 0xA2, 0x01, 0x05, 0x02, 0xA1, 0x01, 0x08}));
  EXPECT_EQ(sink.writes(), 2u);

  MemorySink data;
  ASSERT_TRUE(WriteMsg(data, ChunkHeader{0, 3, 8388608}));
  // 8388608 does not fit a short integer head, so the envelope grows to 15 bytes.
  EXPECT_EQ(data.bytes(), H({0x00, 0x00, 0x00, 0x0F, 0xA2, 0x01, 0x0B, 0x02, 0xA3, 0x01, 0x00, 0x02,
                             0x03, 0x03, 0x1A, 0x00, 0x80, 0x00, 0x00}));
}

TEST(Frame, RefusesAnEnvelopeAboveTheLimitBeforeWriting) {
  // A2 01 05 02 plus the body: 4 envelope bytes around it.
  const Bytes too_big(kMaxFrame - 4 + 1, 0x00);
  MemorySink sink;
  // With the 4 envelope bytes added, the envelope is kMaxFrame + 1, and zero writes show that the
  // check comes before any output.
  auto st = WriteFrame(sink, MsgType::kBeginData, too_big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "frame too large: 16777217");
  EXPECT_EQ(sink.writes(), 0u);

  const Bytes at_limit(kMaxFrame - 4, 0x00);
  // One byte less reaches kMaxFrame exactly and is written whole.
  ASSERT_TRUE(WriteFrame(sink, MsgType::kBeginData, at_limit));
  EXPECT_EQ(sink.bytes().size(), 4 + kMaxFrame);
}

TEST(Frame, WriteFailuresComeBackUnchanged) {
  // With 0 good writes the length write fails and nothing lands; with 1, the 4 length bytes land
  // and the envelope write fails, its error returned as is.
  for (std::size_t ok_writes : {0, 1}) {
    MemorySink sink;
    sink.FailAfter(ok_writes, Error("stream reset"));
    auto st = WriteMsg(sink, HelloOK{1});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stream reset");
    EXPECT_EQ(sink.bytes().size(), ok_writes * 4);
  }
}

TEST(Frame, ReadsFramesBackAcrossShortReads) {
  MemorySink sink;
  ASSERT_TRUE(WriteMsg(sink, Hello{1, "key", "", "", ""}));
  ASSERT_TRUE(WriteMsg(sink, ChunkHeader{1, 2, 3}));
  // Reads of at most one byte force every ReadFull call to loop.
  MemorySource src(sink.bytes(), 1);

  Hello h;
  ASSERT_TRUE(Expect(src, h));
  EXPECT_EQ(h.APIKey, "key");
  auto raw = ReadMsg(src);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->type, 11);
  ChunkHeader c;
  ASSERT_TRUE(Decode(raw->body, c));
  EXPECT_EQ(c.Length, 3u);

  auto end = ReadMsg(src);  // a clean end between frames
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
  EXPECT_TRUE(end.error().Is(ErrorKind::kEOF));
}

TEST(Frame, LengthBoundaries) {
  struct Case {
    std::uint32_t length;
    const char* want;
  };
  const Case bad[] = {
      {0, "invalid frame length 0"},
      {kMaxFrame + 1, "invalid frame length 16777217"},
      {0xFFFFFFFF, "invalid frame length 4294967295"},
  };
  for (const auto& c : bad) {
    // Plenty of bytes follow, and none of them may be read.
    MemorySource src(Cat(Length(c.length), Bytes(64, 0xA0)));
    auto got = ReadMsg(src);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(src.consumed(), 4u);
  }

  // Exactly 16 MiB: A2 01 05 02, then a byte string 5A + 4-byte length + data.
  const std::uint32_t data_len = kMaxFrame - 4 - 5;
  Bytes envelope = Cat(H({0xA2, 0x01, 0x05, 0x02, 0x5A}), Length(data_len));
  envelope.resize(kMaxFrame, 0x7E);
  MemorySource src(Frame(envelope));
  auto got = ReadMsg(src);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->type, 5);
  EXPECT_EQ(got->body.size(), 5u + data_len);
}

TEST(Frame, EndOfStreamVersusUnexpectedEnd) {
  const Bytes frame = Frame(H({0xA2, 0x01, 0x05, 0x02, 0xA1, 0x01, 0x08}));
  struct Case {
    std::size_t keep;  // bytes of the frame the stream holds before it ends
    const char* want;
    ErrorKind kind;
  };
  // Keeps of 0 and 4 end before any byte of a read and give EOF; cuts inside the length or the
  // envelope give unexpected EOF.
  const Case cases[] = {
      {0, "EOF", ErrorKind::kEOF},
      {2, "unexpected EOF", ErrorKind::kUnexpectedEOF},
      {4, "EOF", ErrorKind::kEOF},  // just after the length bytes
      {5, "unexpected EOF", ErrorKind::kUnexpectedEOF},
      {10, "unexpected EOF", ErrorKind::kUnexpectedEOF},
  };
  for (const auto& c : cases) {
    MemorySource src(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.keep)));
    auto got = ReadMsg(src);
    ASSERT_FALSE(got) << c.keep;
    EXPECT_EQ(got.error().message(), c.want) << c.keep;
    EXPECT_EQ(got.error().kind(), c.kind) << c.keep;
  }

  // An error set with FailAtEnd comes back as is rather than as unexpected EOF.
  MemorySource failing(Bytes(frame.begin(), frame.begin() + 6));
  failing.FailAtEnd(Error("connection closed", ErrorKind::kClosed));
  auto got = ReadMsg(failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "connection closed");
}

TEST(Frame, Envelopes) {
  struct Case {
    const char* name;
    Bytes envelope;
    const char* error;  // nullptr: decodes to type 5 with body A1 01 08
  };
  // Unknown keys are skipped, and indefinite maps and heads wider than needed are accepted; a type
  // above 255 and a trailing byte are refused.
  const Case cases[] = {
      {"extra key 3", H({0xA3, 0x01, 0x05, 0x02, 0xA1, 0x01, 0x08, 0x03, 0x63, 'x', 'y', 'z'}),
       nullptr},
      {"reordered, long heads",
       H({0xBF, 0x02, 0xA1, 0x01, 0x08, 0x19, 0x00, 0x01, 0x18, 0x05, 0xFF}), nullptr},
      {"T 300", H({0xA2, 0x01, 0x19, 0x01, 0x2C, 0x02, 0xA1, 0x01, 0x08}),
       "decode envelope: cbor: integer 300 exceeds maximum 255"},
      {"stray byte", H({0xA2, 0x01, 0x05, 0x02, 0xA1, 0x01, 0x08, 0x00}),
       "decode envelope: cbor: 1 trailing bytes after the item"},
      {"not a map", H({0x82, 0x05, 0xA0}), "decode envelope: cbor: cannot read array as map"},
      {"body cut short", H({0xA2, 0x01, 0x05, 0x02, 0xA1, 0x01}),
       "decode envelope: cbor: truncated item"},
      {"break alone", H({0xFF}), "decode envelope: cbor: cannot read simple value as map"},
  };
  for (const auto& c : cases) {
    MemorySource src(Frame(c.envelope));
    auto got = ReadMsg(src);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->type, 5) << c.name;
      EXPECT_EQ(got->body, H({0xA1, 0x01, 0x08})) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }

  // No key 2: the body is empty, and an empty body decodes into no record.
  MemorySource src(Frame(H({0xA1, 0x01, 0x05})));
  auto got = ReadMsg(src);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->body.empty());
  BeginData b;
  // An empty body is not a valid record.
  EXPECT_FALSE(Decode(got->body, b));
}

TEST(Frame, ExpectTurnsErrorsAndWrongTypesIntoFailures) {
  auto frame_of = [](MsgType t, const Bytes& body) {
    MemorySink sink;
    EXPECT_TRUE(WriteFrame(sink, t, body));
    return sink.bytes();
  };
  cbor::Writer err;
  Encode(err, ErrorMsg{"auth_failed", "API key — not valid"});
  cbor::Writer nak;
  Encode(nak, ChunkNak{});

  struct Case {
    const char* name;
    Bytes stream;
    const char* want;
  };
  // Error frames become remote error text, undecodable ones keep the CBOR error under a prefix, a
  // wrong type names both numbers, and a bad body of the wanted type returns Decode's error bare.
  const Case cases[] = {
      {"Error", frame_of(MsgType::kError, err.bytes()),
       "remote error auth_failed: API key — not valid"},
      {"undecodable Error", frame_of(MsgType::kError, H({0xA1, 0x01, 0x05})),
       "remote error (undecodable): cbor: cannot read unsigned integer as text string"},
      {"Error without body", frame_of(MsgType::kError, {}),
       "remote error (undecodable): cbor: empty input"},
      {"wrong type", frame_of(MsgType::kChunkNak, nak.bytes()),
       "unexpected message type 7, want 2"},
      {"wanted type, bad body", frame_of(MsgType::kHelloOK, H({0xA1, 0x01, 0x60})),
       "cbor: cannot read text string as unsigned integer"},
  };
  for (const auto& c : cases) {
    MemorySource src(c.stream);
    HelloOK ok;
    auto st = Expect(src, ok);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(MemoryPipe, CarriesFramesBetweenThreadsAndEnds) {
  Pipe pipe(7);  // smaller than a frame, so writers block and resume
  std::thread writer([&] {
    for (std::uint32_t i = 0; i < 200; ++i)
      EXPECT_TRUE(WriteMsg(pipe.sink(), ChunkHeader{i, i, i}));
    pipe.CloseWrite();
  });
  // Frames must arrive in order even though the writer blocks every few bytes.
  for (std::uint32_t i = 0; i < 200; ++i) {
    ChunkHeader h;
    auto st = Expect(pipe.source(), h);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(h.Chunk, i);
  }
  // After CloseWrite and a drained buffer, the reader sees a clean EOF.
  auto end = ReadMsg(pipe.source());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEOF));
  writer.join();
}

TEST(MemoryPipe, CloseWakesABlockedReaderAndWriter) {
  Pipe idle;     // nothing is ever written: the reader blocks
  Pipe full(1);  // nothing is ever read: the writer blocks
  std::thread reader([&] {
    auto got = ReadMsg(idle.source());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "connection closed");
  });
  std::thread writer([&] {
    auto st = full.sink().Write(Bytes(64, 0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "connection closed");
  });
  // Gives both threads time to block, so the Close calls below must wake them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  idle.Close(Error("connection closed", ErrorKind::kClosed));
  full.Close(Error("connection closed", ErrorKind::kClosed));
  reader.join();
  writer.join();
}

}  // namespace
}  // namespace pb::wire
