/*
 * Runs a registry script in three passes: Cut splits the text into words, Replace substitutes
 * %NAME% inside each word, and Parser turns the words into a tree of roots, keys and values. Only
 * after the whole script parses does RegisterKey or UnregisterKey walk that tree through the Reg*
 * calls, inside one RegistryBatch so the changes are saved together. A parse or replacement
 * failure therefore writes nothing, while a registry failure midway keeps what was already
 * applied.
 */
#include "platform/Registrar.h"
#include "platform/Registry.h"
#include "platform/RegistryBatch.h"
#include "platform/WinBase.h"

#include <cwctype>
#include <string>
#include <vector>

namespace {

// One script word; a quoted word is never punctuation, so '{' or 'val' written in quotes is plain
// text.
struct Word
{
    std::wstring text;
    bool quoted = false;
    bool Is(const wchar_t* punctuation) const { return !quoted && text == punctuation; }
};

// A value from the script; type decides whether SetValue writes text or number.
struct ScriptValue
{
    std::wstring name;
    DWORD type = REG_SZ;
    std::wstring text;
    DWORD number = 0;
};

// The optional word before a key name; PLAIN when none is given.
enum class Mark
{
    PLAIN,
    NO_REMOVE,
    FORCE_REMOVE,
    DELETE
};

// defaultValue counts only when hasDefault is set by "= s ..." or "= d ..."; values come from val
// lines in the key's block and keys from nested keys, both in script order.
struct ScriptKey
{
    Mark mark = Mark::PLAIN;
    std::wstring name;
    bool hasDefault = false;
    ScriptValue defaultValue;
    std::vector<ScriptValue> values;
    std::vector<ScriptKey> keys;
};

struct ScriptRoot
{
    HKEY root;
    std::vector<ScriptKey> keys;
};

// Compares code unit by code unit after towlower, so the lengths must match exactly; used for
// replacement names.
bool SameIgnoringCase(const std::wstring& a, const wchar_t* b)
{
    size_t n = std::wcslen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    }
    return true;
}

