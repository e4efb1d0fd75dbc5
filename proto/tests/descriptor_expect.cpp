/*
 * Compares a definition file registered in the generated pool with a hand-written File table.
 * ExpectFile drives the work: file-level facts first, then enums, messages with their fields, and
 * services with their operations. When the table carries raw bytes, a last pass parses them apart
 * from the pool and compares the custom options as stored. A fatal ASSERT leaves only the helper
 * it stands in, so the caller goes on with the next item, whereas one in ExpectFile itself ends
 * the check of that file.
 */
#include "descriptor_expect.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <map>
#include <optional>

#include "common/security_context.pb.h"

namespace protocheck {
namespace {

namespace pb = google::protobuf;
namespace common = cloud::vorrel::apis::common;

// Extension numbers by which the raw pass finds the options. In that pass they are unknown fields,
// which have a number but no name.
constexpr int kScontextNumber = 70000;
constexpr int kTargetUidFieldNumber = 70001;

std::string Str(std::string_view s) { return std::string(s); }

// Everything before the last dot: "ShutdownRequest.Action" gives "ShutdownRequest". A name without
// a dot gives "", the key that DeclaredMessages and DeclaredEnums use for file level.
std::string Parent(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : Str(name.substr(0, dot));
}

std::string Leaf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? Str(name) : Str(name.substr(dot + 1));
}

// Lets a table write local types without their package: in cloud.vorrel.apis.common, "FanType"
// matches "cloud.vorrel.apis.common.FanType", while "google.protobuf.Empty" matches as written.
bool SameType(std::string_view want, std::string_view package, const std::string& full) {
  return full == want || full == Str(package) + "." + Str(want);
}

// A field type in definition syntax, split into its parts.
struct DeclaredType {
  enum class Label { Plain, Optional, Repeated, Map } label = Label::Plain;
  std::string type;  // scalar keyword or type name
  std::string key;   // map key type
};

DeclaredType ParseType(std::string_view s) {
  DeclaredType t;
  // Strips the prefix only on a full match, so a failed attempt leaves the text intact for the
  // next branch.
  auto take = [&](std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
  };
  if (take("optional ")) {
    t.label = DeclaredType::Label::Optional;
  } else if (take("repeated ")) {
    t.label = DeclaredType::Label::Repeated;
  } else if (take("map<")) {
    t.label = DeclaredType::Label::Map;
    // For "map<string, int32>" the remaining text is "string, int32>": the comma is at 6 and the
    // bracket at 13, so the key is "string" and the value " int32", whose leading space is then
    // dropped.
    auto comma = s.find(',');
    auto close = s.rfind('>');
    t.key = Str(s.substr(0, comma));
    auto value = s.substr(comma + 1, close - comma - 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t.type = Str(value);
    return t;
  }
  t.type = Str(s);
  return t;
}

// Checks that the field (or map key/value) has the type named in definition
// syntax: a scalar keyword or a message or enum name.
void ExpectValueType(const pb::FieldDescriptor* f, std::string_view want, std::string_view package,
                     const std::string& where) {
  if (f->message_type() != nullptr) {
    EXPECT_TRUE(SameType(want, package, f->message_type()->full_name()))
        << where << ": type " << f->message_type()->full_name() << ", want " << want;
  } else if (f->enum_type() != nullptr) {
    EXPECT_TRUE(SameType(want, package, f->enum_type()->full_name()))
        << where << ": type " << f->enum_type()->full_name() << ", want " << want;
  } else {
    // For scalars type_name() is the keyword, such as "int64". For messages and enums it would say
    // only "message" or "enum", which is why those are compared by full name above.
    EXPECT_EQ(f->type_name(), Str(want)) << where;
  }
}

// Strings, bytes and messages are length-delimited and cannot be packed. The other repeated types
// are packed by default in proto3.
bool IsPackable(const pb::FieldDescriptor* f) {
  return f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING &&
         f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE;
}

std::string MapEntryName(std::string_view field) {
  // The field name with its first letter upper cased, as the JSON rule reads
  // it, and "Entry" added.
  std::string name = JsonName(field);
  // JsonName leaves the first letter alone, so it is raised here: "fan_info" becomes "fanInfo" and
  // then "FanInfoEntry".
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name + "Entry";
}

// Checks one field against its table row. The label parsed from the row's type selects which
// presence, packing or map rules apply, and oneof membership is checked last for every label.
void ExpectField(const pb::FieldDescriptor* f, const Field& want, std::string_view package,
                 const std::string& where) {
  EXPECT_EQ(f->name(), Str(want.name)) << where;
  EXPECT_EQ(f->number(), want.number) << where;
  EXPECT_EQ(f->json_name(), JsonName(f->name())) << where << ": JSON name";
  // A field may carry no options at all, so even marking one deprecated shows up here as a nonzero
  // size.
  EXPECT_EQ(f->options().ByteSizeLong(), 0u) << where << ": field options";
  EXPECT_EQ(f->has_default_value(), false) << where;
  const DeclaredType t = ParseType(want.type);
  switch (t.label) {
    case DeclaredType::Label::Plain:
      EXPECT_EQ(f->label(), pb::FieldDescriptor::LABEL_OPTIONAL) << where;
      // A plain singular message field has presence of its own; a plain
      // scalar has none unless it sits in a real oneof.
      EXPECT_FALSE(f->has_optional_keyword()) << where;
      ExpectValueType(f, t.type, package, where);
      break;
    case DeclaredType::Label::Optional:
      EXPECT_EQ(f->label(), pb::FieldDescriptor::LABEL_OPTIONAL) << where;
      EXPECT_TRUE(f->has_optional_keyword()) << where << ": want optional";
      EXPECT_TRUE(f->has_presence()) << where;
      // The compiler wraps a proto3 optional field in a oneof of its own, named after the field
      // with a leading underscore: Session gives "_Session".
      if (f->containing_oneof() != nullptr) {
        EXPECT_EQ(f->containing_oneof()->name(), "_" + f->name()) << where << ": synthetic oneof";
      }
      ExpectValueType(f, t.type, package, where);
      break;
    case DeclaredType::Label::Repeated:
      EXPECT_TRUE(f->is_repeated()) << where;
      EXPECT_FALSE(f->is_map()) << where;
      EXPECT_EQ(f->is_packed(), IsPackable(f)) << where << ": packing";
      ExpectValueType(f, t.type, package, where);
      break;
    case DeclaredType::Label::Map: {
      // Fatal, because the lines below read the entry message, which a scalar field does not have.
      ASSERT_TRUE(f->is_map()) << where << ": want a map";
      const pb::Descriptor* entry = f->message_type();
      EXPECT_EQ(entry->name(), MapEntryName(f->name())) << where << ": entry name";
      EXPECT_EQ(entry->containing_type(), f->containing_type()) << where << ": entry nesting";
      EXPECT_TRUE(entry->options().map_entry()) << where;
      // Also fatal, since field(1) must exist before it is read.
      ASSERT_EQ(entry->field_count(), 2) << where;
      EXPECT_EQ(entry->field(0)->name(), "key") << where;
      EXPECT_EQ(entry->field(0)->number(), 1) << where;
      EXPECT_EQ(entry->field(1)->name(), "value") << where;
      EXPECT_EQ(entry->field(1)->number(), 2) << where;
      ExpectValueType(entry->field(0), t.key, package, where + " key");
      ExpectValueType(entry->field(1), t.type, package, where + " value");
      break;
    }
  }
  // Leaves out the synthetic oneof of an optional field, so such a row keeps its oneof name empty.
  const pb::OneofDescriptor* oneof = f->real_containing_oneof();
  if (want.oneof.empty()) {
    // The streamed text is evaluated only when the check fails, and then oneof is not null, so
    // reading its name is valid.
    EXPECT_EQ(oneof, nullptr) << where << ": in oneof " << oneof->name();
  } else {
    ASSERT_NE(oneof, nullptr) << where << ": want oneof " << want.oneof;
    EXPECT_EQ(oneof->name(), Str(want.oneof)) << where;
  }
}

void ExpectMessage(const pb::Descriptor* d, const Message& want, std::string_view package) {
  const std::string where = d->full_name();
  // The loop indexes want.fields by the descriptor's count, so a difference in size has to stop
  // here.
  ASSERT_EQ(d->field_count(), static_cast<int>(want.fields.size()))
      << where << ": number of fields";
  for (int i = 0; i < d->field_count(); ++i) {
    ExpectField(d->field(i), want.fields[static_cast<size_t>(i)], package, where + "." + Str(want.fields[static_cast<size_t>(i)].name));
  }
  std::vector<int> reserved;
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    const auto* r = d->reserved_range(i);
    // Range ends are exclusive, so a single reserved 5 is stored as 5 to 6. A range such as "5 to
    // 7" is stored as 5 to 8 and fails, because the table can list only single numbers.
    EXPECT_EQ(r->end, r->start + 1) << where << ": reserved range " << r->start << " to " << r->end;
    reserved.push_back(r->start);
  }
  EXPECT_EQ(reserved, want.reserved) << where << ": reserved numbers";
  EXPECT_EQ(d->reserved_name_count(), 0) << where;
  EXPECT_EQ(d->extension_range_count(), 0) << where;
  EXPECT_EQ(d->extension_count(), 0) << where;

  // Builds the options the message should have and compares serialized bytes, so an unexpected
  // extra option fails as well as a missing one. A target_uid_field of 0 in the table means the
  // option is absent.
  pb::MessageOptions options;
  if (want.deprecated) options.set_deprecated(true);
  if (want.target_uid_field != 0) options.SetExtension(common::target_uid_field, want.target_uid_field);
  EXPECT_EQ(ToHex(d->options().SerializeAsString()), ToHex(options.SerializeAsString()))
      << where << ": message options";
}

void ExpectEnum(const pb::EnumDescriptor* d, const Enum& want) {
  const std::string where = d->full_name();
  EXPECT_EQ(d->options().ByteSizeLong(), 0u) << where << ": enum options";
  std::vector<std::pair<std::string, int>> got;
  for (int i = 0; i < d->value_count(); ++i) {
    got.emplace_back(d->value(i)->name(), d->value(i)->number());
    EXPECT_EQ(d->value(i)->options().ByteSizeLong(), 0u) << where << "." << d->value(i)->name();
  }
  // Names and numbers are compared as ordered pairs, so swapping two values in the definition
  // fails even if both keep their numbers.
  std::vector<std::pair<std::string, int>> values;
  for (const auto& v : want.values) values.emplace_back(Str(v.name), v.number);
  EXPECT_EQ(got, values) << where << ": values";
}

// The names of the declarations below one parent ("" for the file), as the
// descriptor holds them, in declaration order.
std::map<std::string, std::vector<std::string>> DeclaredMessages(const pb::FileDescriptor* file,
                                                                 std::string_view package) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string prefix = package.empty() ? std::string() : Str(package) + ".";
  // Drops the package and its dot, leaving names as the tables write them, such as
  // "ShutdownRequest".
  auto relative = [&](const pb::Descriptor* d) { return d->full_name().substr(prefix.size()); };
  std::vector<const pb::Descriptor*> todo;
  for (int i = 0; i < file->message_type_count(); ++i) {
    out[""].push_back(file->message_type(i)->name());
    todo.push_back(file->message_type(i));
  }
  // The stack visits messages in no useful order, but the children of one parent are appended in a
  // single loop, so each list stays in declaration order.
  while (!todo.empty()) {
    const pb::Descriptor* d = todo.back();
    todo.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) {
      // Map entries are generated from map fields and are not listed in the tables. ExpectField
      // checks them along with their field.
      if (d->nested_type(i)->options().map_entry()) continue;
      out[relative(d)].push_back(d->nested_type(i)->name());
      todo.push_back(d->nested_type(i));
    }
  }
  return out;
}

