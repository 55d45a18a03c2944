// The field-table codec: reading rules, writing rules and each record's
// round trip (unknown keys dropped, known kept, never-written absent).
#include "wire/json_codec.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Parses into a value-initialized T. A failed parse is a non-fatal failure that prints the input
// and the error message, and the partly filled value is still returned, so later checks in the
// test still run.
template <class T>
T Read(std::string_view text) {
  T out{};
  auto st = FromJson(text, out);
  EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().message);
  return out;
}

// Reading and then writing shows in one string what the codec keeps, drops and adds, such as
// defaults and nulls for members the input never gave.
template <class T>
std::string RoundTrip(std::string_view text) {
  return ToJson(Read<T>(text));
}

// Only reports whether the read succeeded and never fails the test itself, so it suits inputs that
// must be rejected.
template <class T>
bool Readable(std::string_view text) {
  T out{};
  return FromJson(text, out).has_value();
}

TEST(JsonCodecReadTest, MemberNamesAndDuplicates) {
  // Case-insensitive fallback, exact match preferred, later duplicate wins.
  auto d = Read<AggregatedDownstream>(R"({"REQUESTS":5,"Dropped":2})");
  // "REQUESTS" has no exact match and reaches Count only through the case-insensitive fallback.
  EXPECT_EQ(d.Count, 5);
  EXPECT_EQ(d.Dropped, 2);
  // Both members have the same key, so the second (7) overwrites the first (1).
  d = Read<AggregatedDownstream>(R"({"requests":1,"requests":7})");
  EXPECT_EQ(d.Count, 7);
  // "errors" and "Errors" both name AggregatedMeasurements.Errors, "Deprecations" is
  // exact; a later case-folded duplicate still wins.
  auto m = Read<AggregatedMeasurements>(R"({"Deprecations":{"a":null},"deprecations":{"b":null}})");
  // ASSERT stops the test before the dereference below if the map was never engaged.
  ASSERT_TRUE(m.Deprecations);
  EXPECT_EQ(m.Deprecations->count("a"), 1u);  // maps are filled in place, like the peers
  // The later duplicate adds "b" beside "a", so for maps "later wins" means merging, not
  // replacing.
  EXPECT_EQ(m.Deprecations->count("b"), 1u);
  // The peers' folding also maps U+017F to s and U+212A to k.
  auto pg = Read<PhpProcessGroup>("{\"php_ver\xc5\xbfion\":\"8.2\",\"name\":\"\xe2\x84\xaa\"}");
  EXPECT_EQ(pg.PhpVersion, "8.2");
  auto ev = Read<CallgraphEntry>("{\"\xe2\x84\xaa\":1,\"Ct\":3}");
  // Only the exact key "Ct" sets the field, so it ends as 3 and the first member leaves no trace
  // on it.
  EXPECT_EQ(ev.Ct, 3);
}

// A null member keeps the field at its zero value or absent, while an empty object still engages
// its optional, so {} and null stay distinct.
TEST(JsonCodecReadTest, NullLeavesZeroAndAbsent) {
  auto s = Read<AggregatedService>(
      R"({"id":null,"requests":null,"operations":null,"histogram":null,"statusCodes":null,
          "process_group":null,"errorTypes":{}})");
  EXPECT_EQ(s.Id, "");
  EXPECT_EQ(s.Count, 0);
  EXPECT_FALSE(s.Operations.has_value());
  EXPECT_FALSE(s.ResponseSnapshot);
  EXPECT_FALSE(s.PrimaryProcessGroup);
  ASSERT_TRUE(s.ErrorMap.has_value());
  EXPECT_TRUE(s.ErrorMap->empty());
  // Null entries of record maps stay as null boxes and are written back as null.
  auto m = Read<AggregatedMeasurements>(R"({"services":{"a":null,"b":{"id":"x"}}})");
  ASSERT_TRUE(m.Services);
  // at() would throw if the key were missing, so this also checks that a null entry is kept as a
  // key with an empty box.
  EXPECT_FALSE(m.Services->at("a"));
  EXPECT_EQ(m.Services->at("b")->Id, "x");
}

