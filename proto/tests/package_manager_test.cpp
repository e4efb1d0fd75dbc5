/*
 * Pins down sys/package_manager.proto as it is compiled into the program. The first test writes
 * out the file's imports, enums, messages and services as one literal table and passes it to
 * protocheck::ExpectFile together with the generated raw descriptor. The second goes to the
 * generated descriptor pool directly and follows one import that belongs to a different package.
 * The tests share no state and need no order between them. An intended change to the definition
 * has to be made in the table too.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/package_manager.pb.h"

namespace {

using protocheck::Kind;

// Stored values of the scontext option: a one-element permission list is
// kept unpacked (tag 08 and the number), a user class as tag 10.
constexpr std::string_view kInstallPackage = "08 01";
// The tag is the field number times 8 plus the wire type, so 2 * 8 + 0 = 16, which is hex 10:
// field 2 of SecurityContextRequire, require_user_class, as a varint. The 02 is ADMIN_USER. The
// permission list is field 1, which gives 1 * 8 + 0 = 08 in the constant above; a packed list
// would start with 0A and a length instead.
constexpr std::string_view kAdminUser = "10 02";

// Method rows are filled by position: name, request, response, kind, a flag, and the stored
// scontext bytes. A row that carries scontext bytes must therefore spell out the kind and the flag
// before them, even where the flag is false, as Uninstall does. Rows that stop after the response,
// such as Pause, leave the rest to the defaults. PauseAppDownload and Install are the two rows
// that set the flag to true.
TEST(PackageManagerDefinitions, RegisteredDescriptorMatches) {
  // Types of this package go by their short name, nested ones with the outer message in front
  // (PendingTaskInfo.PendingTaskStatus), and types of other packages by their full name. Fields
  // stand as number, name, type, and the numbers need not rise: InstallRequest lists 2 and 3
  // before 1, and AppInfo has 12 between 2 and 3. In AppStorageUsage the separate {5} is the
  // number its fields skip between tmp and image; Appid passes an empty list in that place to
  // reach the flag behind it. In the raw symbol, _2f, _5f and _2e stand for slash, underscore and
  // dot.
  protocheck::ExpectFile({
      .path = "sys/package_manager.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto", "common/security_context.proto",
                  "google/protobuf/timestamp.proto", "sys/stats/cgroup_metrics.proto"},
      .enums =
          {
              {"AppStatus",
               {{"NotInstalled", 0},
                {"Downloading", 1},
                {"Paused", 2},
                {"Installing", 3},
                {"Installed", 4},
                {"Failed", 5}}},
              {"InstanceStatus",
               {{"Status_Error", 0},
                {"Status_Paused", 1},
                {"Status_Stopping", 2},
                {"Status_Starting", 3},
                {"Status_Running", 4}}},
              {"Action", {{"Open", 0}, {"New", 1}, {"Download", 2}}},
              {"ChangeDeployCfgResponse.Result",
               {{"OK", 0}, {"ErrorNoSuchDeploy", 1}, {"ErrorSubdomainExist", 2}, {"ErrorInvalidSubdomain", 3}}},
              {"PendingTaskInfo.PendingTaskStatus",
               {{"Unknown", 0},
                {"CREATING", 1},
                {"DOWNLOADING", 2},
                {"IMAGE_PULLING", 3},
                {"INSTALLING", 4},
                {"PAUSED", 5},
                {"DOWNLOAD_ERR", 6},
                {"INSTALL_ERR", 7},
                {"INSTALL_OK", 8}}},
          },
      .messages =
          {
              {"StopMySelfRequest", {{1, "need_restart", "bool"}}},
              {"RestartMySelfResponse"},
              {"InstallRequest",
               {{2, "url", "string"},
                {3, "sha256", "string"},
                {1, "appid", "optional string"},
                {4, "subdomain", "optional string"},
                {5, "title", "optional string"}}},
              {"InstallVRPRequest",
               {{1, "vrp_url", "string"},
                {2, "wait_unit_done", "optional bool"},
                {3, "sha256", "optional string"},
                {4, "pkg_id", "optional string"},
                {5, "tmp_title", "optional string"}}},
              {"InstallVRPResponse", {{1, "task_info", "PendingTaskInfo"}}},
              {"UninstallRequest", {{1, "appid", "string"}, {2, "clear_data", "bool"}}},
              {"AppDownloadProgress", {{1, "current", "uint64"}, {2, "total", "uint64"}}},
              {"AppInfo",
               {{1, "appid", "string"},
                {2, "status", "AppStatus"},
                {12, "instance_status", "InstanceStatus"},
                {3, "version", "optional string"},
                {4, "title", "optional string"},
                {5, "description", "optional string"},
                {6, "icon", "optional string"},
                {7, "domain", "optional string"},
                {8, "download_progress", "optional AppDownloadProgress"},
                {9, "builtin", "optional bool"},
                {10, "error_reason", "optional string"},
                {11, "unsupported_platforms", "repeated string"},
                {13, "multi_instance", "bool"},
                {14, "deploy_id", "string"},
                {15, "subdomain", "string"},
                {16, "owner", "string"},
                {17, "support_deploy_params", "bool"},
                {18, "entries", "repeated AppEntry"}}},
              {"AppEntry",
               {{1, "id", "string"},
                {2, "title", "string"},
                {3, "path", "string"},
                {4, "prefix_domain", "optional string"}}},
              {"AppCfg", {{1, "background_task", "bool"}}},
              {"GetAppCfgRequest", {{1, "appid", "string"}}},
              {"GetAppCfgResponse", {{1, "cfg", "AppCfg"}}},
              {"ChangeDeployCfgRequest",
               {{1, "deploy_id", "string"}, {2, "subdomain", "optional string"}, {3, "autostart", "optional bool"}}},
              {"ChangeDeployCfgResponse", {{1, "result", "ChangeDeployCfgResponse.Result"}}},
              {"QueryAppResourceRequest",
               {{1, "deploy_ids", "repeated string"},
                {2, "only_onwer", "optional bool"},
                {3, "calc_cgroup_metrics", "optional bool"}}},
              {"QueryAppResourceResponse",
               {{1, "metrics", "map<string, io.containerd.cgroups.v2.Metrics>"},
                {2, "sample_time", "google.protobuf.Timestamp"}}},
              {"QueryApplicationRequest",
               {{1, "deploy_ids", "repeated string"},
                {2, "other_uid", "optional string"},
                {3, "only_owner", "optional bool"},
                {4, "ignore_pending_pkg", "optional bool"}}},
              {"QueryApplicationResponse", {{1, "info_list", "repeated AppInfo"}}},
              {"QueryAppStorageUsageRequest",
               {{1, "appid", "string"},
                {2, "need_pkg", "bool"},
                {3, "need_data", "bool"},
                {4, "need_cache", "bool"},
                {5, "need_tmp", "bool"},
                {6, "need_userdata", "bool"},
                {7, "need_image", "bool"}}},
              {"AppStorageUsage",
               {{1, "pkg", "uint64"}, {2, "data", "uint64"}, {3, "cache", "uint64"}, {4, "tmp", "uint64"},
                {6, "image", "uint64"}},
               {5}},
              {"UserPermission", {{1, "uid", "string"}, {2, "allow_install_app", "bool"}}},
              {"GetUserPermissionsRequest", {{1, "uid", "string"}}},
              {"Appid", {{1, "appid", "string"}}, {}, true},
              {"GetActionURLRequest", {{1, "path", "string"}, {2, "appid", "string"}, {3, "action", "Action"}}},
              {"GetActionURLResponse", {{1, "url", "string"}}},
              {"ListFileHandlerRequest", {{1, "mimetype", "string"}}},
              {"FileHandlerInfo", {{1, "appid", "string"}, {2, "title", "string"}, {3, "icon", "string"}}},
              {"ListFileHandlerResponse", {{1, "info_list", "repeated FileHandlerInfo"}}},
              {"AppInstance", {{1, "appid", "string"}, {2, "uid", "string"}, {3, "deploy_id", "string"}}},
              {"SubscribeAppChangeRequest", {{1, "appid_list", "repeated string"}}},
              {"SubscribeAppChangeResponse"},
              {"PendingTaskInfo",
               {{1, "task_id", "string"},
                {2, "status", "PendingTaskInfo.PendingTaskStatus"},
                {3, "create_at", "google.protobuf.Timestamp"},
                {4, "download_url", "string"},
                {5, "total_size", "optional uint64"},
                {6, "downloaded_size", "uint64"},
                {7, "task_sha256", "optional string"},
                {8, "task_title", "optional string"},
                {9, "task_pkg_id", "optional string"},
                {10, "real_pkg_id", "optional string"},
                {11, "detail", "optional string"}}},
              {"QueryPendingTaskRequest"},
              {"QueryPendingTaskResponse", {{1, "infos", "repeated PendingTaskInfo"}}},
              {"CancelPendingTaskRequest", {{1, "task_id", "string"}, {2, "only_pause", "bool"}}},
              {"CancelPendingTaskResponse"},
          },
      .services = {{"PackageManager",
                    {
                        {"InstallVRP", "InstallVRPRequest", "InstallVRPResponse", Kind::Unary, false, kInstallPackage},
                        {"Uninstall", "UninstallRequest", "google.protobuf.Empty", Kind::Unary, false,
                         kInstallPackage},
                        {"Pause", "AppInstance", "google.protobuf.Empty"},
                        {"Resume", "AppInstance", "google.protobuf.Empty"},
                        {"ClearCache", "AppInstance", "google.protobuf.Empty"},
                        {"ChangeDeployCfg", "ChangeDeployCfgRequest", "ChangeDeployCfgResponse"},
                        {"QueryApplication", "QueryApplicationRequest", "QueryApplicationResponse"},
                        {"QueryPendingTask", "QueryPendingTaskRequest", "QueryPendingTaskResponse"},
                        {"CancelPendingTask", "CancelPendingTaskRequest", "CancelPendingTaskResponse"},
                        {"SubscribeAppChange", "SubscribeAppChangeRequest", "SubscribeAppChangeResponse",
                         Kind::ServerStream},
                        {"QueryAppResource", "QueryAppResourceRequest", "QueryAppResourceResponse"},
                        {"QueryAppStorageUsage", "QueryAppStorageUsageRequest", "AppStorageUsage"},
                        {"GetAppCfg", "GetAppCfgRequest", "GetAppCfgResponse"},
                        {"SetUserPermissions", "UserPermission", "google.protobuf.Empty", Kind::Unary, false,
                         kAdminUser},
                        {"GetUserPermissions", "GetUserPermissionsRequest", "UserPermission", Kind::Unary, false,
                         kAdminUser},
                        {"GetActionURL", "GetActionURLRequest", "GetActionURLResponse"},
                        {"ListFileHandler", "ListFileHandlerRequest", "ListFileHandlerResponse"},
                        {"StopMySelf", "StopMySelfRequest", "RestartMySelfResponse"},
                        {"PauseAppDownload", "Appid", "google.protobuf.Empty", Kind::Unary, true, kInstallPackage},
                        {"Install", "InstallRequest", "google.protobuf.Empty", Kind::Unary, true, kInstallPackage},
                    }}},
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fpackage_5fmanager_2eproto),
  });
}

// The import of the cgroup metrics path resolves to containerd's own
// definition, so the map value keeps containerd's full name.
TEST(PackageManagerDefinitions, CgroupMetricsResolveToContainerdsMessage) {
  // The generated pool knows the definitions linked into this program and builds a file's
  // descriptors from its embedded bytes when they are first asked for. No object of the metrics
  // class has to exist for the lookups below to work.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The pool wants the full name, package included and without a leading dot, and answers null for
  // a name it does not know.
  const auto* metrics = pool->FindMessageTypeByName("io.containerd.cgroups.v2.Metrics");
  // ASSERT leaves the test at once, so the lines below never dereference a null descriptor. The
  // EXPECT lines let the test go on and report several differences in one run.
  ASSERT_NE(metrics, nullptr);
  // Path and package are independent: the path is what an import statement names, the package is
  // what goes into type names. The file sits under sys/stats, yet its types do not take on the
  // cloud.vorrel.apis.sys prefix.
  EXPECT_EQ(metrics->file()->name(), "sys/stats/cgroup_metrics.proto");
  // Renaming the package to fit the directory would change the full name of Metrics, and with it
  // the lookup above and the map type given for QueryAppResourceResponse in the first test.
  EXPECT_EQ(metrics->file()->package(), "io.containerd.cgroups.v2");
  // containerd's published fields, after the Go-only options are gone.
  const auto* cpu = metrics->FindFieldByName("cpu");
  // A field lookup by name gives null when the message has no such field, so this stops the test
  // before the number and type are read.
  ASSERT_NE(cpu, nullptr);
  // Encoded messages carry the field number and not the name. A different number here would make
  // data from a containerd peer decode into the wrong field or into unknown fields, although the
  // code still compiled.
  EXPECT_EQ(cpu->number(), 2);
  // The type is compared by full name, which shows that CPUStat too is resolved inside
  // containerd's package and not as a copy under another one.
  EXPECT_EQ(cpu->message_type()->full_name(), "io.containerd.cgroups.v2.CPUStat");
  // An options message with nothing set encodes to zero bytes. Unknown fields count towards the
  // size, so a leftover file option is noticed even if this program has no definition for it.
  EXPECT_EQ(metrics->file()->options().ByteSizeLong(), 0u);

  // A map field is stored as a repeated nested message that protoc creates, named after the field:
  // metrics becomes MetricsEntry inside QueryAppResourceResponse. It has two fields, key and
  // value.
  const auto* entry = pool->FindMessageTypeByName("cloud.vorrel.apis.sys.QueryAppResourceResponse.MetricsEntry");
  ASSERT_NE(entry, nullptr);
  // Comparing pointers is enough, because a pool holds one descriptor per type. Equality means
  // that the map value is the very message found above, not one that merely has the same name or
  // layout.
  EXPECT_EQ(entry->FindFieldByName("value")->message_type(), metrics);
  // A descriptor alone does not prove that the C++ class is there. The generated factory hands out
  // the default instance of a compiled-in class, so a non-null result shows that the code for
  // Metrics is linked as well as its definition.
  EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(metrics), nullptr);
}

}  // namespace
