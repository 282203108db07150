/*
 * Checks the package records built on the wire codec against exact bytes and round trips. It
 * covers an event record as it sits inside a request's list, the request package's field layout,
 * the response envelope whose "detail" attribute carries a nested response struct, and the socket
 * request and response packages. StructBytes frames any WirePackage with writeStruct, and
 * BigEndian64 spells an int64 in network order for the expected bytes. Replies come from
 * reply_builder and are parsed with ParseResponseEnvelope; FindDetail then picks the value that is
 * read as a ResponsePackage.
 */
#include <gtest/gtest.h>

#include <string>

#include "report/packages/request_packages.h"
#include "report/packages/response_packages.h"
#include "report/wire/wire_reader.h"
#include "report/wire/wire_writer.h"
#include "reply_builder.h"

namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Emits bytes from the top one down. Going through uint64_t makes negative values shift without
// sign extension. For example, 1 gives seven zero bytes, then 0x01.
std::string BigEndian64(int64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return out;
}

std::string StructBytes(const WirePackage& record) {
  WireStream s;
  EXPECT_EQ(writeStruct(s, record), kWireOk);
  return s.buffer.data;
}

// The event is framed as a struct at tag 0, and every field from tag 0 to tag 10 is written even
// when empty. The time 1733990400123 fits no four-byte width, so tag 7 takes type 3 and eight
// bytes. Tags 8 and 9 carry 1 by default.
TEST(EventRecord, ByteByByteAsTheRequestsListElement) {
  EventRecord event;
  event.event_name = "page_show";
  event.event_time = 1733990400123;
  ASSERT_EQ(wireMapAppend(event.params, "k", "v"), kWireOk);
  std::string expected = Bytes({0x0A, 0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x09}) + "page_show" +
                         Bytes({0x4C}) + Bytes({0x58, 0x00, 0x01, 0x06, 0x01, 'k', 0x16, 0x01, 'v'}) +
                         Bytes({0x6D, 0x00, 0x0C}) + Bytes({0x73}) + BigEndian64(1733990400123) +
                         Bytes({0x80, 0x01, 0x90, 0x01, 0xA6, 0x00, 0x0B});
  EXPECT_EQ(StructBytes(event), expected);
}

TEST(EventRecord, NoParametersAndRoundTrip) {
  EventRecord event;
  event.event_name = "x";
  std::string bytes = StructBytes(event);
  // With no parameters, the zero at tag 4 is followed directly by an empty map head (0x58 0x0C)
  // and the byte list head.
  EXPECT_NE(bytes.find(Bytes({0x4C, 0x58, 0x0C, 0x6D})), std::string::npos);

  event.event_time = -5;
  event.flag8 = false;
  event.short9 = 300;
  event.text10 = "ten";
  ASSERT_EQ(wireMapAppend(event.params, "a", "1"), kWireOk);
  // The same stream is read right after writing. It must restore every changed field, including a
  // negative time and a false flag.
  WireStream s;
  ASSERT_EQ(writeStruct(s, event), kWireOk);
  EventRecord back;
  ASSERT_EQ(readStruct(s, back), kWireOk);
  EXPECT_EQ(back.event_name, "x");
  EXPECT_EQ(back.event_time, -5);
  EXPECT_FALSE(back.flag8);
  EXPECT_EQ(back.short9, 300);
  EXPECT_EQ(back.text10, "ten");
  EXPECT_EQ(back.params.count(), 1);
}

// Request.Write emits no struct markers, only fields 0 to 10 in order. The events list at tag 4
// holds each element's bytes unchanged, and tags 5 to 9 are written empty before the platform
// string.
TEST(RequestPackage, BeginsAndEndsAsTheServiceExpects) {
  EventRecord event;
  event.event_name = "e";
  event.event_time = 1;
  std::string element = StructBytes(event);
  RequestPackage request;
  request.protocol = 2;
  request.app_key = "ABCDEFGH12345678";
  request.sdk_version = "1.1.2.3";
  request.platform = "win";
  ASSERT_EQ(wireListAppend(request.events, element.data(), static_cast<int64_t>(element.size())), kWireOk);
  WireStream s;
  ASSERT_EQ(request.Write(s), kWireOk);
  std::string expected = Bytes({0x00, 0x02, 0x16, 0x10}) + "ABCDEFGH12345678" + Bytes({0x26, 0x00, 0x36, 0x07}) +
                         "1.1.2.3" + Bytes({0x49, 0x00, 0x01}) + element +
                         Bytes({0x56, 0x00, 0x68, 0x0C, 0x76, 0x00, 0x86, 0x00, 0x96, 0x00, 0xA6, 0x03}) + "win";
  EXPECT_EQ(s.buffer.data, expected);

  // Reading back from the expected bytes, not from the writer's output, shows that the reader
  // accepts exactly this layout. Events come back still encoded.
  RequestPackage back;
  WireStream again;
  ASSERT_EQ(wireStreamAttach(again, expected.data(), static_cast<int64_t>(expected.size())), kWireOk);
  ASSERT_EQ(back.Read(again), kWireOk);
  EXPECT_EQ(back.app_key, "ABCDEFGH12345678");
  ASSERT_EQ(back.events.count(), 1);
  EXPECT_EQ(back.events.element(0), element);
  EXPECT_EQ(back.platform, "win");
}

