/*
 * Pins the wire codec's byte format and its reader's defences with GoogleTest cases. Writers
 * append tagged fields to a WireStream's buffer. Written captures those bytes, and Over attaches a
 * stream to given bytes so the reader functions can walk them as the position advances. Probe is a
 * small WirePackage whose Write and Read call the field functions in tag order, which lets struct
 * nesting be exercised. The cases check exact encodings, round trips at integer and length edges,
 * type mismatches, absent fields, truncation at every offset, oversized lengths and counts, and
 * nesting depth.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "report/wire/wire_reader.h"
#include "report/wire/wire_writer.h"

namespace {

// Builds raw bytes from ints. Each value is cast to char, so only its low eight bits count, and
// byte tables can be written as 0x00 to 0xFF.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Runs one writer on a fresh stream and returns the bytes it produced. A non-ok return code is
// recorded as a test failure, but the partial buffer is still returned, so the caller's comparison
// fails too.
std::string Written(const std::function<int(WireStream&)>& write) {
  WireStream s;
  EXPECT_EQ(write(s), kWireOk);
  return s.buffer.data;
}

// Gives a stream that reads the given bytes from the start. A failed attach is recorded as a test
// failure rather than thrown, and the stream is returned anyway.
WireStream Over(const std::string& bytes) {
  WireStream s;
  EXPECT_EQ(wireStreamAttach(s, bytes.data(), static_cast<int64_t>(bytes.size())), kWireOk);
  return s;
}

// A record of three optional int32 fields at tags 0, 1 and 4, and a
// required string at tag 5 (for struct nesting).
struct Probe : WirePackage {
  // Tags 2 and 3 are left unused, so every read after tag 1 has to search past a gap. All three
  // ints default to zero.
  int32_t a = 0, b = 0, d = 0;
  std::string name;
  const char* type_name() const override { return "test.Probe"; }
  // Writes fields in ascending tag order and stops at the first error code. The struct case in
  // ExamplesAsBytes shows that the begin and end markers come from writeStruct, not from here.
  int Write(WireStream& s) const override {
    int rc = writeInt32(s, a, 0);
    if (rc == kWireOk) rc = writeInt32(s, b, 1);
    if (rc == kWireOk) rc = writeInt32(s, d, 4);
    if (rc == kWireOk) rc = writeString(s, name, 5);
    return rc;
  }
  // Reads in the same tag order. The ints are optional, so a missing tag leaves the member as it
  // was. The string at tag 5 is required, so a record without it is refused.
  int Read(WireStream& s) override {
    int rc = readInt32(s, a, 0, false);
    if (rc == kWireOk) rc = readInt32(s, b, 1, false);
    if (rc == kWireOk) rc = readInt32(s, d, 4, false);
    if (rc == kWireOk) rc = readString(s, name, 5, true);
    return rc;
  }
};

// Each case ties one writer call to its exact bytes. The first byte holds the tag in its high four
// bits and a type code in the low four. For example, 300 at tag 2 gives 0x21 (tag 2, a two-byte
// int), then 0x012C big-endian.
TEST(WireWriter, ExamplesAsBytes) {
  struct Case {
    const char* what;
    std::function<int(WireStream&)> write;
    std::string bytes;
  };
  // The map holds one pair for the map case. It is captured by reference because the lambda runs
  // later, inside the loop.
  WireMap ab;
  ASSERT_EQ(wireMapAppend(ab, "a", "b"), kWireOk);
  // Zero of any integer width collapses to a lone head of type 12, as 0x4C at tag 4. Integers take
  // the smallest width that holds them, so 128 needs two bytes and 32768 needs four. Tag 15 and
  // above move the tag into a second byte behind a 0xF_ head. A length below 256 takes one byte,
  // and 256 takes four.
  const std::vector<Case> cases = {
      {"int32 300 at tag 2", [](WireStream& s) { return writeInt32(s, 300, 2); }, Bytes({0x21, 0x01, 0x2C})},
      {"int32 0 at tag 4", [](WireStream& s) { return writeInt32(s, 0, 4); }, Bytes({0x4C})},
      {"int64 0 at tag 4", [](WireStream& s) { return writeInt64(s, 0, 4); }, Bytes({0x4C})},
      {"char 0", [](WireStream& s) { return writeChar(s, 0, 1); }, Bytes({0x1C})},
      {"short 0", [](WireStream& s) { return writeShort(s, 0, 1); }, Bytes({0x1C})},
      {"\"win\" at tag 10", [](WireStream& s) { return writeString(s, "win", 10); },
       Bytes({0xA6, 0x03, 'w', 'i', 'n'})},
      {"map a->b at tag 5", [&](WireStream& s) { return writeMap(s, ab, 5); },
       Bytes({0x58, 0x00, 0x01, 0x06, 0x01, 0x61, 0x16, 0x01, 0x62})},
      {"empty map at tag 5", [](WireStream& s) { return writeMap(s, WireMap(), 5); }, Bytes({0x58, 0x0C})},
      {"empty byte list at tag 6", [](WireStream& s) { return writeByteList(s, "", 6); }, Bytes({0x6D, 0x00, 0x0C})},
      {"byte list of 2", [](WireStream& s) { return writeByteList(s, "xy", 1); },
       Bytes({0x1D, 0x00, 0x00, 0x02, 'x', 'y'})},
      {"int32 -1", [](WireStream& s) { return writeInt32(s, -1, 0); }, Bytes({0x00, 0xFF})},
      {"tag 14 head", [](WireStream& s) { return writeInt32(s, 1, 14); }, Bytes({0xE0, 0x01})},
      {"tag 15 head", [](WireStream& s) { return writeInt32(s, 1, 15); }, Bytes({0xF0, 0x0F, 0x01})},
      {"tag 255 zero", [](WireStream& s) { return writeInt32(s, 0, 255); }, Bytes({0xFC, 0xFF})},
      {"int16 at its edge", [](WireStream& s) { return writeInt32(s, 128, 0); }, Bytes({0x01, 0x00, 0x80})},
      {"int32 at its edge", [](WireStream& s) { return writeInt64(s, 32768, 0); },
       Bytes({0x02, 0x00, 0x00, 0x80, 0x00})},
      {"int64 at its edge", [](WireStream& s) { return writeInt64(s, int64_t{1} << 31, 0); },
       Bytes({0x03, 0, 0, 0, 0, 0x80, 0, 0, 0})},
      {"struct", [](WireStream& s) { Probe p; p.a = 1; return writeStruct(s, p); },
       Bytes({0x0A, 0x00, 0x01, 0x1C, 0x4C, 0x56, 0x00, 0x0B})},
      {"length below 256", [](WireStream& s) { return writeLength(s, 255); }, Bytes({0xFF})},
      {"length of 256", [](WireStream& s) { return writeLength(s, 256); }, Bytes({0, 0, 1, 0})},
  };
  // Each mismatch reports its case label. The struct case shows writeStruct framing Probe's fields
  // between a begin head 0x0A and an end byte 0x0B: a=1 as 0x00 0x01, the zeros as lone heads, and
  // the empty name as 0x56 0x00.
  for (const Case& c : cases) EXPECT_EQ(Written(c.write), c.bytes) << c.what;
}

// The string length form switches at 256. Up to 255 bytes, type 6 and a one-byte length are used.
// From 256, type 7 and a four-byte big-endian length are used, so the header grows from 2 to 5
// bytes.
TEST(WireWriter, StringFormsAndList) {
  std::string s255 = Written([](WireStream& s) { return writeString(s, std::string(255, 'x'), 3); });
  ASSERT_EQ(s255.size(), 2u + 255);
  EXPECT_EQ(s255.substr(0, 2), Bytes({0x36, 0xFF}));
  std::string s256 = Written([](WireStream& s) { return writeString(s, std::string(256, 'x'), 3); });
  ASSERT_EQ(s256.size(), 5u + 256);
  EXPECT_EQ(s256.substr(0, 5), Bytes({0x37, 0, 0, 1, 0}));

  // List elements are appended already encoded. writeVector emits the head, then the count as a
  // tag 0 integer (0x00 0x02), then the stored element bytes unchanged.
  WireList list("string");
  std::string element = Written([](WireStream& s) { return writeString(s, "e", 0); });
  ASSERT_EQ(wireListAppend(list, element.data(), static_cast<int64_t>(element.size())), kWireOk);
  ASSERT_EQ(wireListAppend(list, element.data(), static_cast<int64_t>(element.size())), kWireOk);
  EXPECT_EQ(Written([&](WireStream& s) { return writeVector(s, list, 4); }),
            Bytes({0x49, 0x00, 0x02, 0x06, 0x01, 'e', 0x06, 0x01, 'e'}));
}

// Invalid arguments are refused with kWireInvalid before anything is written: tags outside 0 to
// 255, negative sizes and null sources. The stream and the list therefore stay empty.
TEST(WireWriter, RefusesBadArguments) {
  WireStream s;
  EXPECT_EQ(writeInt32(s, 1, 256), kWireInvalid);
  EXPECT_EQ(writeInt32(s, 1, -1), kWireInvalid);
  EXPECT_EQ(s.length(), 0u);
  WireBuffer b;
  EXPECT_EQ(wireBufferReserve(b, -1), kWireInvalid);
  EXPECT_EQ(wireBufferAssign(b, nullptr, 3), kWireInvalid);
  EXPECT_EQ(wireStreamAppendRaw(s, nullptr, 1), kWireInvalid);
  WireList list;
  EXPECT_EQ(wireListAppend(list, "x", -1), kWireInvalid);
  EXPECT_EQ(list.count(), 0);
}

// Each value is written as int64 under tags that cover both head forms, then read back at full
// width and through every narrower reader whose range holds it. Values one past each width's edge
// must still round trip as int64 and consume the whole buffer.
TEST(WireRoundTrip, IntegersAtTheirBoundaries) {
  const int64_t values[] = {0,      -1,     1,      127,         128,         -128,       -129,
                            32767,  32768,  -32768, -32769,      2147483647,  2147483648, -2147483648LL,
                            -2147483649LL, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  for (int tag : {0, 14, 15, 200}) {
    for (int64_t v : values) {
      std::string bytes = Written([&](WireStream& s) { return writeInt64(s, v, tag); });
      WireStream s = Over(bytes);
      // The 99 sentinels show whether a read wrote its target. A refused narrow read must leave
      // the sentinel unchanged.
      int64_t wide = 99;
      ASSERT_EQ(readInt64(s, wide, tag), kWireOk) << v;
      EXPECT_EQ(wide, v);
      EXPECT_EQ(s.position, bytes.size());
      // An out-of-range value, such as 2147483648 stored in eight bytes, makes readInt32 return
      // kWireMalformed instead of truncating it.
      if (v >= INT32_MIN && v <= INT32_MAX) {
        WireStream again = Over(bytes);
        int32_t narrow = 99;
        ASSERT_EQ(readInt32(again, narrow, tag, true), kWireOk) << v;
        EXPECT_EQ(narrow, v);
      } else {
        WireStream again = Over(bytes);
        int32_t narrow = 99;
        EXPECT_EQ(readInt32(again, narrow, tag, true), kWireMalformed) << v;
        EXPECT_EQ(narrow, 99);
      }
      if (v >= INT16_MIN && v <= INT16_MAX) {
        WireStream again = Over(bytes);
        int16_t narrow = 99;
        ASSERT_EQ(readShort(again, narrow, tag, true), kWireOk) << v;
        EXPECT_EQ(narrow, v);
      }
      if (v >= INT8_MIN && v <= INT8_MAX) {
        WireStream again = Over(bytes);
        int8_t narrow = 99;
        ASSERT_EQ(readChar(again, narrow, tag), kWireOk) << v;
        EXPECT_EQ(narrow, v);
      }
    }
  }
}

TEST(WireRoundTrip, StringsAndByteLists) {
  // Both forms must carry arbitrary bytes across the 255/256 length boundary and in a 70000-byte
  // payload. The same stream is read right after writing and must end with nothing remaining.
  for (size_t n : {0u, 1u, 255u, 256u, 70000u}) {
    std::string text(n, 'q');
    if (n) text[n / 2] = '\0';  // bytes, not C text
    WireStream s;
    ASSERT_EQ(writeString(s, text, 3), kWireOk);
    ASSERT_EQ(writeByteList(s, text, 4), kWireOk);
    // Starting from "x" shows that each read replaces the target's contents rather than appending
    // to them.
    std::string back1 = "x", back2 = "x";
    ASSERT_EQ(readString(s, back1, 3, true), kWireOk);
    ASSERT_EQ(readByteList(s, back2, 4), kWireOk);
    EXPECT_EQ(back1, text);
    EXPECT_EQ(back2, text);
    EXPECT_EQ(s.remaining(), 0u);
  }
}

// Each case puts a head of one type where a reader of another type is called, all at tag 0. For
// the byte list, the inner head must be 0x00, so 0x01 is refused. Every refusal must leave a
// non-empty error text of at most 31 characters.
TEST(WireReader, TypeMismatchesAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    std::function<int(WireStream&)> read;
  };
  const std::vector<Case> cases = {
      {"short from int32", Bytes({0x02, 0, 1, 0, 0}), [](WireStream& s) { int16_t v; return readShort(s, v, 0, true); }},
      {"int32 from int64", Bytes({0x03, 0, 0, 0, 1, 0, 0, 0, 0}),
       [](WireStream& s) { int32_t v; return readInt32(s, v, 0, true); }},
      {"char from short", Bytes({0x01, 1, 0}), [](WireStream& s) { int8_t v; return readChar(s, v, 0); }},
      {"string from int", Bytes({0x00, 5}), [](WireStream& s) { std::string v; return readString(s, v, 0, true); }},
      {"int from string", Bytes({0x06, 0}), [](WireStream& s) { int64_t v; return readInt64(s, v, 0); }},
      {"map from list", Bytes({0x09, 0x0C}), [](WireStream& s) { WireMap v; return readMap(s, v, 0, true); }},
      {"list from map", Bytes({0x08, 0x0C}), [](WireStream& s) { WireList v; return readVector(s, v, 0, true); }},
      {"byte list from string", Bytes({0x06, 0}), [](WireStream& s) { std::string v; return readByteList(s, v, 0); }},
      {"byte list inner head", Bytes({0x0D, 0x01, 0x0C}),
       [](WireStream& s) { std::string v; return readByteList(s, v, 0); }},
      {"struct from int", Bytes({0x00, 1}), [](WireStream& s) { Probe p; return readStruct(s, p); }},
  };
  for (const Case& c : cases) {
    WireStream s = Over(c.bytes);
    EXPECT_EQ(c.read(s), kWireMalformed) << c.what;
    EXPECT_NE(s.error[0], '\0') << c.what;
    EXPECT_LE(std::string(s.error).size(), 31u) << c.what;
  }
  // The full mismatch message is written out and trimmed to 31 characters, which shows exactly
  // which prefix the error buffer keeps.
  WireStream s = Over(Bytes({0x02, 0, 1, 0, 0}));
  int16_t v = 0;
  readShort(s, v, 0, true);
  EXPECT_EQ(std::string(s.error), std::string("read 'Short' type mismatch, tag: 0, get type: 2.").substr(0, 31));
}

// An absent optional field returns kWireOk and leaves the target untouched. An absent required
// field returns kWireMalformed with a fixed message. Both stop searching at the first higher tag
// or at the end of the bytes.
TEST(WireReader, OptionalAndRequiredFieldsAbsent) {
  // Fields 0, 1, 4: asking for tag 3 stops at tag 4.
  std::string bytes = Written([](WireStream& s) {
    int rc = writeInt32(s, 1, 0);
    if (rc == kWireOk) rc = writeInt32(s, 2, 1);
    if (rc == kWireOk) rc = writeInt32(s, 4, 4);
    return rc;
  });
  {
    WireStream s = Over(bytes);
    int32_t target = 77;
    EXPECT_EQ(readInt32(s, target, 3, false), kWireOk);
    EXPECT_EQ(target, 77);
    int32_t four = 0;
    EXPECT_EQ(readInt32(s, four, 4, true), kWireOk);  // the search left the position on tag 4
    EXPECT_EQ(four, 4);
  }
  {
    WireStream s = Over(bytes);
    int32_t target = 77;
    // The same search with the field required fails, and the target still holds 77.
    EXPECT_EQ(readInt32(s, target, 3, true), kWireMalformed);
    EXPECT_EQ(target, 77);
    EXPECT_STREQ(s.error, "require field not exist, tag: 3");
  }
  {
    WireStream s = Over(bytes);
    std::string text = "kept";
    EXPECT_EQ(readString(s, text, 9, false), kWireOk);  // runs out of bytes: absent
    EXPECT_EQ(text, "kept");
    int64_t wide = 5;
    WireStream again = Over(bytes);
    EXPECT_EQ(readInt64(again, wide, 9), kWireMalformed);  // always required
  }
}

// Reading tag 3 directly must skip a whole struct, a map and a byte list in front of it. The
// skipper therefore has to follow each type's framing, not just step over heads.
TEST(WireReader, FieldAfterNestedStructIsFound) {
  Probe inner;
  inner.a = 300;
  inner.name = "inner";
  WireMap map;
  ASSERT_EQ(wireMapAppend(map, "k", "v"), kWireOk);
  std::string bytes = Written([&](WireStream& s) {
    int rc = writeStruct(s, inner);  // tag 0
    if (rc == kWireOk) rc = writeMap(s, map, 1);
    if (rc == kWireOk) rc = writeByteList(s, "zz", 2);
    if (rc == kWireOk) rc = writeString(s, "after", 3);
    return rc;
  });
  WireStream s = Over(bytes);
  std::string after;
  ASSERT_EQ(readString(s, after, 3, true), kWireOk);
  EXPECT_EQ(after, "after");

  // The second pass reads field by field. readStruct consumes the nested Probe through its end
  // marker, which leaves the position on the map at tag 1.
  WireStream whole = Over(bytes);
  Probe back;
  ASSERT_EQ(readStruct(whole, back), kWireOk);
  EXPECT_EQ(back.a, 300);
  EXPECT_EQ(back.name, "inner");
  WireMap kept;
  ASSERT_EQ(readMap(whole, kept, 1, true), kWireOk);
  ASSERT_EQ(kept.count(), 1);
  EXPECT_EQ(kept.keys.element(0), Bytes({0x06, 0x01, 'k'}));  // entries stay encoded
  EXPECT_EQ(kept.values.element(0), Bytes({0x16, 0x01, 'v'}));
}

TEST(WireReader, StructInsideStructAndSkipStruct) {
  // A struct at tag 0 holding a struct at tag 2 whose end is followed by
  // more fields of the outer struct.
  std::string bytes = Bytes({0x0A, 0x00, 0x05, 0x2A, 0x06, 0x01, 'x', 0x0B, 0x36, 0x02, 'o', 'k', 0x0B, 0x16, 0x01, '!'});
  WireStream s = Over(bytes);
  uint8_t type = 0, tag = 0;
  uint32_t size = 0;
  // peekHead reports the head without moving. Adding its size steps over the outer struct's begin
  // head, so the stream sits inside the outer struct.
  ASSERT_EQ(peekHead(s, type, tag, size), kWireOk);
  s.position += size;
  // skipStruct must pass the inner struct's end byte and stop just after the outer one. Stopping
  // at the first 0x0B would leave the reader on the tag 3 string, and then no tag 1 would be
  // found.
  ASSERT_EQ(skipStruct(s), kWireOk);
  std::string last;
  ASSERT_EQ(readString(s, last, 1, true), kWireOk);
  EXPECT_EQ(last, "!");
}

// Builds one stream that holds every compound kind with multi-byte lengths and checks that it
// reads whole. It then cuts the stream at every shorter length, and each cut must be refused
// without the position passing the cut.
TEST(WireReader, TruncatedInputAtEveryOffsetIsRefused) {
  Probe probe;
  // The value -70000 forces a four-byte int, and the 300-character name forces the long string
  // form. The 260-character map value does the same inside the map.
  probe.a = -70000;
  probe.b = 5;
  probe.d = 300;
  probe.name = std::string(300, 'n');
  WireList list("list<char>");
  std::string element = Written([](WireStream& s) { return writeByteList(s, "abc", 0); });
  ASSERT_EQ(wireListAppend(list, element.data(), static_cast<int64_t>(element.size())), kWireOk);
  WireMap map;
  ASSERT_EQ(wireMapAppend(map, "key", std::string(260, 'v')), kWireOk);
  std::string whole = Written([&](WireStream& s) {
    int rc = writeStruct(s, probe);
    if (rc == kWireOk) rc = writeMap(s, map, 1);
    if (rc == kWireOk) rc = writeVector(s, list, 2);
    if (rc == kWireOk) rc = writeByteList(s, std::string(40, 'b'), 3);
    if (rc == kWireOk) rc = writeInt64(s, INT64_MIN, 4);
    return rc;
  });
  // Reads the five fields in written order. The rc chain stops at the first failure, so the
  // returned code is that failure's code.
  auto read_all = [](WireStream& s) {
    Probe p;
    WireMap m;
    WireList l;
    std::string b;
    int64_t w = 0;
    int rc = readStruct(s, p);
    if (rc == kWireOk) rc = readMap(s, m, 1, true);
    if (rc == kWireOk) rc = readVector(s, l, 2, true);
    if (rc == kWireOk) rc = readByteList(s, b, 3);
    if (rc == kWireOk) rc = readInt64(s, w, 4);
    return rc;
  };
  {
    WireStream s = Over(whole);
    ASSERT_EQ(read_all(s), kWireOk);
  }
  // n runs from 0 to size-1. This covers the empty input and a cut one byte short of the final
  // int64.
  for (size_t n = 0; n < whole.size(); ++n) {
    // A copy of exactly n bytes, so a sanitizer sees any read past them.
    std::string cut = whole.substr(0, n);
    WireStream s = Over(cut);
    EXPECT_EQ(read_all(s), kWireMalformed) << "cut at " << n;
    EXPECT_LE(s.position, n);
  }
}

// Each case claims a length or a count that the bytes cannot back. The reader must return
// kWireMalformed and never move its position past the end. Where an error text is given, it is
// compared exactly, already cut at 31 characters.
TEST(WireReader, LengthsAndCountsAreCheckedBeforeUse) {
  struct Case {
    const char* what;
    std::string bytes;
    std::function<int(WireStream&)> read;
    const char* error;
  };
  // The last four cases read tag 1, so a tag 0 field must be skipped first. The skip path is held
  // to the same checks as direct reads, including unknown type 14 and a struct that never ends.
  const std::vector<Case> cases = {
      {"long string of 104857601", Bytes({0x07, 0x06, 0x40, 0x00, 0x01}),
       [](WireStream& s) { std::string v; return readString(s, v, 0, true); }, "invalid string size, tag: 0, si"},
      {"negative string length", Bytes({0x07, 0xFF, 0xFF, 0xFF, 0xFF}),
       [](WireStream& s) { std::string v; return readString(s, v, 0, true); }, "invalid string size, tag: 0, si"},
      {"short string past the end", Bytes({0x06, 0x05, 'a'}),
       [](WireStream& s) { std::string v; return readString(s, v, 0, true); }, nullptr},
      {"negative map count", Bytes({0x08, 0x00, 0xFF}),
       [](WireStream& s) { WireMap v; return readMap(s, v, 0, true); }, "invalid map, tag: 0, size: -1"},
      {"map count past the bytes", Bytes({0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF}),
       [](WireStream& s) { WireMap v; return readMap(s, v, 0, true); }, nullptr},
      {"negative list count", Bytes({0x09, 0x00, 0x80}),
       [](WireStream& s) { WireList v; return readVector(s, v, 0, true); }, nullptr},
      {"list count past the bytes", Bytes({0x09, 0x02, 0x10, 0x00, 0x00, 0x00, 0x0C}),
       [](WireStream& s) { WireList v; return readVector(s, v, 0, true); }, nullptr},
      {"negative byte count", Bytes({0x0D, 0x00, 0x00, 0xFE}),
       [](WireStream& s) { std::string v; return readByteList(s, v, 0); }, nullptr},
      {"byte count past the bytes", Bytes({0x0D, 0x00, 0x02, 0x7F, 0x00, 0x00, 0x00, 'x'}),
       [](WireStream& s) { std::string v; return readByteList(s, v, 0); }, nullptr},
      {"skipped map with a huge count", Bytes({0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x16, 0x00}),
       [](WireStream& s) { std::string v; return readString(s, v, 1, true); }, nullptr},
      {"skipped long string past the end", Bytes({0x07, 0x00, 0x00, 0x10, 0x00, 0x16, 0x00}),
       [](WireStream& s) { std::string v; return readString(s, v, 1, true); }, nullptr},
      {"invalid type 14 skipped", Bytes({0x0E, 0x16, 0x00}),
       [](WireStream& s) { std::string v; return readString(s, v, 1, true); }, nullptr},
      {"struct without its end", Bytes({0x0A, 0x00, 0x01}), [](WireStream& s) { Probe p; return readStruct(s, p); },
       nullptr},
  };
  for (const Case& c : cases) {
    WireStream s = Over(c.bytes);
    EXPECT_EQ(c.read(s), kWireMalformed) << c.what;
    if (c.error) {
      EXPECT_STREQ(s.error, c.error) << c.what;
    }
    EXPECT_LE(s.position, s.length()) << c.what;
  }
}

// A hundred nested struct begins must be refused, while ten still read. The depth cap therefore
// lies between them, and the list case checks that reading fails rather than recursing without
// bound.
TEST(WireReader, NestingIsCapped) {
  // Structs inside structs, deeper than any record of the system.
  std::string deep_structs;
  for (int i = 0; i < 100; ++i) deep_structs += Bytes({0x0A});
  for (int i = 0; i < 100; ++i) deep_structs += Bytes({0x0B});
  {
    WireStream s = Over(deep_structs + Bytes({0x16, 0x00}));
    std::string v;
    EXPECT_EQ(readString(s, v, 1, true), kWireMalformed);
  }
  // Lists inside lists, one element each, 100000 deep: no stack overflow.
  std::string deep_lists;
  for (int i = 0; i < 100000; ++i) deep_lists += Bytes({0x09, 0x00, 0x01});
  deep_lists += Bytes({0x0C});
  {
    WireStream s = Over(deep_lists);
    WireList v;
    EXPECT_EQ(readVector(s, v, 0, true), kWireMalformed);
  }
  // Within the cap, nesting still reads.
  std::string shallow;
  for (int i = 0; i < 10; ++i) shallow += Bytes({0x0A});
  for (int i = 0; i < 10; ++i) shallow += Bytes({0x0B});
  WireStream s = Over(shallow + Bytes({0x16, 0x01, 'y'}));
  std::string v;
  EXPECT_EQ(readString(s, v, 1, true), kWireOk);
  EXPECT_EQ(v, "y");
}

// peekBuf copies the requested number of bytes from the given offset and leaves the position
// alone. Three bytes at offset 4 of a 6-byte input would need a seventh byte, so that call is
// refused.
TEST(WireReader, PeekBufAndErrorText) {
  WireStream s = Over("abcdef");
  char out[3] = {0};
  EXPECT_EQ(peekBuf(s, out, 3, 2), kWireOk);
  EXPECT_EQ(std::string(out, 3), "cde");
  EXPECT_EQ(s.position, 0u);
  EXPECT_EQ(peekBuf(s, out, 3, 4), kWireMalformed);
  EXPECT_STREQ(s.error, "buffer overflow when peekBuf, o");  // cut at 31 characters
}

}  // namespace
