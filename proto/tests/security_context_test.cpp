/*
 * Pins down common/security_context.proto, which defines the permission and user class enums and
 * the custom options that other definition files attach to their methods and messages. One test
 * covers the file's own types through a table given to ExpectFile. The other looks the two options
 * up in the generated pool, by name and by number.
 */
#include <gtest/gtest.h>

#include "common/security_context.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

// The enum numbers are what the scontext byte strings in the other tests refer to: 1 is
// INSTALL_PACKAGE in "08 01", and 2 is ADMIN_USER in "10 02". The table gives the extensions only
// as a count of 2; their details are checked in the next test.
TEST(SecurityContextDefinitions, RegisteredDescriptorMatches) {
  protocheck::ExpectFile({
      .path = "common/security_context.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/descriptor.proto"},
      .enums =
          {
              {"Permission",
               {{"USER_DOCUMENT", 0},
                {"INSTALL_PACKAGE", 1},
                {"ACCESS_REMOVEABLE_STOREAGE", 2},
                {"ACCESS_ENDDEVICE", 1000},
                {"ENDDEVICE_CLIPBOARD", 1001},
                {"ENDDEVICE_NETWORK_INFO", 1002},
                {"ENDDEVICE_PHOTOLIBRARY", 1003}}},
              {"UserClass", {{"ANY_USER", 0}, {"NORMAL_USER", 1}, {"ADMIN_USER", 2}, {"TARGET_USER", 3}}},
              {"SecurityContextMetaKey",
               {{"META_KEY_X_VRLAPI_APPID", 0}, {"META_KEY_X_VRLAPI_REALUID", 1}, {"META_KEY_X_VRLAPI_UID", 2}}},
          },
      .messages =
          {
              {"SecurityContext", {{1, "appid", "string"}, {2, "real_uid", "string"}, {3, "uid", "string"}}},
              {"SecurityContextRequire",
               {{1, "require_permissions", "repeated Permission"},
                {2, "require_user_class", "UserClass"},
                {3, "require_from_backend", "bool"},
                {4, "disable_behalf_of_uid", "bool"}}},
              {"PermissionDesc", {{1, "reason", "string"}, {2, "permissions", "repeated Permission"}}},
              {"PermissionToken", {{1, "token", "string"}}},
              {"PermissionStatus"},
              {"HasPermissionRequest", {{1, "perm", "Permission"}}},
          },
      .services = {{"PermissionManager",
                    {{"Request", "PermissionDesc", "PermissionToken", Kind::Unary},
                     {"Has", "HasPermissionRequest", "PermissionStatus", Kind::Unary}}}},
      .extensions = 2,
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fsecurity_5fcontext_2eproto),
  });
}

// The two custom options: their full names, the options messages they
// extend, their numbers and value types, and their JSON names.
TEST(SecurityContextDefinitions, ExtensionsAreRegistered) {
  // One expected option per row, so a further option needs a row here and a higher extension count
  // in the table above and in the totals test.
  struct Case {
    const char* full_name;
    const char* extendee;
    int number;
    const char* value_type;
    const char* json_name;
  };
  const Case cases[] = {
      {"cloud.vorrel.apis.common.scontext", "google.protobuf.MethodOptions", 70000,
       "cloud.vorrel.apis.common.SecurityContextRequire", "scontext"},
      {"cloud.vorrel.apis.common.target_uid_field", "google.protobuf.MessageOptions", 70001, "int32",
       "targetUidField"},
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    // An extension is named after the scope it is declared in, here the package, and not after the
    // options message it extends.
    const auto* ext = pool->FindExtensionByName(c.full_name);
    ASSERT_NE(ext, nullptr);
    // For an extension, containing_type() is the message being extended.
    EXPECT_EQ(ext->containing_type()->full_name(), c.extendee);
    EXPECT_EQ(ext->number(), c.number);
    EXPECT_EQ(ext->is_repeated(), false);
    // message_type() is null for a scalar. The scontext row thus yields the full name of
    // SecurityContextRequire, and the target_uid_field row falls back to the type's keyword,
    // int32.
    const std::string type = ext->message_type() ? ext->message_type()->full_name() : ext->type_name();
    EXPECT_EQ(type, c.value_type);
    EXPECT_EQ(ext->json_name(), c.json_name);
    // The reverse lookup, by extended message and number, must lead to the same descriptor.
    EXPECT_EQ(pool->FindExtensionByNumber(ext->containing_type(), c.number), ext);
  }
}

}  // namespace
