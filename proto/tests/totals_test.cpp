// Totals over the whole set of definition files: a file that drifts from its
// table in a way its own test does not see (a stray message, a lost optional
// mark, a changed streaming kind) changes one of these numbers.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "definition_files.h"
#include "descriptor_expect.h"

namespace {

namespace pb = google::protobuf;


// Services that the gateway bundle holds clients of, and the five of them
// whose server sides exist.
const std::set<std::string> kClientServices = {
    "cloud.vorrel.apis.common.BoxService",
    "cloud.vorrel.apis.common.UserManager",
    "cloud.vorrel.apis.common.EndDeviceService",
    "cloud.vorrel.apis.common.PermissionManager",
    "cloud.vorrel.apis.common.PeripheralDeviceService",
    "cloud.vorrel.apis.common.ISCSIService",
    "cloud.vorrel.apis.common.FileTransferService",
    "cloud.vorrel.apis.sys.PackageManager",
    "cloud.vorrel.apis.sys.AccessControlerService",
    "cloud.vorrel.apis.sys.BtrfsUtil",
    "cloud.vorrel.apis.sys.DirMonitor",
    "cloud.vorrel.apis.common.MessageService",
    "cloud.vorrel.apis.sys.TvOS",
    "cloud.vorrel.apis.sys.VersionInfoService",
};
// Each name here is also in kClientServices, so the methods of these five services are counted in
// both client_ops and server_ops.
const std::set<std::string> kServerSides = {
    "cloud.vorrel.apis.common.FileTransferService",
    "cloud.vorrel.apis.common.MessageService",
    "cloud.vorrel.apis.common.PeripheralDeviceService",
    "cloud.vorrel.apis.sys.DirMonitor",
    "cloud.vorrel.apis.sys.PackageManager",
};

// The member order is also the order of the expected values: Ops{261, 34, 4, 3} means 261 unary,
// 34 server-streaming, 4 client-streaming and 3 bidirectional methods.
struct Ops {
  int unary = 0;
  int server_stream = 0;
  int client_stream = 0;
  int bidi = 0;
  bool operator==(const Ops&) const = default;
};

// The test for both directions has to come first; otherwise a bidirectional method would be
// counted as client-streaming.
void Count(Ops& ops, const pb::MethodDescriptor* m) {
  if (m->client_streaming() && m->server_streaming()) {
    ++ops.bidi;
  } else if (m->client_streaming()) {
    ++ops.client_stream;
  } else if (m->server_streaming()) {
    ++ops.server_stream;
  } else {
    ++ops.unary;
  }
}

// GoogleTest finds this operator through the namespace of Ops and prints a mismatch as, say,
// 261/34/4/3 instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Ops& ops) {
  return os << ops.unary << "/" << ops.server_stream << "/" << ops.client_stream << "/" << ops.bidi;
}

struct PackageTotals {
  int files = 0;
  int messages = 0;
  int enums = 0;
  bool operator==(const PackageTotals&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PackageTotals& t) {
  return os << t.files << " files, " << t.messages << " messages, " << t.enums << " enums";
}

struct Totals {
  std::map<std::string, PackageTotals> packages;  // by binding directory
  int messages = 0;
  int map_entries = 0;
  int enums = 0;
  int fields = 0;  // of the messages, map entries not counted
  int optional_fields = 0;
  std::vector<std::string> real_oneofs;
  std::vector<std::string> json_name_departures;
  int services = 0;
  Ops ops;
  Ops client_ops;
  int client_services = 0;
  Ops server_ops;
  int server_services = 0;
  int extensions = 0;
};

// Walks a message and everything nested in it. Enums and nested types are handled before the map
// entry check, and map entries go to a counter of their own, so their key and value fields do not
// enter the field total.
void AddMessage(Totals& t, PackageTotals& pkg, const pb::Descriptor* d) {
  for (int i = 0; i < d->enum_type_count(); ++i) {
    ++t.enums;
    ++pkg.enums;
  }
  for (int i = 0; i < d->nested_type_count(); ++i) AddMessage(t, pkg, d->nested_type(i));
  if (d->options().map_entry()) {
    ++t.map_entries;
    return;
  }
  ++t.messages;
  ++pkg.messages;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    ++t.fields;
    // True only where the definition spells out the word optional, not for every field that has
    // presence.
    if (f->has_optional_keyword()) ++t.optional_fields;
    // Collects names instead of counting, so a failure shows which field has a JSON name other
    // than the derived one.
    if (f->json_name() != protocheck::JsonName(f->name())) t.json_name_departures.push_back(f->full_name());
  }
  // The first real_oneof_decl_count() oneofs are the declared ones; the
  // synthetic ones of optional fields follow them.
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) t.real_oneofs.push_back(d->oneof_decl(i)->full_name());
}

