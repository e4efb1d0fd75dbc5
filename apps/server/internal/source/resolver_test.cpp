/*
 * Runs Resolve against real directory trees under the temp directory, and checks projectionError
 * and CleanPath with plain tables. Requests start from one that passes the owner and identifier
 * checks; the failure cases then alter the request or the resolver, so the code and cause show
 * which step refused. Codes and modes are spelled out as literals instead of using the header's
 * constants, so a changed constant fails here.
 */
#include "source/resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace source {
namespace {

namespace fs = std::filesystem;

// Owns one fresh directory for the length of a test. Don't copy it: the destructor of a copy would
// delete the tree while the original still uses it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer rather than
    // a literal.
    std::string tmpl = (fs::temp_directory_path() / "resolver-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Links in
    // the tree are removed as links and not followed.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An error of another type gives an empty code, so the comparison fails with a message instead of
// dereferencing null.
std::string codeOf(const core::Error& err) {
  const Error* e = core::As<Error>(err);
  return e ? e->Code : "";
}

std::string causeOf(const core::Error& err) {
  const Error* e = core::As<Error>(err);
  return e ? e->Err.Text() : "";
}

// Tenant and owner match and both waivers are off. The initializer is positional and depends on
// the field order of SourceRequest.
SourceRequest request(std::string app = "app1") {
  return SourceRequest{"alice", std::move(app), "deploy-1", "alice", false, false};
}

TEST(ResolverTest, Failures) {
  TempDir tmp;
  // root/ holds: app1/ (directory), file1 (regular file), link1 -> app1,
  // escape -> a directory outside the root.
  const std::string root = tmp.path() + "/root";
  fs::create_directories(root + "/app1");
  fs::create_directories(tmp.path() + "/outside");
  std::ofstream(root + "/file1") << "x";
  fs::create_directory_symlink(root + "/app1", root + "/link1");
  fs::create_directory_symlink(tmp.path() + "/outside", root + "/escape");
  // Serves as a root itself: realpath accepts a regular file, so only the O_DIRECTORY open turns
  // it down.
  std::ofstream(tmp.path() + "/rootfile") << "x";

  struct Case {
    std::string name;
    Resolver resolver;
    SourceRequest req;
    std::string code;
    std::string cause;  // exact cause text; empty: any
  };
  // Each of these two requests sets a single waiver, which shows that either flag alone is enough
  // when the owners differ.
  auto shared = request();
  shared.OwnerUID = "bob";
  shared.AllowSharedApps = true;
  auto skip = request();
  skip.OwnerUID = "bob";
  skip.SkipOwnerCheck = true;
  auto withApp = [](std::string app) { return request(std::move(app)); };
  auto withDeploy = [](std::string deploy) {
    auto r = request();
    r.DeployID = std::move(deploy);
    return r;
  };
  // Sets both waivers together, so the empty-owner and empty-tenant cases prove that no waiver
  // excuses a missing id.
  auto withOwner = [](std::string tenant, std::string owner, bool shared) {
    auto r = request();
    r.TenantUID = std::move(tenant);
    r.OwnerUID = std::move(owner);
    r.AllowSharedApps = shared;
    r.SkipOwnerCheck = shared;
    return r;
  };
  const Resolver dev{root, true};
  // A request that got as far as the root would fail with the not-visible code, so a different
  // code proves that an earlier step refused it.
  const Resolver missingRoot{tmp.path() + "/missing", true};
  const std::string kOwner = "source owner does not match tenant";
  const std::string kUnsafe = "unsafe source identifier";
  // Strings holding a NUL need an explicit length. Without the 5, "app1\0" would shrink to "app1",
  // an existing directory, and resolve. LookalikeRoot cleans to "/vrlapp/run/data/app/var2", which
  // begins with the standard root but is not equal to it, so a prefix comparison would let it
  // through. An empty cause is used where the text comes from a failed system call.
  const std::vector<Case> cases = {
      {"OwnerDiffers", dev, withOwner("alice", "bob", false), "SOURCE_OWNER_MISMATCH", kOwner},
      {"EmptyOwnerEvenIfShared", dev, withOwner("alice", "", true), "SOURCE_OWNER_MISMATCH", kOwner},
      {"EmptyTenantEvenIfShared", dev, withOwner("", "alice", true), "SOURCE_OWNER_MISMATCH", kOwner},
      {"OwnerCaseDiffers", dev, withOwner("alice", "Alice", false), "SOURCE_OWNER_MISMATCH", kOwner},
      // Unsafe ids are refused before the (missing) root is looked at.
      {"AppDotDot", missingRoot, withApp(".."), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"AppDot", missingRoot, withApp("."), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"AppEmpty", missingRoot, withApp(""), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"AppSlash", missingRoot, withApp("a/b"), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"AppBackslash", missingRoot, withApp("a\\b"), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"AppDotDotNul", missingRoot, withApp(std::string("..\0x", 4)), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"AppNul", dev, withApp(std::string("app1\0", 5)), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"DeployDotDot", missingRoot, withDeploy(".."), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"DeploySlash", missingRoot, withDeploy("x/y"), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"DeployNul", missingRoot, withDeploy(std::string("d\0", 2)), "SOURCE_INSTANCE_NOT_FOUND", kUnsafe},
      {"NonstandardRootWithoutSwitch", Resolver{root, false}, request(), "RUNTIME_APPVAR_PROJECTION_NOT_VISIBLE",
       "runtime appvar root is invalid"},
      {"LookalikeRoot", Resolver{"/vrlapp/run/data/app/var/../var2", false}, request(),
       "RUNTIME_APPVAR_PROJECTION_NOT_VISIBLE", "runtime appvar root is invalid"},
      {"RootWithNul", Resolver{root + std::string("\0/x", 3), true}, request(), "RUNTIME_APPVAR_PROJECTION_NOT_VISIBLE",
       "runtime appvar root is invalid"},
      {"MissingRoot", missingRoot, request(), "RUNTIME_APPVAR_PROJECTION_NOT_VISIBLE", ""},
      {"RootIsFile", Resolver{tmp.path() + "/rootfile", true}, request(), "RUNTIME_APPVAR_PROJECTION_NOT_VISIBLE",
       "runtime appvar root is unavailable"},
      {"AppMissing", dev, withApp("nope"), "SOURCE_PROJECTION_UNAVAILABLE", ""},
      {"AppIsSymlinkInsideRoot", dev, withApp("link1"), "SOURCE_PERMISSION_DENIED",
       "source projection target is a symlink"},
      {"AppIsSymlinkOutsideRoot", dev, withApp("escape"), "SOURCE_PERMISSION_DENIED",
       "source projection target is a symlink"},
      {"AppIsFile", dev, withApp("file1"), "SOURCE_INSTANCE_NOT_FOUND", "source is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Result<Resolution> got = c.resolver.Resolve(c.req);
    // Has to stop the test here, since the lines below read the error of a failed result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), c.code) << got.error().Text();
    if (!c.cause.empty()) {
      EXPECT_EQ(causeOf(got.error()), c.cause);
    }
    // Also covers the cases without an expected cause: the text must be the code, a colon and a
    // space, then the cause.
    EXPECT_EQ(got.error().Text(), codeOf(got.error()) + ": " + causeOf(got.error()));
  }

  // The waivers pass the owner step and resolve normally.
  for (const auto& req : {shared, skip}) {
    core::Result<Resolution> got = dev.Resolve(req);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Compared with the canonical path because the temp directory may itself be reached through a
    // link, which Resolve replaces with its target.
    EXPECT_EQ(got->DataDir, fs::canonical(root + "/app1").string());
  }
}

TEST(ResolverTest, MissingAppUnwrapsToNotExist) {
  TempDir tmp;
  core::Result<Resolution> got = Resolver{tmp.path(), true}.Resolve(request("nope"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(core::ErrnoOf(got.error()), ENOENT);
  // The errno must still be found after the coded layer is taken off, so it belongs to the cause.
  EXPECT_EQ(core::ErrnoOf(got.error().Unwrap()), ENOENT);
}

TEST(ResolverTest, StandardRootSpellingsPassTheRootCheck) {
  // These clean to the standard root, which does not exist here: they fail
  // one step later, at the link resolution, not with "root is invalid".
  for (std::string root : {"", "/vrlapp/run/data/app/var/", "//vrlapp/./run/data/app/var//", "/vrlapp/run/x/../data/app/var"}) {
    SCOPED_TRACE(root);
    core::Result<Resolution> got = Resolver{root, false}.Resolve(request());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(codeOf(got.error()), "RUNTIME_APPVAR_PROJECTION_NOT_VISIBLE");
    // A refused root and a failed realpath share one code; only the cause text tells them apart.
    EXPECT_NE(causeOf(got.error()), "runtime appvar root is invalid");
  }
}

// Links are accepted on the way to the root, unlike for the application directory, and the result
// names the real location.
TEST(ResolverTest, RootReachedThroughLinkIsResolved) {
  TempDir tmp;
  fs::create_directories(tmp.path() + "/real/app1");
  fs::create_directory_symlink(tmp.path() + "/real", tmp.path() + "/via");
  core::Result<Resolution> got = Resolver{tmp.path() + "/via/", true}.Resolve(request());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->DataDir, fs::canonical(tmp.path()).string() + "/real/app1");
  EXPECT_EQ(got->ReadOnlyMode, "service-enforced");
}

TEST(ResolverTest, ProjectionErrorMapping) {
  const std::vector<std::pair<int, std::string>> cases = {
      {ENOENT, "SOURCE_PROJECTION_UNAVAILABLE"}, {EACCES, "SOURCE_PERMISSION_DENIED"},
      {EPERM, "SOURCE_PERMISSION_DENIED"},       {ENOTDIR, "SOURCE_NOT_READY"},
      {EIO, "SOURCE_NOT_READY"},                 {0, "SOURCE_NOT_READY"},
  };
  for (const auto& [number, code] : cases) {
    SCOPED_TRACE(number);
    // The 0 row stands for an error made without an errno, which must fall through to not ready.
    core::Error cause = number ? core::Errno("lstat", "/x", number) : core::New("odd");
    // Wrapped causes are looked through.
    core::Error err = projectionError(core::Wrap("look up", cause));
    EXPECT_EQ(codeOf(err), code);
    // Mapping adds a code around the error and must keep the original reachable in the chain.
    EXPECT_TRUE(core::Is(err, cause));
  }
}

// In "a/../.." the first ".." cancels "a" and the second has nothing left to cancel, so it stays
// because the path is relative. In "/../a" it is dropped, as nothing lies above "/".
TEST(ResolverTest, CleanPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},
      {"a/../..", ".."}, {"./a/", "a"}, {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace source
