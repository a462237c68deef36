// The common controls: each keeps its state in an object tied to its window
// and answers the messages of its kind; a person's acts on it notify the parent.
#include <algorithm>
#include <cwctype>
#include <mutex>

#include "platform/AfxWin.h"

namespace {

const int DEFAULT_SLIDER_MAX = 100;

// Per-window state. items and data are parallel vectors, kept the same length by every insert and
// erase, and selection is -1 for none. check serves the buttons; rangeMin, rangeMax and position
// serve the slider, which starts at 0 within 0..100.
struct ControlState
{
    AfxControlKind kind = AfxControlKind::Other;
    std::vector<std::wstring> items;
    std::vector<LPARAM> data;
    int selection = -1;
    int check = BST_UNCHECKED;
    int rangeMin = 0;
    int rangeMax = DEFAULT_SLIDER_MAX;
    int position = 0;
};

ControlState* StateOf(HWND hWnd)
{
    // The state lives in GWLP_USERDATA from WM_NCCREATE until WM_NCDESTROY; outside that span this
    // yields null.
    return reinterpret_cast<ControlState*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
}

AfxControlKind KindOf(LPCWSTR className, DWORD style)
{
    // The class name is compared in lowercase, so "Button" and "BUTTON" both match. Among buttons,
    // only the automatic check box, the automatic radio button and the group box get their own
    // kind; any other button style, BS_CHECKBOX included, becomes a push button.
    std::wstring name(className != nullptr ? className : L"");
    std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    if (name == L"button") {
        switch (style & BS_TYPEMASK) {
        case BS_AUTOCHECKBOX:
            return AfxControlKind::CheckBox;
        case BS_AUTORADIOBUTTON:
            return AfxControlKind::RadioButton;
        case BS_GROUPBOX:
            return AfxControlKind::GroupBox;
        default:
            return AfxControlKind::PushButton;
        }
    }
    if (name == L"edit")
        return AfxControlKind::Edit;
    if (name == L"static")
        return AfxControlKind::Static;
    if (name == L"listbox")
        return AfxControlKind::ListBox;
    if (name == L"combobox")
        return AfxControlKind::ComboBox;
    if (name == L"msctls_trackbar32")
        return AfxControlKind::Slider;
    if (name == L"systabcontrol32")
        return AfxControlKind::Tab;
    return AfxControlKind::Other;
}

DWORD StyleOf(HWND hWnd)
{
    return static_cast<DWORD>(GetWindowLongPtrW(hWnd, GWL_STYLE));
}

void NotifyCommand(HWND hWnd, WORD code)
{
    // The parent gets WM_COMMAND with the control ID in the low word and the code in the high
    // word, and the control's handle in lParam.
    HWND parent = GetParent(hWnd);
    SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hWnd), code), reinterpret_cast<LPARAM>(hWnd));
}

LRESULT Notify(HWND hWnd, UINT code)
{
    // The header lives on this stack frame, which is enough because SendMessageW returns only
    // after the parent has handled it. The parent's answer is returned, and AfxUserSelect reads it
    // for TCN_SELCHANGING.
    NMHDR header = {hWnd, static_cast<UINT_PTR>(static_cast<INT_PTR>(GetDlgCtrlID(hWnd))), code};
    return SendMessageW(GetParent(hWnd), WM_NOTIFY, static_cast<WPARAM>(GetDlgCtrlID(hWnd)),
                        reinterpret_cast<LPARAM>(&header));
}

int CopyText(const std::wstring& text, LPARAM buffer)
{
    // With a buffer of 0, only the length is returned, not counting the terminator. A caller must
    // supply length + 1 characters, as CListBox::GetText does.
    if (buffer != 0)
        wcscpy(reinterpret_cast<wchar_t*>(buffer), text.c_str());
    return static_cast<int>(text.size());
}

bool ValidIndex(const ControlState& state, WPARAM index)
{
    // The INT_PTR cast turns a WPARAM carrying -1 back into a negative number, so -1 is rejected
    // rather than read as a huge index.
    return static_cast<INT_PTR>(index) >= 0 && index < state.items.size();
}