std::map<std::string, std::vector<std::string>> DeclaredEnums(const pb::FileDescriptor* file,
                                                              std::string_view package) {
  std::map<std::string, std::vector<std::string>> out;
  const std::string prefix = package.empty() ? std::string() : Str(package) + ".";
  for (int i = 0; i < file->enum_type_count(); ++i) out[""].push_back(file->enum_type(i)->name());
  std::vector<const pb::Descriptor*> todo;
  for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
  while (!todo.empty()) {
    const pb::Descriptor* d = todo.back();
    todo.pop_back();
    for (int i = 0; i < d->enum_type_count(); ++i) {
      // The key is created only when there is an enum to add. An empty list for a message without
      // enums would make the map differ from what Listed builds.
      out[d->full_name().substr(prefix.size())].push_back(d->enum_type(i)->name());
    }
    for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
  }
  return out;
}

// Groups the table's names by parent in the shape the two functions above return. Only the order
// among siblings matters, so a nested type may be listed before or after unrelated ones.
template <typename T>
std::map<std::string, std::vector<std::string>> Listed(const std::vector<T>& items) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& item : items) out[Parent(item.name)].push_back(Leaf(item.name));
  return out;
}

bool KindMatches(const pb::MethodDescriptor* m, Kind kind) {
  switch (kind) {
    case Kind::Unary:
      return !m->client_streaming() && !m->server_streaming();
    case Kind::ServerStream:
      return !m->client_streaming() && m->server_streaming();
    case Kind::ClientStream:
      return m->client_streaming() && !m->server_streaming();
    case Kind::Bidi:
      return m->client_streaming() && m->server_streaming();
  }
  return false;
}

