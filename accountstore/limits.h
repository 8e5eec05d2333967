// Size limits for the files the web site can write into cgi-bin. A file
// above its limit is refused with a log line, not loaded.
#ifndef ACCOUNTSTORE_LIMITS_H
#define ACCOUNTSTORE_LIMITS_H

// newaccounts.txt, warpaccounts.txt and their claimed names. They are read
// a call's budget at a time through a window, never whole, so a flood of
// any size up to this loses no line; the limit is where a file's lines
// would no longer be counted in an int, and keeps out sparse giants.
const long REQUEST_FILE_LIMIT = 0x7ffffffe;

// cgi-bin/ipbanned.txt: 65,536 lines of the longest dotted address, or
// some 20,000 with a comment each. A changed list is read and parsed
// again at the next check, so this bounds what a rewrite can cost one call.
const long BANLIST_FILE_LIMIT = 1L << 20;

// One ReadNewAccounts or ReadWarpAccounts call applies at most
// IMPORT_CALL_LINES request lines, starts none once it has read
// IMPORT_CALL_BYTES of request files, and past the first
// IMPORT_CALL_MIN_LINES lines starts none after IMPORT_CALL_MS
// milliseconds, so that a slow disk still lets every call go on; the rest
// of a claimed file waits for the next call. Every line counts for the
// bytes and the time, whether it is applied, dropped or empty, and the end
// of a line too long is looked for within the bytes and the time too. The
// account files one call writes, and how far its claims are applied, are
// then synced together, which takes some milliseconds more; a call that
// met only empty lines syncs nothing but a new claim's progress. About
// what one game tick can spare, and a few dozen lines is more than a busy
// web site sends between two calls; the bytes are some 580 requests of the
// longest kind, or four lines of the longest readable, and skipping that
// many empty lines takes some 5 ms.
const int IMPORT_CALL_LINES = 32;
const int IMPORT_CALL_MIN_LINES = 16;
const int IMPORT_CALL_MS = 20;
const long IMPORT_CALL_BYTES = 256L << 10;

#endif