TEST(DefinitionTotals, WholeSetMatchesTheCatalogue) {
  std::vector<std::string> missing;
  std::vector<const pb::FileDescriptor*> files;
  for (const auto& path : protocheck::kDefinitionFiles) {
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(path);
    if (f == nullptr) {
      missing.push_back(path);
    } else {
      files.push_back(f);
    }
  }
  // With an incomplete set every total would be off. The test is skipped with the list of absent
  // paths instead of failing on each number.
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += " " + m;
    GTEST_SKIP() << files.size() << " of " << protocheck::kDefinitionFiles.size()
                 << " definition files are registered; the totals need all of them. Missing:" << list;
  }

  Totals t;
  for (const pb::FileDescriptor* f : files) {
    // Groups by the first directory of the path, not by the proto package: common/users.proto goes
    // to common, and a path such as sys/stats/cgroup_metrics.proto to sys. A path without a slash
    // would be its own key.
    PackageTotals& pkg = t.packages[f->name().substr(0, f->name().find('/'))];
    ++pkg.files;
    for (int i = 0; i < f->enum_type_count(); ++i) {
      ++t.enums;
      ++pkg.enums;
    }
    for (int i = 0; i < f->message_type_count(); ++i) AddMessage(t, pkg, f->message_type(i));
    // Counts extensions declared at file level; those declared inside a message would not be
    // included.
    t.extensions += f->extension_count();
    for (int i = 0; i < f->service_count(); ++i) {
      const pb::ServiceDescriptor* s = f->service(i);
      ++t.services;
      const bool client = kClientServices.count(s->full_name()) != 0;
      const bool server = kServerSides.count(s->full_name()) != 0;
      // A bool adds 0 or 1. A misspelt name in the sets matches no service and shows up as a total
      // below 14 or 5.
      t.client_services += client;
      t.server_services += server;
      for (int j = 0; j < s->method_count(); ++j) {
        Count(t.ops, s->method(j));
        if (client) Count(t.client_ops, s->method(j));
        if (server) Count(t.server_ops, s->method(j));
      }
    }
  }

  EXPECT_EQ(t.packages["common"], (PackageTotals{13, 122, 24}));
  EXPECT_EQ(t.packages["sys"], (PackageTotals{11, 102, 17}));
  EXPECT_EQ(t.packages["localdevice"], (PackageTotals{14, 130, 15}));
  EXPECT_EQ(t.packages["baseos"], (PackageTotals{5, 43, 8}));
  // The package rows add up to the totals: 122 + 102 + 130 + 43 = 397 messages and 24 + 17 + 15 +
  // 8 = 64 enums. Adding a message changes both its package row and this line.
  EXPECT_EQ(t.messages, 397);
  EXPECT_EQ(t.map_entries, 3);
  EXPECT_EQ(t.enums, 64);
  EXPECT_EQ(t.fields, 973);
  EXPECT_EQ(t.optional_fields, 109);
  // The single declared oneof of the whole set; the synthetic oneofs behind optional fields are
  // left out.
  EXPECT_EQ(t.real_oneofs, std::vector<std::string>{"cloud.vorrel.apis.common.UmountFilesystemRequest.target"});
  EXPECT_EQ(t.json_name_departures, std::vector<std::string>{});
  EXPECT_EQ(t.services, 46);
  EXPECT_EQ(t.ops, (Ops{261, 34, 4, 3}));
  EXPECT_EQ(t.client_services, 14);
  EXPECT_EQ(t.client_ops, (Ops{96, 11, 0, 0}));
  EXPECT_EQ(t.server_services, 5);
  EXPECT_EQ(t.server_ops, (Ops{47, 11, 0, 0}));
  EXPECT_EQ(t.extensions, 2);
}

}  // namespace
