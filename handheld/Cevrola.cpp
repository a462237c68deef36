// The example client: one modal dialog over the flat client interface, drawn
// in the terminal, or driven line by line (--lines, or when standard input is
// not a terminal).
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>

#include "handheld/CevrolaDlg.h"
#include "handheld/CevrolaMessageNames.h"
#include "platform/AfxTerminal.h"

class CCevrolaApp : public CWinApp
{
public:
    CCevrolaApp() : CWinApp(L"Cevrola") {}

    BOOL InitInstance() override
    {
        CCevrolaDlg dlg;
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        // The dialog has ended; so does the program.
        return FALSE;
    }
};

CCevrolaApp theApp;

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    bool lines = isatty(STDIN_FILENO) == 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--lines") == 0) {
            lines = true;
        } else {
            fprintf(stderr, "usage: %s [--lines]\n", argv[0]);
            return 2;
        }
    }
    std::unique_ptr<AfxFrontEnd> frontEnd;
    if (lines)
        frontEnd.reset(new AfxLineFrontEnd(STDIN_FILENO, stdout, &CevrolaMessageName));
    else
        frontEnd.reset(new AfxCursesFrontEnd(&CevrolaMessageName));
    AfxSetFrontEnd(frontEnd.get());
    int code = AfxWinMain();
    AfxSetFrontEnd(nullptr);
    return code;
}