TEST(JsonCodecReadTest, RejectsWrongTypesAndRanges) {
  // Covers strings, fractions and exponents even when whole (1.0, 1e2), 2^63 (one above the signed
  // 64-bit maximum), booleans, arrays, non-object documents, trailing text, leading zeros and a
  // bare sign.
  const char* bad_downstream[] = {
      R"({"requests":"5"})",    R"({"requests":1.0})",  R"({"requests":1e2})",
      R"({"requests":9223372036854775808})", R"({"requests":true})", R"({"requests":[1]})",
      R"({"histogram":5})",     R"({"histogram":{"v":{}}})", R"([])", R"("x")", R"(5)",
      R"({"requests":1} x)",    R"({"requests":01})",   R"({"requests":-})",
      // Invalid JSON inside an ignored member still fails the document.
      R"({"other":[1,]})",      R"({"other":tru})",     R"({"other":01})",  R"({"other":"\x"})",
  };
  // Each case must fail; the streamed text names the one that did not.
  for (const char* t : bad_downstream) EXPECT_FALSE(Readable<AggregatedDownstream>(t)) << t;
  // Numbers the field cannot hold, per type.
  EXPECT_FALSE(Readable<DaemonDebugInfo>(R"({"measurements":4294967296})"));
  EXPECT_FALSE(Readable<DaemonDebugInfo>(R"({"measurements":-1})"));
  EXPECT_FALSE(Readable<DaemonDebugInfo>(R"({"measurements":"1"})"));
  EXPECT_EQ(Read<DaemonDebugInfo>(R"({"measurements":4294967295})").Measurements, 4294967295u);
  EXPECT_FALSE(Readable<Span>(R"({"ms":-1})"));
  // ms takes the full unsigned 64-bit range; 2^64 on the next line is rejected.
  EXPECT_EQ(Read<Span>(R"({"ms":18446744073709551615})").MemoryStart, UINT64_MAX);
  EXPECT_FALSE(Readable<Span>(R"({"ms":18446744073709551616})"));
  // 256 is rejected and 255 accepted, so the event category holds exactly 0 to 255.
  EXPECT_FALSE(Readable<Span>(R"({"ev":[{"c":256}]})"));
  EXPECT_EQ(Read<Span>(R"({"ev":[{"c":255}]})").Events->at(0).Category, 255);
  // 1e400 overflows a double, so a read number member fails; ignored members below only need to be
  // well-formed.
  EXPECT_FALSE(Readable<AggregatedMeasurementsMap>(R"({"debug":{"phpinfo":{"cli":{"runtime":{"opcache.used_memory":1e400}}}}})"));
  // Ignored members may hold any well-formed number, however large.
  EXPECT_TRUE(Readable<AggregatedDownstream>(R"({"other":1e400,"x":123456789012345678901234567890})"));
}