int InsertItem(ControlState& state, int index, LPCWSTR text, bool sorted)
{
    // Returns the index used, or LB_ERR for an index beyond the end. Unsorted, -1 appends, and so
    // does an index equal to the count. Sorted ignores the index and inserts after the last item
    // not greater than the new one, case ignored. Example: {"apple", "Cherry"} plus "banana" stops
    // at "Cherry" and inserts at 1.
    std::wstring item(text != nullptr ? text : L"");
    size_t at = state.items.size();
    if (sorted) {
        // Sorted lists compare without regard to case, as the platform's do.
        auto before = [&item](const std::wstring& other) { return wcscasecmp(other.c_str(), item.c_str()) <= 0; };
        at = static_cast<size_t>(std::find_if_not(state.items.begin(), state.items.end(), before) -
                                 state.items.begin());
    } else if (index >= 0) {
        if (static_cast<size_t>(index) > state.items.size())
            return LB_ERR;
        at = static_cast<size_t>(index);
    }
    state.items.insert(state.items.begin() + static_cast<std::ptrdiff_t>(at), item);
    state.data.insert(state.data.begin() + static_cast<std::ptrdiff_t>(at), 0);
    // A selection at or after the insertion point moves up one, so it keeps the same item.
    // Example: selection 2 with an insert at 1 becomes 3.
    if (state.selection >= static_cast<int>(at))
        ++state.selection;
    return static_cast<int>(at);
}

void SetSliderPosition(HWND hWnd, ControlState& state, int position)
{
    // Clamps into the range, then reports a redraw. Example: range 0..100 and 150 gives 100; if
    // rangeMin exceeds rangeMax, rangeMin wins.
    state.position = std::max(state.rangeMin, std::min(state.rangeMax, position));
    AfxControlDrawn(hWnd);
}

