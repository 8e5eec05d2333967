// The web site's request files, new accounts and warps: their claims and
// what their lines do to the registry, through the writer once it runs.
#ifndef ACCOUNTSTORE_WEBIMPORT_H
#define ACCOUNTSTORE_WEBIMPORT_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "accountstore/internal/claimedfile.h"

namespace accountstore::internal {

class AccountWriter;
class ErrorReport;
class Registry;

// With the writer: the warp lines applied whose request has not moved on,
// with the account file each fenced (empty for none). A later call passes
// over them.
class AppliedWarps {
 public:
  // A line by its claimed name, claim and offsets.
  struct Line {
    std::string file;
    long long claim = 0;
    off_t start = 0;
    off_t end = 0;
    bool operator<(const Line& o) const;
  };
  bool Has(const Line& line) const { return fences_.count(line) > 0; }
  void Add(const Line& line, std::string fence) { fences_[line] = std::move(fence); }
  // The line's request moved on: it goes; true, with what it fenced, when
  // it was there.
  bool Take(const Line& line, std::string* fence);
  size_t size() const { return fences_.size(); }
  bool empty() const { return fences_.empty(); }
  // The lines' fences, non-empty ones, which they hold no more.
  std::vector<std::string> LiftFences();

 private:
  std::map<Line, std::string> fences_;
};

class WebImport {
 public:
  // The request files are those of the writer's directory.
  WebImport(Registry* registry, AccountWriter* writer);

  // ReadNewAccounts and ReadWarpAccounts, past the read-only mode.
  void ReadNew(ErrorReport* report);
  void ReadWarps(ErrorReport* report);
  // With the writer: the warps applied whose requests have not moved on
  // are made durable and their requests moved on, so that the saves held
  // behind them can go (a flush).
  void SettleWarps();

 private:
  Registry* registry_;
  AccountWriter* writer_;
  // Their descriptors, how far each claim is applied, and which refused
  // files have been logged.
  ClaimedFile newrequests_;
  ClaimedFile warprequests_;
  AppliedWarps applied_;
};

}  // namespace accountstore::internal

#endif
