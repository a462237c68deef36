// A console host of the control: creates controls by their ProgID, advises
// an event sink on each, pumps the thread's messages through the control's
// ProcessMessageQueue and calls methods by name, as a program without a
// window would. It reads one command a line from standard input and answers
// each with one line; events are printed as they are fired.
//
//   register <module path>          the module's DllRegisterServer
//   create <name>                   CoCreateInstance by ProgID, sink advised
//   call <name> <Method> [args...]  args: 12, -3, 1.5, true, false, "text"
//                                   answer: = I4 12 | = BOOL -1 | = BSTR "x" | = RECORD | ! <HRESULT>
//   wait <name> <event> <ms>        pumps until <name> fired <event> (a word
//                                   or "Event arg..." prefix) not yet waited for
//   pump <ms>                       pumps for that long
//   count <name> <event>            how many such events were fired
//   last <name> <event>             the last such event's line
//   release <name>                  unadvise and release
//   quit
//
// Every answer line starts with "=", "ok", "timeout" or "!"; event lines
// with "event <name> ".

#include "platform/ComBase.h"
#include "platform/ConnectionPoint.h"
#include "platform/OleAuto.h"
#include "platform/PlatformText.h"
#include "platform/WinBase.h"
#include "platform/WinUser.h"
#include "support/CrashTrace.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The ProgID that create turns into a class id for every control. The events IID beside it is
// parsed again on each create; it is the connection point each sink is advised on, and one of the
// IIDs the sink answers in QueryInterface.
const wchar_t* const PROGID = L"Ristane.KivVoIP.3";
const wchar_t* const EVENTS_IID_TEXT = L"{94E31C5A-7B0F-4A26-9D8E-51B3F6A0C7E2}";

// The event interface's names, by dispatch id.
const char* const EVENT_NAMES[] = {
    "", "OnConnectSuccess", "OnConnectFailed", "OnConnectionLost", "OnAccepted", "OnKicked", "OnAddUser",
    "OnUpdateUser", "OnRemoveUser", "OnAddChannel", "OnUpdateChannel", "OnRemoveChannel", "OnCommandError",
    "OnJoinedChannel", "OnChannelMessage", "OnUserMessage", "OnUserTalking", "OnUserStoppedTalking",
    "OnHotKeyToggle", "OnServerUpdate", "OnTestKeyToggle", "OnBroadcastMessage", "OnLoggedOut", "OnLeftChannel",
    "OnFileTransferBegin", "OnFileTransferCompleted", "OnFileTransferFailed", "OnListCommandCompleted", "OnAddFile",
    "OnRemoveFile", "OnUserAudioData", "OnUserLoggedIn", "OnUserLoggedOut", "OnSoundDeviceError"};
// Index 0 of EVENT_NAMES is an unused empty entry. Ids 1 to 33 map to names, and any other id is
// printed as "Event" plus the number, so id 40 appears as "Event40".
const DISPID EVENT_COUNT = 33;

// Converts a NUL-terminated wide string to UTF-8 in two passes. The first pass asks for the byte
// count including the terminator, and the second fills a buffer of that size. A null input or a
// failed conversion gives an empty string.
std::string Narrow(const wchar_t* text)
{
    if (text == nullptr)
        return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, nullptr, nullptr);
    // Passing -1 as the length makes the count include the NUL, so "ab" yields 3 bytes and is cut
    // back to 2.
    out.resize(static_cast<size_t>(bytes - 1));
    return out;
}

// The inverse of Narrow, from UTF-8 to wide, with the same two-pass sizing and the same trim of
// the trailing NUL. A failed conversion gives an empty string.
std::wstring Wide(const std::string& text)
{
    int chars = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (chars <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], chars);
    out.resize(static_cast<size_t>(chars - 1));
    return out;
}