// Whitespace separates words; a quote opens a quoted word in which two quotes stand for one, so
// 'It''s' gives It's. An unquoted word ends at whitespace or a quote, so braces and '=' are
// separate words only when spaced apart. Returns false only for an unclosed quote.
bool Cut(const std::wstring& script, std::vector<Word>* words)
{
    size_t i = 0;
    while (i < script.size()) {
        if (std::iswspace(script[i])) {
            ++i;
            continue;
        }
        Word word;
        if (script[i] == L'\'') {
            word.quoted = true;
            ++i;
            while (true) {
                if (i >= script.size())
                    return false;  // an unclosed quote
                if (script[i] == L'\'') {
                    if (i + 1 < script.size() && script[i + 1] == L'\'') {
                        word.text += L'\'';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                word.text += script[i++];
            }
        } else {
            while (i < script.size() && !std::iswspace(script[i]) && script[i] != L'\'')
                word.text += script[i++];
        }
        words->push_back(word);
    }
    return true;
}

// Builds the result in out and stores it only on success, so a failure leaves the word as it was.
// %NAME% takes the first replacement whose name matches ignoring case, and a null value inserts
// nothing; a percent with no closing one, or an unknown name, fails. Example: "%APPID%x" with
// APPID = "{A}" gives "{A}x".
bool Replace(std::wstring* text, const RegistrarReplacement* replacements, UINT count)
{
    std::wstring out;
    size_t i = 0;
    while (i < text->size()) {
        if ((*text)[i] != L'%') {
            out += (*text)[i++];
            continue;
        }
        // The next percent closes the name, so "%%" gives an empty name and one percent sign
        // below.
        size_t end = text->find(L'%', i + 1);
        if (end == std::wstring::npos)
            return false;
        std::wstring name = text->substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += L'%';
        } else {
            UINT k = 0;
            while (k < count && !SameIgnoringCase(name, replacements[k].name))
                ++k;
            if (k == count)
                return false;
            out += replacements[k].value != nullptr ? replacements[k].value : L"";
        }
        i = end + 1;
    }
    *text = out;
    return true;
}

// Recursive-descent reader over the words; m_next is the index of the next unread word. It keeps a
// reference, so the vector must outlive it.
class Parser
{
public:
    explicit Parser(const std::vector<Word>& words) : m_words(words) {}

    // Each root is a root name, '{', any number of keys and '}'. An unknown or quoted root name
    // fails; an empty word list gives no roots and succeeds.
    bool ParseScript(std::vector<ScriptRoot>* roots)
    {
        while (m_next < m_words.size()) {
            ScriptRoot root = {};
            const Word& name = m_words[m_next++];
            if (name.Is(L"HKCR") || name.Is(L"HKEY_CLASSES_ROOT"))
                root.root = HKEY_CLASSES_ROOT;
            else if (name.Is(L"HKCU") || name.Is(L"HKEY_CURRENT_USER"))
                root.root = HKEY_CURRENT_USER;
            else if (name.Is(L"HKLM") || name.Is(L"HKEY_LOCAL_MACHINE"))
                root.root = HKEY_LOCAL_MACHINE;
            else
                return false;
            if (!Take(L"{"))
                return false;
            // At the end of the words ParseKey fails, so a root missing its closing brace ends in
            // failure rather than looping.
            while (!Peek(L"}")) {
                ScriptKey key;
                if (!ParseKey(&key))
                    return false;
                root.keys.push_back(key);
            }
            // Steps over the '}' that Peek found.
            ++m_next;
            roots->push_back(root);
        }
        return true;
    }

private:
    bool AtEnd() const { return m_next >= m_words.size(); }
    bool Peek(const wchar_t* punctuation) const { return !AtEnd() && m_words[m_next].Is(punctuation); }
    bool Take(const wchar_t* punctuation)
    {
        if (!Peek(punctuation))
            return false;
        ++m_next;
        return true;
    }
    // A name is any word that is neither unquoted punctuation nor empty, so a quoted '' name is
    // rejected.
    bool TakeName(std::wstring* name)
    {
        if (AtEnd() || Peek(L"{") || Peek(L"}") || Peek(L"="))
            return false;
        *name = m_words[m_next++].text;
        return !name->empty();
    }

    // Reads a type word, then a text word. s keeps the text; d parses it with base 0, so 0x10 and
    // 16 both give 16, and rejects empty text, trailing characters and anything above 32 bits. Any
    // other type word fails.
    bool ParseValue(ScriptValue* value)
    {
        if (AtEnd())
            return false;
        const Word& kind = m_words[m_next++];
        std::wstring text;
        if (AtEnd() || Peek(L"{") || Peek(L"}") || Peek(L"="))
            return false;
        text = m_words[m_next++].text;
        if (kind.Is(L"s")) {
            value->type = REG_SZ;
            value->text = text;
            return true;
        }
        if (kind.Is(L"d")) {
            wchar_t* end = nullptr;
            unsigned long number = std::wcstoul(text.c_str(), &end, 0);
            if (text.empty() || *end != L'\0' || number > 0xFFFFFFFFul)
                return false;
            value->type = REG_DWORD;
            value->number = static_cast<DWORD>(number);
            return true;
        }
        return false;
    }

    // Optional mark, the name, an optional "= value" default and an optional block; a key without
    // a block ends right after its name or default. Inside the block an unquoted val starts a
    // named value and anything else a subkey, so a subkey called val must be quoted.
    bool ParseKey(ScriptKey* key)
    {
        if (AtEnd())
            return false;
        const Word& first = m_words[m_next];
        if (first.Is(L"NoRemove") || first.Is(L"ForceRemove") || first.Is(L"Delete")) {
            key->mark = first.Is(L"NoRemove") ? Mark::NO_REMOVE
                                               : first.Is(L"ForceRemove") ? Mark::FORCE_REMOVE : Mark::DELETE;
            ++m_next;
        }
        if (!TakeName(&key->name))
            return false;
        if (Take(L"=")) {
            key->hasDefault = true;
            if (!ParseValue(&key->defaultValue))
                return false;
        }
        if (!Take(L"{"))
            return true;
        // The AtEnd check turns a block missing its '}' into a failure.
        while (!Take(L"}")) {
            if (AtEnd())
                return false;
            if (m_words[m_next].Is(L"val")) {
                ++m_next;
                ScriptValue value;
                if (!TakeName(&value.name) || !Take(L"=") || !ParseValue(&value))
                    return false;
                key->values.push_back(value);
                continue;
            }
            ScriptKey child;
            if (!ParseKey(&child))
                return false;
            key->keys.push_back(child);
        }
        return true;
    }

    const std::vector<Word>& m_words;
    size_t m_next = 0;
};

// The REG_SZ byte count includes the terminating NUL: "Free" is 5 wide characters, so 5 *
// sizeof(wchar_t) bytes.
LSTATUS SetValue(HKEY key, const wchar_t* name, const ScriptValue& value)
{
    if (value.type == REG_DWORD)
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.number), sizeof(DWORD));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.text.c_str()),
                          static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t)));
}

// A missing key or value counts as already done, in both modes.
bool Gone(LSTATUS status)
{
    return status == ERROR_FILE_NOT_FOUND;
}

// Register mode. Delete and ForceRemove first remove the key with its subtree, a missing key being
// fine; Delete stops there and ForceRemove recreates it. Otherwise the key is created or opened,
// its default (null name) and then named values written, then subkeys recursed, stopping at the
// first failure; the opened handle is closed on every path.
LSTATUS RegisterKey(HKEY parent, const ScriptKey& key)
{
    if (key.mark == Mark::DELETE || key.mark == Mark::FORCE_REMOVE) {
        LSTATUS status = RegDeleteTreeW(parent, key.name.c_str());
        if (status != ERROR_SUCCESS && !Gone(status))
            return status;
        if (key.mark == Mark::DELETE)
            return ERROR_SUCCESS;
    }
    HKEY opened = nullptr;
    LSTATUS status = RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened,
                                     nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    if (key.hasDefault)
        status = SetValue(opened, nullptr, key.defaultValue);
    for (size_t i = 0; status == ERROR_SUCCESS && i < key.values.size(); ++i)
        status = SetValue(opened, key.values[i].name.c_str(), key.values[i]);
    for (size_t i = 0; status == ERROR_SUCCESS && i < key.keys.size(); ++i)
        status = RegisterKey(opened, key.keys[i]);
    RegCloseKey(opened);
    return status;
}

