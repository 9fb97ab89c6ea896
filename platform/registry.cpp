/*
 * Keeps a tree of named, typed values in one text file that several processes can share. The
 * getters take a Snapshot under a shared lock and search that copy; the changing calls hand a
 * lambda to Mutate, which loads, changes and saves under the exclusive lock. Store is the form in
 * memory, and Serialize and Parse turn it into text and back. Lookups go by lower-case names, with
 * the first spelling kept beside them. Mutate must lock before it loads, or one process could
 * overwrite another's change.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {

namespace {

// Store file layout, one record a line, every field after the tag prefixed
// with '=' and percent-escaped:
//   tarvel-registry 1
//   K =<key path>
//   D =<name> =<8 hex digits>
//   S =<name> =<text>
//   B =<name> =<hex bytes>
//   end
// Values belong to the key record before them. A file without the closing
// "end" line is treated as damaged.
constexpr const char* kHeader = "tarvel-registry 1";
constexpr const char* kTrailer = "end";

std::mutex g_overrideMutex;
std::string g_override;

// Folds ASCII letters only, whatever the locale, so the other bytes of UTF-8 text pass unchanged.
// The length stays the same, which SubKeys relies on to cut the stored spelling.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Splits on '\' and drops empty components, so "A\\B\\" and "A\B" are one key.
std::vector<std::string> SplitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : key) {
        if (c == '\\') {
            if (!cur.empty()) parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

std::string JoinKey(const std::vector<std::string>& parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    return out;
}

std::string NormalKey(const std::string& key) {
    auto parts = SplitKey(key);
    return JoinKey(parts, parts.size());
}

struct NamedValue {
    std::string name;  // stored spelling
    RegValue value;
};

struct Key {
    std::string path;                        // stored spelling
    std::map<std::string, NamedValue> values;  // by lower-case name
};

// All keys by lower-case path; the root ("") is implicit.
struct Store {
    // A stored key has its ancestors stored too: Ensure adds them, and DeleteKey takes a key's
    // whole subtree with it. SubKeys depends on this to list a level without looking deeper.
    std::map<std::string, Key> keys;

    // Creates the key and its missing ancestors: A\B\C adds a, a\b and a\b\c. Keys already there
    // keep their spelling. The key needs at least one component, as k would otherwise stay null;
    // callers check that first.
    Key& Ensure(const std::string& key) {
        auto parts = SplitKey(key);
        Key* k = nullptr;
        for (size_t n = 1; n <= parts.size(); ++n) {
            std::string spelled = JoinKey(parts, n);
            auto [it, inserted] = keys.try_emplace(Lower(spelled));
            if (inserted) it->second.path = spelled;
            k = &it->second;
        }
        return *k;
    }
    // The pointer is good only as long as this Store and the key in it. An empty key yields null.
    Key* Find(const std::string& key) {
        auto it = keys.find(Lower(NormalKey(key)));
        return it == keys.end() ? nullptr : &it->second;
    }
};

// ---- encoding ------------------------------------------------------------

std::string Escape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "=";
    for (unsigned char c : s) {
        // Spaces and newlines separate fields and records, and '%' starts an escape, so none may
        // appear raw: "a b%" becomes "=a%20b%25". Bytes above 0x7F stay as they are.
        if (c <= 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Unescape(std::string_view field, std::string* out) {
    if (field.empty() || field[0] != '=') return false;
    out->clear();
    for (size_t i = 1; i < field.size(); ++i) {
        if (field[i] != '%') {
            *out += field[i];
            continue;
        }
        // Two digits must follow the '%'. In "=%4" it is at index 1, and 1 + 2 reaches the size of
        // 3, so the field is refused.
        if (i + 2 >= field.size()) return false;
        int hi = HexDigit(field[i + 1]), lo = HexDigit(field[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string HexBytes(const RegBinary& b) {
    static const char* hex = "0123456789abcdef";
    std::string out = "=";
    for (uint8_t c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool ParseHexBytes(std::string_view field, RegBinary* out) {
    if (field.empty() || field[0] != '=' || (field.size() - 1) % 2) return false;
    out->clear();
    for (size_t i = 1; i < field.size(); i += 2) {
        int hi = HexDigit(field[i]), lo = HexDigit(field[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

std::string Serialize(const Store& s) {
    std::string out = kHeader;
    out += '\n';
    char buf[16];
    // The map's order puts a parent before its subkeys. Parse needs that to keep spellings: if the
    // subkey came first, Ensure would create the parent with the spelling used in the subkey's
    // path.
    for (const auto& [lk, key] : s.keys) {
        out += "K " + Escape(key.path) + '\n';
        for (const auto& [ln, v] : key.values) {
            if (const DWORD* d = std::get_if<DWORD>(&v.value)) {
                // Parse demands exactly eight digits; 255 gives "=000000ff". With the ending null
                // that takes 10 of buf's 16 bytes.
                std::snprintf(buf, sizeof buf, "=%08x", *d);
                out += "D " + Escape(v.name) + ' ' + buf + '\n';
            } else if (const std::string* t = std::get_if<std::string>(&v.value)) {
                out += "S " + Escape(v.name) + ' ' + Escape(*t) + '\n';
            } else {
                out += "B " + Escape(v.name) + ' ' + HexBytes(std::get<RegBinary>(v.value)) + '\n';
            }
        }
    }
    out += kTrailer;
    out += '\n';
    return out;
}

// The views point into the caller's text, which must outlive them. Two spaces in a row yield an
// empty field, and Parse refuses such a line. Even an empty line yields one field, so f[0] exists.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> f;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string_view::npos) sp = line.size();
        f.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    return f;
}

// False when the text is not a complete store file.
bool Parse(const std::string& text, Store* out) {
    // On failure *out may hold the records read so far, so Mutate and Snapshot clear it.
    out->keys.clear();
    std::string_view rest(text);
    bool sawHeader = false, sawTrailer = false;
    Key* current = nullptr;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return false;  // cut short
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (sawTrailer) return false;
        if (!sawHeader) {
            if (line != kHeader) return false;
            sawHeader = true;
            continue;
        }
        if (line == kTrailer) {
            sawTrailer = true;
            continue;
        }
        auto f = Fields(line);
        if (f[0] == "K" && f.size() == 2) {
            std::string path;
            if (!Unescape(f[1], &path) || NormalKey(path) != path || path.empty()) return false;
            // Map entries stay put when others are added, so the pointer remains valid while later
            // records are read.
            current = &out->Ensure(path);
            continue;
        }
        if (!current || f.size() != 3 || f[0].size() != 1) return false;
        NamedValue v;
        if (!Unescape(f[1], &v.name)) return false;
        switch (f[0][0]) {
            case 'D': {
                if (f[2].size() != 9 || f[2][0] != '=') return false;
                DWORD d = 0;
                for (size_t i = 1; i < 9; ++i) {
                    int h = HexDigit(f[2][i]);
                    if (h < 0) return false;
                    d = (d << 4) | static_cast<DWORD>(h);
                }
                v.value = d;
                break;
            }
            case 'S': {
                std::string t;
                if (!Unescape(f[2], &t)) return false;
                v.value = std::move(t);
                break;
            }
            case 'B': {
                RegBinary b;
                if (!ParseHexBytes(f[2], &b)) return false;
                v.value = std::move(b);
                break;
            }
            default:
                return false;
        }
        // Taken before v is moved from. If a name comes twice under one key, the later record
        // wins.
        std::string lname = Lower(v.name);
        current->values[lname] = std::move(v);
    }
    // Without this check, a file cut off exactly at the end of a line would pass as complete.
    return sawTrailer;
}

// ---- file access ---------------------------------------------------------

std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool MakeFolders(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (folder != "/" && folder != "." && !MakeFolders(ParentOf(folder))) return false;
    // Another process may create the folder after the stat above, so EEXIST counts as success.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Holds a flock on a separate file for the life of the object. The store file cannot carry the
// lock itself: Save replaces it by rename, so a waiter would end up with a lock on the old file.
// The constructor reports failure only through held().
class FileLock {
public:
    FileLock(const std::string& storePath, bool exclusive, bool create) {
        std::string lockPath = storePath + ".lock";
        if (create && !MakeFolders(ParentOf(storePath))) return;
        // Never through a symbolic link, and only a regular file of our own:
        // a planted link must not get its target created or opened.
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0),
                     0600);
        struct stat st {};
        // A failed open is reported only for a symbolic link; other causes just leave fd_ at -1.
        // The remaining checks use the open descriptor, so they judge the very file that gets
        // locked.
        const char* problem = fd_ < 0 ? (errno == ELOOP ? "is a symbolic link" : nullptr)
                              : ::fstat(fd_, &st) != 0 ? "cannot be examined"
                              : !S_ISREG(st.st_mode)   ? "is not a regular file"
                              : st.st_uid != ::geteuid() ? "belongs to another user"
                                                         : nullptr;
        if (problem) {
            std::fprintf(stderr, "tarvel: the settings lock file %s %s; the settings are not saved.\n", lockPath.c_str(),
                         problem);
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) return;
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Missing, which Load also returns for an empty file, lets Mutate start a new store. Error stops
// it, so an unreadable file is not replaced by an empty one.
enum class ReadResult { Missing, Ok, Damaged, Error };

ReadResult ReadAll(const std::string& path, std::string* text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Error;
    text->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::Error;
        }
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ReadResult::Ok;
}

ReadResult Load(const std::string& path, Store* store) {
    std::string text;
    ReadResult r = ReadAll(path, &text);
    if (r != ReadResult::Ok) return r;
    if (text.empty()) return ReadResult::Missing;
    return Parse(text, store) ? ReadResult::Ok : ReadResult::Damaged;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes a new file and renames it over the old one, so a reader finds either whole version. The
// temporary file is in the same folder because rename cannot cross file systems. The fsync comes
// before the rename, or a crash could leave the name on incomplete data.
bool Save(const std::string& path, const Store& store) {
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, Serialize(store)) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. The new file is already in place, so a
    // failure here does not change the result.
    int dir = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Read-modify-write under the exclusive lock. `change` returns false to leave
// the file untouched.
template <class F>
bool Mutate(const std::string& path, F change) {
    // The lock is held until return, across load, change and save. The result is true also when
    // change found nothing to do.
    if (path.empty()) return false;
    FileLock lock(path, true, true);
    if (!lock.held()) return false;
    Store store;
    ReadResult r = Load(path, &store);
    if (r == ReadResult::Error) return false;
    if (r == ReadResult::Damaged) {
        store.keys.clear();
        // Keep what was there for inspection before it is replaced.
        if (::rename(path.c_str(), (path + ".corrupt").c_str()) != 0) return false;
    }
    bool changed = change(store);
    // After damage the store is saved even if nothing changed, because the rename above left no
    // file at path.
    if (!changed && r != ReadResult::Damaged) return true;
    return Save(path, store);
}

Store Snapshot(const std::string& path) {
    Store store;
    if (path.empty()) return store;
    struct stat st;
    // Without the folder there is no store; returning here keeps a mere read from creating folders
    // through FileLock.
    if (::stat(ParentOf(path).c_str(), &st) != 0) return store;
    FileLock lock(path, false, true);
    // Missing, damaged and unreadable files all read as an empty store. A damaged one stays in
    // place until Mutate moves it aside.
    if (Load(path, &store) != ReadResult::Ok) store.keys.clear();
    return store;
}

std::string HomeFolder() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

}  // namespace

std::string Registry::DefaultPath() {
    if (const char* p = std::getenv("TARVEL_REGISTRY"); p && *p) return p;
    const char* x = std::getenv("XDG_CONFIG_HOME");
    std::string config = (x && *x == '/') ? std::string(x) : HomeFolder() + "/.config";
    return config + "/tarvel/registry";
}

// Affects only objects default-constructed afterwards, as the constructor copies the path. An
// empty path drops the override.
void Registry::SetPathOverride(const std::string& path) {
    std::lock_guard<std::mutex> l(g_overrideMutex);
    g_override = path;
}

Registry::Registry() {
    {
        std::lock_guard<std::mutex> l(g_overrideMutex);
        path_ = g_override;
    }
    if (path_.empty()) path_ = DefaultPath();
}

Registry::Registry(std::string path) : path_(std::move(path)) {}

bool Registry::SetValue(const std::string& key, const std::string& name, const RegValue& value) {
    if (NormalKey(key).empty()) return false;
    return Mutate(path_, [&](Store& s) {
        Key& k = s.Ensure(key);
        // An existing value keeps its first spelling, while its data and type are replaced.
        auto [it, inserted] = k.values.try_emplace(Lower(name));
        if (inserted) it->second.name = name;
        it->second.value = value;
        return true;
    });
}

std::optional<RegValue> Registry::GetValue(const std::string& key, const std::string& name) const {
    Store s = Snapshot(path_);
    Key* k = s.Find(key);
    if (!k) return std::nullopt;
    auto it = k->values.find(Lower(name));
    if (it == k->values.end()) return std::nullopt;
    return it->second.value;
}

std::optional<std::string> Registry::GetString(const std::string& key, const std::string& name) const {
    auto v = GetValue(key, name);
    // A value of another type counts as absent; nothing is converted.
    if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
    return std::get<std::string>(*v);
}

std::optional<DWORD> Registry::GetDword(const std::string& key, const std::string& name) const {
    auto v = GetValue(key, name);
    if (!v || !std::holds_alternative<DWORD>(*v)) return std::nullopt;
    return std::get<DWORD>(*v);
}

std::optional<RegBinary> Registry::GetBinary(const std::string& key, const std::string& name) const {
    auto v = GetValue(key, name);
    if (!v || !std::holds_alternative<RegBinary>(*v)) return std::nullopt;
    return std::get<RegBinary>(*v);
}

bool Registry::KeyExists(const std::string& key) const {
    if (NormalKey(key).empty()) return true;
    Store s = Snapshot(path_);
    return s.Find(key) != nullptr;
}

bool Registry::CreateKey(const std::string& key) {
    if (NormalKey(key).empty()) return false;
    return Mutate(path_, [&](Store& s) {
        // An existing key is not a failure: returning false only skips the rewrite, and Mutate
        // still reports true.
        if (s.Find(key)) return false;
        s.Ensure(key);
        return true;
    });
}

bool Registry::DeleteKey(const std::string& key) {
    std::string norm = Lower(NormalKey(key));
    if (norm.empty()) return false;  // never the whole store
    return Mutate(path_, [&](Store& s) {
        bool changed = s.keys.erase(norm) > 0;
        std::string prefix = norm + '\\';
        // The subkeys form one run in the sorted map, starting at prefix. Its closing backslash
        // spares a\bc when a\b is deleted. The run need not follow the key directly, since a\b!x
        // sorts between a\b and a\b\c, hence the separate search.
        for (auto it = s.keys.lower_bound(prefix); it != s.keys.end() && it->first.starts_with(prefix);) {
            it = s.keys.erase(it);
            changed = true;
        }
        return changed;
    });
}

bool Registry::DeleteValue(const std::string& key, const std::string& name) {
    if (NormalKey(key).empty()) return false;
    return Mutate(path_, [&](Store& s) {
        Key* k = s.Find(key);
        // A key or value that is not there counts as already deleted, so the call still returns
        // true.
        return k && k->values.erase(Lower(name)) > 0;
    });
}

std::vector<std::string> Registry::SubKeys(const std::string& key) const {
    std::vector<std::string> out;
    Store s = Snapshot(path_);
    std::string norm = Lower(NormalKey(key));
    std::string prefix = norm.empty() ? std::string() : norm + '\\';
    for (auto it = s.keys.lower_bound(prefix); it != s.keys.end() && it->first.starts_with(prefix); ++it) {
        std::string_view rest = std::string_view(it->first).substr(prefix.size());
        if (rest.empty() || rest.find('\\') != std::string_view::npos) continue;
        const std::string& spelled = it->second.path;
        // Cuts the last component from the stored spelling: for Software\Tarvel under software,
        // rest is "tarvel", and 15 - 6 = 9 is where "Tarvel" starts.
        out.push_back(spelled.substr(spelled.size() - rest.size()));
    }
    return out;
}

}  // namespace platform
