// fendra manifest: the manifest's change sets as the engine replays them,
// one line per set, read straight from the file (a directory a killed
// process left is read as it is).
#include <fmt/format.h>

#include "fendra/manifest.h"
#include "fendra/options/compression_checksum.h"
#include "tools/fendra/commands.h"
#include "tools/fendra/common.h"
#include "tools/fendra/engine_dir.h"

namespace fendra::tool {

namespace {

constexpr std::string_view kUsage =
    "usage: fendra manifest DIR\n"
    "One line per change set: its offset in MANIFEST, then its changes (create\n"
    "table ID at level L with its compression and data key id, or delete table\n"
    "ID). A last line tells where the whole change sets end and what follows.\n";

// Every op other than DELETE is worded as a create. A delete shows only the table ID.
std::string changeText(const fendrapb4::ManifestChange& c) {
  if (c.op() == fendrapb4::ManifestChange::DELETE) return fmt::format("delete {}", c.id());
  return fmt::format(
      "create {} level {} compression {} key {}", c.id(), c.level(),
      options::CompressionTypeName(static_cast<options::CompressionType>(c.compression())),
      c.key_id());
}

}  // namespace

int RunManifest(std::span<char* const> argv) {
  int exit = kExitOK;
  auto args = ParseCommand(kUsage, argv, {}, 1, 1, &exit);
  // ParseCommand has already chosen the exit status when it returns no arguments.
  if (!args) return exit;
  // The manifest is never encrypted: no key needed.
  auto d = engineDir::Open(args->positional[0], "", /*withRegistry=*/false);
  if (!d.ok()) return Fail(d.status().message(), kExitUsage);
  auto m = (*d)->ReadManifest();
  // A failure here means no image at all, hence the usage status; damage found part-way arrives in
  // m->err below, next to the records that could be read.
  if (!m.ok()) return Fail(m.status().message(), kExitUsage);
  for (const manifestImage::record& r : m->records) {
    std::string line = fmt::format("@{}:", r.offset);
    // The first change follows the colon after a space, later ones after "; ", as in "@16: delete
    // 4; delete 5".
    const char* sep = " ";
    for (const auto& c : r.changes.changes()) {
      line += sep + changeText(c);
      sep = "; ";
    }
    if (r.changes.changes().empty()) line += " (no changes)";
    Out(line + "\n");
  }
  std::string end =
      fmt::format("{} change sets, {} bytes; tables {} (created {}, deleted {})", m->records.size(),
                  m->size, m->state.Tables.size(), m->state.Creations, m->state.Deletions);
  // The change sets and totals are printed before the error, so damage further on does not hide
  // what was read; the exit status then reports problems.
  if (!m->err.ok()) {
    Out(end + "\n");
    return Fail(fmt::format("MANIFEST:{}: {}", m->errOffset, m->err.message()), kExitProblems);
  }
  // A torn tail is only mentioned and the status stays kExitOK. With size 120 and validLength 100
  // the line ends in "a torn tail of 20 bytes at offset 100".
  if (m->validLength < m->size) {
    end += fmt::format("; a torn tail of {} bytes at offset {}", m->size - m->validLength,
                       m->validLength);
  }
  Out(end + "\n");
  return kExitOK;
}

}  // namespace fendra::tool
