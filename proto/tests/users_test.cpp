/*
 * Pins down common/users.proto: account messages, the Role enum and the UserManager service. One
 * table goes to ExpectFile with the generated raw descriptor, and the constants below supply the
 * scontext bytes that each method is expected to store.
 */
#include <gtest/gtest.h>

#include "common/users.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

// Stored values of the scontext option: a user class as tag 10 and the class.
constexpr std::string_view kNormalUser = "10 01";
// The class numbers belong to UserClass and not to Role: an administrator is 2 here but ROLE_ADMIN
// is 1, and class 1 is NORMAL_USER.
constexpr std::string_view kAdminUser = "10 02";
// 03 is TARGET_USER.
constexpr std::string_view kTargetUser = "10 03";

// Each of the nine methods has a user class: two use kNormalUser, three kTargetUser and four
// kAdminUser. ResetPassword and ForceResetPassword differ in class as well as in layout, since the
// forced request has no old_password and its new_password is field 2 instead of 3.
TEST(UserManagerDefinitions, RegisteredDescriptorMatches) {
  // UserID uses named members so that it can set target_uid_field without filling the positions in
  // between. The 1 is the number of its field uid and is the value of the message option of that
  // name; no other row in this table sets it.
  protocheck::ExpectFile({
      .path = "common/users.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/empty.proto", "common/security_context.proto"},
      .enums =
          {
              {"Role", {{"ROLE_NORMAL", 0}, {"ROLE_ADMIN", 1}}},
          },
      .messages =
          {
              {.name = "UserID", .fields = {{1, "uid", "string"}}, .target_uid_field = 1},
              {"CheckPasswordRequest", {{1, "uid", "string"}, {2, "password", "string"}}},
              {"UserInfo",
               {{1, "uid", "string"},
                {2, "nickname", "string"},
                {3, "avatar", "string"},
                {4, "role", "Role"},
                {5, "phone_number", "repeated string"},
                {6, "has_app_install_permission", "bool"}}},
              {"ListUIDsRequest"},
              {"ListUIDsReply", {{1, "uids", "repeated string"}}},
              {"ChangeRoleReqeust", {{1, "uid", "string"}, {2, "role", "Role"}}},
              {"ResetPasswordRequest",
               {{1, "uid", "string"}, {2, "old_password", "string"}, {3, "new_password", "string"}}},
              {"DeleteUserRequest", {{1, "uid", "string"}, {2, "clear_user_data", "bool"}}},
              {"CreateUserRequest", {{1, "uid", "string"}, {2, "password", "string"}, {3, "role", "Role"}}},
              {"UpdateUserInfoRequest",
               {{1, "uid", "string"},
                {2, "nickname", "string"},
                {3, "avatar", "string"},
                {4, "phone_number", "repeated string"}}},
              {"ForceResetPasswordRequest", {{1, "uid", "string"}, {2, "new_password", "string"}}},
          },
      .services =
          {
              {"UserManager",
               {{"ListUIDs", "ListUIDsRequest", "ListUIDsReply", Kind::Unary, false, kNormalUser},
                {"QueryUserInfo", "UserID", "UserInfo", Kind::Unary, false, kNormalUser},
                {"UpdateUserInfo", "UpdateUserInfoRequest", "google.protobuf.Empty", Kind::Unary, false,
                 kTargetUser},
                {"ChangeRole", "ChangeRoleReqeust", "google.protobuf.Empty", Kind::Unary, false, kAdminUser},
                {"ResetPassword", "ResetPasswordRequest", "google.protobuf.Empty", Kind::Unary, false,
                 kTargetUser},
                {"DeleteUser", "DeleteUserRequest", "google.protobuf.Empty", Kind::Unary, false, kAdminUser},
                {"CreateUser", "CreateUserRequest", "google.protobuf.Empty", Kind::Unary, false, kAdminUser},
                {"ForceResetPassword", "ForceResetPasswordRequest", "google.protobuf.Empty", Kind::Unary,
                 false, kAdminUser},
                {"CheckPassword", "CheckPasswordRequest", "google.protobuf.Empty", Kind::Unary, false,
                 kTargetUser}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fusers_2eproto),
  });
}

}  // namespace
