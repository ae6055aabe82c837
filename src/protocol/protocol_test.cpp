/*
 * Pins the exact JSON text of the enrolment and push records and the rules by which bodies are
 * read back. Encoding cases compare whole strings, so member order, omitted members and escaping
 * all count. Decoding cases feed one body to both reply types and check the status together with
 * what happened to the target record. The request tests close the loop: encoded records must
 * decode to equal fields, and bad members must fail with a message that locates them.
 */
#include "protocol/protocol.h"

#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

// The cpu argument also becomes the tcp4 in-use count, so a sample made with 10 carries both
// "cpu":10 and a present tcp4 record. A non-empty extra must be valid JSON here, because encoding
// a Push embeds it unchecked.
Sample sampleAt(int64_t unixSeconds, int32_t cpu, std::string extra) {
  Sample s;
  s.TS = timefmt::SysTime(std::chrono::seconds(unixSeconds));
  s.CPU = cpu;
  s.TCP4 = Sockets{cpu, 0, 0, 0, 0};
  s.Extra = std::move(extra);
  return s;
}

TEST(ProtocolEncode, Records) {
  Push withSamples;
  withSamples.Version = "1.2.3";
  withSamples.Interval = 5;
  // One sample has an extra and the other has none, so the joined list covers both forms. The
  // expected text calls encodeSample itself, so this case tests the envelope and the comma, not
  // the members of a sample.
  withSamples.Samples = {sampleAt(1, 10, R"({"mounts":[]})"), sampleAt(2, 20, "")};
  // Info values are already encoded JSON, which is why the string carries its own quotes. The keys
  // are listed as os, cpus, disks but must come out as cpus, disks, os.
  withSamples.Info = {{"os", R"("debian")"}, {"cpus", "8"}, {"disks", R"([{"name":"sda"}])"}};

  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"enrol request without info", encode(EnrolRequest{"tok", "web1", "0.0.0-dev", {}}),
       R"({"token":"tok","name":"web1","version":"0.0.0-dev"})"},
      {"enrol request with info, keys in byte order",
       encode(EnrolRequest{"t\"k", "wéb\n", "1", {{"z", "1"}, {"a", R"({"b":[]})"}}}),
       R"({"token":"t\"k","name":"wéb\n","version":"1","info":{"a":{"b":[]},"z":1}})"},
      {"enrol response without error", encode(EnrolResponse{"cred", "h-1", ""}),
       R"({"credential":"cred","host":"h-1"})"},
      {"enrol response with error", encode(EnrolResponse{"", "", "bad token"}),
       R"({"credential":"","host":"","error":"bad token"})"},
      {"empty push", encode(Push{"1.0", 1, {}, {}}),
       R"({"version":"1.0","interval":1,"samples":null})"},
      {"push with samples and info", encode(withSamples),
       R"({"version":"1.2.3","interval":5,"samples":[)" + encodeSample(withSamples.Samples[0]) +
           "," + encodeSample(withSamples.Samples[1]) +
           R"(],"info":{"cpus":8,"disks":[{"name":"sda"}],"os":"debian"}})"},
      {"push response without error", encode(PushResponse{3, 0, ""}),
       R"({"stored":3,"dropped":0})"},
      {"push response with error", encode(PushResponse{0, 2, "full"}),
       R"({"stored":0,"dropped":2,"error":"full"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ProtocolDecode, Replies) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    // Each body is decoded as both reply types, and members of the other type count as unknown. A
    // body meant to fail must therefore break both: "credential":5 fails only the first and
    // "stored":"5" only the second, while "error" belongs to both.
    EnrolResponse enrol;  // expected on success
    PushResponse push;    // expected on success
  };
  const std::vector<Case> cases = {
      {"null leaves the record zero", "null", true, {}, {}},
      {"padded null", " null\n", true, {}, {}},
      {"empty object", "{}", true, {}, {}},
      {"members",
       R"({"credential":"c1","host":"h1","error":"e","stored":7,"dropped":2})",
       true,
       {"c1", "h1", "e"},
       {7, 2, "e"}},
      {"unknown members ignored",
       R"({"x":{"y":[1,2]},"host":"h","stored":1,"z":null})",
       true,
       {"", "h", ""},
       {1, 0, ""}},
      {"null members stay zero", R"({"credential":null,"stored":null,"error":null})", true, {}, {}},
      {"64-bit counts",
       R"({"stored":9223372036854775807,"dropped":-1})",
       true,
       {},
       {9223372036854775807, -1, ""}},
      {"empty body", "", false, {}, {}},
      {"white space only", "  ", false, {}, {}},
      {"not JSON", "<html>bad gateway</html>", false, {}, {}},
      {"array", R"([{"stored":1}])", false, {}, {}},
      {"string", R"("ok")", false, {}, {}},
      {"number", "204", false, {}, {}},
      {"truncated", R"({"stored":1,)", false, {}, {}},
      {"trailing garbage", R"({"stored":1} {})", false, {}, {}},
      {"wrong member types", R"({"credential":5,"stored":"5"})", false, {}, {}},
      {"wrong type for error", R"({"error":{"msg":"x"}})", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from non-zero records: a failure must leave them, a success must replace them.
    EnrolResponse enrol{"old", "old", "old"};
    PushResponse push{-5, -5, "old"};
    const Status enrolStatus = decode(c.body, enrol);
    const Status pushStatus = decode(c.body, push);
    // The message is fetched only from a failed status; a successful one holds no error to read.
    EXPECT_EQ(bool(enrolStatus), c.ok) << (enrolStatus ? "" : enrolStatus.error().message());
    EXPECT_EQ(bool(pushStatus), c.ok) << (pushStatus ? "" : pushStatus.error().message());
    if (c.ok) {
      EXPECT_EQ(enrol.Credential, c.enrol.Credential);
      EXPECT_EQ(enrol.Host, c.enrol.Host);
      EXPECT_EQ(enrol.Error, c.enrol.Error);
      EXPECT_EQ(push.Stored, c.push.Stored);
      EXPECT_EQ(push.Dropped, c.push.Dropped);
      EXPECT_EQ(push.Error, c.push.Error);
    } else {
      // Decoding fills a local record and moves it out only on success. The truncated body shows
      // why this matters: stored is read as 1 before the failure, yet the caller must still see
      // -5.
      EXPECT_EQ(enrol.Credential, "old");
      EXPECT_EQ(push.Stored, -5);
    }
  }
}

