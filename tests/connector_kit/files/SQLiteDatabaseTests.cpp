/*
 * Exercises the SQLite wrapper on real database files in temporary folders: typed values in and
 * out, error codes and messages, and the fallback to an immutable open. A test first creates its
 * file through a writable connection and lets it close, then reads it through the default
 * read-only one. The last test reads from a separate unprivileged process, because the permission
 * bits it sets would not stop root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "connector_kit/files/SQLiteDatabase.hpp"
#include "support/ProgramRun.hpp"
#include "support/TempDir.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Gives the SQLite code with which opening fails, or 0 when the database opens.
int openFailure(const std::string &path) {
  try {
    SQLiteDatabase database(path);
  } catch (const SQLiteError &error) {
    return error.code();
  }
  return 0;
}

TEST(SQLiteDatabase, QueriesReturnTypedRows) {
  testing::TempDir dir;
  auto path = (dir / "plain.db").string();
  {
    // Passing false opens for writing and creates the file. The block closes this connection
    // before the reader opens.
    SQLiteDatabase writer(path, false);
    writer.execute("CREATE TABLE t(id INTEGER, v, b BLOB, s TEXT);"
                   "CREATE TABLE empty(x);"
                   "INSERT INTO t VALUES(1, NULL, x'0001', 'a' || char(0) || 'b');"
                   "INSERT INTO t VALUES(2, 3.5, x'', 'plain')");
  }
  SQLiteDatabase database(path);
  EXPECT_FALSE(database.usedImmutableFallback());
  EXPECT_TRUE(database.query("SELECT * FROM empty").empty());

  // ORDER BY 1 sorts by the first result column, the numeric id, although the last column is also
  // called id.
  auto rows = database.query("SELECT id, v, b, s, s AS id FROM t WHERE id >= ? ORDER BY 1",
                             {SQLiteValue::integer(1)});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("v"), SQLiteValue::null());
  EXPECT_EQ(rows[1].at("v"), SQLiteValue::real(3.5));
  // A real is not cut down to an integer: 3.5 has no integer value.
  EXPECT_EQ(rows[1].at("v").intValue(), std::nullopt);
  EXPECT_EQ(rows[0].at("b"), SQLiteValue::blob({0, 1}));
  EXPECT_EQ(rows[1].at("b"), SQLiteValue::blob({}));
  // Text is read up to its first NUL byte.
  EXPECT_EQ(rows[0].at("s").stringValue(), "a");
  // Of two columns with one name, the later one wins.
  EXPECT_EQ(rows[1].at("id"), SQLiteValue::text("plain"));

  // length(NULL) would be NULL, so the 0 expected for e shows that an empty blob is bound as a
  // blob and not as NULL.
  auto bound =
      database.query("SELECT ? AS i, ? AS r, ? AS t, ? AS b, typeof(?) AS n, length(?) AS e",
                     {SQLiteValue::integer(-7), SQLiteValue::real(0.25), SQLiteValue::text("x y"),
                      SQLiteValue::blob({9}), SQLiteValue::null(), SQLiteValue::blob({})});
  EXPECT_EQ(bound.at(0).at("i").intValue(), -7);
  EXPECT_EQ(bound.at(0).at("r"), SQLiteValue::real(0.25));
  EXPECT_EQ(bound.at(0).at("t"), SQLiteValue::text("x y"));
  EXPECT_EQ(bound.at(0).at("b"), SQLiteValue::blob({9}));
  EXPECT_EQ(bound.at(0).at("n"), SQLiteValue::text("null"));
  EXPECT_EQ(bound.at(0).at("e"), SQLiteValue::integer(0));
}

TEST(SQLiteDatabase, FailuresCarrySQLiteCodesAndMessages) {
  testing::TempDir dir;
  EXPECT_EQ(openFailure((dir / "missing.db").string()), 14);
  // SQLite reads a file's header only on first use, so the constructor has to touch the content
  // for code 26 to show up here.
  auto junk = dir.write("junk.db", std::string(4096, 'j'));
  try {
    SQLiteDatabase database(junk.string());
    FAIL() << "a file that is not a database should not open";
  } catch (const SQLiteError &error) {
    EXPECT_EQ(error.code(), 26);
    EXPECT_STREQ(error.what(), "SQLite error 26: file is not a database");
  }

  SQLiteDatabase database((dir / "x.db").string(), false);
  // Empty text and a lone comment compile to no statement, which is an error here and not an empty
  // result.
  for (const char *sql : {"SELEKT 1", "", "-- only a comment"}) {
    EXPECT_THROW(database.query(sql), SQLiteError) << sql;
  }
  try {
    database.execute("CREATE TABLE (");
    FAIL() << "broken SQL should fail";
  } catch (const SQLiteError &error) {
    EXPECT_EQ(error.code(), 1);
    EXPECT_NE(error.message().find("syntax error"), std::string::npos);
  }
}

TEST(SQLiteDatabase, ImmutableURIs) {
  // A bare # would start the URI's fragment and cut the path short, so it becomes %23; the space
  // stays as it is.
  EXPECT_EQ(SQLiteDatabase::windowsImmutableURI("C:\\Users\\a\\my db#1.sqlite"),
            "file:///C:/Users/a/my db%231.sqlite?immutable=1");
  // The server of a network path becomes the host part of the URI.
  EXPECT_EQ(SQLiteDatabase::windowsImmutableURI("\\\\srv\\share\\x.db"),
            "file://srv/share/x.db?immutable=1");
  EXPECT_EQ(SQLiteDatabase::immutableURI("/data/a?b%c#d é.db"),
            "file:/data/a%3fb%25c%23d é.db?immutable=1");
}

// A write-ahead-log database in a folder where the reader may not create the shared-memory file:
// the plain read-only open fails and the immutable retry reads it, unless a log lies beside it.
TEST(SQLiteDatabase, WALDatabaseInALockedFolderOpensImmutableUnlessALogExists) {
  testing::TempDir dir;
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "locked");
  auto path = dir / "locked" / "wal #1.db";
  {
    SQLiteDatabase writer(path.string(), false);
    // Closing the last connection folds the log into the database and deletes it, while the file
    // stays in write-ahead-log mode. The assertion below relies on this.
    writer.execute("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(1),(2)");
  }
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));
  fs::permissions(path, fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  auto fixture = testing::builtProgram("platform_fixture").string();

  auto opened = testing::runUnprivileged({fixture, "sqlite-count", path.string()});
  EXPECT_EQ(opened.output, "rows=2 immutable=1\n");

  fs::permissions(dir / "locked", fs::perms::owner_write, fs::perm_options::add);
  // An immutable open ignores the log, so rows held there would go missing without notice. One
  // byte is enough to make the log exist and not be empty.
  std::ofstream(path.string() + "-wal").put('\0');
  fs::permissions(dir / "locked", fs::perms::owner_write, fs::perm_options::remove);
  // The same file that gave two rows now fails with the plain open's code 14.
  auto refused = testing::runUnprivileged({fixture, "sqlite-count", path.string()});
  EXPECT_EQ(refused.output.substr(0, 16), "SQLite error 14:") << refused.output;
}

} // namespace
} // namespace kestro