// Unregister mode. Delete keys are left alone and ForceRemove keys removed whole. Other keys are
// opened, a missing one meaning nothing to do, and their subkeys handled first, bottom-up. Only a
// plain key then loses its named values and, when RegEnumKeyExW finds no subkey at index 0,
// itself; a NoRemove key keeps everything its children did not remove.
LSTATUS UnregisterKey(HKEY parent, const ScriptKey& key)
{
    if (key.mark == Mark::DELETE)
        return ERROR_SUCCESS;
    if (key.mark == Mark::FORCE_REMOVE) {
        LSTATUS status = RegDeleteTreeW(parent, key.name.c_str());
        return Gone(status) ? ERROR_SUCCESS : status;
    }
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_ALL_ACCESS, &opened);
    if (Gone(status))
        return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS)
        return status;
    for (size_t i = 0; status == ERROR_SUCCESS && i < key.keys.size(); ++i)
        status = UnregisterKey(opened, key.keys[i]);
    if (status == ERROR_SUCCESS && key.mark == Mark::PLAIN) {
        for (size_t i = 0; status == ERROR_SUCCESS && i < key.values.size(); ++i) {
            status = RegDeleteValueW(opened, key.values[i].name.c_str());
            if (Gone(status))
                status = ERROR_SUCCESS;
        }
        // Only whether index 0 exists matters; the buffer just has room for any key name.
        wchar_t name[MAX_REGISTRY_KEY_NAME + 1];
        DWORD length = MAX_REGISTRY_KEY_NAME + 1;
        bool empty = RegEnumKeyExW(opened, 0, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                     ERROR_NO_MORE_ITEMS;
        // The handle is closed before the key is deleted through its parent.
        RegCloseKey(opened);
        if (status == ERROR_SUCCESS && empty) {
            status = RegDeleteKeyW(parent, key.name.c_str());
            if (Gone(status))
                status = ERROR_SUCCESS;
        }
        return status;
    }
    RegCloseKey(opened);
    return status;
}

}  // namespace

// Validates the arguments, then cuts, replaces and parses the whole script before touching the
// registry; keys are then applied root by root in script order.
HRESULT RegistrarRunScript(LPCOLESTR script, BOOL bRegister, const RegistrarReplacement* replacements, UINT count)
{
    if (script == nullptr || (replacements == nullptr && count > 0))
        return E_INVALIDARG;
    std::vector<Word> words;
    if (!Cut(script, &words))
        return DISP_E_EXCEPTION;
    for (Word& word : words) {
        if (!Replace(&word.text, replacements, count))
            return DISP_E_EXCEPTION;
    }
    std::vector<ScriptRoot> roots;
    if (!Parser(words).ParseScript(&roots))
        return DISP_E_EXCEPTION;
    // The script's changes reach the file together.
    velmoran::platform::RegistryBatch batch;
    for (const ScriptRoot& root : roots) {
        for (const ScriptKey& key : root.keys) {
            LSTATUS status = bRegister ? RegisterKey(root.root, key) : UnregisterKey(root.root, key);
            // On a registry failure the batch is committed so earlier changes reach the file, and
            // the failure status, not the commit result, is returned.
            if (status != ERROR_SUCCESS) {
                batch.Commit();
                return HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
            }
        }
    }
    // A failed final save is reported as ERROR_WRITE_FAULT.
    return batch.Commit() ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(ERROR_WRITE_FAULT));
}

// Looks up the file path of the module containing moduleAddress; a length of 0, or one filling the
// whole buffer and so possibly cut short, fails.
HRESULT RegistrarUpdateModule(LPCOLESTR script, BOOL bRegister, const void* moduleAddress,
                              const RegistrarReplacement* replacements, UINT count)
{
    wchar_t path[4096];
    HMODULE module = GetModuleHandleFromAddress(moduleAddress);
    DWORD length = module != nullptr ? GetModuleFileNameW(module, path, 4096) : 0;
    if (length == 0 || length >= 4096)
        return E_FAIL;
    // MODULE and Module_Raw come first and Replace takes the first match, so caller entries with
    // those names are never used.
    std::vector<RegistrarReplacement> all = {{L"MODULE", path}, {L"Module_Raw", path}};
    for (UINT i = 0; i < count; ++i)
        all.push_back(replacements[i]);
    return RegistrarRunScript(script, bRegister, all.data(), static_cast<UINT>(all.size()));
}