// A wrong type is an error only for a record that knows the member; the other record skips the
// value.
TEST(ProtocolDecode, ReplyTypeErrorsPerRecord) {
  struct Case {
    std::string body;
    bool enrolOk, pushOk;
  };
  // Integers must be written as plain digits: 1e2 is refused although its value is whole.
  // 9223372036854775808 is one more than the largest 64-bit signed value.
  const std::vector<Case> cases = {
      {R"({"stored":"5"})", true, false},   {R"({"dropped":1.5})", true, false},
      {R"({"stored":1e2})", true, false},   {R"({"stored":9223372036854775808})", true, false},
      {R"({"credential":5})", false, true}, {R"({"host":["a"]})", false, true},
      {R"({"error":false})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EnrolResponse enrol;
    PushResponse push;
    EXPECT_EQ(bool(decode(c.body, enrol)), c.enrolOk);
    EXPECT_EQ(bool(decode(c.body, push)), c.pushOk);
  }
}

TEST(ProtocolDecode, RequestsRoundTrip) {
  EnrolRequest enrol{"tok", "web1", "0.0.0-dev", {{"os", R"({"id":"debian","v":12})"}}};
  EnrolRequest enrolBack;
  ASSERT_TRUE(decode(encode(enrol), enrolBack));
  EXPECT_EQ(enrolBack.Token, enrol.Token);
  EXPECT_EQ(enrolBack.Name, enrol.Name);
  EXPECT_EQ(enrolBack.Version, enrol.Version);
  EXPECT_EQ(enrolBack.Info, enrol.Info);

  Push push{"1", 10, {sampleAt(1, 1, R"({"a":1})"), sampleAt(2, 2, "")}, {{"k", "[1,2]"}}};
  Push pushBack;
  ASSERT_TRUE(decode(encode(push), pushBack));
  EXPECT_EQ(pushBack.Version, push.Version);
  EXPECT_EQ(pushBack.Interval, push.Interval);
  // Uses the defaulted comparison of Sample, so every field counts, including the tcp4 record and
  // the bytes of extra.
  EXPECT_EQ(pushBack.Samples, push.Samples);
  EXPECT_EQ(pushBack.Info, push.Info);

  // With no samples the encoder writes null, which the reader must accept as an empty list.
  Push empty;
  ASSERT_TRUE(decode(encode(Push{"1", 1, {}, {}}), empty));
  EXPECT_TRUE(empty.Samples.empty());
  EXPECT_TRUE(empty.Info.empty());
}

TEST(ProtocolDecode, PushRequestKeepsInfoBytesAndRefusesBadSamples) {
  Push p;
  // The space inside [1, 2] must survive, since info values are kept as raw bytes. The members
  // also come in another order than the encoder writes.
  ASSERT_TRUE(decode(R"({"info":{"b": [1, 2],"a":"x"},"samples":[],"interval":3})", p));
  EXPECT_EQ(p.Info, (json::RawObject{{"a", R"("x")"}, {"b", "[1, 2]"}}));
  EXPECT_EQ(p.Interval, 3);

  struct Case {
    std::string body, wantInError;
  };
  // The index is the number of samples already read, so a bad second element gives samples[1]. A
  // null is accepted for a whole push but not for an element, because the sample reader requires
  // an object.
  const std::vector<Case> cases = {
      {R"({"samples":[{"cpu":1},{"cpu":"x"}]})", R"(samples[1]: sample: "cpu": expected)"},
      {R"({"samples":[null]})", "samples[0]: sample: expected an object, found null"},
      {R"({"samples":{}})", "expected an array, found object"},
      {R"({"info":[1]})", "expected an object, found array"},
      {R"({"interval":1.5})", "expected an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Push out;
    const Status st = decode(c.body, out);
    // Stops the test here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st);
    // Looks for a substring because the full message starts with the record's own "push: " prefix.
    EXPECT_NE(st.error().message().find(c.wantInError), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace qv::protocol
