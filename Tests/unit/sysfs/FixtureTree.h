// A temporary directory tree written from a table of (path, content) pairs,
// removed when the fixture ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>
#include "TempDir.h"

namespace orvale::test {

using Files = std::vector<std::pair<std::string, std::string>>;

class FixtureTree {
 public:
  FixtureTree() = default;
  explicit FixtureTree(const Files& files) { write(files); }

  void write(const Files& files) {
    for (const auto& [path, content] : files) {
      auto full = root_ / path;
      std::filesystem::create_directories(full.parent_path());
      std::ofstream(full, std::ios::binary) << content;
    }
  }
  std::string root() const { return root_.string(); }

 private:
  TempDir dir_{"orvale-sysfs"};
  std::filesystem::path root_ = dir_.path();
};

}  // namespace orvale::test