TEST(JsonCodecReadTest, IntegerMapKeysAndTimes) {
  // Map keys are parsed as integers, and negative keys like "-1" are accepted.
  auto s = Read<AggregatedService>(R"({"statusCodes":{"200":5,"404":1,"-1":2}})");
  EXPECT_EQ(s.StatusCodes->at(200), 5);
  EXPECT_EQ(s.StatusCodes->at(-1), 2);
  // A single bad key (letters, fraction, empty, leading space, too large for the key type, double
  // sign, exponent) fails the whole record.
  for (const char* k : {"x", "1.5", "", " 1", "99999999999999999999", "+-1", "1e3"}) {
    std::string t = std::string(R"({"statusCodes":{")") + k + R"(":1}})";
    EXPECT_FALSE(Readable<AggregatedService>(t)) << k;
  }
  // Boost keys are integers too, so "x" fails ApplicationConfig.
  EXPECT_FALSE(Readable<ApplicationConfig>(R"({"boosts":{"x":{}}})"));
  auto oc = Read<OperationConfig>(R"({"lc":"2024-03-05T07:04:09.120+02:00"})");
  // The fraction .120 is written as .12 and the +02:00 offset is kept; f and rtt appear as 0
  // though the input lacked them.
  EXPECT_EQ(ToJson(oc), R"({"lc":"2024-03-05T07:04:09.12+02:00","f":0,"rtt":0})");
  // Times must be RFC 3339 strings; free text and plain epoch numbers are both rejected.
  EXPECT_FALSE(Readable<OperationConfig>(R"({"lc":"yesterday"})"));
  EXPECT_FALSE(Readable<OperationConfig>(R"({"lc":1709622249})"));
}

TEST(JsonCodecReadTest, InvalidUtf8AndLoneSurrogatesBecomeReplacement) {
  // Three cases: a stray 0xff byte, a high surrogate escape followed by a letter, and a proper
  // surrogate pair.
  auto p = Read<Profile>("{\"op\":\"a\xff" "b\",\"server\":\"\\ud800x\",\"env\":\"\\ud83d\\ude00\"}");
  EXPECT_EQ(p.Operation, "a\xef\xbf\xbd" "b");
  EXPECT_EQ(p.Server, "\xef\xbf\xbdx");
  // The escaped pair is joined into one four-byte UTF-8 sequence rather than two replacement
  // characters.
  EXPECT_EQ(p.Environment, "\xf0\x9f\x98\x80");
  // A leading byte-order mark makes the document unreadable instead of being skipped.
  EXPECT_FALSE(Readable<Profile>("\xef\xbb\xbf{}"));  // byte-order mark
}

TEST(JsonCodecWriteTest, AggregateRecords) {
  // Unknown keys are dropped, known kept, omit-if-empty applied, absent
  // members written as null and present empty maps as {}.
  std::string in =
      R"({"services":{"svc":{"id":"s1","unknown":{"deep":[1,2]},"requests":3,"pageCacheHits":0,
      "crawlers":2,"errors":1,"rtx":0,"errorTypes":{},"statusCodes":{"404":1,"200":4,"1000":2},
      "histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-3,1]},
      "operations":{"op":{"id":"o","requests":2,"pageCacheHits":3,"avg":5,"downstream":{"db":{"requests":1,"histogram":null}}}},
      "observations":[{"state":2,"origin":"h","type":"t"}],"error_observations":["a"],
      "ignored_transactions":{"t":false}}},
      "errors":{"e":{"id":"E","num":2,"ops":{"op":2},"error":{"type":8,"line":3,
        "trace":[{"function":"f","arguments":null,"previousException":{"type":"T","message":"m","code":1}}],
        "annotations":{"server.host":"a,b"},"fingerprint":"fp"}}},
      "vars":{"k":"v"},"Deprecations":{}})";
  // Output follows the record's own member order, not the input's: "operations" comes before
  // "histogram", and statusCodes keys sort as strings ("1000" < "200" < "404"). The service's zero
  // pageCacheHits is omitted, while the operation's missing numbers are written as 0.
  std::string want =
      R"({"services":{"svc":{"id":"s1","operations":{"op":{"id":"o","histogram":null,"requests":2,)"
      R"("pageCacheHits":3,"avg":5,"max":0,"impact":0,"wt95":0,"errors":0,"rtx":0,"mem_avg":0,"mem_max":0,)"
      R"("downstream":{"db":{"histogram":null,"requests":1}}}},"histogram":{"ltv":1,"htv":60000,"sf":2,"v":[-3,1]},)"
      R"("requests":3,"crawlers":2,"errors":1,"rtx":0,"errorTypes":{},"statusCodes":{"1000":2,"200":4,"404":1},)"
      R"("downstream":null,"observations":[{"state":2,"origin":"h","type":"t"}],"process_groups":null,)"
      R"("process_group":null,"error_observations":["a"],"ignored_transactions":{"t":false}}},)"
      R"("errors":{"e":{"id":"E","error":{"source":"","file":"","line":3,"code":"","type":8,)"
      R"("trace":[{"function":"f","arguments":null,"file":"","line":0,"code":"",)"
      R"("previousException":{"type":"T","message":"m","code":1}}],"message":"",)"
      R"("annotations":{"server.host":"a,b"},"fingerprint":"fp","RecordedAt":0},"ops":{"op":2},"num":2}},)"
      R"("vars":{"k":"v"},"Deprecations":{}})";
  EXPECT_EQ(RoundTrip<AggregatedMeasurements>(in), want);
  // Feeding the output back in gives the same text, so the written form is a fixed point of the
  // codec.
  EXPECT_EQ(RoundTrip<AggregatedMeasurements>(want), want);
}

TEST(JsonCodecWriteTest, AnyValueCarriedUnchanged) {
  // ErrorData's "type" takes any JSON value. The comma in the search checks that the value is
  // written back verbatim and ends right there.
  for (const char* type : {R"("TypeError")", "8", "null", "1.5", R"({"a":[true,null]})", "[]"}) {
    std::string in = std::string(R"({"type":)") + type + "}";
    std::string out = RoundTrip<ErrorData>(in);
    EXPECT_NE(out.find(std::string("\"type\":") + type + ","), std::string::npos) << out;
  }
}

