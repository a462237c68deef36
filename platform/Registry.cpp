/*
 * Keeps an in-memory registry tree loaded from one text file and implements the Reg* calls on it.
 * Every call goes through WalkKey, which takes the single mutex, reloads the tree when the
 * configured file path changed, and turns the handle into a key path; handles map to paths, not to
 * tree nodes. Changes run through Modify, which writes the whole tree to the file atomically and
 * rolls the tree back if that fails, or, while a RegistryBatch is open on the thread, leaves the
 * write to the outermost Commit. Names are matched ignoring case but stored as first spelled.
 */
#include "platform/Registry.h"
#include "platform/PlatformText.h"
#include "platform/RegistryBatch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using velmoran::platform::FromUtf8;
using velmoran::platform::ToUtf8;

namespace {

// The first line of the file; ParseFile rejects a file starting with anything else.
const char REGISTRY_FILE_HEADER[] = "velmoran registry 1";
// Environment variable naming the registry file; it overrides the default location.
const char REGISTRY_PATH_VARIABLE[] = "VELMORAN_REGISTRY";

// Orders names by the towlower of each code unit, then by length, so map lookups ignore case:
// "CLSID" and "clsid" are one key.
struct CaseLess
{
    bool operator()(const std::wstring& a, const std::wstring& b) const
    {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            wint_t x = std::towlower(a[i]), y = std::towlower(b[i]);
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

// data holds the raw bytes as given to RegSetValueExW; the default value has an empty name.
struct RegValue
{
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// name keeps the spelling the key was created with; a later lookup may spell it differently and
// still compare equal in the maps.
struct RegKey
{
    std::wstring name;
    std::map<std::wstring, RegKey, CaseLess> subkeys;
    std::map<std::wstring, RegValue, CaseLess> values;
};

// Names from a root down, such as {HKEY_CLASSES_ROOT, CLSID}; a path of size 1 is a root.
typedef std::vector<std::wstring> KeyPath;

// Shared by all threads and guarded by lock. loadedPath is the file top was read from; unreadable
// blocks every change when that file exists but could not be read or parsed. handles maps each
// open handle number to its key path.
struct RegistryState
{
    std::mutex lock;
    RegKey top;  // its subkeys are the roots
    std::string loadedPath;
    bool unreadable = false;
    std::map<uintptr_t, KeyPath> handles;
    // Each new handle takes this number, which then advances by 4.
    uintptr_t nextHandle = 0x30030;
};

// Allocated once and never deleted, so it stays usable during static destruction.
RegistryState& GetRegistryState()
{
    static RegistryState* state = new RegistryState;
    return *state;
}

// A batch of this thread: changes wait for its end to be written.
thread_local int t_batchDepth = 0;
// t_batchDirty is set once a change succeeds in the batch; t_batchBefore and t_batchPath hold the
// tree and file from before its first change, for rollback and checking in Commit.
thread_local bool t_batchDirty = false;
thread_local RegKey t_batchBefore;
thread_local std::string t_batchPath;

// The predefined root handles map to their long names; any other handle gives null and must be
// found in handles.
const wchar_t* RootName(HKEY hKey)
{
    if (hKey == HKEY_CLASSES_ROOT)
        return L"HKEY_CLASSES_ROOT";
    if (hKey == HKEY_CURRENT_USER)
        return L"HKEY_CURRENT_USER";
    if (hKey == HKEY_LOCAL_MACHINE)
        return L"HKEY_LOCAL_MACHINE";
    return nullptr;
}

// VELMORAN_REGISTRY wins when set and non-empty; otherwise XDG_CONFIG_HOME when it is an absolute
// path, else HOME/.config, or ./.config without HOME; the file is velmoran/registry under that
// base.
std::string RegistryPath()
{
    const char* configured = std::getenv(REGISTRY_PATH_VARIABLE);
    if (configured != nullptr && *configured != '\0')
        return configured;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config != nullptr && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : ".") + "/.config";
    }
    return base + "/velmoran/registry";
}

// Creates the missing directories of path, readable by the owner only.
void MakeParentDirectories(const std::string& path)
{
    // Starts at index 1 to skip a leading slash; each prefix ending before a slash is created with
    // failures such as an existing directory ignored, and the last component, the file, is not.
    // Example: /h/u/.config/velmoran/registry makes /h, /h/u, /h/u/.config and
    // /h/u/.config/velmoran.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

// UTF-8 with bytes up to space, percent, backslash and DEL written as %XX, so a token holds no
// whitespace for the line reader and no raw backslash for EncodePath. The leading = keeps even an
// empty name a non-empty token: "a b" becomes "=a%20b" and "" becomes "=".
std::string Encode(const std::wstring& text)
{
    std::string utf8 = ToUtf8(text);
    std::string out = "=";
    for (unsigned char c : utf8) {
        if (c <= 0x20 || c == '%' || c == '\\' || c == 0x7f) {
            char escape[4];
            std::snprintf(escape, sizeof(escape), "%%%02X", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Reverses Encode: the leading = is required and each percent must be followed by two hex digits;
// invalid UTF-8 after unescaping becomes U+FFFD.
bool Decode(const std::string& token, std::wstring* text)
{
    if (token.empty() || token[0] != '=')
        return false;
    std::string utf8;
    for (size_t i = 1; i < token.size(); ++i) {
        if (token[i] != '%') {
            utf8 += token[i];
            continue;
        }
        if (i + 2 >= token.size())
            return false;
        char hex[3] = {token[i + 1], token[i + 2], '\0'};
        char* end = nullptr;
        long value = std::strtol(hex, &end, 16);
        if (end != hex + 2)
            return false;
        utf8 += static_cast<char>(value);
        i += 2;
    }
    *text = FromUtf8(utf8);
    return true;
}

// Joins the encoded parts with raw backslashes under a single =, so {HKEY_CLASSES_ROOT, CLSID}
// gives "=HKEY_CLASSES_ROOT\CLSID"; backslashes inside names are already escaped.
std::string EncodePath(const KeyPath& path)
{
    std::string out;
    for (const std::wstring& part : path) {
        out += out.empty() ? "" : "\\";
        out += Encode(part).substr(1);
    }
    return "=" + out;
}

// Splits at raw backslashes and decodes each part; an empty body or any empty part fails, so a
// decoded path has at least one part.
bool DecodePath(const std::string& token, KeyPath* path)
{
    if (token.size() < 2 || token[0] != '=')
        return false;
    path->clear();
    size_t start = 1;
    while (true) {
        size_t end = token.find('\\', start);
        std::wstring part;
        if (!Decode("=" + token.substr(start, end == std::string::npos ? std::string::npos : end - start), &part) ||
            part.empty())
            return false;
        path->push_back(part);
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

// Null when any part of the path is missing; an empty path gives top.
RegKey* FindKey(RegKey& top, const KeyPath& path)
{
    RegKey* key = &top;
    for (const std::wstring& part : path) {
        auto it = key->subkeys.find(part);
        if (it == key->subkeys.end())
            return nullptr;
        key = &it->second;
    }
    return key;
}

// Creates missing keys along the path, naming each with the path's spelling only when it is new.
RegKey& MakeKey(RegKey& top, const KeyPath& path)
{
    RegKey* key = &top;
    for (const std::wstring& part : path) {
        RegKey& child = key->subkeys[part];
        if (child.name.empty())
            child.name = part;
        key = &child;
    }
    return *key;
}

// Depth-first over the tree: every key, empty ones included, gets a key line so it survives
// reloading, then one value line per value with its name, decimal type and hex data after =. path
// holds the current key path and is restored on return; top itself writes no line.
void WriteKey(std::ostringstream& out, const RegKey& key, KeyPath& path)
{
    if (!path.empty()) {
        std::string encoded = EncodePath(path);
        out << "key " << encoded << "\n";
        for (const auto& entry : key.values) {
            const RegValue& value = entry.second;
            out << "value " << encoded << " " << Encode(value.name) << " " << value.type << " =";
            for (BYTE b : value.data) {
                char hex[3];
                std::snprintf(hex, sizeof(hex), "%02x", b);
                out << hex;
            }
            out << "\n";
        }
    }
    for (const auto& entry : key.subkeys) {
        path.push_back(entry.second.name);
        WriteKey(out, entry.second, path);
        path.pop_back();
    }
}

// Reads the header, then one key or value line each with blank lines skipped; any malformed line
// fails the whole file. A value line creates its key when no key line came first.
bool ParseFile(const std::string& text, RegKey* top)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != REGISTRY_FILE_HEADER)
        return false;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::istringstream fields(line);
        std::string kind, pathToken;
        fields >> kind >> pathToken;
        KeyPath path;
        if (!DecodePath(pathToken, &path))
            return false;
        if (kind == "key") {
            MakeKey(*top, path);
            continue;
        }
        std::string nameToken, dataToken;
        DWORD type = 0;
        if (kind != "value" || !(fields >> nameToken >> type >> dataToken) || dataToken.empty() ||
            dataToken[0] != '=' || (dataToken.size() - 1) % 2 != 0)
            return false;
        RegValue value;
        if (!Decode(nameToken, &value.name))
            return false;
        value.type = type;
        for (size_t i = 1; i < dataToken.size(); i += 2) {
            char hex[3] = {dataToken[i], dataToken[i + 1], '\0'};
            char* end = nullptr;
            long byte = std::strtol(hex, &end, 16);
            if (end != hex + 2)
                return false;
            value.data.push_back(static_cast<BYTE>(byte));
        }
        MakeKey(*top, path).values[value.name] = value;
    }
    return true;
}

// Writes a fresh temporary beside the file and renames it over the file, so the file on disk holds
// either the old or the whole new text. Short writes and EINTR are retried, the data is synced
// before the rename, and the temporary is removed on any failure.
bool SaveFile(const std::string& path, const RegKey& top)
{
    std::ostringstream out;
    out << REGISTRY_FILE_HEADER << "\n";
    KeyPath keyPath;
    WriteKey(out, top, keyPath);
    std::string text = out.str();
    MakeParentDirectories(path);
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());  // created 0600
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0;
    size_t written = 0;
    while (ok && written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(name.data(), path.c_str()) == 0)
        return true;
    unlink(name.data());
    return false;
}

// Makes the tree the one of the file now configured. Under the lock.
void EnsureLoaded(RegistryState& state)
{
    // The tree is reloaded only on a changed path, so edits made to the same file from outside are
    // not seen.
    std::string path = RegistryPath();
    if (path == state.loadedPath)
        return;
    state.loadedPath = path;
    state.top = RegKey();
    state.unreadable = false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty registry, made on first use; one that
        // cannot be opened is not written over.
        if (errno == ENOENT)
            SaveFile(path, state.top);
        else
            state.unreadable = true;
        return;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Loops until end of file or an error other than EINTR, leaving n at 0 or negative.
    while ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // A read error or malformed text leaves an empty tree marked unreadable, so Modify will not
    // save over the file.
    if (n < 0 || !ParseFile(text, &state.top)) {
        state.top = RegKey();
        state.unreadable = true;
    }
}

// The full path of hKey, or an error.
LSTATUS Resolve(RegistryState& state, HKEY hKey, KeyPath* path)
{
    // A root resolves even when absent from the tree.
    if (const wchar_t* root = RootName(hKey)) {
        *path = KeyPath{root};
        return ERROR_SUCCESS;
    }
    auto it = state.handles.find(reinterpret_cast<uintptr_t>(hKey));
    if (it == state.handles.end())
        return ERROR_INVALID_HANDLE;
    *path = it->second;
    return ERROR_SUCCESS;
}

// Splits subKey at backslashes and skips empty parts, so doubled, leading or trailing backslashes
// add nothing; a null or empty subKey adds nothing. Any part longer than MAX_REGISTRY_KEY_NAME
// fails.
bool AppendSubKey(KeyPath* path, LPCWSTR subKey)
{
    if (subKey == nullptr)
        return true;
    std::wstring text(subKey);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(L'\\', start);
        std::wstring part = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (part.size() > MAX_REGISTRY_KEY_NAME)
            return false;
        if (!part.empty())
            path->push_back(part);
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    return true;
}

// Runs change on the tree; keeps it only when the file took it.
template <class Change>
LSTATUS Modify(RegistryState& state, Change change)
{
    // No change is made while the file could not be read, so it is never overwritten.
    if (state.unreadable)
        return ERROR_READ_FAULT;
    // Inside a batch the change stays in memory; the snapshot is taken before each change while
    // the batch is not yet dirty, so it reflects the tree before the first successful one.
    if (t_batchDepth > 0) {
        if (!t_batchDirty) {
            t_batchBefore = state.top;
            t_batchPath = state.loadedPath;
        }
        LSTATUS status = change();
        t_batchDirty = t_batchDirty || status == ERROR_SUCCESS;
        return status;
    }
    // Outside a batch the whole tree is copied so a failed save can restore it.
    RegKey before = state.top;
    LSTATUS status = change();
    if (status != ERROR_SUCCESS)
        return status;
    if (!SaveFile(state.loadedPath, state.top)) {
        state.top = before;
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

// The handle records only the path, so after its key is deleted later calls find it missing, and
// find it again if the key is recreated.
HKEY NewHandle(RegistryState& state, const KeyPath& path)
{
    uintptr_t handle = state.nextHandle;
    state.nextHandle += 4;
    state.handles[handle] = path;
    return reinterpret_cast<HKEY>(handle);
}

std::wstring ValueKey(LPCWSTR name)
{
    return name != nullptr ? std::wstring(name) : std::wstring();
}

// count is in characters without the terminating NUL, which must also fit: for "CLSID" a count of
// 5 gives ERROR_MORE_DATA and 5, a count of 6 copies six characters and sets 5. A null buffer only
// reports the length.
LSTATUS CopyOut(const std::wstring& text, LPWSTR buffer, LPDWORD count)
{
    if (count == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (buffer == nullptr || *count <= text.size()) {
        *count = static_cast<DWORD>(text.size());
        return ERROR_MORE_DATA;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    *count = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

// Whether a walk needs the file readable before it starts; a change finds out in Modify.
enum class Walk { READ, WRITE };

// Every call's way from a handle to its key path: under the lock, on the
// file now configured.
template <class Visit>
LSTATUS WalkKey(HKEY hKey, Walk walk, Visit visit)
{
    RegistryState& state = GetRegistryState();
    std::lock_guard<std::mutex> guard(state.lock);
    EnsureLoaded(state);
    // A reader of an unreadable file gets ERROR_READ_FAULT at once; a writer goes on and is
    // stopped in Modify or by a missing key.
    if (walk == Walk::READ && state.unreadable)
        return ERROR_READ_FAULT;
    KeyPath path;
    LSTATUS status = Resolve(state, hKey, &path);
    if (status != ERROR_SUCCESS)
        return status;
    return visit(state, path);
}

// The key at path, or the answer for its absence: a root missing from the
// tree gets rootMissing, any other key was deleted.
LSTATUS ExistingKey(RegistryState& state, const KeyPath& path, LSTATUS rootMissing, RegKey** key)
{
    *key = FindKey(state.top, path);
    if (*key != nullptr)
        return ERROR_SUCCESS;
    return path.size() == 1 ? rootMissing : ERROR_KEY_DELETED;
}

// The type is reported when asked; without a size pointer nothing else is. Otherwise the size is
// set to the value's length, and data is copied only when a buffer is given and its room is
// enough, else ERROR_MORE_DATA.
LSTATUS CopyValueOut(const RegValue& value, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpType != nullptr)
        *lpType = value.type;
    if (lpcbData == nullptr)
        return ERROR_SUCCESS;
    DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(value.data.size());
    if (lpData == nullptr)
        return ERROR_SUCCESS;
    if (room < value.data.size())
        return ERROR_MORE_DATA;
    if (!value.data.empty())
        std::memcpy(lpData, value.data.data(), value.data.size());
    return ERROR_SUCCESS;
}

// The entry at index in one of the key's maps (subkeys or values), in their order.
template <class Entries, class Copy>
LSTATUS EnumEntry(HKEY hKey, DWORD index, Entries RegKey::*entries, Copy copy)
{
    // A root missing from the tree enumerates as empty. Entries come in case-insensitive name
    // order, and index n is reached by stepping over n entries.
    return WalkKey(hKey, Walk::READ, [&](RegistryState& state, const KeyPath& path) {
        RegKey* key = nullptr;
        LSTATUS status = ExistingKey(state, path, ERROR_NO_MORE_ITEMS, &key);
        if (status != ERROR_SUCCESS)
            return status;
        if (index >= (key->*entries).size())
            return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
        auto it = (key->*entries).begin();
        std::advance(it, index);
        return copy(it->second);
    });
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM, void*, PHKEY phkResult,
                        LPDWORD lpdwDisposition)
{
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return WalkKey(hKey, Walk::WRITE, [&](RegistryState& state, KeyPath& path) {
        // A non-root handle whose key was deleted cannot create beneath it.
        if (path.size() > 1 && FindKey(state.top, path) == nullptr)
            return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        if (!AppendSubKey(&path, lpSubKey))
            return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
        // Only a missing key is a change; opening an existing one writes nothing.
        bool existed = FindKey(state.top, path) != nullptr;
        if (!existed) {
            LSTATUS status = Modify(state, [&] {
                MakeKey(state.top, path);
                return static_cast<LSTATUS>(ERROR_SUCCESS);
            });
            if (status != ERROR_SUCCESS)
                return status;
        }
        if (lpdwDisposition != nullptr)
            *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
        *phkResult = NewHandle(state, path);
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // A READ walk, so an unreadable file fails the open even for a root.
    return WalkKey(hKey, Walk::READ, [&](RegistryState& state, KeyPath& path) {
        if (!AppendSubKey(&path, lpSubKey))
            return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
        // A root exists even while nothing is stored under it.
        if (path.size() > 1 && FindKey(state.top, path) == nullptr)
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        *phkResult = NewHandle(state, path);
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

// Root handles are not in handles and need no closing; an unknown or already closed handle gives
// ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY hKey)
{
    if (RootName(hKey) != nullptr)
        return ERROR_SUCCESS;
    RegistryState& state = GetRegistryState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.handles.erase(reinterpret_cast<uintptr_t>(hKey)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (lpData == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    if (lpValueName != nullptr && std::wcslen(lpValueName) > MAX_REGISTRY_VALUE_NAME)
        return ERROR_INVALID_PARAMETER;
    return WalkKey(hKey, Walk::WRITE, [&](RegistryState& state, const KeyPath& path) {
        return Modify(state, [&] {
            // Writing under a root adds the root to the tree when absent; any other key must still
            // exist.
            RegKey* key = path.size() == 1 ? &MakeKey(state.top, path) : FindKey(state.top, path);
            if (key == nullptr)
                return static_cast<LSTATUS>(ERROR_KEY_DELETED);
            // A null name is the default value. An existing value matching ignoring case is
            // overwritten and takes the new spelling as its name.
            RegValue& value = key->values[ValueKey(lpValueName)];
            value.name = ValueKey(lpValueName);
            value.type = dwType;
            value.data.assign(lpData, lpData + cbData);
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        });
    });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    // A data buffer needs a size to check its room against.
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    return WalkKey(hKey, Walk::READ, [&](RegistryState& state, const KeyPath& path) {
        RegKey* key = nullptr;
        LSTATUS status = ExistingKey(state, path, ERROR_FILE_NOT_FOUND, &key);
        if (status != ERROR_SUCCESS)
            return status;
        auto it = key->values.find(ValueKey(lpValueName));
        if (it == key->values.end())
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        return CopyValueOut(it->second, lpType, lpData, lpcbData);
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return WalkKey(hKey, Walk::WRITE, [&](RegistryState& state, const KeyPath& path) {
        RegKey* key = nullptr;
        LSTATUS status = ExistingKey(state, path, ERROR_FILE_NOT_FOUND, &key);
        if (status != ERROR_SUCCESS)
            return status;
        // A missing value is reported without a change, so no save is attempted.
        if (key->values.count(ValueKey(lpValueName)) == 0)
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        return Modify(state, [&] {
            FindKey(state.top, path)->values.erase(ValueKey(lpValueName));
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        });
    });
}

namespace {

// Removes the key at path; with tree false only when it has no subkeys, else ERROR_ACCESS_DENIED.
// Values never block the delete.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree)
{
    return WalkKey(hKey, Walk::WRITE, [&](RegistryState& state, KeyPath& path) {
        if (!AppendSubKey(&path, lpSubKey))
            return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
        RegKey* key = FindKey(state.top, path);
        if (key == nullptr)
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        if (!tree && !key->subkeys.empty())
            return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
        return Modify(state, [&] {
            if (path.size() == 1) {
                // A root stays; what is under it goes.
                *FindKey(state.top, path) = RegKey{path[0], {}, {}};
            } else {
                KeyPath parent(path.begin(), path.end() - 1);
                FindKey(state.top, parent)->subkeys.erase(path.back());
            }
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        });
    });
}

}  // namespace

// A subkey name is required, so hKey itself cannot be deleted with this call.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (lpSubKey == nullptr || *lpSubKey == L'\0')
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (lpSubKey != nullptr && *lpSubKey != L'\0')
        return DeleteKey(hKey, lpSubKey, true);
    // Everything under hKey, which itself stays.
    return WalkKey(hKey, Walk::WRITE, [&](RegistryState& state, const KeyPath& path) {
        // A root absent from the tree already has nothing under it.
        if (FindKey(state.top, path) == nullptr)
            return static_cast<LSTATUS>(path.size() == 1 ? ERROR_SUCCESS : ERROR_KEY_DELETED);
        return Modify(state, [&] {
            RegKey* key = FindKey(state.top, path);
            key->subkeys.clear();
            key->values.clear();
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        });
    });
}

// Names are reported as first spelled; the unnamed class and time outputs are left untouched.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR, LPDWORD, void*)
{
    return EnumEntry(hKey, dwIndex, &RegKey::subkeys,
                     [&](const RegKey& subkey) { return CopyOut(subkey.name, lpName, lpcchName); });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData)
{
    // The data is copied before the name, so a buffer too small for the data returns
    // ERROR_MORE_DATA without the name.
    return EnumEntry(hKey, dwIndex, &RegKey::values, [&](const RegValue& value) {
        LSTATUS status = CopyValueOut(value, lpType, lpData, lpcbData);
        if (status != ERROR_SUCCESS)
            return status;
        return CopyOut(value.name, lpValueName, lpcchValueName);
    });
}

namespace velmoran {
namespace platform {

// Each batch raises this thread's depth; only the outermost Commit saves.
RegistryBatch::RegistryBatch()
{
    ++t_batchDepth;
}

// A batch not yet committed commits on destruction, and its result is then lost.
RegistryBatch::~RegistryBatch()
{
    if (!m_committed)
        Commit();
}

// A second Commit returns true and does nothing. An inner batch, or one with no successful change,
// returns true without writing. The outermost saves the tree once and restores the snapshot if
// that fails; when the configured file changed since the batch began, it returns false and writes
// nothing.
bool RegistryBatch::Commit()
{
    if (m_committed)
        return true;
    m_committed = true;
    if (--t_batchDepth > 0 || !t_batchDirty)
        return true;
    t_batchDirty = false;
    RegistryState& state = GetRegistryState();
    std::lock_guard<std::mutex> guard(state.lock);
    // The file may have been switched meanwhile: the run belongs to the one it began on.
    if (state.loadedPath != t_batchPath)
        return false;
    bool saved = SaveFile(state.loadedPath, state.top);
    if (!saved)
        state.top = t_batchBefore;
    t_batchBefore = RegKey();
    return saved;
}

}  // namespace platform
}  // namespace velmoran
