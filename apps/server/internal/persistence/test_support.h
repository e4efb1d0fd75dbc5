// Helpers shared by this package's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "persistence/store.h"

namespace persistence::testing {

// A fresh directory under the test temp root, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "persistence-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A fresh store in a temp dir for each test.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::Open(tmp_.Join("control.db"));
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }

  TempDir tmp_;
  std::unique_ptr<Store> store_;
};

}  // namespace persistence::testing
