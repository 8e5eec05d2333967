/*
 * Formats the log lines of one call and passes them through Send, which enforces the limit. With
 * 13 lines, 10 go out and the destructor adds "3 more lines not logged".
 */
#include "accountstore/internal/errorreport.h"

#include <cstdio>

#include "accountstore/accountstore.h"

namespace accountstore::internal {

namespace {

const int QUOTED_MAX = 64;

}  // namespace

ErrorReport::~ErrorReport() {
  if (unsent_ == 0) return;
  // Goes straight to the log, since Send, already at its limit, would only count this line too.
  ServerFrame->toerrorlog(JString((std::to_string(unsent_) + " more lines not logged").c_str()));
}

void ErrorReport::Line(const char* file, int number, const std::string& reason) {
  Send(std::string(file) + " line " + std::to_string(number) + ": " + reason);
}

void ErrorReport::File(const char* file, const std::string& reason) {
  Send(std::string(file) + ": " + reason);
}

void ErrorReport::OutOfSpace(const IoResult& failure, const std::string& after) {
  if (!failure.outofspace() || outofspace_) return;
  outofspace_ = true;
  File(failure.file.c_str(), Describe(failure) + "; " + after);
}

void ErrorReport::Send(const std::string& text) {
  if (sent_ >= ERROR_LINES_MAX) {
    unsent_++;
    return;
  }
  sent_++;
  ServerFrame->toerrorlog(JString(text.c_str()));
}

std::string ErrorReport::Quoted(const JString& text) {
  std::string out = "\"";
  const int n = text.length() < QUOTED_MAX ? text.length() : QUOTED_MAX;
  for (int i = 0; i < n; i++) {
    // Unsigned, so that bytes from 128 up are not taken for negative values below 32; they pass
    // unchanged. A tab becomes \x09.
    const unsigned char c = static_cast<unsigned char>(text.text()[i]);
    if (c < 32 || c == 127 || c == '\\' || c == '"') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // The limit counts bytes of the input, so 64 control bytes still give 256 characters between the
  // quotes.
  if (text.length() > QUOTED_MAX) out += "...";
  return out + "\"";
}

}  // namespace accountstore::internal
