// Expectations for a registered definition file, written as tables, and the
// checker that compares them with the process-wide generated descriptor pool.
//
// A test for one definition file fills a protocheck::File and calls
// ExpectFile. Every mismatch is a GoogleTest failure that names the element.
//
// What the checker holds a file to:
//   - path, syntax proto3, package, imports in order (no public or weak ones);
//   - messages and enums: the top-level ones in declaration order, the nested
//     ones in declaration order within their parent, and nothing else (map
//     entry messages are implied by map fields and not listed);
//   - fields in declaration order: number, name, type, label, presence, oneof
//     membership, packing of repeated numbers and enums, the JSON name (the
//     field name with each underscore removed and the letter after it upper
//     cased), and no field options;
//   - reserved numbers and no reserved names;
//   - message options: only `deprecated` and `target_uid_field` as listed;
//   - enums: values in declaration order with their numbers, no options;
//   - services: operations in declaration order with request, reply,
//     streaming kind and options (`deprecated`, `scontext`), and the method
//     path "/<package>.<service>/<operation>";
//   - the number of extensions the file declares.
//
// Custom options: write each `scontext` use in the field-path form, one
// member per option line, for example
//   option (cloud.vorrel.apis.common.scontext).require_user_class = ADMIN_USER;
// and give the stored bytes of the value in hex ("10 02"). To check the bytes
// as stored (a permission list stays unpacked, "08 01"), set File::raw to
// RawDescriptor(descriptor_table_<mangled path>), the table the generated
// header declares; without it the checker compares the decoded value only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf::internal {
struct DescriptorTable;
}

namespace protocheck {

// A field as a definition writes it. `type` is the definition syntax with its
// label: "string", "optional bool", "repeated AppEntry",
// "map<string, io.containerd.cgroups.v2.Metrics>",
// "google.protobuf.Timestamp", "PendingTaskInfo.PendingTaskStatus". Message
// and enum names are full names or relative to the file's package.
struct Field {
  int number;
  std::string_view name;
  std::string_view type;
  // The real (declared) oneof the field belongs to; empty for none.
  std::string_view oneof = {};
};

struct Message {
  // Relative to the package; a nested message is "Parent.Child".
  std::string_view name;
  std::vector<Field> fields = {};
  // Reserved numbers, each stored as a one-number range, in order.
  std::vector<int> reserved = {};
  bool deprecated = false;
  // Value of the target_uid_field option; 0 for none.
  int target_uid_field = 0;
};

struct EnumValue {
  std::string_view name;
  int number;
};

struct Enum {
  // Relative to the package; a nested enum is "Parent.Enum".
  std::string_view name;
  std::vector<EnumValue> values;
};

enum class Kind { Unary, ServerStream, ClientStream, Bidi };

struct Method {
  std::string_view name;
  std::string_view request;  // full or relative to the package
  std::string_view reply;
  Kind kind = Kind::Unary;
  bool deprecated = false;
  // Stored bytes of the scontext option's value in hex; empty for none.
  std::string_view scontext = {};
};

struct Service {
  std::string_view name;
  std::vector<Method> methods;
};

struct File {
  std::string_view path;
  std::string_view package;
  std::vector<std::string_view> imports = {};
  std::vector<Enum> enums = {};
  std::vector<Message> messages = {};
  std::vector<Service> services = {};
  int extensions = 0;
  // The file's serialized descriptor as the binding carries it; optional.
  std::string_view raw = {};
};

// Checks the registered file want.path against want.
void ExpectFile(const File& want);

// The serialized descriptor that a generated file carries.
std::string_view RawDescriptor(const google::protobuf::internal::DescriptorTable& table);

// The JSON name the definitions' rule gives a field name.
std::string JsonName(std::string_view field_name);

// "0a 01 61" <-> bytes; FromHex ignores white space.
std::string FromHex(std::string_view hex);
std::string ToHex(std::string_view bytes);

}  // namespace protocheck