// Formats a VARIANT for answers and event lines. When VT_BYREF is set it reads through the
// pointer, so by-reference event arguments print like plain ones. A BOOL prints as its raw short,
// so VARIANT_TRUE shows as -1. Strings are quoted and a null BSTR prints as null. Arrays print
// only "array", and other types print as "vt" plus the type number.
std::string Show(const VARIANT& v)
{
    std::ostringstream out;
    switch (v.vt & ~VT_BYREF) {
    case VT_I4: out << ((v.vt & VT_BYREF) ? *v.plVal : v.lVal); break;
    case VT_BOOL: out << ((v.vt & VT_BYREF) ? *v.pboolVal : v.boolVal); break;
    case VT_BSTR: {
        BSTR text = (v.vt & VT_BYREF) ? *v.pbstrVal : v.bstrVal;
        out << (text == nullptr ? std::string("null") : "\"" + Narrow(text) + "\"");
        break;
    }
    case VT_EMPTY: out << "empty"; break;
    default:
        if ((v.vt & VT_ARRAY) != 0)
            out << "array";
        else
            out << "vt" << v.vt;
    }
    return out.str();
}

// std::endl flushes every line, so a driver reading the pipe sees each answer or event as soon as
// it is written.
void Print(const std::string& line)
{
    std::cout << line << std::endl;
}

// Receives one control's events: each is printed and kept for the waits.
class EventSink final : public IDispatch
{
public:
    // The reference count starts at 0, so the creator must AddRef once to own the sink. The
    // Release that reaches 0 deletes it.
    EventSink(const std::string& name, const IID& events) : m_name(name), m_events(events) {}
    virtual ~EventSink() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == m_events) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count != nullptr)
            *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        // The kept line holds the event name and its shown arguments without the "event <name>"
        // prefix of the printed copy. Waits therefore match on text such as "OnUserTalking 5".
        std::string line = (id >= 1 && id <= EVENT_COUNT) ? EVENT_NAMES[id] : "Event" + std::to_string(id);
        // The arguments come last first.
        for (UINT i = params != nullptr ? params->cArgs : 0; i > 0; --i)
            line += " " + Show(params->rgvarg[i - 1]);
        Print("event " + m_name + " " + line);
        // m_fired only grows. Every event ever fired stays available for count and last, and Take
        // marks entries rather than removing them.
        m_fired.push_back(line);
        return S_OK;
    }

    // Fired events not yet taken by a wait that match `prefix` (a name alone matches any arguments).
    bool Take(const std::string& prefix)
    {
        // Invoke appends only to m_fired, so m_taken is grown here to the same length, with new
        // entries untaken. The oldest untaken match wins, so two waits for the same event consume
        // two firings in the order they came.
        for (size_t i = m_taken.size(); i < m_fired.size(); ++i)
            m_taken.push_back(false);
        for (size_t i = 0; i < m_fired.size(); ++i) {
            if (!m_taken[i] && Matches(m_fired[i], prefix)) {
                m_taken[i] = true;
                return true;
            }
        }
        return false;
    }
    size_t Count(const std::string& prefix) const
    {
        size_t n = 0;
        for (const std::string& line : m_fired)
            n += Matches(line, prefix) ? 1 : 0;
        return n;
    }
    std::string Last(const std::string& prefix) const
    {
        for (auto it = m_fired.rbegin(); it != m_fired.rend(); ++it)
            if (Matches(*it, prefix))
                return *it;
        return std::string();
    }

private:
    // The prefix must end at a word boundary. "OnAddUser" matches "OnAddUser 5" but not
    // "OnAddUserX", and "OnAddUser 5" does not match "OnAddUser 50".
    static bool Matches(const std::string& line, const std::string& prefix)
    {
        return line.compare(0, prefix.size(), prefix) == 0 &&
               (line.size() == prefix.size() || line[prefix.size()] == ' ');
    }

    std::string m_name;
    IID m_events;
    std::atomic<ULONG> m_refs{0};
    std::vector<std::string> m_fired;
    std::vector<bool> m_taken;
};