LRESULT ListMessage(HWND hWnd, ControlState& state, UINT message, WPARAM wParam, LPARAM lParam)
{
    bool combo = state.kind == AfxControlKind::ComboBox;
    // One switch serves both kinds: each known combo message is mapped to its list box twin, and
    // any other combo message goes to the default procedure.
    bool sorted = (StyleOf(hWnd) & (combo ? CBS_SORT : LBS_SORT)) != 0;
    UINT m = message;
    if (combo) {
        switch (message) {
        case CB_ADDSTRING: m = LB_ADDSTRING; break;
        case CB_GETCOUNT: m = LB_GETCOUNT; break;
        case CB_GETCURSEL: m = LB_GETCURSEL; break;
        case CB_SETCURSEL: m = LB_SETCURSEL; break;
        case CB_RESETCONTENT: m = LB_RESETCONTENT; break;
        case CB_GETITEMDATA: m = LB_GETITEMDATA; break;
        case CB_SETITEMDATA: m = LB_SETITEMDATA; break;
        case CB_GETLBTEXT: m = LB_GETTEXT; break;
        case CB_GETLBTEXTLEN: m = LB_GETTEXTLEN; break;
        default: return DefWindowProcW(hWnd, message, wParam, lParam);
        }
    }
    switch (m) {
    case LB_ADDSTRING:
        // LB_ADDSTRING sorts when the style asks for it, while LB_INSERTSTRING below never sorts,
        // even in a sorted list.
        return InsertItem(state, -1, reinterpret_cast<LPCWSTR>(lParam), sorted);
    case LB_INSERTSTRING:
        return InsertItem(state, static_cast<int>(static_cast<INT_PTR>(wParam)), reinterpret_cast<LPCWSTR>(lParam),
                          false);
    case LB_DELETESTRING:
        if (!ValidIndex(state, wParam))
            return LB_ERR;
        state.items.erase(state.items.begin() + static_cast<std::ptrdiff_t>(wParam));
        state.data.erase(state.data.begin() + static_cast<std::ptrdiff_t>(wParam));
        // Deleting the selected item leaves no selection, and deleting an item before it shifts
        // the selection down one. The remaining count is returned.
        if (state.selection == static_cast<int>(wParam))
            state.selection = -1;
        else if (state.selection > static_cast<int>(wParam))
            --state.selection;
        return static_cast<LRESULT>(state.items.size());
    case LB_RESETCONTENT:
        state.items.clear();
        state.data.clear();
        state.selection = -1;
        return 0;
    case LB_GETCOUNT:
        return static_cast<LRESULT>(state.items.size());
    case LB_GETCURSEL:
        return state.selection;
    case LB_SETCURSEL:
        // -1 clears the selection; a combo box answers CB_ERR for this, a list box 0.
        if (static_cast<INT_PTR>(wParam) == -1) {
            state.selection = -1;
            return combo ? CB_ERR : 0;
        }
        if (!ValidIndex(state, wParam))
            return LB_ERR;
        state.selection = static_cast<int>(wParam);
        return state.selection;
    case LB_GETITEMDATA:
        return ValidIndex(state, wParam) ? state.data[wParam] : LB_ERR;
    case LB_SETITEMDATA:
        if (!ValidIndex(state, wParam))
            return LB_ERR;
        state.data[wParam] = lParam;
        return 0;
    case LB_GETTEXT:
        return ValidIndex(state, wParam) ? CopyText(state.items[wParam], lParam) : LB_ERR;
    case LB_GETTEXTLEN:
        return ValidIndex(state, wParam) ? static_cast<LRESULT>(state.items[wParam].size()) : LB_ERR;
    default:
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

LRESULT TabMessage(HWND hWnd, ControlState& state, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case TCM_INSERTITEMW: {
        const auto* item = reinterpret_cast<const TCITEMW*>(lParam);
        // An index past the end falls back to appending, so the insert always lands; the first tab
        // inserted becomes selected.
        int at = InsertItem(state, static_cast<int>(static_cast<INT_PTR>(wParam)),
                            item != nullptr && (item->mask & TCIF_TEXT) ? item->pszText : L"", false);
        if (at == LB_ERR)
            at = InsertItem(state, -1, item != nullptr && (item->mask & TCIF_TEXT) ? item->pszText : L"", false);
        if (state.selection < 0)
            state.selection = 0;
        return at;
    }
    case TCM_GETITEMCOUNT:
        return static_cast<LRESULT>(state.items.size());
    case TCM_GETCURSEL:
        return state.selection;
    case TCM_SETCURSEL: {
        // Returns the previous selection, or -1 with no change for an invalid index.
        int previous = state.selection;
        if (!ValidIndex(state, wParam))
            return -1;
        state.selection = static_cast<int>(wParam);
        return previous;
    }
    case TCM_GETITEMW: {
        auto* item = reinterpret_cast<TCITEMW*>(lParam);
        if (item == nullptr || !ValidIndex(state, wParam))
            return FALSE;
        if ((item->mask & TCIF_TEXT) && item->pszText != nullptr && item->cchTextMax > 0) {
            // Copies at most cchTextMax - 1 characters plus the terminator. Example: cchTextMax 4
            // with "General" gives "Gen".
            std::wstring text = state.items[wParam].substr(0, static_cast<size_t>(item->cchTextMax - 1));
            wcscpy(item->pszText, text.c_str());
        }
        return TRUE;
    }
    default:
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
}

LRESULT CALLBACK ControlProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The state is made at WM_NCCREATE, and its kind is fixed from the class and style given at
    // creation.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* state = new ControlState();
        state->kind = KindOf(create->lpszClass, static_cast<DWORD>(create->style));
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
    ControlState* state = StateOf(hWnd);
    if (state == nullptr)
        return DefWindowProcW(hWnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        // The pointer is cleared before delete, so any later message finds no state and goes to
        // the default procedure.
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
        delete state;
        return DefWindowProcW(hWnd, message, wParam, lParam);
    }
    switch (state->kind) {
    case AfxControlKind::CheckBox:
    case AfxControlKind::RadioButton:
    case AfxControlKind::PushButton:
        if (message == BM_GETCHECK)
            return state->check;
        if (message == BM_SETCHECK) {
            state->check = static_cast<int>(wParam);
            return 0;
        }
        if (message == BM_CLICK) {
            // A disabled button ignores the click: no change of state and no BN_CLICKED.
            if (!IsWindowEnabled(hWnd))
                return 0;
            if (state->kind == AfxControlKind::CheckBox)
                state->check = state->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            if (state->kind == AfxControlKind::RadioButton) {
                // An automatic radio button clears the others of its dialog.
                CWnd* parent = CWnd::FromHandlePermanent(GetParent(hWnd));
                if (parent != nullptr) {
                    // Only siblings listed in the parent's m_templateControls are cleared, each
                    // through BM_SETCHECK to this same procedure. A push button changes no state
                    // and only notifies.
                    for (HWND sibling : parent->m_templateControls) {
                        if (sibling != hWnd && AfxGetControlKind(sibling) == AfxControlKind::RadioButton)
                            SendMessageW(sibling, BM_SETCHECK, BST_UNCHECKED, 0);
                    }
                }
                state->check = BST_CHECKED;
            }
            NotifyCommand(hWnd, BN_CLICKED);
            return 0;
        }
        break;
    case AfxControlKind::Edit:
        if (message == EM_SETREADONLY) {
            DWORD style = StyleOf(hWnd);
            // Only the ES_READONLY style bit changes; AfxUserType reads it to refuse typing.
            SetWindowLongPtrW(hWnd, GWL_STYLE, wParam ? (style | ES_READONLY) : (style & ~ES_READONLY));
            return TRUE;
        }
        break;
    case AfxControlKind::ListBox:
    case AfxControlKind::ComboBox:
        return ListMessage(hWnd, *state, message, wParam, lParam);
    case AfxControlKind::Slider:
        switch (message) {
        case TBM_GETPOS:
            return state->position;
        case TBM_GETRANGEMIN:
            return state->rangeMin;
        case TBM_GETRANGEMAX:
            return state->rangeMax;
        // TBM_SETPOS takes the new position from lParam, not wParam.
        case TBM_SETPOS:
            SetSliderPosition(hWnd, *state, static_cast<int>(lParam));
            return 0;
        // The range arrives packed, min in the low and max in the high word, each read as a signed
        // 16-bit value. Example: low 0xFFF6 and high 0x000A give -10..10. After every range change
        // the position is clamped again.
        case TBM_SETRANGE:
            state->rangeMin = static_cast<SHORT>(LOWORD(lParam));
            state->rangeMax = static_cast<SHORT>(HIWORD(lParam));
            SetSliderPosition(hWnd, *state, state->position);
            return 0;
        case TBM_SETRANGEMIN:
            state->rangeMin = static_cast<int>(lParam);
            SetSliderPosition(hWnd, *state, state->position);
            return 0;
        case TBM_SETRANGEMAX:
            state->rangeMax = static_cast<int>(lParam);
            SetSliderPosition(hWnd, *state, state->position);
            return 0;
        default:
            break;
        }
        break;
    case AfxControlKind::Tab:
        return TabMessage(hWnd, *state, message, wParam, lParam);
    default:
        break;
    }
    return DefWindowProcW(hWnd, message, wParam, lParam);
}

}  // namespace

