// Entry of Tavvik_Client: start-up in the order the game needs (names, constants, main
// window, Debug window, tmpForm, show Debug, the window's place, Initialize, the hidden
// web client test window, shown by Ctrl+Shift+T), then the message loop until the main
// window closes. Without a display it runs on the offscreen platform. A start-up failure
// is reported on standard error, status 1.
#include "Application.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uFoundationWindows.h"
#include "uForm.h"
#include "uWebClient_TestForm.h"

#include <exception>

int main(int argc, char** argv)
{
    const auto app = platform::CreateApplication(argc, argv);
    if (!StartProgram("Tavvik_Client"))
        return 1;

    TFoundationWindows foundationWindows;
    int rc = 1;
    {
        client::TMainForm mainForm;
        // The main window's close ends the program. (A quit would first ask every window
        // to close, and the Debug window refuses.)
        mainForm.OnClosed = [] { QCoreApplication::exit(0); };
        foundationWindows.Create();
        Debug->show();
        try {
            mainForm.PlaceWindow();
            mainForm.Initialize();
        } catch (const std::exception& e) {
            const std::string message = ProgramName + " could not start: " + e.what();
            Log("ERROR: " + message);
            platform::ReportStartupError(message);
            return 1;
        }
        TWebClient_TestForm testForm;
        mainForm.OnShowTestWindow = [&testForm] {
            testForm.show();
            testForm.raise();
            testForm.activateWindow();
        };
        mainForm.show();
        rc = app->exec();
    }
    // Requests released at shutdown are let go on a later turn of the loop: this one.
    QCoreApplication::sendPostedEvents();
    return rc;
}
