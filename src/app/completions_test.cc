/*
 * Compares the completion files in packaging/ byte for byte with what the generators make now.
 */
#include "app/completions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace parentry {
namespace {

TEST(CompletionsTest, ThePackagedCompletionsAreWhatTheTableOfOptionsMakes) {
  for (const CompletionFile& file : kCompletionFiles) {
    std::ifstream in(std::string(PARENTRY_SOURCE_DIR) + "/packaging/" + file.name,
                     std::ios::binary);
    std::ostringstream packaged;
    // A file that cannot be opened leaves the text empty, so the comparison fails then too.
    packaged << in.rdbuf();
    EXPECT_EQ(packaged.str(), file.make())
        << "packaging/" << file.name << " is out of date: build/parentry_completions packaging";
  }
}

}  // namespace
}  // namespace parentry
