/*
 * Turns records into JSON text and back, and turns the exceptions raised on reading into
 * core::Result errors. Decode parses the text and passes the value to DecodeValue, which runs the
 * record's from_json; both report through DecodeFailure, so their error texts start with "decode
 * JSON: ". The templates are defined here and not in the header, so other sources can link only
 * against the record types instantiated at the end.
 */
#include "domain/codec.h"

#include <new>

#include "core/json.h"
#include "domain/catalog.h"
#include "domain/fields.h"
#include "domain/jobs.h"
#include "domain/operations.h"
#include "domain/plans.h"
#include "domain/queue.h"
#include "domain/scope.h"

namespace domain {

namespace {

// nlohmann prefixes its messages with a tag such as
// "[json.exception.parse_error.101] "; the rest is what a reader needs.
std::string Untagged(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    size_t end = text.find("] ");
    // The match starts at the bracket, so adding 2 drops "] " as well:
    // "[json.exception.parse_error.101] parse error at" becomes "parse error at".
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

core::Error DecodeFailure(const std::string& detail) { return core::New("decode JSON: " + detail); }

}  // namespace

template <class T>
std::string Encode(const T& record) {
  return core::EncodeJSON(fields::Json(record));
}

template <class T>
core::Result<T> DecodeValue(const nlohmann::ordered_json& value) {
  try {
    // Filled locally, so a record that fails halfway is dropped and the caller gets only the
    // error.
    T out{};
    from_json(value, out);
    return out;
  } catch (const fields::DecodeError& e) {
    // DecodeError is not an nlohmann exception and needs its own handler; its text carries no tag
    // to strip.
    return DecodeFailure(e.what());
  } catch (const nlohmann::json::exception& e) {
    return DecodeFailure(Untagged(e.what()));
  } catch (const std::bad_alloc&) {
    return DecodeFailure("out of memory");
  }
}

template <class T>
core::Result<T> Decode(std::string_view text) {
  fields::Json value;
  try {
    value = fields::Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return DecodeFailure(Untagged(e.what()));
  } catch (const std::bad_alloc&) {
    return DecodeFailure("out of memory");
  }
  return DecodeValue<T>(value);
}

// Every record with a JSON form.
#define DOMAIN_CODEC(Type)                                                   \
  template std::string Encode<Type>(const Type&);                            \
  template core::Result<Type> Decode<Type>(std::string_view);                \
  template core::Result<Type> DecodeValue<Type>(const nlohmann::ordered_json&);

// A type left out of this list still compiles in its callers but fails when linking.
DOMAIN_CODEC(ApplicationInstance)
DOMAIN_CODEC(DatabaseFinding)
DOMAIN_CODEC(SyncStatus)
DOMAIN_CODEC(BackupScope)
DOMAIN_CODEC(ScopeEntry)
DOMAIN_CODEC(BackupScopeCatalog)
DOMAIN_CODEC(BackupJob)
DOMAIN_CODEC(Snapshot)
DOMAIN_CODEC(SnapshotFile)
DOMAIN_CODEC(SnapshotPage)
DOMAIN_CODEC(StorageSummary)
DOMAIN_CODEC(BackupPlan)
DOMAIN_CODEC(PlanTarget)
DOMAIN_CODEC(PlanInput)
DOMAIN_CODEC(PlanPauseReason)
DOMAIN_CODEC(RetryPolicy)
DOMAIN_CODEC(RetentionPolicy)
DOMAIN_CODEC(BackupBatch)
DOMAIN_CODEC(BackupTask)
DOMAIN_CODEC(TaskAttempt)
DOMAIN_CODEC(Settings)
DOMAIN_CODEC(Alert)
DOMAIN_CODEC(AuditEntry)
DOMAIN_CODEC(Event)
DOMAIN_CODEC(Overview)
DOMAIN_CODEC(AlertPage)
DOMAIN_CODEC(AuditPage)
DOMAIN_CODEC(BatchPage)
DOMAIN_CODEC(TaskPage)

}  // namespace domain
