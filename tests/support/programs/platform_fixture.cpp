// Runs one platform operation and prints its outcome, so that tests can run it as another user.
//   write-private <path>   write "data" privately to the path; "ok" or the failure text
//   sqlite-count <path>    open the database read-only and count the rows of table t:
//                          "rows=<n> immutable=<0|1>", or the failure text
//   probe-access <path>    the class of a listing of the folder: readable, missing, denied,
//                          unreadable or none
//   writable-dir <path>    whether this user may create entries in the folder: yes or no
#include <cstdio>
#include <exception>
#include <string>

#include "connector_kit/files/DirectoryProbe.hpp"
#include "connector_kit/files/SQLiteDatabase.hpp"
#include "platform/SystemSupport.hpp"

int main(int argc, char **argv) {
  if (argc < 3) {
    return 64;
  }
  std::string operation = argv[1];
  try {
    if (operation == "write-private") {
      kestro::System::writePrivateFile("data", argv[2]);
      std::printf("ok\n");
      return 0;
    }
    if (operation == "sqlite-count") {
      kestro::SQLiteDatabase database(argv[2]);
      auto rows = database.query("SELECT count(*) AS n FROM t");
      std::printf("rows=%lld immutable=%d\n",
                  static_cast<long long>(rows.at(0).at("n").intValue().value_or(-1)),
                  database.usedImmutableFallback() ? 1 : 0);
      return 0;
    }
    if (operation == "probe-access") {
      auto access = kestro::DirectoryProbe::liveAccess(argv[2]);
      const char *names[] = {"readable", "missing", "denied", "unreadable"};
      std::printf("%s\n", access ? names[static_cast<int>(*access)] : "none");
      return 0;
    }
    if (operation == "writable-dir") {
      std::printf("%s\n", kestro::System::isWritableDirectory(argv[2]) ? "yes" : "no");
      return 0;
    }
  } catch (const std::exception &failure) {
    std::printf("%s\n", failure.what());
    return 1;
  }
  return 64;
}
