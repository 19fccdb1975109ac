// A fresh folder for one test, removed with everything in it at the end.

#ifndef TESSARIN_TESTS_SUPPORT_TEMP_DIR_H_
#define TESSARIN_TESTS_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tessarin::test_support {

class TempDir {
 public:
  // A folder named `prefix` and six random characters inside `base`; its
  // path is empty when it could not be made, which the first file in it
  // then reports.
  explicit TempDir(const std::string& prefix = "tessarin",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The path of `name` in the folder, as the store and the command take it.
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tessarin::test_support

#endif  // TESSARIN_TESTS_SUPPORT_TEMP_DIR_H_