// Operations are matched by position, so a reordered service reports differences for the
// operations that moved.
void ExpectService(const pb::ServiceDescriptor* s, const Service& want, std::string_view package) {
  const std::string where = s->full_name();
  EXPECT_EQ(s->full_name(), Str(package) + "." + Str(want.name));
  EXPECT_EQ(s->options().ByteSizeLong(), 0u) << where << ": service options";
  // Guards the indexing of want.methods below.
  ASSERT_EQ(s->method_count(), static_cast<int>(want.methods.size())) << where << ": operations";
  for (int i = 0; i < s->method_count(); ++i) {
    const pb::MethodDescriptor* m = s->method(i);
    const Method& w = want.methods[static_cast<size_t>(i)];
    const std::string at = where + "/" + Str(w.name);
    EXPECT_EQ(m->name(), Str(w.name)) << where << ": operation " << i;
    EXPECT_EQ("/" + s->full_name() + "/" + m->name(),
              "/" + Str(package) + "." + Str(want.name) + "/" + Str(w.name))
        << at << ": method path";
    EXPECT_TRUE(SameType(w.request, package, m->input_type()->full_name()))
        << at << ": request " << m->input_type()->full_name();
    EXPECT_TRUE(SameType(w.reply, package, m->output_type()->full_name()))
        << at << ": reply " << m->output_type()->full_name();
    EXPECT_TRUE(KindMatches(m, w.kind)) << at << ": streaming kind";

    // The expected options are built from the table and compared as bytes. An empty scontext
    // leaves the extension unset, which differs from setting it to an empty message.
    pb::MethodOptions options;
    if (w.deprecated) options.set_deprecated(true);
    if (!w.scontext.empty()) {
      EXPECT_TRUE(options.MutableExtension(common::scontext)->ParseFromString(FromHex(w.scontext))) << at;
    }
    EXPECT_EQ(ToHex(m->options().SerializeAsString()), ToHex(options.SerializeAsString()))
        << at << ": method options";
  }
}

