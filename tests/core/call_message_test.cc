#include "shellkit/call_message.h"

#include <gtest/gtest.h>

#include <string>

namespace shellkit {
namespace {

using namespace std::string_literals;

TEST(CallHeader, ReadsTheHeaderAndLeavesTheArgumentsUntouched) {
  const struct {
    std::string message;
    std::uint64_t callback;
    CallHeader::Kind kind;
    std::string command;
    std::string arguments;
  } rows[] = {
      {"k3y 7 j \"plugin:app|version\"\n{}", 7, CallHeader::Kind::Json, "plugin:app|version", "{}"},
      {"k3y 1 j \"tts_stop\"\n", 1, CallHeader::Kind::Json, "tts_stop", ""},
      {"k3y 42 b \"tts_speak\"\naGk=", 42, CallHeader::Kind::Bytes, "tts_speak", "aGk="},
      // The arguments are not read: broken JSON and further line feeds stay as sent.
      {"k3y 2 j \"x\"\n{\"a\":\n[ not json", 2, CallHeader::Kind::Json, "x", "{\"a\":\n[ not json"},
      // A NUL in the name, written as an escape, survives whole.
      {"k3y 3 j \"varlo_app_ready\\u0000junk\"\n{}", 3, CallHeader::Kind::Json, "varlo_app_ready\0junk"s, "{}"},
      {"k3y 4 j \"a b\\nc\"\n{}", 4, CallHeader::Kind::Json, "a b\nc", "{}"},
      {"k3y 5 j \"\"\n{}", 5, CallHeader::Kind::Json, "", "{}"},
      {"k3y 9999999999999999 j \"n\"\n", 9999999999999999u, CallHeader::Kind::Json, "n", ""},
      {"k3y 6 j \"\xd9\x88\"\n\0\0"s, 6, CallHeader::Kind::Json, "\xd9\x88", "\0\0"s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.message));
    auto header = read_call_header(row.message);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->key, "k3y");
    EXPECT_EQ(header->callback, row.callback);
    EXPECT_EQ(header->kind, row.kind);
    EXPECT_EQ(header->command, row.command);
    EXPECT_EQ(header->arguments, row.arguments);
    EXPECT_EQ(call_key(row.message), "k3y");
  }
}

TEST(CallHeader, RefusesTextsThatAreNoCall) {
  const std::string rows[] = {
      "",
      "k3y 1 j \"x\"",             // no line feed: no header
      "\n{}",
      " 1 j \"x\"\n",              // empty key
      "k3y  j \"x\"\n",            // empty callback
      "k3y 1x j \"x\"\n",
      "k3y -1 j \"x\"\n",
      "k3y 12345678901234567 j \"x\"\n",  // more than 16 digits
      "k3y 1 J \"x\"\n",
      "k3y 1 jb \"x\"\n",
      "k3y 1 j x\n",               // the name is no JSON literal
      "k3y 1 j \"x\n\"\n",         // a raw line feed ends the header inside the literal
      "k3y 1 j \"x\" \n",
      "k3y 1 j \"x\"\"y\"\n",
      "k3y 1 j 17\n",
      "k3y 1 j \"\\ud800\"\n",     // a lone surrogate is no text
      "k3y 1 j\n",
      "k3y\n",
  };
  for (const auto& row : rows) EXPECT_FALSE(read_call_header(row)) << testing::PrintToString(row);
  EXPECT_EQ(call_key("no-space-at-all"), "");
  EXPECT_EQ(call_key(" 1 j \"x\"\n"), "");
}

TEST(CallHeader, ReadsOnlyUpToTheFirstLineFeed) {
  // A huge argument text after the header is handed over as a view, not copied or scanned.
  std::string message = "k3y 8 j \"varlo_dorvan_chunk\"\n{\"data\":\"" + std::string(4 << 20, 'A') + "\"}";
  auto header = read_call_header(message);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->command, "varlo_dorvan_chunk");
  EXPECT_EQ(header->arguments.data(), message.data() + message.find('\n') + 1);
  EXPECT_EQ(header->arguments.size(), message.size() - message.find('\n') - 1);
}

}  // namespace
}  // namespace shellkit
