// Libraries opened at their first use: forwarders reach the library's functions with the
// declared types (also those GLib defines as macros too, and those of the library's own
// dependencies), and a library that is not there is reported, not called.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <cstring>

#include "common/lazy_library.h"

namespace {

::kivo::lazy::Library& secret() {
    static ::kivo::lazy::Library library("secret-1", 0);
    return library;
}

namespace lib {
KIVO_LAZY_FUNCTION(secret, secret_value_new)
KIVO_LAZY_FUNCTION(secret, secret_value_get)
KIVO_LAZY_FUNCTION(secret, secret_value_get_content_type)
KIVO_LAZY_FUNCTION(secret, secret_value_unref)
// GObject's, found through libsecret's dependencies; a macro in GLib's headers as well.
KIVO_LAZY_FUNCTION(secret, g_type_name)
KIVO_LAZY_FUNCTION(secret, secret_service_get_type)
}  // namespace lib

TEST(LazyLibrary, ForwardersCallTheLibraryWithTheDeclaredTypes) {
    ASSERT_TRUE(secret().load()) << secret().errorString().toStdString();
    SecretValue* value = lib::secret_value_new("kivo", 4, "text/plain");
    ASSERT_NE(value, nullptr);
    gsize length = 0;
    const gchar* bytes = lib::secret_value_get(value, &length);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::memcmp(bytes, "kivo", 4), 0);
    EXPECT_STREQ(lib::secret_value_get_content_type(value), "text/plain");
    lib::secret_value_unref(value);
    EXPECT_STREQ(lib::g_type_name(lib::secret_service_get_type()), "SecretService");
}

TEST(LazyLibrary, AMissingLibraryOrFunctionIsReportedWithoutACall) {
    ::kivo::lazy::Library missing("kivo-no-such-library", 7);
    EXPECT_FALSE(missing.load());
    EXPECT_FALSE(missing.errorString().isEmpty());
    EXPECT_EQ(missing.resolve("secret_value_new"), nullptr);
    ASSERT_TRUE(secret().load());
    EXPECT_EQ(secret().resolve("kivo_no_such_function"), nullptr);
}

}  // namespace
