// The file listing of a snapshot, read from the index inside its archive.
#include <nlohmann/json.hpp>

#include "storage/dirs.h"
#include "storage/store.h"
#include "storage/zip_reader.h"

namespace storage {
namespace {

// Only the buffer's starting capacity; it grows when a longer line comes.
constexpr size_t kFirstLineBuffer = 1024;
// Bounds the unfinished line held in memory, so an archive cannot make the reader buffer without
// end.
constexpr size_t kMaxLine = 1 << 20;
constexpr int kMaxEntries = 10000;

// Members the record lacks are ignored; missing ones stay zero; a member of
// the wrong type fails the line.
core::Result<FileIndexEntry> decodeLine(const std::string& line) {
  // With exceptions off, a parse failure comes back as a discarded value; an empty line ends here
  // too.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return core::New("invalid JSON");
  // A bare null gives an empty record, which FileIndex then refuses for its empty path.
  if (j.is_null()) return FileIndexEntry{};
  if (!j.is_object()) return core::New("a file index line is not an object");
  FileIndexEntry e;
  for (auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    if (key == "path" || key == "type") {
      if (!value.is_string()) return core::New("\"" + key + "\" is not a string");
      (key == "path" ? e.Path : e.Type) = value.get<std::string>();
    } else if (key == "size") {
      if (!value.is_number_integer()) return core::New("\"size\" is not an integer");
      // Must come before the conversion: 9223372036854775808 fits uint64_t but would turn negative
      // as int64_t.
      if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return core::New("\"size\" is out of range");
      }
      e.Size = value.get<int64_t>();
    } else if (key == "modified") {
      if (!value.is_string()) return core::New("\"modified\" is not a string");
      auto t = core::ParseTime(value.get<std::string>());
      if (!t) return t.error();
      e.Modified = *t;
    }
  }
  return e;
}

// Reads lines ended by "\n" (a "\r" before it dropped); the last line may
// lack its "\n".
class LineReader {
 public:
  // Keeps a reference, so the entry reader must outlive this object.
  explicit LineReader(ZipEntryReader& r) : r_(r) { buf_.reserve(kFirstLineBuffer); }

  // False at the end.
  core::Result<bool> Next(std::string* line) {
    // Each turn tries the buffer first and reads more only when no whole line is left in it.
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        *line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      if (buf_.size() - pos_ > kMaxLine) return core::New("file index line too long");
      // Text left without a newline is the last line: "a\nb" gives "a", "b", then false, while
      // "a\n" gives "a", then false.
      if (eof_) {
        if (pos_ == buf_.size()) return false;
        *line = buf_.substr(pos_);
        pos_ = buf_.size();
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      // Drops the lines already handed out, so the buffer holds just the unfinished one and pos_
      // starts over.
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[16384];
      auto n = r_.Read(chunk, sizeof chunk);
      if (!n) return n.error();
      // Only marks the end; the next turn still hands out what the buffer holds.
      if (*n == 0) eof_ = true;
      buf_.append(chunk, *n);
    }
  }

 private:
  ZipEntryReader& r_;
  std::string buf_;
  // Start of the text not yet handed out; never past the end of buf_.
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

// Shared with ExportData. The descriptor moves into the ZipReader, so nothing is left to close
// here.
core::Result<std::unique_ptr<ZipReader>> Store::openArchive(const std::string& folder) const {
  auto archive = resolve(folder + "/snapshot.zip");
  if (!archive) return archive.error();
  auto fd = openForReading(*archive);
  if (!fd) return fd.error();
  return ZipReader::Open(std::move(*fd));
}

core::Result<std::vector<FileIndexEntry>> Store::FileIndex(const std::string& folder, int limit) const {
  // A limit outside 1 to 10000 means the maximum: 0, -1 and 20000 all give 10000, while 5 stays 5.
  int effective = (limit >= 1 && limit <= kMaxEntries) ? limit : kMaxEntries;
  auto reader = openArchive(folder);
  if (!reader) return reader.error();
  ZipReader& zr = **reader;
  // Count() is one past the last entry and stands for "not found" below.
  uint64_t index = zr.Count();
  for (uint64_t i = 0; i < zr.Count(); ++i) {
    std::string name = zr.Name(i);
    // Checked before the name is compared, so an unsafe name ahead of the index refuses the
    // archive.
    if (!safeZipPath(name)) return core::New("unsafe archive entry");
    if (name == "_snapshot/file-index.jsonl") {
      index = i;
      break;
    }
  }
  if (index == zr.Count()) return core::New("file index is missing");
  auto entry = zr.OpenEntry(index);
  if (!entry) return entry.error();

  std::vector<FileIndexEntry> out;
  LineReader lines(**entry);
  std::string line;
  // The limit is tested before a line is read, so lines past it are neither decoded nor able to
  // fail the call.
  while (static_cast<int>(out.size()) < effective) {
    auto more = lines.Next(&line);
    if (!more) return more.error();
    if (!*more) break;
    auto e = decodeLine(line);
    if (!e) return core::Wrap("read file index", e.error());
    // The path is judged as the archive name it stands for: "../x" becomes "appvar/../x", which is
    // not clean. Empty needs its own test, since "appvar/" alone would pass as a folder name.
    if (e->Path.empty() || !safeZipPath("appvar/" + e->Path)) return core::New("unsafe file index path");
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace storage
