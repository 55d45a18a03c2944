/*
 * Tests decodePayload, which turns base64 text of gzip-compressed JSON into the
 * AggregatedMeasurements stored under one API key, with histograms imported from their snapshots.
 * The failure cases cover each layer in turn: base64, gzip, JSON, key lookup and snapshot import,
 * checking the error text where it is fixed. The success cases check key selection, tolerance of
 * CRLF line breaks and trailing text, the exported form of a fresh aggregate, and a merge, export,
 * encode and decode round trip whose histograms must equal the sum of their inputs.
 */
#include "wire/envelope_decode.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/base64.h"
#include "platform/gzip.h"
#include "platform/hdr_histogram.h"
#include "platform/logger.h"
#include "support/aggregate_fixture.h"
#include "wire/aggregate_merge.h"
#include "wire/aggregate_new.h"
#include "wire/histogram_snapshot.h"
#include "wire/json_codec.h"

namespace quarvel {
namespace {

const ApiKey kKey("qv_Abcdefghijklmnopqrstuv012345");

// Field wraps JSON with the same Encode the envelope uses, so its output is valid input for
// decodePayload.
std::string Field(std::string_view json) {
  std::string out;
  Encode(out, json);
  return out;
}

TEST(DecodePayloadTest, Failures) {
  std::string member;
  platform::GzipCompressAppend(member, R"({"k":{}})");
  std::string liar = member;  // claims a 4 GiB content
  // The last four bytes of a gzip member hold the uncompressed size, so setting them to 0xff
  // claims 0xffffffff bytes. Decoding must reject this with the same error as a truncated stream.
  for (int i = 1; i <= 4; ++i) liar[liar.size() - i] = '\xff';
  std::string good = Field(R"({"k":{}})");
  const std::string missing = "Decoded data doesn't contain application " + kKey;
  struct Case {
    std::string name, text, error;  // empty error: any failure
  } cases[] = {
      {"bad base64", "H4sI*AAA", "illegal base64 data at input byte 4"},
      {"missing padding", good.substr(0, good.find('=')), ""},
      {"not gzip", platform::Base64Encode("{\"k\":{}}"), "gzip: invalid header"},
      {"truncated gzip", platform::Base64Encode(member.substr(0, member.size() - 4)),
       "gzip: invalid compressed data, checksum or length"},
      {"hostile length", platform::Base64Encode(liar),
       "gzip: invalid compressed data, checksum or length"},
      {"not JSON", Field("{\"" + kKey + "\":{"), ""},
      {"wrong type", Field("{\"" + kKey + "\":{\"services\":[]}}"), ""},
      {"other key only", Field(R"({"qv_other":{"services":{}}})"), missing},
      {"null member", Field("{\"" + kKey + "\":null}"), missing},
      {"null document", Field("null"), missing},
      {"key differs in case", Field("{\"" + std::string("QV") + kKey.substr(2) + "\":{}}"),
       missing},
      {"bad snapshot",
       Field("{\"" + kKey +
             R"(":{"services":{"s":{"histogram":{"ltv":0,"htv":60000,"sf":2,"v":[1]}}}}})"),
       "snapshot attributes not valid"},
  };
  // If good had no '=' padding, the missing-padding case would equal good and would decode.
  ASSERT_NE(cases[1].text, good);
  std::vector<std::string> lines;
  platform::ProcessLogger().SetCapture([&](std::string_view e) { lines.emplace_back(e); });
  for (const auto& c : cases) {
    auto got = decodePayload(kKey, c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
  platform::ProcessLogger().SetCapture(nullptr);
  // Only the histogram import logs.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      " Failed to import histogram from serialized snapshot: snapshot attributes not valid\n"));
}

TEST(DecodePayloadTest, PicksTheKeyAndReadsOnlyTheFirstValue) {
  // qv_other comes first and holds var a. Only the kKey member may be read, so Variables must hold
  // b alone.
  std::string json = "{\"qv_other\":{\"vars\":{\"a\":\"1\"}},\"" + kKey +
                     R"(":{"vars":{"b":"2"},"services":{"s":{"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-3,1,-3,1]}}}}})";
  std::string text = Field(json + " trailing {not json");
  std::string lines;
  // The text is wrapped into 76-character lines ending in CRLF, and the decoder must skip the line
  // breaks.
  for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  auto got = decodePayload(kKey, lines);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->Variables, (std::map<std::string, std::string>{{"b", "2"}}));
  auto& svc = *got->Services->at("s");
  ASSERT_TRUE(svc.responseHistogram);
  // The run-length values -3,1,-3,1 skip indexes 0 to 2, put 1 at index 3, skip 4 to 6 and put 1
  // at index 7, for a total of 2.
  EXPECT_EQ(svc.responseHistogram->CountAtIndex(3), 1);
  EXPECT_EQ(svc.responseHistogram->CountAtIndex(7), 1);
  EXPECT_EQ(svc.responseHistogram->TotalCount(), 2);
}

TEST(DecodePayloadTest, FreshAggregateTextAfterExport) {
  AggregatedMeasurements fresh = NewAggregatedMeasurements();
  // With nothing recorded, the exported histogram carries only its attributes and no v member.
  ExportHistograms(fresh);
  std::string id = fresh.Services->at("__default")->Id;
  // The default service gets a random version 4 UUID, so the test reads the id back instead of
  // fixing it.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(ToJson(fresh),
            R"({"services":{"__default":{"id":")" + id +
                R"(","operations":{},"histogram":{"ltv":1,"htv":60000,"sf":2},"requests":0,)"
                R"("errors":0,"rtx":0,"errorTypes":{},"downstream":{},"observations":null,)"
                R"("process_groups":{},"process_group":null,"error_observations":null,)"
                R"("ignored_transactions":{}}},"errors":{},"vars":{},"Deprecations":{}})");
}

// Two daemons' payloads merged into a minute's aggregate, exported, encoded
// and decoded again: every histogram holds the sum of both.
TEST(DecodePayloadTest, MergedMinuteSurvivesTheRoundTrip) {
  testing::AggregateFixtureOptions small;
  small.operationsPerService = 20;
  small.serviceDownstreams = 4;
  small.errors = 3;
  testing::AggregateFixtureOptions other = small;
  other.seed = 2;
  other.serverHost = "web-2";
  // small uses the fixture's default seed and host, while other uses seed 2 and host web-2, so the
  // two payloads differ.
  auto a = decodePayload(kKey, testing::GenerateEncodedMeasurementField(kKey, small));
  auto b = decodePayload(kKey, testing::GenerateEncodedMeasurementField(kKey, other));
  // Merge consumes a and b, so the same payloads are decoded again to serve as reference values.
  auto a2 = decodePayload(kKey, testing::GenerateEncodedMeasurementField(kKey, small));
  auto b2 = decodePayload(kKey, testing::GenerateEncodedMeasurementField(kKey, other));
  ASSERT_TRUE(a && b && a2 && b2);

  AggregatedMeasurements minute = NewAggregatedMeasurements();
  Merge(minute, std::move(*a));
  Merge(minute, std::move(*b));
  ExportHistograms(minute);
  std::string json;
  // The merged minute is written as the JSON field for kKey, then encoded by Field before
  // decoding.
  WriteMeasurementField(kKey, minute, json);
  auto back = decodePayload(kKey, Field(json));
  ASSERT_TRUE(back.has_value()) << back.error().message;

  int checked = 0;
  for (auto& [name, svc] : *back->Services) {
    if (name == "__default") continue;
    auto& sa = *a2->Services->at(name);
    auto& sb = *b2->Services->at(name);
    for (auto& [opName, op] : *svc->Operations) {
      auto want = *sa.Operations->at(opName)->responseHistogram;
      want.Merge(*sb.Operations->at(opName)->responseHistogram);
      // The expected histogram is the two source histograms merged, and the dense counts must
      // match exactly.
      ASSERT_EQ(op->responseHistogram->DenseCounts(), want.DenseCounts()) << opName;
      // Percentile95 must match the merged histogram's 95th percentile, not a value from either
      // input alone.
      EXPECT_EQ(op->Percentile95, want.ValueAtPercentile(95));
      EXPECT_EQ(op->Count, sa.Operations->at(opName)->Count + sb.Operations->at(opName)->Count);
      ++checked;
    }
  }
  // This guards against a loop that compared nothing: at 20 operations per service, 60 compared
  // operations means every operation of three services was checked.
  EXPECT_EQ(checked, 60);
  // The same error from both payloads carries both server.host values, joined by a comma in merge
  // order.
  EXPECT_EQ(back->Errors->at("err-00")->Error.Annotations->at("server.host"), "web-1,web-2");
  // The default service id chosen by the fresh aggregate survives export, encoding and decoding.
  EXPECT_EQ(back->Services->at("__default")->Id, minute.Services->at("__default")->Id);
}

}  // namespace
}  // namespace quarvel