// Parses the stored descriptor so that custom options stay unknown fields,
// which keeps their bytes as stored.
std::optional<pb::FileDescriptorProto> ParseRaw(std::string_view raw) {
  // Extensions are looked up in this pool instead of the generated one. As it is empty, the custom
  // options are not recognised and end up in unknown_fields().
  pb::DescriptorPool empty_pool;
  pb::DynamicMessageFactory factory(&empty_pool);
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<int>(raw.size()));
  in.SetExtensionRegistry(&empty_pool, &factory);
  pb::FileDescriptorProto proto;
  // The second condition rejects input on which parsing stopped before the real end of the data.
  if (!proto.MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) return std::nullopt;
  return proto;
}

// Returns "" when the option is absent. Several length-delimited occurrences are joined, which for
// an embedded message equals merging them. A varint becomes decimal text, matching the
// std::to_string used for the expected value.
std::string StoredOption(const pb::UnknownFieldSet& fields, int number) {
  std::string out;
  for (int i = 0; i < fields.field_count(); ++i) {
    const pb::UnknownField& f = fields.field(i);
    if (f.number() != number) continue;
    if (f.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED) out += f.length_delimited();
    if (f.type() == pb::UnknownField::TYPE_VARINT) out += std::to_string(f.varint());
  }
  return out;
}

// Repeats the option checks on the bytes themselves, without help from the generated option types.
void ExpectStoredOptions(const File& want) {
  auto proto = ParseRaw(want.raw);
  ASSERT_TRUE(proto.has_value()) << want.path << ": stored descriptor does not parse";
  EXPECT_EQ(proto->name(), Str(want.path));
  std::map<std::string, std::string> scontext;
  for (const auto& s : want.services) {
    // The round trip through bytes normalises case and spacing, so "0A02" in a table compares
    // equal to "0a 02".
    for (const auto& m : s.methods) scontext[Str(s.name) + "/" + Str(m.name)] = ToHex(FromHex(m.scontext));
  }
  for (const auto& s : proto->service()) {
    for (const auto& m : s.method()) {
      const std::string key = s.name() + "/" + m.name();
      // Indexing adds an empty string for a key the table lacks, so an operation not listed there
      // is expected to have no stored scontext.
      EXPECT_EQ(ToHex(StoredOption(m.options().unknown_fields(), kScontextNumber)), scontext[key])
          << want.path << " " << key << ": stored scontext";
    }
  }
  std::map<std::string, std::string> target;
  for (const auto& m : want.messages) {
    target[Str(m.name)] = m.target_uid_field == 0 ? std::string() : std::to_string(m.target_uid_field);
  }
  std::vector<std::pair<std::string, const pb::DescriptorProto*>> todo;
  for (const auto& m : proto->message_type()) todo.emplace_back(m.name(), &m);
  while (!todo.empty()) {
    // Copies the pair, because pop_back destroys the element and later pushes may move the
    // storage.
    auto [name, m] = todo.back();
    todo.pop_back();
    EXPECT_EQ(StoredOption(m->options().unknown_fields(), kTargetUidFieldNumber), target[name])
        << want.path << " " << name << ": stored target_uid_field";
    // Builds the dotted path under which the table lists nested messages, for example
    // "Outer.Inner".
    for (const auto& n : m->nested_type()) todo.emplace_back(name + "." + n.name(), &n);
  }
}

}  // namespace

