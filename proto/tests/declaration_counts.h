// Declarations of one registered definition file, counted as the file list
// counts them: messages with the nested ones and without map entries, enums
// with the nested ones, and the operations of all services by streaming kind.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <ostream>

namespace protocheck {

struct DeclarationCounts {
  int messages = 0;
  int enums = 0;
  int services = 0;
  int unary = 0;
  int server_stream = 0;
  int client_stream = 0;
  int bidi = 0;
  bool operator==(const DeclarationCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DeclarationCounts& c) {
  return out << c.messages << " messages / " << c.enums << " enums, " << c.services
             << " services, operations " << c.unary << "/" << c.server_stream << "/" << c.client_stream << "/"
             << c.bidi;
}

namespace detail {
inline void CountMessage(const google::protobuf::Descriptor* d, DeclarationCounts& c) {
  if (d->options().map_entry()) return;
  ++c.messages;
  c.enums += d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) CountMessage(d->nested_type(i), c);
}
}  // namespace detail

inline DeclarationCounts CountDeclarations(const google::protobuf::FileDescriptor* f) {
  DeclarationCounts c;
  c.enums = f->enum_type_count();
  for (int i = 0; i < f->message_type_count(); ++i) detail::CountMessage(f->message_type(i), c);
  c.services = f->service_count();
  for (int s = 0; s < f->service_count(); ++s) {
    for (int m = 0; m < f->service(s)->method_count(); ++m) {
      const google::protobuf::MethodDescriptor* md = f->service(s)->method(m);
      if (md->client_streaming() && md->server_streaming()) {
        ++c.bidi;
      } else if (md->client_streaming()) {
        ++c.client_stream;
      } else if (md->server_streaming()) {
        ++c.server_stream;
      } else {
        ++c.unary;
      }
    }
  }
  return c;
}

}  // namespace protocheck