TEST(JsonCodecWriteTest, HdrSnapshotOmitRules) {
  // The three bounds are always written; c, sk and b only when given, and an empty v is dropped.
  EXPECT_EQ(RoundTrip<HdrSnapshot>(R"({"ltv":1,"htv":60000,"sf":2})"),
            R"({"ltv":1,"htv":60000,"sf":2})");
  EXPECT_EQ(RoundTrip<HdrSnapshot>(R"({"ltv":1,"htv":9,"sf":2,"c":[5,6],"sk":10,"b":{"12":1,"3":2},"v":[]})"),
            R"({"ltv":1,"htv":9,"sf":2,"c":[5,6],"sk":10,"b":{"12":1,"3":2}})");
}

TEST(JsonCodecWriteTest, SpanBatchCompactForm) {
  SpanBatch b{3, 1200};
  EXPECT_EQ(b.MarshalJSON(), R"({"s":3,"d":1200})");
  EXPECT_EQ(SpanBatch{}.MarshalJSON(), R"({"s":0,"d":0})");
  SpanBatch r;
  // Unknown nested members are skipped. The trailing "S":9 does not reach s, which stays 2 in this
  // hand-written reader.
  ASSERT_TRUE(r.UnmarshalJSON(R"({"d":7,"x":{"y":[1,{"z":2}]},"s":2,"S":9})").has_value());
  EXPECT_EQ(r, (SpanBatch{2, 7}));
  r = SpanBatch{5, 0};
  // A null member leaves the prior value (5) in place, since reading does not reset the batch
  // first.
  ASSERT_TRUE(r.UnmarshalJSON(R"({"s":null,"d":4})").has_value());
  EXPECT_EQ(r, (SpanBatch{5, 4}));
  // A whole-document null is accepted and changes nothing.
  ASSERT_TRUE(r.UnmarshalJSON("null").has_value());
  EXPECT_EQ(r, (SpanBatch{5, 4}));
  for (const char* bad : {R"({"s":-1})", R"({"s":"2"})", R"({"d":1.5})", R"([1])", R"(3)",
                          R"({"s":18446744073709551616})"}) {
    EXPECT_FALSE(r.UnmarshalJSON(bad).has_value()) << bad;
  }
  // Inside a span: null stays absent, a bad batch fails the whole trace.
  EXPECT_FALSE(Read<Span>(R"({"bt":null})").Batching);
  // One bad batch deep inside a span fails the whole Profile read.
  EXPECT_FALSE(Readable<Profile>(R"({"spans":[{"bt":{"s":"1"}}]})"));
}

TEST(JsonCodecWriteTest, TraceRecords) {
  std::string in =
      R"({"apiKey":"k","op":"o","data":{"a==>b":{"ct":1,"wt":2,"pmu":0}},"server":"h","env":"",)"
      R"("wt":5,"mem":6,"err":true,"status_code":0,"errType":"","service":"s",)"
      R"("spans":[{"n":"sql","b":[1],"e":[2],"spanId":"","t":"tr","ParentSpanId":"p","ms":0,)"
      R"("stack":[],"ev":[],"async":false,"bt":{"s":1,"d":2}},{"n":"x","stack":[{"function":"f",)"
      R"("class":"C","line":4}],"ev":[{"v":"e","t":1,"d":2,"ms":3,"mc":-4,"c":0}],"async":true}],)"
      R"("vars":{},"traceId":"t","AlwaysKeep":true,"SampleValue":9,"Downstream":{"x":1},)"
      R"("extra":1,"ParsedCanary":true})";
  std::string want =
      R"({"apiKey":"k","op":"o","data":{"a==\u003eb":{"ct":1,"wt":2}},"server":"h","env":"",)"
      R"("wt":5,"mem":6,"err":true,"service":"s",)"
      R"("spans":[{"n":"sql","b":[1],"e":[2],"a":null,"t":"tr","bt":{"s":1,"d":2}},)"
      R"({"n":"x","b":null,"e":null,"a":null,"t":"","stack":[{"function":"f","class":"C","line":4}],)"
      R"("ev":[{"v":"e","t":1,"d":2,"ms":3,"mc":-4}],"async":true,"bt":null}],)"
      R"("traceId":"t","transactionTags":null,"ParsedCanary":true})";
  auto p = Read<Profile>(in);
  EXPECT_FALSE(p.AlwaysKeep);  // never-written members are not read either
  EXPECT_EQ(p.SampleValue, 0);
  EXPECT_FALSE(p.Downstream);
  EXPECT_EQ(ToJson(p), want);
  // A two-element list gives each element the same output as a single record.
  auto list = Read<ProfileList>("[" + in + "," + in + "]");
  EXPECT_EQ(ToJson(list), "[" + want + "," + want + "]");
  // Missing server and mid are written as empty strings, and the unknown "x" is dropped.
  EXPECT_EQ(RoundTrip<TraceMetadata>(R"({"apps":[{"apiKey":"k","traces":2}],"env":"e","x":1})"),
            R"({"apps":[{"apiKey":"k","traces":2}],"env":"e","server":"","mid":""})");
}

