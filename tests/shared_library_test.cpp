/*
 * Checks SharedLibrary against the system C library. resolve looks a symbol up and writes it
 * through a function-pointer out-parameter. status keeps the first failure, either a missing
 * symbol or a library that does not load, and each message names the library. When the library
 * does not load, the message also names the Debian package given to the constructor.
 */
#include "tessarin/host/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tessarin {
namespace {

TEST(SharedLibrary, ResolvesWhatItHasAndNamesWhatIsMissing) {
  // The second argument is the package name that a load failure reports.
  SharedLibrary libc("libc.so.6", "libc6");
  decltype(&std::strlen) length = nullptr;
  libc.resolve("strlen", &length);
  ASSERT_TRUE(libc.status().is_ok()) << libc.status().message;
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("governed"), 8U);

  // missing starts as a valid pointer so that the test can see resolve overwrite it with nullptr
  // on failure.
  decltype(&std::strlen) missing = &std::strlen;
  libc.resolve("tessarin_no_such_function", &missing);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(libc.status().code, StatusCode::io_error);
  EXPECT_EQ(libc.status().message,
            "libc.so.6 lacks tessarin_no_such_function, which this program calls");
  // The first failure is the one kept: it is what stops the program.
  libc.resolve("strlen", &length);
  EXPECT_NE(libc.status().message.find("tessarin_no_such_function"), std::string::npos);
}

TEST(SharedLibrary, ALibraryThatIsNotInstalledNamesItsPackage) {
  // No library with this name is installed. resolve still writes nullptr and records io_error
  // rather than throwing.
  SharedLibrary absent("libtessarin-absent.so.9", "libtessarin-absent9");
  decltype(&std::strlen) length = &std::strlen;
  absent.resolve("strlen", &length);
  EXPECT_EQ(length, nullptr);
  EXPECT_EQ(absent.status().code, StatusCode::io_error);
  // rfind with position 0 checks only that the message starts with this prefix; the test does not
  // fix the text after it.
  EXPECT_EQ(absent.status().message.rfind(
                "libtessarin-absent.so.9 (Debian package libtessarin-absent9) does not load: ", 0),
            0U)
      << absent.status().message;
}

}  // namespace
}  // namespace tessarin
