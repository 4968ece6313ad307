/*
 * Builds one private home per process and removes it at normal exit. The path in g_home doubles as
 * the "already done" flag, so a second UsePrivateHome() returns at once, and RemoveHome() deletes
 * the tree it names. If a folder can't be made, the process ends with status 2 before HOME is
 * changed.
 */
#include "tests/support/test_home.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx14::testing {
namespace {

std::string g_home;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void RemoveHome() {
  // FTW_DEPTH hands over a folder's contents before the folder, which remove() needs to be empty;
  // FTW_PHYS removes links themselves instead of following them.
  if (!g_home.empty()) ::nftw(g_home.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test home: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

}  // namespace

void UsePrivateHome() {
  if (!g_home.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx14-test-home-XXXXXX";
  // mkdtemp fills in the six X's inside `pattern` itself, which then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  g_home = pattern;
  const std::string runtime = g_home + "/runtime";
  if (::mkdir(runtime.c_str(), 0700) != 0) Fail("mkdir runtime");
  ::setenv("HOME", g_home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_DOCUMENTS_DIR", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS"}) {
    ::unsetenv(name);
  }
  std::atexit(RemoveHome);
}

const std::string& PrivateHome() { return g_home; }

}  // namespace qx14::testing
