#include "shellkit/args_text.h"

#include "shellkit/args.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "shellkit/json.h"

namespace shellkit {
namespace {

using namespace std::string_literals;

// What the full JSON reader makes of the text: the member's string, or nothing.
std::optional<std::string> json_reader_member(const std::string& text, const std::string& key) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find(key);
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Row {
  std::string text;
  std::optional<std::string> read;  // nullopt: left to the JSON reader
};

TEST(PlainStringMember, ReadsTheSimpleFormAndLeavesTheRest) {
  const Row rows[] = {
      {R"({"data":"QUJD"})", "QUJD"},
      {R"({"data":""})", ""},
      {" \t\r\n{ \"data\" : \"QU JD\" } \n", "QU JD"},
      {R"({"x":1,"data":"QUJD","y":[true,false,null,-0.5e+3,{"z":"w"}],"w":{}})", "QUJD"},
      // The member must be the top level's own.
      {R"({"x":{"data":"nested"},"data":"top"})", "top"},
      {R"({"x":{"data":"nested"}})", std::nullopt},
      {R"({"k":"data"})", std::nullopt},
      // Missing, or not a string.
      {R"({})", std::nullopt},
      {R"({"Data":"QUJD"})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"data":5})", std::nullopt},
      {R"({"data":["QUJD"]})", std::nullopt},
      {R"({"data":{"data":"QUJD"}})", std::nullopt},
      {R"({"data":true})", std::nullopt},
      // Not an object, or not JSON at all.
      {R"(["data","QUJD"])", std::nullopt},
      {R"("data")", std::nullopt},
      {"", std::nullopt},
      {R"({"data":"QUJD")", std::nullopt},
      {R"({"data":"QUJD})", std::nullopt},
      {R"({"data":"QUJD"} x)", std::nullopt},
      {R"({"data":"QUJD"}{})", std::nullopt},
      {R"({"data":"QUJD",})", std::nullopt},
      {R"({"data" "QUJD"})", std::nullopt},
      {R"({data:"QUJD"})", std::nullopt},
      {R"({'data':'QUJD'})", std::nullopt},
      {R"({"x":01,"data":"QUJD"})", std::nullopt},
      {R"({"x":1.,"data":"QUJD"})", std::nullopt},
      {R"({"x":tru,"data":"QUJD"})", std::nullopt},
      // Twice: the JSON reader keeps the last, so this is its to answer.
      {R"({"data":"QUJD","data":"QUI="})", std::nullopt},
      // Escapes, in the member, its name or elsewhere, and non-ASCII text.
      {R"({"data":"QU\/JD"})", std::nullopt},
      {R"({"d\u0061ta":"QUJD"})", std::nullopt},
      {R"({"x":"\n","data":"QUJD"})", std::nullopt},
      {"{\"data\":\"QUJ\xc3\xa9\"}", std::nullopt},
      {"{\"x\":\"\xff\",\"data\":\"QUJD\"}", std::nullopt},
      // NUL: raw inside the string or around the object, or escaped.
      {"{\"data\":\"QU\0JD\"}"s, std::nullopt},
      {"{\"data\":\"QUJD\"}\0"s, std::nullopt},
      {"\0{\"data\":\"QUJD\"}"s, std::nullopt},
      {R"({"data":"QU\u0000JD"})", std::nullopt},
      {"{\"data\":\"QU\nJD\"}", std::nullopt},
      // A byte-order mark is the JSON reader's to judge.
      {"\xef\xbb\xbf{\"data\":\"QUJD\"}", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    auto read = plain_string_member(row.text, "data");
    EXPECT_EQ(read ? std::optional<std::string>(*read) : std::nullopt, row.read);
    // What is read here is exactly what the JSON reader finds.
    if (read) {
      EXPECT_EQ(json_reader_member(row.text, "data"), std::string(*read));
    }
  }
}

TEST(PlainStringMember, DeepNestingIsLeftToTheJsonReader) {
  const std::string deep = R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"data":"QUJD"})";
  EXPECT_EQ(plain_string_member(deep, "data"), std::nullopt);
  const std::string shallow = R"({"x":)" + std::string(8, '[') + std::string(8, ']') + R"(,"data":"QUJD"})";
  EXPECT_EQ(plain_string_member(shallow, "data"), std::optional<std::string_view>("QUJD"));
}

// Every text that is read here, the JSON reader reads to the same string: random edits of a
// few call texts, kept whenever the scanner takes them.
TEST(PlainStringMember, NeverDisagreesWithTheJsonReader) {
  const std::string seeds[] = {
      R"({"data":"QUJDREVG","n":[1,-2.5e3,0,true,null],"o":{"a":"b"}})",
      R"( { "n" : 12 , "data" : "QQ==" } )",
      R"({"data":"","x":false})",
  };
  const std::string pieces = "{}[]\":,-+.eE0123456789 \t\n\\/ntrufalsedaQ=\x01\xc3";
  std::mt19937 random(99);
  int taken = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text = seeds[random() % 3];
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      const std::size_t at = random() % (text.size() + 1);
      const char c = pieces[random() % pieces.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    auto read = plain_string_member(text, "data");
    if (!read) continue;
    ++taken;
    ASSERT_EQ(json_reader_member(text, "data"), std::string(*read)) << text;
  }
  EXPECT_GT(taken, 1000);  // the edits leave many texts the scanner reads
}

