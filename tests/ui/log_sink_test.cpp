// The toolkit's diagnostics reach the sink its caller sets, with the
// function that speaks; without a sink they are dropped.
#include "platform/ui/log_sink.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/icon_file.h"
#include "support/test_sysroot.h"

namespace {

TEST(LogSinkTest, LinesReachTheSinkWithTheSpeakingFunctionUntilItIsRemoved) {
  testing_support::TestSysroot sysroot;
  const std::filesystem::path not_an_icon = sysroot.path() / "not_an_icon.ico";
  std::ofstream(not_an_icon) << "plain text, no icon directory";

  std::vector<std::pair<std::string, std::string>> lines;
  ui::SetLogSink([&](const char* function, std::string_view message) { lines.emplace_back(function, message); });
  EXPECT_TRUE(ui::LoadIconFile(not_an_icon).empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "LoadIconFile");
  EXPECT_EQ(lines[0].second, "[ui] no icon image decodes in " + not_an_icon.string());

  ui::SetLogSink(nullptr);
  EXPECT_FALSE(ui::HasLogSink());
  EXPECT_TRUE(ui::LoadIconFile(not_an_icon).empty());
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
