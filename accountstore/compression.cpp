/*
 * Compresses and decompresses whole strings with zlib, using filebuf as the output area for both,
 * so a result larger than FILEBUF_SIZE fails. Empty input and failure alike give an empty string.
 */
#include <zlib.h>

#include "accountstore/accountstore.h"

namespace {

// The zlib output lands in filebuf; only what it produced is copied out.
JString FromFilebuf(uLongf clen) {
  JString out;
  if (clen >= 1 && clen <= static_cast<uLongf>(FILEBUF_SIZE)) {
    out.addbuffer(filebuf, static_cast<int>(clen));
  }
  return out;
}

}  // namespace

JString CompressBuf(const JString& arr) {
  if (arr.length() == 0) return JString();
  // Going in, the room in filebuf; coming back, the bytes zlib produced.
  uLongf clen = FILEBUF_SIZE;
  const int err =
      compress(reinterpret_cast<Bytef*>(filebuf), &clen, reinterpret_cast<const Bytef*>(arr.text()),
               static_cast<uLong>(arr.length()));
  if (err != Z_OK) return JString();
  return FromFilebuf(clen);
}

JString DecompressBuf(const JString& arr) {
  if (arr.length() == 0) return JString();
  uLongf clen = FILEBUF_SIZE;
  const int err =
      uncompress(reinterpret_cast<Bytef*>(filebuf), &clen,
                 reinterpret_cast<const Bytef*>(arr.text()), static_cast<uLong>(arr.length()));
  if (err != Z_OK) {
    // Output that outgrows filebuf is logged here as Z_BUF_ERROR, -5.
    if (ServerFrame) ServerFrame->toerrorlog(JString("Decompress error: ") + err);
    return JString();
  }
  return FromFilebuf(clen);
}
