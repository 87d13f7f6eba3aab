#include "shellkit/args.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace shellkit {
namespace {

Body json(const char* text) { return Json::parse(text); }

// Every reader answers either a value or the full error text; a row compares the text form
// of that answer so one table covers values and errors alike.
template <class T>
std::string shown(const Result<T>& result, auto&& show) {
  return result ? show(*result) : "error: " + result.error();
}

std::string show_text(const std::string& v) { return "\"" + v + "\""; }
std::string show_optional_text(const std::optional<std::string>& v) { return v ? show_text(*v) : "none"; }

struct Row {
  const char* body;
  const char* expected;
};

TEST(ReadText, Table) {
  const Row rows[] = {
      {R"({"text":"hello"})", "\"hello\""},
      {R"({"text":""})", "\"\""},
      {R"({"text":"hi","other":5})", "\"hi\""},
      {R"({})", "error: invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      {R"({"text":null})",
       "error: invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      {R"({"Text":"x"})",
       "error: invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      // A body that is not an object has no members.
      {R"(["hello"])",
       "error: invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      {R"("hello")",
       "error: invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      {R"({"text":5})",
       "error: invalid args `text` for command `tts_speak`: invalid type: integer `5`, expected a string"},
      {R"({"text":-5})",
       "error: invalid args `text` for command `tts_speak`: invalid type: integer `-5`, expected a string"},
      {R"({"text":1.5})",
       "error: invalid args `text` for command `tts_speak`: invalid type: floating point `1.5`, expected a string"},
      {R"({"text":true})",
       "error: invalid args `text` for command `tts_speak`: invalid type: boolean `true`, expected a string"},
      {R"({"text":{}})", "error: invalid args `text` for command `tts_speak`: invalid type: map, expected a string"},
      {R"({"text":[]})",
       "error: invalid args `text` for command `tts_speak`: invalid type: sequence, expected a string"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(read_text(json(row.body), "tts_speak", "text"), show_text), row.expected) << row.body;
  }
}

TEST(ReadOptionalText, Table) {
  const Row rows[] = {
      {R"({"lang":"fa-IR"})", "\"fa-IR\""},
      {R"({})", "none"},
      {R"({"lang":null})", "none"},
      {R"(42)", "none"},
      {R"({"lang":7})", "error: invalid args `lang` for command `tts_speak`: invalid type: integer `7`, expected a string"},
      {R"({"lang":false})",
       "error: invalid args `lang` for command `tts_speak`: invalid type: boolean `false`, expected a string"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(read_optional_text(json(row.body), "tts_speak", "lang"), show_optional_text), row.expected)
        << row.body;
  }
}

TEST(ReadOptionalNumber, Table) {
  const auto show = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("none"); };
  const Row rows[] = {
      {R"({"width":800})", "800.000000"},
      {R"({"width":-3})", "-3.000000"},
      {R"({"width":12.5})", "12.500000"},
      {R"({"width":1e3})", "1000.000000"},
      {R"({"width":18446744073709551615})", "18446744073709551616.000000"},
      {R"({})", "none"},
      {R"({"width":null})", "none"},
      {R"({"width":"800"})",
       "error: invalid args `width` for command `varlo_window_ctl`: invalid type: string \"800\", expected f64"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(read_optional_number(json(row.body), "varlo_window_ctl", "width"), show), row.expected)
        << row.body;
  }
}

TEST(ReadOptionalCount, Table) {
  const auto show = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  const std::string prefix = "error: invalid args `total` for command `varlo_dorvan_begin`: ";
  const struct {
    const char* body;
    std::string expected;
  } rows[] = {
      {R"({"total":0})", "0"},
      {R"({"total":1048576})", "1048576"},
      {R"({"total":18446744073709551615})", "18446744073709551615"},
      {R"({"total":-0})", "0"},
      {R"({})", "none"},
      {R"({"total":null})", "none"},
      {R"({"total":-1})", prefix + "invalid value: integer `-1`, expected u64"},
      {R"({"total":1.5})", prefix + "invalid type: floating point `1.5`, expected u64"},
      // Written with a fraction or an exponent, even a whole value is not a count.
      {R"({"total":1.0})", prefix + "invalid type: floating point `1.0`, expected u64"},
      {R"({"total":1e3})", prefix + "invalid type: floating point `1000.0`, expected u64"},
      {R"({"total":18446744073709551616})",
       prefix + "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"total":"10"})", prefix + "invalid type: string \"10\", expected u64"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(read_optional_count(json(row.body), "varlo_dorvan_begin", "total"), show), row.expected)
        << row.body;
  }
}

TEST(ReadRate, DefaultsToOneAndRoundsToNearestFloat) {
  const struct {
    const char* body;
    float expected;
  } rows[] = {
      {R"({})", 1.0f},
      {R"({"rate":null})", 1.0f},
      {R"([1,2])", 1.0f},
      {R"({"rate":2})", 2.0f},
      {R"({"rate":0.1})", 0.1f},
      {R"({"rate":-0.5})", -0.5f},
      {R"({"rate":1e300})", std::numeric_limits<float>::infinity()},
      {R"({"rate":-1e300})", -std::numeric_limits<float>::infinity()},
      // Just above the largest float but nearer to it than to infinity; exactly halfway
      // rounds to even, which is infinity.
      {R"({"rate":3.4028235e38})", FLT_MAX},
      {R"({"rate":3.4028235677973366e38})", std::numeric_limits<float>::infinity()},
  };
  for (const auto& row : rows) {
    auto rate = read_rate(json(row.body), "tts_speak", "rate");
    ASSERT_TRUE(rate) << row.body << ": " << rate.error();
    EXPECT_EQ(*rate, row.expected) << row.body;
  }

  auto wrong = read_rate(json(R"({"rate":"fast"})"), "tts_speak", "rate");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid args `rate` for command `tts_speak`: invalid type: string \"fast\", expected f32");
}

TEST(Readers, BytesBodyFailsEveryPageArgument) {
  const Body bytes = Bytes{1, 2, 3};
  const std::string reason = "command varlo_update_chunk expected a value for key data but the IPC call used a bytes payload";
  const std::string expected = "invalid args `data` for command `varlo_update_chunk`: " + reason;
  const std::string errors[] = {
      read_text(bytes, "varlo_update_chunk", "data").error(),
      read_optional_text(bytes, "varlo_update_chunk", "data").error(),
      read_optional_number(bytes, "varlo_update_chunk", "data").error(),
      read_optional_count(bytes, "varlo_update_chunk", "data").error(),
      read_rate(bytes, "varlo_update_chunk", "data").error(),
  };
  for (const auto& error : errors) EXPECT_EQ(error, expected);
  // An empty payload is still a bytes payload.
  EXPECT_EQ(read_optional_text(Body{Bytes{}}, "varlo_update_chunk", "data").error(), expected);
}

TEST(Readers, ValuesKeepUnicodeAndQuoteItInErrors) {
  EXPECT_EQ(*read_text(json(R"({"text":"سلام \"x\""})"), "tts_speak", "text"), "سلام \"x\"");
  EXPECT_EQ(read_optional_count(json(R"({"total":"سلام \"x\""})"), "c", "total").error(),
            "invalid args `total` for command `c`: invalid type: string \"سلام \\\"x\\\"\", expected u64");
}

}  // namespace
}  // namespace shellkit
