// The journal's compact command ids: kept in place up to their inline size and on the heap past
// it, with copies, moves and lookups by text that agree whichever way an id is stored.

#include "agent_core/relay/StoredCommandId.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestro::testing {
namespace {

TEST(StoredCommandId, IdsInPlaceAndOnTheHeapCopyMoveAndLookUpAlike) {
  const std::size_t inlineBytes = StoredCommandId::inlineBytes;
  std::vector<std::string> texts;
  for (std::size_t size : {std::size_t(0), std::size_t(1), inlineBytes, inlineBytes + 1,
                           std::size_t(128), std::size_t(4096)}) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
      text += static_cast<char>('a' + i % 26);
    }
    texts.push_back(text);
  }
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.size());
    StoredCommandId id(text);
    EXPECT_EQ(id.view(), text);
    EXPECT_EQ(id.size(), text.size());
    StoredCommandId copy(id);
    EXPECT_EQ(copy, id);
    StoredCommandId moved(std::move(copy));
    EXPECT_EQ(moved.view(), text);
    // Assigned over every other kind, in place and on the heap, and over itself.
    for (const std::string &other : texts) {
      StoredCommandId target(other);
      target = id;
      EXPECT_EQ(target.view(), text);
      StoredCommandId taken(other);
      taken = StoredCommandId(text);
      EXPECT_EQ(taken.view(), text);
    }
    StoredCommandId &self = id;
    id = self;
    EXPECT_EQ(id.view(), text);
  }
  // As keys: found by string and by view, and an id is never taken for its own prefix.
  std::unordered_map<StoredCommandId, int, StoredCommandId::Hash, StoredCommandId::Equal> map;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    map.emplace(texts[i], static_cast<int>(i));
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto found = map.find(std::string_view(texts[i]));
    ASSERT_NE(found, map.end());
    EXPECT_EQ(found->second, static_cast<int>(i));
    EXPECT_EQ(map.count(texts[i]), 1u);
  }
  EXPECT_EQ(map.find(std::string_view(texts[3]).substr(0, inlineBytes - 1)), map.end());
}

} // namespace
} // namespace kestro::testing
