#include "instalvo_options.h"

#include <cstdio>
#include <cstring>

namespace {

// Copies src into a field of `size` bytes when it fits whole; a value cut
// short would install a broken service, so it is never stored in part.
int CopyWhole(char* field, size_t size, const char* src) {
  size_t len = strlen(src);
  if (len >= size) return 0;
  memcpy(field, src, len + 1);
  return 1;
}

// A refusal names what the user wrote (a file name may be of any length), so
// it can be cut to its buffer; it still ends its line.
void EndLine(char* msg) {
  size_t len = strlen(msg);
  if (len > 0 && msg[len - 1] != '\n') msg[len - 1] = '\n';
}

void Refuse(InstalvoSettings* s, const char* what, const char* detail = "") {
  if (s->refusal[0] != '\0') return;  // the first problem is the one reported
  snprintf(s->refusal, sizeof s->refusal, "%s%s\n", what, detail);
  EndLine(s->refusal);
}

void RefuseTooLong(InstalvoSettings* s, const char* what, int limit) {
  if (s->refusal[0] != '\0') return;
  snprintf(s->refusal, sizeof s->refusal, "%s is too long: at most %d characters\n", what, limit);
  EndLine(s->refusal);
}

void SetText(InstalvoSettings* s, char* field, const char* value, const char* what) {
  if (!CopyWhole(field, kTextField, value)) {
    field[0] = '\0';
    RefuseTooLong(s, what, kTextField - 1);
  }
}

// A name with a backslash already names its domain (".\name" included);
// any other name is an account of the local machine.
void SetAccount(InstalvoSettings* s, const char* user, const char* password) {
  if (strchr(user, '\\') != nullptr) {
    SetText(s, s->srvuser, user, "The user name");
  } else if (strlen(user) > kTextField - 3) {
    s->srvuser[0] = '\0';
    RefuseTooLong(s, "The user name", kTextField - 3);
  } else {
    snprintf(s->srvuser, sizeof s->srvuser, ".\\%s", user);
  }
  SetText(s, s->srvpass, password, "The password");
}

void AddParam(InstalvoSettings* s, const char* key, const char* data) {
  if (s->ndat >= kMaxParams) return;
  int i = s->ndat++;
  char label[64];
  if (!CopyWhole(s->datkey[i], kTextField, key)) {
    s->datkey[i][0] = '\0';
    snprintf(label, sizeof label, "The name of parameter %d", i + 1);
    RefuseTooLong(s, label, kTextField - 1);
  }
  if (!CopyWhole(s->datinfo[i], kDataField, data)) {
    s->datinfo[i][0] = '\0';
    snprintf(label, sizeof label, "The data of parameter %d", i + 1);
    RefuseTooLong(s, label, kDataField - 1);
  }
}

// Copies [from, from+len) into a field of `size` bytes; 0 when it does not fit.
int CopySpan(char* field, size_t size, const char* from, size_t len) {
  if (len >= size) return 0;
  memcpy(field, from, len);
  field[len] = '\0';
  return 1;
}

// A parameter file is a text file: as in text mode, a Ctrl-Z ends it (editors
// of old wrote one behind the last line), and nothing after it is read.
constexpr int kEndOfText = 0x1A;

// Reads one line (without its line feed, and without the carriage return of
// a CR LF end) into buf, which holds bufsize bytes. Returns the number of
// characters kept, or -1 at the end of the file with nothing read. *toolong
// is set when the line has more than maxlen characters: the rest of it is
// still read and dropped, so that a long line never turns into two. *ended
// is set at a Ctrl-Z; every later call then finds the end of the file.
long ReadLine(FILE* f, char* buf, size_t bufsize, size_t maxlen, int* toolong, int* ended) {
  size_t n = 0;
  int c = EOF;
  int any = 0;
  *toolong = 0;
  if (*ended) return -1;
  while ((c = getc(f)) != EOF) {
    if (c == kEndOfText) {
      *ended = 1;
      break;
    }
    any = 1;
    if (c == '\n') break;
    if (n + 1 < bufsize) {
      buf[n++] = static_cast<char>(c);
    } else {
      *toolong = 1;
    }
  }
  if (!any) return -1;
  // The file is read as bytes so that it reads the same everywhere; the
  // carriage return of a CR LF pair is not part of the line.
  if (n > 0 && buf[n - 1] == '\r' && !*toolong) --n;
  if (n > maxlen) *toolong = 1;
  buf[n] = '\0';
  return static_cast<long>(n);
}

}  // namespace

