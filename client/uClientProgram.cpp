/*
 * Builds the application, the foundation windows and the main window in nested scopes, so that
 * they are destroyed in the reverse order. An exception from placing or initializing the window is
 * logged, reported and turned into 1 without calling run. An exception from run itself is not
 * caught here.
 */
#include "uClientProgram.h"

#include "Application.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uFoundationWindows.h"

#include <QCoreApplication>

#include <exception>

namespace client {

int RunClientProgram(int argc, char** argv, const std::function<int(TMainForm& mainForm)>& run)
{
    const auto app = platform::CreateApplication(argc, argv);
    if (!StartProgram("Tavvik_Client"))
        return 1;

    TFoundationWindows foundationWindows;
    int rc = 1;
    {
        // The inner block ends this window's life before the posted events are sent below.
        TMainForm mainForm;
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
        rc = run(mainForm);
    }
    // Requests released at shutdown are let go on a later turn of the loop: this one.
    QCoreApplication::sendPostedEvents();
    return rc;
}

} // namespace client
