/*
 * Pins the wire form of a sample from both sides: what encodeSample writes, what decodeSample
 * accepts or refuses, and that sampleDecodes gives the same verdict without the record. The encode
 * tests compare with golden text or search the output for fragments, and several feed that output
 * back through decodeSample to show that nothing was lost. Fragments that end in a closing brace
 * also fix which key is written last. The decode tests are tables of payloads, each row traced by
 * name, and fullSample feeds the golden, round-trip and truncation tests.
 */
#include "protocol/sample.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/golden.h"

namespace qv::protocol {
namespace {

using std::chrono::nanoseconds;

// Counts from the Unix epoch, so at(1000000000) is one second into 1970 and at(-1) is the last
// nanosecond of 1969.
timefmt::SysTime at(int64_t unixNanos) { return timefmt::SysTime(nanoseconds(unixNanos)); }

// Every member set, each to a different value, so a misplaced or dropped one shows.
Sample fullSample() {
  Sample s;
  s.TS = at(1773480413418500000);  // 2026-03-14T09:26:53.4185Z
  s.CPU = 1;
  s.IOWait = 2;
  s.Load1 = 3;
  s.Load5 = 4;
  s.Load15 = 5;
  s.TempC = 6;
  s.CPUMHz = 7;
  // Too large for 32 bits, so a 64-bit member squeezed through a narrower type would come out
  // changed; the last count of TCP4 below does the same for the socket records.
  s.MemTotal = 8000000000008;
  s.MemUsed = 9;
  s.MemAvail = 10;
  s.MemFree = 11;
  s.MemBuffers = 12;
  s.MemCached = 13;
  s.SwapUsed = 14;
  s.SwapTotal = 15;
  s.Procs = 16;
  s.NetRx = 17;
  s.NetTx = 18;
  s.DiskRead = 19;
  s.DiskWrite = 20;
  s.DiskBusy = 21;
  s.PSICPUSome = 22;
  s.PSICPUFull = 23;
  s.PSIMemSome = 24;
  s.PSIMemFull = 25;
  s.PSIIOSome = 26;
  s.PSIIOFull = 27;
  s.ProcsRunning = 28;
  s.ProcsBlocked = 29;
  s.FDsUsed = 30;
  s.FDsMax = 31;
  s.CPUMHzMin = 32;
  s.TCP4 = Sockets{33, 34, 35, 36, 37000000000037};
  s.TCP6 = Sockets{};  // present but all zero: {"inuse":0}
  s.TCPRetrans = 38;
  s.TCPActiveOpens = 39;
  s.TCPPassiveOpens = 40;
  s.TCPAttemptFails = 41;
  s.ListenOverflows = 42;
  s.ListenDrops = 43;
  s.NetErrs = 44;
  s.NetDrops = 45;
  s.ECCCorrected = 46;
  // The one negative count here, so that a lost sign shows as well.
  s.ECCUncorrected = -47;
  s.Extra = R"({"boot_id":"0f6c","cores":[2400,3100],"mounts":[{"path":"/","size":100}],)"
            R"("temps":{"k\u00e9":45},"uptime":12})";
  return s;
}

using test::expectGolden;

TEST(SampleEncode, GoldenFull) { expectGolden("sample_full.json", encodeSample(fullSample())); }

TEST(SampleEncode, GoldenEmpty) { expectGolden("sample_empty.json", encodeSample(Sample{})); }

// A zero cpu is still written, while a zero iowait is dropped. The socket record and the extra
// text were never set, so their keys must be missing altogether.
TEST(SampleEncode, ZeroKeepsOnlyUnmarkedKeys) {
  Sample s;
  s.CPU = 0;
  s.IOWait = 0;
  const std::string out = encodeSample(s);
  EXPECT_NE(out.find(R"("cpu":0)"), std::string::npos);
  EXPECT_EQ(out.find("iowait"), std::string::npos);
  EXPECT_EQ(out.find("tcp6"), std::string::npos);
  EXPECT_EQ(out.find("extra"), std::string::npos);
}

// A present record is written even when all its counts are zero, which keeps it distinct from an
// absent one; inside it only inuse survives at zero.
TEST(SampleEncode, SocketsOmitZeroCountsButInUse) {
  struct Case {
    std::string name;
    Sockets in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all zero", {}, R"({"inuse":0})"},
      {"in use only", {12, 0, 0, 0, 0}, R"({"inuse":12})"},
      {"memory only", {0, 0, 0, 0, 4096}, R"({"inuse":0,"mem":4096})"},
      {"all set", {1, 2, 3, 4, 5}, R"({"inuse":1,"orphan":2,"tw":3,"alloc":4,"mem":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    s.TCP6 = c.in;
    const std::string out = encodeSample(s);
    // The wanted text already closes the socket object, so the added brace closes the sample:
    // {"inuse":12} is looked for as "tcp6":{"inuse":12}}. That fails if any key follows tcp6 here.
    EXPECT_NE(out.find(R"("tcp6":)" + c.want + "}"), std::string::npos) << out;
    EXPECT_EQ(out.find("tcp4"), std::string::npos);
  }
}

// The fraction loses its trailing zeros, and the point goes too when nothing is left: 418500000 ns
// becomes .4185, while 1 ns needs all nine digits. The row for -1 requires rounding down to the
// second, giving 23:59:59 plus 999999999 ns; rounding towards zero would land on 1970 with a
// negative fraction.
TEST(SampleEncode, TimeStampFraction) {
  struct Case {
    int64_t nanos;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1773480413000000000, "2026-03-14T09:26:53Z"},
      {1773480413500000000, "2026-03-14T09:26:53.5Z"},
      {1773480413418500000, "2026-03-14T09:26:53.4185Z"},
      {1773480413000000001, "2026-03-14T09:26:53.000000001Z"},
      {1773480413123456789, "2026-03-14T09:26:53.123456789Z"},
      {1773480413100000000, "2026-03-14T09:26:53.1Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Sample s;
    s.TS = at(c.nanos);
    const std::string out = encodeSample(s);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // ts comes first and cpu right after it.
    EXPECT_EQ(out.rfind(R"({"ts":")" + c.want + R"(","cpu":0,)", 0), 0u) << out;
    auto back = decodeSample(out);
    // Must be an ASSERT, since the next line reads the decoded value; a failure leaves the test
    // and skips the remaining rows.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->TS, s.TS);
  }
}

// The minimum values have no positive counterpart in their own type, so a digit writer that simply
// negates them would overflow. The comma or brace after each number makes sure that no digit
// follows it.
TEST(SampleEncode, ExtremeIntegers) {
  Sample s;
  s.CPU = std::numeric_limits<int32_t>::min();
  s.MemTotal = std::numeric_limits<int64_t>::max();
  s.ECCUncorrected = std::numeric_limits<int64_t>::min();
  const std::string out = encodeSample(s);
  EXPECT_NE(out.find(R"("cpu":-2147483648,)"), std::string::npos);
  EXPECT_NE(out.find(R"("mem_total":9223372036854775807,)"), std::string::npos);
  EXPECT_NE(out.find(R"("ecc_ue":-9223372036854775808})"), std::string::npos);
  auto back = decodeSample(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Minimum values give the longest text: -2147483648 takes 11 characters against 10 for the
// maximum, and the 64-bit minimum 20 against 19. A member left at zero may be dropped from the
// output and weaken the check, so a new integer member belongs in one of the chains below.
TEST(SampleEncode, MaxEncodedSizeBoundsTheLongestSample) {
  Sample s;
  s.TS = at(1773480413123456789);  // a nine-digit fraction
  s.CPU = s.IOWait = s.Load1 = s.Load5 = s.Load15 = s.TempC = s.CPUMHz = s.Procs = s.DiskBusy =
      s.PSICPUSome = s.PSICPUFull = s.PSIMemSome = s.PSIMemFull = s.PSIIOSome = s.PSIIOFull =
          s.ProcsRunning = s.ProcsBlocked = s.CPUMHzMin = s.TCPRetrans = s.TCPActiveOpens =
              s.TCPPassiveOpens = s.TCPAttemptFails = s.ListenOverflows = s.ListenDrops =
                  s.NetErrs = s.NetDrops = std::numeric_limits<int32_t>::min();
  s.MemTotal = s.MemUsed = s.MemAvail = s.MemFree = s.MemBuffers = s.MemCached = s.SwapUsed =
      s.SwapTotal = s.NetRx = s.NetTx = s.DiskRead = s.DiskWrite = s.FDsUsed = s.FDsMax =
          s.ECCCorrected = s.ECCUncorrected = std::numeric_limits<int64_t>::min();
  const int32_t m32 = std::numeric_limits<int32_t>::min();
  s.TCP4 = s.TCP6 = Sockets{m32, m32, m32, m32, std::numeric_limits<int64_t>::min()};
  s.Extra = R"({"a":[1,2,3]})";
  const std::string out = encodeSample(s);
  // An upper bound, not an exact size; the round trip after it shows that the long text is also a
  // valid sample.
  EXPECT_LE(out.size(), maxEncodedSize(s));
  auto back = decodeSample(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// The encoder drops an extra text that would spoil the payload and still writes the other members.
TEST(SampleEncode, ExtraThatIsNotOneJsonValueIsLeftOut) {
  // In order: an array never closed, two values in a row, a byte that is not valid UTF-8, a bare
  // word, and white space with no value at all.
  const std::vector<std::string> broken = {
      R"({"mounts":[)", R"({"a":1}{"b":2})", "{\"a\":\"\xff\"}", "not json", " ",
  };
  for (const auto& extra : broken) {
    SCOPED_TRACE(extra);
    Sample s;
    s.CPU = 5;
    s.Extra = extra;
    const std::string out = encodeSample(s);
    EXPECT_EQ(out.find("extra"), std::string::npos) << out;
    auto back = decodeSample(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->CPU, 5);
    EXPECT_TRUE(back->Extra.empty());
  }
}

// Equality covers the record, and encoding it again covers the bytes: the second text must match
// the first exactly.
TEST(SampleRoundTrip, FullSampleComesBackEqual) {
  const Sample s = fullSample();
  const std::string first = encodeSample(s);
  auto back = decodeSample(first);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(encodeSample(*back), first);
}

// Extra is carried as text, not parsed and printed again: the inner blanks, the spelling 1.50E+2
// and escapes such as \/ must all survive. It may be any JSON value, so an array and a bare string
// are here too.
TEST(SampleRoundTrip, ExtraKeepsItsExactBytes) {
  const std::vector<std::string> extras = {
      R"({"mounts":[]})",
      R"({ "spaced" : [ 1 , 2 ] ,"n":1.50E+2,"neg":-0.0})",
      R"({"esc":"\u00e9\/\"\\\ud83d\ude00","raw":"µ€","nested":{"a":{"b":[{},[],null,true]}}})",
      R"({"users":[{"name":"www-data","cpu":12,"mem":1048576}],"kernel_counts":{"oom":1}})",
      R"([1,"not an object",{}])",
      R"("a bare string")",
  };
  for (const auto& extra : extras) {
    SCOPED_TRACE(extra);
    // Extra comes last, so the decoder must stop at the end of its value and not take the sample's
    // own closing brace with it.
    const std::string payload = R"({"ts":"2026-03-14T09:26:53Z","extra":)" + extra + "}";
    auto s = decodeSample(payload);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Extra, extra);
    const std::string again = encodeSample(*s);
    EXPECT_NE(again.find(R"("extra":)" + extra + "}"), std::string::npos) << again;
  }
}

TEST(SampleDecode, AcceptsWhatAPayloadMayHold) {
  struct Case {
    std::string name;
    std::string payload;
    Sample want;
  };
  // Applies the setter to a default sample, so a row names just the members it expects to differ.
  auto with = [](auto set) {
    Sample s;
    set(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", Sample{}},
      {"white space around", " \n\t{ \"cpu\" : 5 }\r\n ", with([](Sample& s) { s.CPU = 5; })},
      {"unknown members ignored",
       R"({"zzz":{"deep":[1,{"x":"y"}]},"cpu":7,"other":null,"flag":true,"pi":3.14})",
       with([](Sample& s) { s.CPU = 7; })},
      {"keys out of order", R"({"extra":{},"procs":3,"ts":"1970-01-01T00:00:01Z","cpu":2})",
       with([](Sample& s) {
         // An empty object is a value of its own and is kept as the text {}, unlike null, which
         // leaves Extra empty.
         s.Extra = "{}";
         s.Procs = 3;
         s.TS = at(1000000000);
         s.CPU = 2;
       })},
      {"null leaves members zero or absent",
       R"({"cpu":null,"ts":null,"tcp4":null,"tcp6":{"inuse":null},"extra":null})",
       with([](Sample& s) { s.TCP6 = Sockets{}; })},
      {"null after a value makes a socket record absent", R"({"tcp4":{"inuse":3},"tcp4":null})",
       Sample{}},
      {"the last of two values wins", R"({"cpu":1,"cpu":2,"extra":[1],"extra":{"b":2}})",
       with([](Sample& s) {
         // The later extra replaces the earlier one whole; the two are not merged.
         s.CPU = 2;
         s.Extra = R"({"b":2})";
       })},
      {"escaped key names", R"({"\u0063pu":9,"tcp\u0034":{"\u0069nuse":4}})", with([](Sample& s) {
         s.CPU = 9;
         s.TCP4 = Sockets{4, 0, 0, 0, 0};
       })},
      {"empty socket object", R"({"tcp4":{}})", with([](Sample& s) { s.TCP4 = Sockets{}; })},
      {"unknown socket members ignored", R"({"tcp6":{"inuse":2,"new":[1]}})", with([](Sample& s) {
         s.TCP6 = Sockets{2, 0, 0, 0, 0};
       })},
      {"negative zero", R"({"cpu":-0})", Sample{}},
      {"time stamp with an offset", R"({"ts":"2026-03-14T10:26:53.5+01:00"})",
       with([](Sample& s) { s.TS = at(1773480413500000000); })},
      {"escaped time stamp", R"({"ts":"2026-03-14T09:26:53\u005a"})",
       with([](Sample& s) { s.TS = at(1773480413000000000); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeSample(c.payload);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Each row gives a fragment of the message, not all of it, so wording outside the fragment may
// change freely.
TEST(SampleDecode, RefusesWhatDoesNotDecode) {
  struct Case {
    std::string name;
    std::string payload;
    std::string wantInError;
  };
  // Numbers are judged by their spelling: 2.0 and 1e3 are refused although their values are whole.
  // Offsets count from zero, so in {"cpu":2147483648} the number starts at 7. A member that is
  // ignored must still be valid JSON, as the last row shows.
  const std::vector<Case> cases = {
      {"empty payload", "", "end of input"},
      {"not JSON", "cpu=5", "invalid character"},
      {"null", "null", "expected an object, found null"},
      {"array", R"([{"cpu":1}])", "expected an object, found array"},
      {"number", "5", "expected an object, found number"},
      {"truncated object", R"({"cpu":1,"load1":)", "end of input"},
      {"truncated string", R"({"ts":"2026-03-14T09:26)", "end of input"},
      {"trailing garbage", R"({"cpu":1}x)", "after the value"},
      {"two objects", R"({"cpu":1}{"cpu":2})", "after the value"},
      {"trailing comma", R"({"cpu":1,})", "invalid character '}'"},
      {"string for an integer", R"({"cpu":"5"})", R"("cpu": expected an integer, found string)"},
      {"boolean for an integer", R"({"mem_total":true})", R"("mem_total": expected an integer)"},
      {"object for an integer", R"({"procs":{}})", R"("procs": expected an integer, found object)"},
      {"fraction", R"({"cpu":1.5})", R"("cpu": expected an integer, found 1.5)"},
      {"integral fraction", R"({"load1":2.0})", R"("load1": expected an integer, found 2.0)"},
      {"exponent", R"({"net_rx":1e3})", R"("net_rx": expected an integer, found 1e3)"},
      {"32-bit overflow", R"({"cpu":2147483648})",
       R"("cpu": 2147483648 is out of range [-2147483648, 2147483647] at offset 7)"},
      {"32-bit underflow", R"({"temp":-2147483649})", R"("temp": -2147483649)"},
      {"64-bit overflow", R"({"mem_total":9223372036854775808})", R"("mem_total": 92233)"},
      {"32-bit overflow in sockets", R"({"tcp4":{"tw":4294967296}})", R"("tcp4": 4294967296)"},
      {"string in sockets", R"({"tcp6":{"inuse":"1"}})", R"("tcp6": expected an integer)"},
      {"array for sockets", R"({"tcp4":[1]})", R"("tcp4": expected an object, found array)"},
      {"number for ts", R"({"ts":1773480413})", R"("ts": expected a string, found number)"},
      {"ts without zone", R"({"ts":"2026-03-14T09:26:53"})", "is not an RFC 3339 time"},
      {"ts with a blank", R"({"ts":"2026-03-14 09:26:53Z"})", "is not an RFC 3339 time"},
      {"ts with month 13", R"({"ts":"2026-13-14T09:26:53Z"})", "is not an RFC 3339 time"},
      {"ts with ten fraction digits", R"({"ts":"2026-03-14T09:26:53.1234567891Z"})",
       "is not an RFC 3339 time"},
      {"empty ts", R"({"ts":""})", "is not an RFC 3339 time"},
      {"invalid extra", R"({"extra":{"a":}})", R"("extra": invalid character '}')"},
      {"unterminated extra", R"({"extra":{"a":[1,2})", R"("extra":)"},
      {"invalid UTF-8 in extra", "{\"extra\":{\"a\":\"\xff\"}}", R"("extra": invalid UTF-8)"},
      {"broken unknown member", R"({"future":[1,}],"cpu":1})", "invalid character '}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeSample(c.payload);
    // The message is built only on failure, when there is a sample to encode; stopping here keeps
    // error() below from being called on a success.
    ASSERT_FALSE(got) << "decoded: " << encodeSample(*got);
    EXPECT_NE(got.error().message().find(c.wantInError), std::string::npos)
        << got.error().message();
    EXPECT_EQ(got.error().message().rfind("sample: ", 0), 0u) << got.error().message();
  }
}

// The object closes with its last byte, so each shorter prefix is incomplete, the empty one
// included.
TEST(SampleDecode, EveryTruncationIsRefused) {
  const std::string payload = encodeSample(fullSample());
  for (size_t n = 0; n < payload.size(); ++n) {
    // The view ends inside a longer buffer, so a decoder that read past its length would find the
    // rest of a valid sample and accept it.
    auto got = decodeSample(std::string_view(payload).substr(0, n));
    EXPECT_FALSE(got) << "prefix of " << n << " bytes decoded";
  }
}

}  // namespace
}  // namespace qv::protocol

namespace qv::protocol {
namespace {

// sampleDecodes accepts exactly what decodeSample decodes: the golden samples, the broken
// rows above, every prefix of each golden sample and every golden sample with one byte
// changed to a character that matters to the scan.
TEST(SampleDecodes, AgreesWithDecodeSample) {
  std::vector<std::string> golden;
  for (const char* name : {"sample_full.json", "sample_empty.json", "sample_command.json"}) {
    std::string text = test::golden(name);
    // Guards pop_back, which is undefined on an empty string.
    ASSERT_FALSE(text.empty()) << name;
    text.pop_back();  // the golden file's last newline
    golden.push_back(std::move(text));
  }
  std::vector<std::string> payloads = golden;
  for (const char* broken : {
           "",
           "cpu=5",
           "null",
           R"([{"cpu":1}])",
           "5",
           R"({"cpu":1,"load1":)",
           R"({"cpu":1}x)",
           R"({"cpu":1,})",
           R"({"cpu":"5"})",
           R"({"cpu":1.5})",
           R"({"cpu":2147483648})",
           R"({"mem_total":9223372036854775808})",
           R"({"tcp4":{"tw":4294967296}})",
           R"({"tcp6":{"inuse":"1"}})",
           R"({"tcp4":[1]})",
           R"({"ts":1773480413})",
           R"({"ts":"2026-03-14T09:26:53"})",
           R"({"ts":"2026-13-14T09:26:53Z"})",
           R"({"ts":""})",
           R"({"extra":{"a":}})",
           "{\"extra\":{\"a\":\"\xff\"}}",
           R"({"future":[1,}],"cpu":1})",
           R"({"cpu":null,"ts":null,"tcp4":null,"tcp6":{"inuse":null},"extra":null})",
           R"({"tcp4":{"inuse":3},"tcp4":null})",
           R"({"\u0063pu":9,"tcp\u0034":{"\u0069nuse":4}})",
           R"({"ts":"2026-03-14T09:26:53\u005a"})",
           R"({"ts":"2026-03-14T09:26:53\u005b"})",
       }) {
    payloads.emplace_back(broken);
  }
  for (const std::string& g : golden) {
    for (size_t n = 0; n < g.size(); ++n) payloads.push_back(g.substr(0, n));
    for (size_t i = 0; i < g.size(); ++i) {
      // A golden text of 100 bytes gives 100 prefixes and up to 1200 changed copies. The NUL
      // counts as an ordinary character in a std::string, so that copy keeps its length.
      for (char c : {'"', '}', ']', ',', ':', '-', '9', 'x', '.', ' ', '\\', '\0'}) {
        // Writing the same character back would only repeat the golden text.
        if (g[i] == c) continue;
        std::string changed = g;
        changed[i] = c;
        payloads.push_back(std::move(changed));
      }
    }
  }
  size_t accepted = 0;
  for (const std::string& p : payloads) {
    const bool decodes = decodeSample(p).has_value();
    // Only the verdicts are compared, since sampleDecodes returns no record.
    EXPECT_EQ(sampleDecodes(p), decodes) << p;
    accepted += decodes ? 1 : 0;
  }
  // Both sides of the line are covered.
  EXPECT_GT(accepted, golden.size());
  // The golden samples are accepted themselves, so the check above needs some other payload to
  // pass too; this one keeps refusals in the majority, so two checks that accept everything cannot
  // agree their way through.
  EXPECT_LT(accepted, payloads.size() / 2);
}

}  // namespace
}  // namespace qv::protocol
