// The C++ constant carries the joined script byte for byte, the one the node tests run.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "page_script.h"

namespace {

TEST(PageScriptText, ConstantIsTheJoinedScript) {
  std::ifstream in(VARLO_TEST_PAGE_SCRIPT_JS, std::ios::binary);
  ASSERT_TRUE(in) << VARLO_TEST_PAGE_SCRIPT_JS;
  const std::string joined{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(varlo::SHELL_PAGE_SCRIPT, joined);
  ASSERT_FALSE(varlo::SHELL_PAGE_SCRIPT.empty());
  EXPECT_EQ(varlo::SHELL_PAGE_SCRIPT.back(), '\n');
  EXPECT_EQ(varlo::SHELL_PAGE_SCRIPT.find('\0'), std::string_view::npos);
}

}  // namespace
