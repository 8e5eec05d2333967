// Pointer and string lists, whole-file streams, line reading and IPv4
// sockets.
#ifndef CORECLASSES_CORECLASSES_H
#define CORECLASSES_CORECLASSES_H

#include <netinet/in.h>
#include <sys/types.h>

#include "jstrings/jstrings.h"

// Scratch buffer shared by file loading, socket reads and compression.
const int FILEBUF_SIZE = 200000;
extern char filebuf[FILEBUF_SIZE];

// Live-object counters.
extern int clist;
extern int cstringlist;
extern int cstream;

// Socket traffic totals over the whole process.
extern int gotbytes;
extern int sentbytes;

class TList {
 public:
  TList();
  ~TList();
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  void Add(void* p);
  void Insert(int index, void* p);
  void Remove(void* p);
  void Delete(int index);
  int indexOf(const void* p) const;
  void pack();
  void Clear();
  // Out of range hands out a slot shared by all lists.
  void*& operator[](int index);
  int getSize() const;

  int count;

 private:
  bool Reserve(int needed);

  void** buf;
  int capacity;
};

class TJStringList {
 public:
  TJStringList();
  ~TJStringList();
  TJStringList(const TJStringList&) = delete;
  TJStringList& operator=(const TJStringList&) = delete;

  void Add(const JString& str);
  void Assign(TJStringList* list);
  void Delete(int index);
  int indexOf(const JString& str) const;
  void Clear();
  void SetCommaText(JString str);
  JString operator[](int index) const;
  // The entry itself, for readers that must not copy; null out of range.
  const JString* at(int index) const;
  int getSize() const;

  int count;

 private:
  bool Reserve(int needed);

  JString** buf;
  int capacity;
};

// The largest file that LoadFromFile takes under an ordinary name.
const int STREAM_ORDINARY_LIMIT = 63999;
// The largest file any load takes: what a stream can hold.
const int STREAM_WHOLE_LIMIT = JSTRING_MAX;

class TStream {
 public:
  TStream();
  ~TStream();
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  void Write(JString str);
  int Read(void* Buffer, int Count);
  // Ordinary files above STREAM_ORDINARY_LIMIT load as empty; the account
  // list, the bulk import and the weapons list load at any size up to
  // STREAM_WHOLE_LIMIT. Anything but a regular file (symlinks are
  // followed), a file that cannot be read whole and one whose memory
  // cannot be had load as empty too; nothing waits on a FIFO.
  void LoadFromFile(const JString& filename);
  // Loads the whole file whatever its name, with the same checks.
  void LoadFromFileWhole(const JString& filename);
  // LoadFromFileWhole for files that must be read whole or not at all: 0
  // when a regular file was read whole; otherwise the stream is empty and
  // the errno value says why (ENOENT when there is no file, EISDIR for a
  // directory, EINVAL for any other file that is not regular, EFBIG, ENOMEM,
  // or the read's own error; EIO when fewer bytes came than it held).
  int LoadRegularFileWhole(const JString& filename);
  // Replaces the file atomically; false leaves the old content in place.
  bool SaveToFile(const JString& filename, mode_t mode = 0664);
  JString toJString() const;
  int getSize() const;

  int Position;
  int Size;
  JString buf;

 private:
  void Load(const JString& filename, bool whole);
};

JString readLine(TStream* data);
// The length of the line at the front of size bytes as readLine takes it: a
// line feed ends it, with a carriage return before it dropped, unless a
// zero byte comes first, which makes the rest of the bytes one line. *next
// is where the following line starts.
size_t LineLength(const char* data, size_t size, size_t* next);

// Values of TSocket::error, the last failure.
enum SocketError : int {
  SOCKET_OK = 0,
  SOCKET_NO_SOCKET = 1,  // no host text, no socket, or a name that does not resolve
  SOCKET_CONNECT_FAILED = 2,
  SOCKET_BIND_FAILED = 3,
  SOCKET_CLOSED = 4
};

class TSocket {
 public:
  TSocket();
  ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  void Connect(const JString& server, int port, bool blocked);
  void Bind(int port, bool blocking, bool useudp);
  TSocket* Accept();
  JString Read();
  int Send(const JString& str);
  void Close();
  void SetNonBlocking();
  JString GetIP();

  int sock;
  int error;
  bool block;
  sockaddr_in udpsender;
  unsigned int ip;

 private:
  bool udp;
  bool hasudpsender;
};

#endif