void ScanCommandLine(int argc, char* const* argv, InstalvoSettings* s) {
  memset(s, 0, sizeof *s);
  s->confirmation = 1;
  s->srvnamelength = strlen(argv[1]);
  if (CopyWhole(s->srvname, sizeof s->srvname, argv[1])) {
    memcpy(s->srvdisplay, s->srvname, sizeof s->srvdisplay);
  }

  // Every argument after the name is looked at, values too: an option takes
  // its values from the arguments that follow it without consuming them, so
  // a value that begins with "-" also counts as an option.
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') continue;
    int remaining = argc - 1 - i;
    switch (arg[1] | 0x20) {
      case 'r':
        s->removeservice = 1;
        break;
      case 'a':
        s->automatic = 1;
        break;
      case 'y':
        s->confirmation = 0;
        break;
      case 'i':
        s->interact = 1;
        break;
      case 'e':
        if (remaining >= 1) SetText(s, s->srvbinary, argv[i + 1], "The executable path");
        break;
      case 'd':
        if (remaining >= 1) SetText(s, s->srvdisplay, argv[i + 1], "The display name");
        break;
      case 's':
        if (remaining >= 1) SetText(s, s->srvdescription, argv[i + 1], "The description");
        break;
      case 'u':
        if (remaining >= 2) SetAccount(s, argv[i + 1], argv[i + 2]);
        break;
      case 'p':
        if (remaining >= 2) AddParam(s, argv[i + 1], argv[i + 2]);
        break;
      case 'f':
        if (remaining >= 1) ReadParamFile(argv[i + 1], s);
        break;
      default:
        break;  // a hyphen alone or an unknown letter: ignored
    }
  }
}

int CheckSettings(const InstalvoSettings* s, char* msg, size_t msgsize) {
  // Removal needs the name only; creation also writes below the service's
  // key, whose path must hold the name.
  size_t limit = s->removeservice ? kTextField - 1 : kMaxCreatedServiceName;
  if (s->srvnamelength > limit) {
    snprintf(msg, msgsize, "The service name is too long: at most %d characters\n",
             static_cast<int>(limit));
    return 0;
  }
  if (!s->removeservice && s->refusal[0] != '\0') {
    snprintf(msg, msgsize, "%s", s->refusal);
    return 0;
  }
  return 1;
}

LineSplit ParteLinea(char* line, char* key, size_t keysize, char* data, size_t datasize) {
  key[0] = '\0';
  data[0] = '\0';
  size_t len = strlen(line);
  while (len > 0 && line[len - 1] == ' ') line[--len] = '\0';

  const char* p = line;
  while (*p == ' ') ++p;
  if (*p == '\0') return kLineBlank;

  const char* name = nullptr;
  size_t namelen = 0;
  if (*p == '"') {
    name = p + 1;
    const char* close = strchr(name, '"');
    if (close == nullptr) {
      // No closing quote: the name runs to the end of the line.
      namelen = strlen(name);
      p = name + namelen;
    } else {
      namelen = static_cast<size_t>(close - name);
      p = close + 1;
    }
  } else {
    name = p;
    while (*p != '\0' && *p != ' ') ++p;
    namelen = static_cast<size_t>(p - name);
  }
  while (*p == ' ') ++p;

  if (!CopySpan(key, keysize, name, namelen)) {
    key[0] = '\0';
    return kLineNameTooLong;
  }

  // The data is the rest of the (trimmed) line; a pair of quotes around all
  // of it is dropped, and a lone quote gives empty data.
  size_t restlen = strlen(p);
  const char* rest = p;
  if (restlen > 0 && rest[0] == '"' && rest[restlen - 1] == '"') {
    ++rest;
    restlen = restlen >= 2 ? restlen - 2 : 0;
  }
  if (!CopySpan(data, datasize, rest, restlen)) {
    data[0] = '\0';
    return kLineDataTooLong;
  }
  return kLineEntry;
}

int ReadParamFile(const char* path, InstalvoSettings* s) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    Refuse(s, "The parameter file couldn't be opened: ", path);
    return 0;
  }
  char datline[kLineBuffer];
  int ok = 1;
  int lineno = 0;
  int ended = 0;
  while (s->ndat < kMaxParams) {
    int toolong = 0;
    if (ReadLine(f, datline, sizeof datline, kMaxLineLength, &toolong, &ended) < 0) break;
    ++lineno;
    char what[kRefusalSize];
    if (toolong) {
      snprintf(what, sizeof what, "Line %d of %s", lineno, path);
      RefuseTooLong(s, what, kMaxLineLength);
      ok = 0;
      break;
    }
    int i = s->ndat++;
    LineSplit r = ParteLinea(datline, s->datkey[i], kTextField, s->datinfo[i], kDataField);
    s->datblank[i] = r == kLineBlank;
    if (r == kLineNameTooLong || r == kLineDataTooLong) {
      int name = r == kLineNameTooLong;
      snprintf(what, sizeof what, "The %s in line %d of %s", name ? "name" : "data", lineno, path);
      RefuseTooLong(s, what, name ? kTextField - 1 : kDataField - 1);
      ok = 0;
      break;
    }
  }
  if (ferror(f)) {
    Refuse(s, "The parameter file couldn't be read: ", path);
    ok = 0;
  }
  fclose(f);
  return ok;
}
