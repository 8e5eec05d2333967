// One JSON document. Every text in it went through Shown, so it is ASCII
// whatever bytes the names hold; only the backslashes and quotes that
// Shown itself writes need escaping here.
#include <cstdio>
#include <string>

#include "accountcheck/report.h"

namespace {

std::string Json(const std::string& ascii) {
  std::string out = "\"";
  for (char c : ascii) {
    // Without the cast, a byte above 127 could be negative where char is signed, and %04X would
    // print eight digits, too many for hex.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) {
      // Never from Shown; kept valid all the same.
      char hex[8];
      snprintf(hex, sizeof hex, "\\u%04X", u);
      out += hex;
      continue;
    }
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Any status other than 0 and 1 counts as damage; a run that could not finish never gets here,
// since WriteJsonFailure writes its own status.
const char* StatusOf(int exit) {
  switch (exit) {
    case 0:
      return "ok";
    case 1:
      return "warning";
    default:
      return "damage";
  }
}

}  // namespace

void WriteJsonReport(const RunSummary& run, const Findings& findings, FILE* out) {
  const int exit = findings.ExitStatus();
  fprintf(out, "{\n  \"directory\": %s,\n  \"live\": %s,\n",
          Json(Escaped(run.dir, PATH_SHOWN_MAX)).c_str(), run.live ? "true" : "false");
  fprintf(out, "  \"entries\": %ld,\n  \"account_files\": %ld,\n  \"passed\": %ld,\n", run.entries,
          run.accountfiles, run.passed);
  fprintf(out, "  \"status\": \"%s\",\n  \"exit\": %d,\n  \"problems\": %ld,\n", StatusOf(exit),
          exit, findings.Total());
  // The key is there only when a baseline was read, so a reader can tell "none accepted" from "no
  // baseline".
  if (run.baseline) fprintf(out, "  \"accepted\": %ld,\n", run.accepted);
  fprintf(out, "  \"findings\": [");
  // Kinds without findings are skipped, so the comma depends on whether a kind was written, not on
  // i: if kinds 0 and 1 are empty, kind 2 still starts without one.
  bool first = true;
  for (size_t i = 0; i < KIND_COUNT; i++) {
    const Kind kind = static_cast<Kind>(i);
    if (findings.count(kind) == 0) continue;
    const KindInfo& info = InfoOf(kind);
    // The id goes out unescaped and must hold no quote or backslash; the title goes through Json.
    fprintf(out, "%s\n    {\"kind\": \"%s\", \"severity\": \"%s\", \"title\": %s, \"count\": %ld,",
            first ? "" : ",", info.id, info.severity == Severity::kDamage ? "damage" : "warning",
            Json(info.title).c_str(), findings.count(kind));
    first = false;
    fprintf(out, "\n     \"examples\": [");
    const auto& examples = findings.examples(kind);
    for (size_t k = 0; k < examples.size(); k++) {
      fprintf(out, "%s%s", k ? ", " : "", Json(examples[k]).c_str());
    }
    fprintf(out, "],\n     \"items\": [");
    const auto& items = findings.items(kind);
    for (size_t k = 0; k < items.size(); k++) {
      const Item& item = items[k];
      fprintf(out,
              "%s\n      {\"kind\": \"%s\", \"severity\": \"%s\", \"file\": %s, \"line\": %s, "
              "\"name\": %s, \"reason\": %s}",
              k ? "," : "", info.id, info.severity == Severity::kDamage ? "damage" : "warning",
              Json(item.file).c_str(), item.line > 0 ? std::to_string(item.line).c_str() : "null",
              item.name.empty() ? "null" : Json(item.name).c_str(), Json(item.reason).c_str());
    }
    fprintf(out, "%s]}", items.empty() ? "" : "\n     ");
  }
  // With no findings this closes the array on its own line, as [].
  fprintf(out, "%s]\n}\n", first ? "" : "\n  ");
}

// The reason can quote raw bytes from an argument, so it is escaped before Json quotes it.
void WriteJsonFailure(const std::string& why) {
  printf("{\"status\": \"unknown\", \"exit\": 3, \"error\": %s}\n",
         Json(Escaped(why, PATH_SHOWN_MAX)).c_str());
}
