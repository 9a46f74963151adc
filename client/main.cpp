// Entry of Tavvik_Client: the program's start-up (uClientProgram), the hidden web client
// test window, shown by Ctrl+Shift+T, then the message loop until the main window closes.
#include "uClientProgram.h"
#include "uWebClient_TestForm.h"

#include <QApplication>

int main(int argc, char** argv)
{
    return client::RunClientProgram(argc, argv, [](client::TMainForm& mainForm) {
        // The main window's close ends the program. (A quit would first ask every window
        // to close, and the Debug window refuses.)
        mainForm.OnClosed = [] { QCoreApplication::exit(0); };
        TWebClient_TestForm testForm;
        mainForm.OnShowTestWindow = [&testForm] {
            testForm.show();
            testForm.raise();
            testForm.activateWindow();
        };
        mainForm.show();
        return QApplication::exec();
    });
}