TEST(JsonCodecWriteTest, ServerMetadataWrittenInFull) {
  std::string out = RoundTrip<AggregatedMeasurementsMap>(
      R"({"apps":["a"],"server":"h","req":3,"unknown":1,"debug":{"RecentJsonMarshallingErrors":5,)"
      R"("phpinfo":{"web":{"runtime":{"opcache.used_memory":1.5}}}}})");
  // Neither unknown members nor debug counters like RecentJsonMarshallingErrors are written back,
  // and no "source" member appears.
  EXPECT_EQ(out.find("unknown"), std::string::npos);
  EXPECT_EQ(out.find("Recent"), std::string::npos);
  EXPECT_EQ(out.find("\"source\""), std::string::npos);
  // A fractional number under phpinfo keeps its fraction.
  EXPECT_NE(out.find(R"("opcache.used_memory":1.5,)"), std::string::npos);
  // backend_errors is written with zero counters even though the input never had it.
  EXPECT_NE(out.find(R"("backend_errors":{"timeouts":0,"connection_errors":0,"server_errors":0,"client_errors":0})"),
            std::string::npos);
  // A cli entry is written with defaults although only web was given.
  EXPECT_NE(out.find(R"("phpinfo":{"cli":{"time":0,)"), std::string::npos);
  const std::string head =
      R"({"apps":["a"],"server":"h","server_type":0,"time":0,"vars":null,"env":"","req":3,"debug":{)";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // Reading the written text again gives the same text.
  EXPECT_EQ(RoundTrip<AggregatedMeasurementsMap>(out), out);
  // pid is integral, so 1.5 fails the read.
  EXPECT_FALSE(Readable<AggregatedMeasurementsMap>(R"({"debug":{"phpinfo":{"cli":{"pid":1.5}}}})"));
}

TEST(JsonCodecWriteTest, ConfigReplies) {
  auto r = Read<ConfigResponse>(R"({"ok":true,"config":{}})");
  // A member set after reading is written like any other, here as submit_interval.
  r.SubmitInterval = 60;
  EXPECT_EQ(ToJson(r),
            R"({"ok":true,"rateLimit":0,"config":{},"lowest_maintained_php_version":"","submit_interval":60})");
  // sr 0 is omitted, and the unset lc is written as the zero time, year 1 in UTC.
  EXPECT_EQ(RoundTrip<OperationConfig>(R"({"sr":0,"f":1})"),
            R"({"lc":"0001-01-01T00:00:00Z","f":1,"rtt":0})");
  // Nested per-service configs get the same defaults as the outer one.
  EXPECT_EQ(RoundTrip<OperationConfig>(R"({"sr":5,"s":{"svc":{"f":2}}})"),
            R"({"lc":"0001-01-01T00:00:00Z","f":0,"rtt":0,"sr":5,"s":{"svc":{"lc":"0001-01-01T00:00:00Z","f":2,"rtt":0}}})");
  EXPECT_FALSE(Readable<ConfigResponse>(R"({"ok":"true"})"));
  // A bad boost key deep inside the config map fails the whole reply.
  EXPECT_FALSE(Readable<ConfigResponse>(R"({"config":{"k":{"boosts":{"x":{}}}}})"));
  auto servers = Read<ConfigsByServer>(
      R"({"h1":{"ok":true,"config":{"k":null,"j":{"callbacks":{"10":{"c":"","fn":"f"},"9":{"c":"C","fn":"g"}},)"
      R"("boosts":{"1":{"transaction":"t","transaction_tags":{"2":"x"}}},"traces_batch":3,"nope":1}}},"h2":null})");
  ASSERT_TRUE(servers.at("h1"));
  // The null server entry is kept as an empty box.
  EXPECT_FALSE(servers.at("h2"));
  const auto& cfg = *servers.at("h1");
  EXPECT_FALSE(cfg.Config->at("k"));
  EXPECT_EQ(cfg.Config->at("j")->TracesBatch, 3);
  std::string app = ToJson(*cfg.Config->at("j"));
  // The empty "c" of callback 10 is omitted; the non-empty one on 9 is kept.
  EXPECT_NE(app.find(R"("callbacks":{"10":{"fn":"f"},"9":{"c":"C","fn":"g"}})"), std::string::npos);
  EXPECT_NE(app.find(R"("boosts":{"1":{"transaction":"t","until_date":"0001-01-01T00:00:00Z",)"
                     R"("until_count":0,"annotations":null,"threshold_ms":0,"threshold_memory_mb":0,)"
                     R"("reference_id":"","enable_callgraph":false,"callgraph_until":"0001-01-01T00:00:00Z",)"
                     R"("transaction_tags":{"2":"x"}}})"),
            std::string::npos);
  // The unknown "nope" member is dropped when the app config is written.
  EXPECT_EQ(app.find("nope"), std::string::npos);
  EXPECT_EQ(ToJson(servers).substr(0, 12), R"({"h1":{"ok":)");
}