// One created control's references: its dispatch, its connection point, and the advised sink with
// its cookie. Release drops all of them together with the map entry.
struct Control
{
    IDispatch* dispatch = nullptr;
    IConnectionPoint* point = nullptr;
    EventSink* sink = nullptr;
    DWORD cookie = 0;
};

// Wakes the host's thread at a deadline by posting it a message, so a pump
// that nothing else wakes still ends.
class Alarm
{
public:
    // The target thread id is captured when the Alarm is built, so it must be built on the thread
    // that pumps. The worker posts WM_NULL only if the wait times out, not when it is cancelled.
    explicit Alarm(std::chrono::steady_clock::time_point deadline)
        : m_thread([this, deadline, target = GetCurrentThreadId()] {
              std::unique_lock<std::mutex> lock(m_lock);
              if (!m_changed.wait_until(lock, deadline, [this] { return m_cancelled; }))
                  PostThreadMessageW(target, WM_NULL, 0, 0);
          })
    {
    }
    // The flag is set under the lock before notifying, so the worker cannot miss it between its
    // check and its wait. The join keeps the Alarm alive until the worker, which uses this, has
    // finished.
    ~Alarm()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_cancelled = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    // m_thread is declared last so that the lock, the condition and the flag are constructed
    // before the thread starts using them.
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_cancelled = false;
    std::thread m_thread;
};

class Host
{
public:
    // Release erases its own map entry, so taking the first key until the map is empty releases
    // every control.
    ~Host()
    {
        while (!m_controls.empty())
            Release(m_controls.begin()->first);
    }

    // Reads until "quit" or the end of input. A trailing CR is dropped so CRLF input works, and
    // blank lines get no answer.
    void Run()
    {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            if (line == "quit") {
                Print("ok");
                return;
            }
            Execute(line);
        }
    }

