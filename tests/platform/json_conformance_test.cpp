// Every file of the JSONTestSuite corpus, read into a generic value and
// written again, against the table of expected outcomes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace quarvel::platform {
namespace {

// The corpus sits beside the project root (../shared); a git worktree one
// level deeper finds it at ../../shared.
std::string CorpusDir() {
  for (const char* d : {"../shared/testdata/JSONTestSuite/", "../../shared/testdata/JSONTestSuite/"}) {
    if (std::ifstream(std::string(d) + "expected.tsv")) return d;
  }
  return "../shared/testdata/JSONTestSuite/";
}
const std::string kDir = CorpusDir();

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JsonConformanceTest, EveryCorpusFileMatchesExpectedTable) {
  std::ifstream table(kDir + "expected.tsv");
  ASSERT_TRUE(table) << "corpus missing";
  std::string line;
  int rows = 0;
  while (std::getline(table, line)) {
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    ASSERT_NE(t2, std::string::npos) << line;
    std::string name = line.substr(0, t1);
    std::string verdict = line.substr(t1 + 1, t2 - t1 - 1);
    std::string expected = line.substr(t2 + 1);
    std::string text = Slurp(kDir + "test_parsing/" + name);
    JsonValue v;
    auto st = ReadJsonValue(text, v);
    if (verdict == "accept") {
      EXPECT_TRUE(st.has_value()) << name << ": " << (st ? "" : st.error().message);
      if (st) EXPECT_EQ(JsonValueText(v), expected) << name;
    } else {
      EXPECT_FALSE(st.has_value()) << name << " should be rejected, read as " << JsonValueText(v);
    }
    ++rows;
  }
  EXPECT_EQ(rows, 318);
}

}  // namespace
}  // namespace quarvel::platform
