// The Codex message reader over a small thread-history database: paging, the texts of each item
// type, images, and times.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "connector_kit/common/ConnectorError.hpp"
#include "connectors/codex/CodexHistoryFixture.hpp"
#include "connectors/codex/CodexMessageReader.hpp"

namespace kestro::codex::harness {
namespace {

class CodexMessageReaderTest : public ::testing::Test {
protected:
  CodexMessageReader reader() const {
    const std::filesystem::path folder = history.dir.path();
    return CodexMessageReader([folder] { return CodexPaths{folder}; }, home.path().string());
  }
  std::vector<std::string> texts(const TranscriptPage &page) const {
    std::vector<std::string> out;
    for (const auto &entry : page.entries) {
      out.push_back(entry.message.text);
    }
    return out;
  }

  CodexHistoryFixture history;
  kestro::testing::TempDir home{"codex-home-folder"};
};

TEST_F(CodexMessageReaderTest, ReadsAllPagesUntilTheWindowIsFull) {
  {
    SQLiteDatabase database(history.historyPath().string(), false);
    database.execute("BEGIN");
    // The oldest item is the one user message; 250 blank agent messages give no entry, and 199
    // commands give tool entries only, so every page must be read (200, 200, 50 rows).
    history.addItem(database, "t1", "u", "userMessage", R"({"content":"first prompt"})", 1000, 0);
    for (int index = 1; index <= 199; ++index) {
      history.addItem(database, "t1", "c" + std::to_string(index), "commandExecution",
                      R"({"command":"ls"})", 1000, index);
    }
    for (int index = 200; index < 450; ++index) {
      history.addItem(database, "t1", "a" + std::to_string(index), "agentMessage",
                      R"({"text":"  "})", 1000, index);
    }
    history.addItem(database, "t2", "other", "userMessage", R"({"content":"elsewhere"})", 1000, 9);
    database.execute("COMMIT");
  }
  auto page = reader().page("codex:t1", 5);
  ASSERT_FALSE(page.entries.empty());
  EXPECT_EQ(page.entries.front().message.text, "first prompt");
  EXPECT_EQ(page.entries.front().message.role, Message::Role::user);
  EXPECT_FALSE(page.hasMore);
}

TEST_F(CodexMessageReaderTest, StopsOnceTheWindowIsFull) {
  {
    SQLiteDatabase database(history.historyPath().string(), false);
    database.execute("BEGIN");
    for (int index = 0; index < 450; ++index) {
      history.addItem(database, "t1", "u" + std::to_string(index), "userMessage",
                      "{\"content\":\"p" + std::to_string(index) + "\"}", 1000, index);
    }
    database.execute("COMMIT");
  }
  auto page = reader().page("codex:t1", 3);
  EXPECT_EQ(texts(page), (std::vector<std::string>{"p447", "p448", "p449"}));
  EXPECT_TRUE(page.hasMore);
}

// Codex adds items while a running task's transcript is read. Every 50th item shows (a prompt),
// the others do not (blank replies), so a page of 200 rows holds four entries and a window of 40
// takes 11 pages; Codex writes one more such period of 50 while each read runs. Every page must
// count rows of one state: an offset counted against a newer state repeats rows of the page
// before, a prompt among them.
TEST_F(CodexMessageReaderTest, ItemsAddedDuringAReadAreNotShownTwice) {
  constexpr int period = 50;
  std::int64_t next = 0;
  auto addPeriod = [&](SQLiteDatabase &database) {
    database.execute("BEGIN");
    history.addItem(database, "t1", "u" + std::to_string(next), "userMessage",
                    "{\"content\":\"p" + std::to_string(next) + "\"}", 1000, next);
    ++next;
    for (int blank = 1; blank < period; ++blank, ++next) {
      history.addItem(database, "t1", "a" + std::to_string(next), "agentMessage", R"({"text":" "})",
                      1000, next);
    }
    database.execute("COMMIT");
  };
  SQLiteDatabase writer(history.historyPath().string(), false);
  writer.execute("PRAGMA journal_mode=WAL");
  for (int index = 0; index < 60; ++index) {
    addPeriod(writer);
  }

  constexpr int reads = 6;
  std::atomic<int> started{0};
  std::thread codex([&] {
    for (int read = 1; read <= reads; ++read) {
      while (started.load() < read) {
        std::this_thread::yield();
      }
      addPeriod(writer);
    }
  });
  int repeated = 0;
  try {
    for (int read = 1; read <= reads; ++read) {
      started.store(read);
      const auto page = reader().page("codex:t1", 40);
      std::set<std::string> ids;
      for (const auto &entry : page.entries) {
        if (!ids.insert(entry.message.id).second) {
          ++repeated;
        }
      }
      EXPECT_EQ(page.entries.size(), 40U);
    }
  } catch (const std::exception &error) {
    ADD_FAILURE() << error.what();
  }
  // A read that failed leaves no writer waiting for it.
  started.store(reads);
  codex.join();
  EXPECT_EQ(repeated, 0);
}

TEST_F(CodexMessageReaderTest, ItemTexts) {
  std::filesystem::create_directories(home / "pics");
  std::ofstream(home / "pics" / "a.png") << "png";
  const std::vector<std::tuple<std::string, std::string, std::string>> items{
      {"userMessage",
       R"({"content":[{"type":"text","text":"look"},{"type":"localImage","path":"~/pics/a.png"},)"
       R"({"type":"localImage","path":"relative.png"}]})",
       "look"},
      {"agentMessage", R"({"text":"See /tmp/x.txt"})", "See /tmp/x.txt"},
      {"commandExecution", R"({"command":"ls","exitCode":0})", "$ ls"},
      {"commandExecution", R"({"command":"false","exitCode":2})", "$ false（退出码 2）"},
      {"fileChange",
       R"({"changes":[{"path":"/p/1"},{"path":"/p/2"},{"path":"/p/3"},{"path":"/p/4"},)"
       R"({"path":"/p/5"},{"path":"/p/6"},{"path":"/p/7"}]})",
       "改动 1、2、3、4、5 等 7 个文件"},
      {"mcpToolCall", R"({"tool":"share"})", "调用 mcp/share"},
      {"webSearch", R"({"query":"codex"})", "搜索「codex」"},
      {"imageGeneration", R"({"revisedPrompt":"a cat","savedPath":"/gone/cat.png","result":"!"})",
       "a cat"},
  };
  for (std::size_t index = 0; index < items.size(); ++index) {
    const auto &[type, json, text] = items[index];
    history.addItem("t1", "i" + std::to_string(index), type, json, static_cast<std::int64_t>(index),
                    1'750'000'000'000);
  }
  history.addItem("t1", "late", "agentMessage", R"({"text":"no time"})", 100, std::nullopt);
  // Times the wall clock cannot hold read as no time.
  history.addItem("t1", "far", "agentMessage", R"({"text":"far"})", 101,
                  std::numeric_limits<std::int64_t>::max());
  history.addItem("t1", "early", "agentMessage", R"({"text":"early"})", 102,
                  std::numeric_limits<std::int64_t>::min());
  auto page = reader().page("codex:t1", 40);
  ASSERT_EQ(page.entries.size(), items.size() + 3);
  for (std::size_t index = 0; index < items.size(); ++index) {
    EXPECT_EQ(page.entries[index].message.text, std::get<2>(items[index]));
  }
  EXPECT_EQ(page.entries[0].images,
            std::vector<ImageSource>{ImageSource::file((home / "pics" / "a.png").string())});
  EXPECT_EQ(page.entries[2].message.role, Message::Role::tool);
  // The generated image's file is gone and its data unusable: the saved path still shows.
  EXPECT_EQ(page.entries[7].images, std::vector<ImageSource>{ImageSource::file("/gone/cat.png")});
  EXPECT_EQ(page.entries[7].message.role, Message::Role::agent);
  EXPECT_EQ(page.entries[0].message.createdAt, "2025-06-15T15:06:40Z");
  for (std::size_t index = items.size(); index < page.entries.size(); ++index) {
    EXPECT_EQ(page.entries[index].message.createdAt, "1970-01-01T00:00:00Z");
  }
}

TEST_F(CodexMessageReaderTest, Failures) {
  EXPECT_THROW(reader().page("claude:x", 5), ConnectorError);
  kestro::testing::TempDir empty{"codex-no-history"};
  const std::filesystem::path folder = empty.path();
  CodexMessageReader missing([folder] { return CodexPaths{folder}; }, home.path().string());
  try {
    missing.page("codex:t1", 5);
    ADD_FAILURE();
  } catch (const ConnectorError &error) {
    EXPECT_EQ(error.message(), "没找到 Codex 历史库");
  }
  EXPECT_TRUE(reader().page("codex:nothing", 5).entries.empty());
}

} // namespace
} // namespace kestro::codex::harness