private:
    // Splits on spaces but keeps a double-quoted run as one word, quotes included. For example,
    // `call a Say "hi there" 3` gives call, a, Say, "hi there" and 3. An unclosed quote takes the
    // rest of the line.
    static std::vector<std::string> Split(const std::string& line)
    {
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            if (line[i] == ' ') {
                ++i;
                continue;
            }
            if (line[i] == '"') {
                size_t end = line.find('"', i + 1);
                if (end == std::string::npos)
                    end = line.size();
                words.push_back(line.substr(i, end - i + 1));
                i = end + 1;
            } else {
                size_t end = line.find(' ', i);
                if (end == std::string::npos)
                    end = line.size();
                words.push_back(line.substr(i, end - i));
                i = end;
            }
        }
        return words;
    }

    // Each verb is accepted only with its word count and, for verbs that name a control, only if
    // that control exists. Anything else answers "! bad command". For wait, the last word is the
    // timeout in milliseconds and the words between the name and it form the event prefix.
    void Execute(const std::string& line)
    {
        std::vector<std::string> w = Split(line);
        const std::string& verb = w[0];
        if (verb == "register" && w.size() == 2)
            Register(w[1]);
        else if (verb == "create" && w.size() == 2)
            Create(w[1]);
        else if (verb == "call" && w.size() >= 3 && Find(w[1]))
            CallMethod(*Find(w[1]), w);
        else if (verb == "wait" && w.size() >= 4 && Find(w[1]))
            Wait(*Find(w[1]), Join(w, 2, w.size() - 1), std::stoi(w.back()));
        else if (verb == "pump" && w.size() == 2)
            Pump(std::stoi(w[1]));
        else if (verb == "count" && w.size() >= 3 && Find(w[1]))
            Print("= " + std::to_string(Find(w[1])->sink->Count(Join(w, 2, w.size()))));
        else if (verb == "last" && w.size() >= 3 && Find(w[1]))
            Print("= " + Find(w[1])->sink->Last(Join(w, 2, w.size())));
        else if (verb == "release" && w.size() == 2 && Find(w[1])) {
            Release(w[1]);
            Print("ok");
        } else
            Print("! bad command: " + line);
    }

    // Joins w[from, to) with single spaces. count and last pass w.size() to take every word after
    // the name; wait stops one short to leave the timeout out.
    static std::string Join(const std::vector<std::string>& w, size_t from, size_t to)
    {
        std::string out;
        for (size_t i = from; i < to; ++i)
            out += (out.empty() ? "" : " ") + w[i];
        return out;
    }

    Control* Find(const std::string& name)
    {
        auto it = m_controls.find(name);
        return it != m_controls.end() ? &it->second : nullptr;
    }

    // Loads the module only long enough to call its DllRegisterServer, then frees it. A missing
    // export is reported as E_FAIL, and every HRESULT is printed as a signed decimal.
    void Register(const std::string& path)
    {
        HMODULE module = LoadLibraryW(Wide(path).c_str());
        if (module == nullptr) {
            Print("! cannot load " + path);
            return;
        }
        typedef HRESULT (*RegisterFunction)();
        RegisterFunction registerServer =
            reinterpret_cast<RegisterFunction>(GetProcAddress(module, "DllRegisterServer"));
        HRESULT hr = registerServer != nullptr ? registerServer() : E_FAIL;
        FreeLibrary(module);
        Print(hr == S_OK ? "ok" : "! DllRegisterServer " + std::to_string(hr));
    }

    // Each step runs only if the previous one returned S_OK, so hr holds the first failure, and
    // that is what gets printed. The container is needed only to find the point and is released at
    // once.
    void Create(const std::string& name)
    {
        CLSID clsid;
        IID events;
        Control control;
        IConnectionPointContainer* container = nullptr;
        HRESULT hr = CLSIDFromProgID(PROGID, &clsid);
        if (hr == S_OK)
            hr = CLSIDFromString(EVENTS_IID_TEXT, &events);
        if (hr == S_OK)
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&control.dispatch));
        if (hr == S_OK)
            hr = control.dispatch->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
        if (hr == S_OK) {
            hr = container->FindConnectionPoint(events, &control.point);
            container->Release();
        }
        if (hr == S_OK) {
            control.sink = new EventSink(name, events);
            control.sink->AddRef();
            // The sink is passed as its IDispatch. If the control queries it for the events IID,
            // it gets the same object back.
            hr = control.point->Advise(control.sink, &control.cookie);
        }
        // On failure every reference taken so far is released. Dropping the host's AddRef leaves
        // the sink alive only if Advise kept a reference.
        if (hr != S_OK) {
            if (control.point != nullptr)
                control.point->Release();
            if (control.sink != nullptr)
                control.sink->Release();
            if (control.dispatch != nullptr)
                control.dispatch->Release();
            Print("! create " + std::to_string(hr));
            return;
        }
        m_controls[name] = control;
        Print("ok");
    }

    // The entry is copied before it is erased. Unadvise comes before the point and dispatch are
    // released, and the host's sink reference is dropped last.
    void Release(const std::string& name)
    {
        Control control = m_controls[name];
        m_controls.erase(name);
        control.point->Unadvise(control.cookie);
        control.point->Release();
        control.dispatch->Release();
        control.sink->Release();
    }

    // The method id is looked up with the same locale that Invoke uses. Arguments are built from
    // the last word back to the first because IDispatch takes rgvarg in reverse order, so `call a
    // M 1 2` builds {2, 1}. A quoted word becomes a BSTR, true and false become VT_BOOL, a word
    // containing a dot becomes VT_R4, and anything else becomes VT_I4.
    void CallMethod(Control& control, const std::vector<std::string>& w)
    {
        std::wstring method = Wide(w[2]);
        LPOLESTR names[] = {&method[0]};
        DISPID id = 0;
        if (control.dispatch->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id) != S_OK) {
            Print("! no method " + w[2]);
            return;
        }
        std::vector<VARIANT> args;
        for (size_t i = w.size(); i > 3; --i) {
            const std::string& word = w[i - 1];
            VARIANT v;
            VariantInit(&v);
            if (!word.empty() && word[0] == '"') {
                v.vt = VT_BSTR;
                // Drops the first and last characters as the quotes, so a lone `"` gives an empty
                // string.
                v.bstrVal = SysAllocString(Wide(word.substr(1, word.size() >= 2 ? word.size() - 2 : 0)).c_str());
            } else if (word == "true" || word == "false") {
                v.vt = VT_BOOL;
                v.boolVal = word == "true" ? VARIANT_TRUE : VARIANT_FALSE;
            } else if (word.find('.') != std::string::npos) {
                v.vt = VT_R4;
                v.fltVal = std::stof(word);
            } else {
                v.vt = VT_I4;
                v.lVal = static_cast<LONG>(std::stol(word));
            }
            args.push_back(v);
        }
        // There are no named arguments, so the named-id array is null and its count is 0.
        DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        VARIANT result;
        VariantInit(&result);
        UINT argErr = 0;
        HRESULT hr = control.dispatch->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr, &argErr);
        // VariantClear frees the BSTRs allocated above once Invoke has returned.
        for (VARIANT& v : args)
            VariantClear(&v);
        // The label is chosen from the result type: I4, BOOL, and "BSTR " for every other type.
        // Show then prints the value itself.
        if (hr != S_OK)
            Print("! " + std::to_string(hr));
        else if (result.vt == VT_RECORD)
            Print("= RECORD");
        else
            Print("= " + std::string(result.vt == VT_I4 ? "I4 " : result.vt == VT_BOOL ? "BOOL " : "BSTR ") + Show(result));
        VariantClear(&result);
    }

    // One turn of the message pump, through any control of the thread.
    bool PumpOnce()
    {
        // With no control there is no ProcessMessageQueue to call. The queue is simply drained,
        // and false makes Wait and Pump stop at once.
        if (m_controls.empty()) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            }
            return false;
        }
        // The first control in name order pumps for the whole thread, and the method's id is
        // looked up again on every turn. Its single argument is VARIANT_TRUE.
        IDispatch* any = m_controls.begin()->second.dispatch;
        std::wstring name = L"ProcessMessageQueue";
        LPOLESTR names[] = {&name[0]};
        DISPID id = 0;
        any->GetIDsOfNames(IID_NULL, names, 1, 0x400, &id);
        VARIANT all;
        VariantInit(&all);
        all.vt = VT_BOOL;
        all.boolVal = VARIANT_TRUE;
        DISPPARAMS params = {&all, nullptr, 1, 0};
        VARIANT result;
        VariantInit(&result);
        any->Invoke(id, IID_NULL, 0x400, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        return true;
    }

    // An untaken match is looked for before every pump turn, so an event fired earlier satisfies
    // the wait without any pumping. The deadline is checked between turns, and the Alarm's message
    // lets a turn that is waiting on the queue return.
    void Wait(Control& control, const std::string& event, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        Alarm alarm(deadline);
        while (!control.sink->Take(event)) {
            if (std::chrono::steady_clock::now() >= deadline || !PumpOnce()) {
                Print("timeout");
                return;
            }
        }
        Print("ok");
    }

    // Pumps until the deadline or until there is no control. An ms of 0 or less pumps nothing but
    // still answers "ok".
    void Pump(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        Alarm alarm(deadline);
        while (std::chrono::steady_clock::now() < deadline && PumpOnce()) {
        }
        Print("ok");
    }

    // Keyed by the name given to create. The map's order decides which control PumpOnce uses.
    std::map<std::string, Control> m_controls;
};

} // namespace

int main()
{
    crashtrace::Install();
    std::ios::sync_with_stdio(false);
    CoInitializeEx(nullptr, 0);
    {
        // Host lives in its own scope so its destructor releases every control before
        // CoFreeUnusedLibraries runs.
        Host host;
        host.Run();
    }
    CoFreeUnusedLibraries();
    return 0;
}