TEST(PlainStringMember, ReadsAPieceOfMegabytesInPlace) {
  std::string data(2800000, 'A');
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = '+';
  const std::string text = R"({"data":")" + data + R"("})";
  auto read = plain_string_member(text, "data");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->data(), text.data() + 9);  // a view into the text, not a copy
  EXPECT_EQ(read->size(), data.size());
}

// The answer of the old road: the whole text parsed, then the member read.
std::string tree_answer(const std::string& text, const char* command) {
  Json parsed = text.empty() ? Json::object() : Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return "error: " + not_json_error(command);
  auto read = read_text(Body(std::move(parsed)), command, "data");
  return read ? "text: " + *read : "error: " + read.error();
}

std::string answer(const Result<TextArgument>& read) {
  return read ? "text: " + std::string(read->text()) : "error: " + read.error();
}

TEST(ReadTextArgument, HostileCallTextsAnswerAsTheJsonReaderWould) {
  const char* command = "varlo_dorvan_chunk";
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {R"({"data":"QUJD"})", "text: QUJD"},
      {R"({"data":"QU\/JD"})", "text: QU/JD"},
      {R"({"data":"QUJD","data":"QUI="})", "text: QUI="},
      {"", "error: invalid args `data` for command `varlo_dorvan_chunk`: command varlo_dorvan_chunk missing required key data"},
      {R"({})", "error: invalid args `data` for command `varlo_dorvan_chunk`: command varlo_dorvan_chunk missing required key data"},
      {R"({"Data":"QUJD"})", "error: invalid args `data` for command `varlo_dorvan_chunk`: command varlo_dorvan_chunk missing required key data"},
      {R"({"data":null})", "error: invalid args `data` for command `varlo_dorvan_chunk`: command varlo_dorvan_chunk missing required key data"},
      {R"(["QUJD"])", "error: invalid args `data` for command `varlo_dorvan_chunk`: command varlo_dorvan_chunk missing required key data"},
      {R"({"data":5})", "error: invalid args `data` for command `varlo_dorvan_chunk`: invalid type: integer `5`, expected a string"},
      {R"({"data":true})", "error: invalid args `data` for command `varlo_dorvan_chunk`: invalid type: boolean `true`, expected a string"},
      {R"({"data":["QUJD"]})", "error: invalid args `data` for command `varlo_dorvan_chunk`: invalid type: sequence, expected a string"},
      {R"({"data":{"data":"QUJD"}})", "error: invalid args `data` for command `varlo_dorvan_chunk`: invalid type: map, expected a string"},
      {R"({"data":"QUJD")", "error: invalid args for command `varlo_dorvan_chunk`: not JSON"},
      {R"({"data":"QUJD"} x)", "error: invalid args for command `varlo_dorvan_chunk`: not JSON"},
      {"{\"data\":\"QU\0JD\"}"s, "error: invalid args for command `varlo_dorvan_chunk`: not JSON"},
      // The JSON reader takes a NUL after the object for the end of the text.
      {"{\"data\":\"QUJD\"}\0"s, "text: QUJD"},
      {"{\"data\":\"QUJD\"}\0junk"s, "text: QUJD"},
      // An escaped NUL is a character of the text; the base64 decoder refuses it later.
      {R"({"data":"QU\u0000JD"})", "text: QU\0JD"s},
      {"{\"data\":\"QUJ\xc3\xa9\"}", "text: QUJ\xc3\xa9"},
      {"{\"data\":\"QUJ\xff\"}", "error: invalid args for command `varlo_dorvan_chunk`: not JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.text));
    Body untouched = Json::object();
    EXPECT_EQ(answer(read_text_argument(untouched, row.text, command, "data")), row.expected);
    EXPECT_EQ(tree_answer(row.text, command), row.expected);
  }
  // Without a text, the body is read: a tree, or a bytes body, which carries no named arguments.
  Body tree = Json{{"data", "QUJD"}};
  EXPECT_EQ(answer(read_text_argument(tree, "", command, "data")), "text: QUJD");
  Body bytes = Bytes{1, 2};
  EXPECT_EQ(answer(read_text_argument(bytes, "", command, "data")),
            "error: invalid args `data` for command `varlo_dorvan_chunk`: command varlo_dorvan_chunk expected a value for "
            "key data but the IPC call used a bytes payload");
  // The plain form is handed out in place.
  const std::string text = R"({"data":"QUJD"})";
  Body untouched = Json::object();
  auto read = read_text_argument(untouched, text, command, "data");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text().data(), text.data() + 9);
}

}  // namespace
}  // namespace shellkit