void AfxRegisterControlClasses()
{
    static std::once_flag once;
    // call_once makes repeated calls register the seven classes a single time. All of them share
    // ControlProc, which tells them apart by class name at creation.
    std::call_once(once, [] {
        for (LPCWSTR name : {WC_BUTTONW, WC_EDITW, WC_STATICW, WC_LISTBOXW, WC_COMBOBOXW, TRACKBAR_CLASSW,
                             WC_TABCONTROLW}) {
            WNDCLASSW cls = {};
            cls.lpfnWndProc = &ControlProc;
            cls.lpszClassName = name;
            RegisterClassW(&cls);
        }
    });
}

AfxControlKind AfxGetControlKind(HWND hWnd)
{
    ControlState* state = IsWindow(hWnd) ? StateOf(hWnd) : nullptr;
    // Checking the window procedure makes sure GWLP_USERDATA holds a ControlState; a window with
    // any other procedure reports Other.
    if (state == nullptr || GetWindowLongPtrW(hWnd, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(&ControlProc))
        return AfxControlKind::Other;
    return state->kind;
}

const char* AfxControlKindName(AfxControlKind kind)
{
    // Other, and any kind not listed, is named "window".
    switch (kind) {
    case AfxControlKind::Static: return "static";
    case AfxControlKind::GroupBox: return "groupbox";
    case AfxControlKind::PushButton: return "button";
    case AfxControlKind::CheckBox: return "checkbox";
    case AfxControlKind::RadioButton: return "radio";
    case AfxControlKind::Edit: return "edit";
    case AfxControlKind::ListBox: return "listbox";
    case AfxControlKind::ComboBox: return "combobox";
    case AfxControlKind::Slider: return "slider";
    case AfxControlKind::Tab: return "tab";
    default: return "window";
    }
}

std::vector<std::wstring> AfxGetControlItems(HWND hWnd)
{
    AfxControlKind kind = AfxGetControlKind(hWnd);
    if (kind != AfxControlKind::ListBox && kind != AfxControlKind::ComboBox && kind != AfxControlKind::Tab)
        return {};
    // Returns a copy; any other kind gets an empty list.
    return StateOf(hWnd)->items;
}

BOOL AfxUserClick(HWND hWnd)
{
    AfxControlKind kind = AfxGetControlKind(hWnd);
    if (kind != AfxControlKind::PushButton && kind != AfxControlKind::CheckBox && kind != AfxControlKind::RadioButton)
        return FALSE;
    if (!IsWindowEnabled(hWnd))
        return FALSE;
    // Sending BM_CLICK makes the toggling and the BN_CLICKED notification run in ControlProc.
    SendMessageW(hWnd, BM_CLICK, 0, 0);
    return TRUE;
}

BOOL AfxUserSelect(HWND hWnd, int nIndex)
{
    AfxControlKind kind = AfxGetControlKind(hWnd);
    if (!IsWindowEnabled(hWnd))
        return FALSE;
    ControlState* state = StateOf(hWnd);
    if (kind == AfxControlKind::Tab) {
        if (!ValidIndex(*state, static_cast<WPARAM>(nIndex)))
            return FALSE;
        // A nonzero answer to TCN_SELCHANGING refuses the change; the selection stays and TRUE is
        // still returned.
        if (Notify(hWnd, TCN_SELCHANGING) != 0)
            return TRUE;  // the parent refused the change
        state->selection = nIndex;
        Notify(hWnd, TCN_SELCHANGE);
        return TRUE;
    }
    if (kind != AfxControlKind::ListBox && kind != AfxControlKind::ComboBox)
        return FALSE;
    if (!ValidIndex(*state, static_cast<WPARAM>(nIndex)))
        return FALSE;
    state->selection = nIndex;
    // A combo box always reports the change, and a list box only with LBS_NOTIFY; the LB_SETCURSEL
    // message, by contrast, never notifies.
    if (kind == AfxControlKind::ComboBox || (StyleOf(hWnd) & LBS_NOTIFY) != 0)
        NotifyCommand(hWnd, kind == AfxControlKind::ComboBox ? CBN_SELCHANGE : LBN_SELCHANGE);
    return TRUE;
}

BOOL AfxUserSlide(HWND hWnd, int nPos)
{
    if (AfxGetControlKind(hWnd) != AfxControlKind::Slider || !IsWindowEnabled(hWnd))
        return FALSE;
    ControlState* state = StateOf(hWnd);
    SetSliderPosition(hWnd, *state, nPos);
    // The parent sees the clamped position. Example: range 0..100 and nPos 150 sends
    // TB_THUMBPOSITION with 100.
    SendMessageW(GetParent(hWnd), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, state->position),
                 reinterpret_cast<LPARAM>(hWnd));
    return TRUE;
}

