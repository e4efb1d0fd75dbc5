/*
 * Builds the fallback scope and lists the JSON members of the scope records. A full scope shrinks
 * to its mode and revision, since empty lists and an empty summary are omitted.
 */
#include "domain/scope.h"

#include "domain/fields.h"

namespace domain {

namespace {
using fields::Like;
}  // namespace

BackupScope DefaultScope() {
  BackupScope scope;
  scope.Mode = kScopeFull;
  // Revisions count from 1; the field's own default of 0 would fall outside that range.
  scope.Revision = 1;
  return scope;
}

template <class M>
void Members(M& m, Like<M, BackupScope>& v) {
  m.Always("mode", v.Mode);
  m.Omit("directories", v.Directories);
  m.Omit("files", v.Files);
  m.Always("revision", v.Revision);
  m.Omit("summary", v.Summary);
}

DOMAIN_JSON(BackupScope)

template <class M>
void Members(M& m, Like<M, ScopeEntry>& v) {
  m.Always("path", v.Path);
  m.Always("type", v.Type);
  m.Always("size", v.Size);
  m.Always("sqlite", v.SQLite);
  m.Always("selectable", v.Selectable);
}

DOMAIN_JSON(ScopeEntry)

template <class M>
void Members(M& m, Like<M, BackupScopeCatalog>& v) {
  fields::PageMembers(m, v);
}

DOMAIN_JSON(BackupScopeCatalog)

}  // namespace domain