// Entry point for the tests. Name lists are compared before the items are looked up, so a missing
// or extra declaration is reported by name even if the lookup then ends the function.
void ExpectFile(const File& want) {
  SCOPED_TRACE(Str(want.path));
  // The generated pool knows only files whose generated code is linked into the program, so a null
  // result can also mean that the binding was not linked.
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(Str(want.path));
  ASSERT_NE(file, nullptr) << want.path << " is not registered";
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), Str(want.package));

  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  std::vector<std::string> want_imports(want.imports.begin(), want.imports.end());
  EXPECT_EQ(imports, want_imports) << "imports";
  EXPECT_EQ(file->public_dependency_count(), 0);
  EXPECT_EQ(file->weak_dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), want.extensions);

  EXPECT_EQ(DeclaredEnums(file, want.package), Listed(want.enums)) << "enums and their order";
  for (const auto& e : want.enums) {
    // The lookup searches the whole pool, so the check on d->file() below makes sure that the type
    // is declared in this definition and not in another one of the same package.
    const pb::EnumDescriptor* d = file->pool()->FindEnumTypeByName(Str(want.package) + "." + Str(e.name));
    ASSERT_NE(d, nullptr) << e.name;
    EXPECT_EQ(d->file(), file) << e.name;
    ExpectEnum(d, e);
  }

  EXPECT_EQ(DeclaredMessages(file, want.package), Listed(want.messages)) << "messages and their order";
  for (const auto& m : want.messages) {
    const pb::Descriptor* d = file->pool()->FindMessageTypeByName(Str(want.package) + "." + Str(m.name));
    ASSERT_NE(d, nullptr) << m.name;
    EXPECT_EQ(d->file(), file) << m.name;
    ExpectMessage(d, m, want.package);
  }

  // Services are matched by index, so the counts must agree before the loop reads want.services.
  ASSERT_EQ(file->service_count(), static_cast<int>(want.services.size())) << "services";
  for (int i = 0; i < file->service_count(); ++i) {
    EXPECT_EQ(file->service(i)->name(), Str(want.services[static_cast<size_t>(i)].name));
    ExpectService(file->service(i), want.services[static_cast<size_t>(i)], want.package);
  }

  // A table without raw bytes skips this pass and is checked through the pool only.
  if (!want.raw.empty()) ExpectStoredOptions(want);
}

// Returns a view, not a copy, so it is valid as long as the table's bytes are. The size is passed
// explicitly because serialized data may contain zero bytes.
std::string_view RawDescriptor(const google::protobuf::internal::DescriptorTable& table) {
  return {table.descriptor, static_cast<size_t>(table.size)};
}

// Drops underscores and raises a lower-case letter that directly follows one:
// "data_mountpoint_total" becomes "dataMountpointTotal". Names without underscores, such as
// "DutyCycle", come back unchanged.
std::string JsonName(std::string_view field_name) {
  std::string out;
  bool upper = false;
  for (char c : field_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Cleared after any other character, so a digit uses up the underscore: "a_1b" becomes "a1b",
    // not "a1B".
    upper = false;
    out += c;
  }
  return out;
}

// Pairs hex digits into bytes and holds the first digit of a pair in high, with -1 meaning that
// none is pending.
std::string FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int high = -1;
  for (char c : hex) {
    int d = digit(c);
    // Other characters are skipped without ending a pair, so "0a 02", "0a02" and "0 a02" all give
    // the same two bytes. A single digit left over at the end adds no byte.
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out += static_cast<char>(high * 16 + d);
      high = -1;
    }
  }
  return out;
}

// Gives lower-case pairs separated by spaces, so failures on binary options stay readable: the
// bytes 10 and 255 become "0a ff".
std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps bytes from 0x80 upwards positive; with a signed char the shift
  // could give a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace protocheck