BOOL AfxUserType(HWND hWnd, LPCWSTR text)
{
    if (AfxGetControlKind(hWnd) != AfxControlKind::Edit || !IsWindowEnabled(hWnd) ||
        (StyleOf(hWnd) & ES_READONLY) != 0)
        return FALSE;
    // The text is set first, so the parent's EN_CHANGE handler reads the new text.
    SetWindowTextW(hWnd, text);
    NotifyCommand(hWnd, EN_CHANGE);
    return TRUE;
}

// Only a slider notifies; SetSliderPosition calls this after every position change.
void AfxControlDrawn(HWND hWnd)
{
    if (AfxGetControlKind(hWnd) == AfxControlKind::Slider)
        Notify(hWnd, NM_CUSTOMDRAW);
}

void CListBox::GetText(int nIndex, CString& text) const
{
    // A negative length (LB_ERR for a bad index) leaves the text empty; otherwise the buffer holds
    // length + 1 characters for the terminator.
    int length = static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(nIndex)));
    text.clear();
    if (length < 0)
        return;
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    SendMessage(LB_GETTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(buffer.data()));
    text.assign(buffer.data());
}

void CComboBox::GetLBText(int nIndex, CString& text) const
{
    // Same steps as CListBox::GetText, through the combo messages that ListMessage maps to
    // LB_GETTEXTLEN and LB_GETTEXT.
    int length = static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex)));
    text.clear();
    if (length < 0)
        return;
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(buffer.data()));
    text.assign(buffer.data());
}

LONG CTabCtrl::InsertItem(int nItem, LPCWSTR text)
{
    TCITEMW item = {};
    item.mask = TCIF_TEXT;
    // The cast only fits TCITEMW's non-const field; TabMessage reads the text on insert and never
    // writes through it.
    item.pszText = const_cast<LPWSTR>(text);
    return static_cast<LONG>(SendMessage(TCM_INSERTITEMW, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(&item)));
}