// For each verdict, including zero and a negative one, the envelope must parse with its full
// length and both attributes. Its detail value must then read as a ResponsePackage that carries
// that verdict.
TEST(ResponseEnvelope, ReadsTheDetailVerdict) {
  for (int verdict : {0, 5, -1}) {
    std::string envelope = reply_builder::Envelope({{"other", "x"}, {"detail", reply_builder::Detail(verdict)}});
    ResponseEnvelope parsed;
    ASSERT_EQ(ParseResponseEnvelope(envelope.data(), envelope.size(), parsed), kWireOk);
    EXPECT_EQ(parsed.length, envelope.size());
    ASSERT_EQ(parsed.attributes.size(), 2u);
    auto detail = FindDetail(parsed.attributes);
    ASSERT_TRUE(detail);
    WireStream s;
    ASSERT_EQ(wireStreamAttach(s, detail->data(), static_cast<int64_t>(detail->size())), kWireOk);
    ResponsePackage response;
    ASSERT_EQ(readStruct(s, response), kWireOk);
    EXPECT_EQ(response.verdict, verdict);
  }
}

// Each fault is caught at the step that meets it. A three-byte envelope does not parse. A
// near-miss key leaves FindDetail empty. A detail that is not a tag 0 struct, or that lacks tag 3,
// fails in readStruct.
TEST(ResponseEnvelope, RefusalsAndMissingVerdicts) {
  ResponseEnvelope parsed;
  EXPECT_EQ(ParseResponseEnvelope("abc", 3, parsed), kWireMalformed);

  std::string no_detail = reply_builder::Envelope({{"details", reply_builder::Detail(0)}});
  ResponseEnvelope without;
  ASSERT_EQ(ParseResponseEnvelope(no_detail.data(), no_detail.size(), without), kWireOk);
  EXPECT_FALSE(FindDetail(without.attributes));
  EXPECT_FALSE(FindDetail({}));

  // A "detail" that is not a struct at tag 0, and one lacking tag 3.
  for (const std::string& value : {Bytes({0x00, 0x01}), reply_builder::Detail(0, false)}) {
    std::string envelope = reply_builder::Envelope({{"detail", value}});
    ResponseEnvelope e;
    ASSERT_EQ(ParseResponseEnvelope(envelope.data(), envelope.size(), e), kWireOk);
    auto detail = FindDetail(e.attributes);
    ASSERT_TRUE(detail);
    WireStream s;
    ASSERT_EQ(wireStreamAttach(s, detail->data(), static_cast<int64_t>(detail->size())), kWireOk);
    ResponsePackage response;
    EXPECT_EQ(readStruct(s, response), kWireMalformed);
  }

  // Required envelope fields missing: only tag 1.
  std::string bare = Bytes({0, 0, 0, 6, 0x10, 0x03});
  ResponseEnvelope e;
  EXPECT_EQ(ParseResponseEnvelope(bare.data(), bare.size(), e), kWireMalformed);
}

// The headers map is written first, at tag 0, so the bytes open with a map head and a count of
// one. The position is reset to zero before reading the same stream back.
TEST(SocketPackages, RoundTrip) {
  SocketRequestPackage request;
  ASSERT_EQ(wireMapAppend(request.headers, "cmd", "request_v2"), kWireOk);
  request.body = std::string(1000, '\x7f');
  WireStream s;
  ASSERT_EQ(request.Write(s), kWireOk);
  EXPECT_EQ(s.buffer.data.substr(0, 3), Bytes({0x08, 0x00, 0x01}));
  SocketRequestPackage back;
  s.position = 0;
  ASSERT_EQ(back.Read(s), kWireOk);
  EXPECT_EQ(back.body, request.body);

  SocketResponsePackage response;
  response.body = "cipher";
  WireStream r;
  ASSERT_EQ(response.Write(r), kWireOk);
  SocketResponsePackage read;
  ASSERT_EQ(read.Read(r), kWireOk);
  EXPECT_EQ(read.body, "cipher");
}

}  // namespace