TEST(JsonCodecWriteTest, MetadataEmbedsBothDebugRecords) {
  Metadata md;
  // Applications is written under "upstream_apps", while "apps" stays null.
  md.Applications.emplace({ApiKey("k")});
  md.Server = "proxy";
  md.ServerType = 2;
  md.Variables.emplace();
  (*md.Variables)["os"] = "Debian";
  // Proxy and daemon debug values share one "debug" object, proxy members first.
  md.DebugInfo.Proxy.MonitoringPayloads = 4;
  md.DebugInfo.Proxy.ProxyVersion = "1.0";
  md.DebugInfo.Daemon.Measurements = 7;
  std::string out = ToJson(md);
  const std::string head =
      R"({"upstream_apps":["k"],"apps":null,"server":"proxy","server_type":2,"upstream_servers":null,)"
      R"("env":"","vars":{"os":"Debian"},"debug":{"proxy_applications_total":0,"proxy_monitoring_payloads":4,)";
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find(R"("proxy_certificate_read_error":false,"startup_time":0,)"), std::string::npos);
  EXPECT_NE(out.find(R"("measurements":7,)"), std::string::npos);
  // An empty Certificate is omitted entirely.
  EXPECT_EQ(out.find("certificate\":"), std::string::npos);
  md.Certificate = "PEM";
  // Once set, it is written after the debug object, as the last member.
  EXPECT_NE(ToJson(md).find(R"(},"certificate":"PEM"})"), std::string::npos);
  auto back = Read<Metadata>(ToJson(md));
  // MonitoringPayloads is read through load(), and both debug records survive the read.
  EXPECT_EQ(back.DebugInfo.Proxy.MonitoringPayloads.load(), 4u);
  EXPECT_EQ(back.DebugInfo.Daemon.Measurements, 7u);
  EXPECT_EQ(ToJson(back), ToJson(md));
}

TEST(JsonCodecWriteTest, CrashAndMeasurementField) {
  Crash c;
  // The +01:00 offset and the .5 fraction are kept as given when written.
  c.Time = *platform::ParseRfc3339("2024-03-05T07:04:09.5+01:00");
  c.Msg = "boom <x>";
  c.Server = "h";
  EXPECT_EQ(ToJson(c),
            R"({"time":"2024-03-05T07:04:09.5+01:00","msg":"boom \u003cx\u003e","apps":null,"server":"h","file":"","line":0})");
  AggregatedMeasurements m;
  std::string out;
  WriteMeasurementField(ApiKey("key"), m, out);
  // The key is the api key, and a default record writes all four members as null.
  EXPECT_EQ(out, R"({"key":{"services":null,"errors":null,"vars":null,"Deprecations":null}})");
  auto byApp = Read<MeasurementsByApp>(out);
  // Reading that object as MeasurementsByApp and writing it again gives the same text.
  EXPECT_EQ(ToJson(byApp), out);
}

}  // namespace
}  // namespace quarvel
