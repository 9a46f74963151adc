/*
 * Builds the server's window around one log list, and ties the life of the server to it.
 * StartServer makes the main interface and routes its log lines through MainInterfaceLog and
 * AddLogLine into the list's batch. Closing the window asks the interface to close its connections
 * and either destroys it or leaves it allocated, then ends the event loop.
 */
#include "uForm.h"

#include "Application.h"
#include "uConsts.h"
#include "uDebugForm.h"
#include "uMainInterface.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>

namespace server {

TMainForm::TMainForm()
{
    setObjectName("MainForm");
    QFont formFont("Verdana");
    formFont.setPixelSize(11);
    setFont(formFont);
    setGeometry(269, 108, 367, 298);
    setWindowTitle(platform::FromCp1252(ProgramName + " " + ProgramVersion));

    LogList = new QPlainTextEdit(this);
    LogList->setObjectName("LogList");
    LogList->setLineWrapMode(QPlainTextEdit::NoWrap);
    LogList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogList->setMaximumBlockCount(TLogLines::WindowLines);
    LogList->setGeometry(0, 0, width(), height());
    LogLines = std::make_unique<TLogLines>(LogList, TLogLines::WindowLines);
}

// Defined here, where TMainInterface is a complete type: the header only declares it, and
// unique_ptr needs the whole type to delete it.
TMainForm::~TMainForm() = default;

void TMainForm::StartServer()
{
    MainInterface = std::make_unique<TMainInterface>();
    // Set before Start, so that lines logged during the start reach the window too.
    MainInterface->OnLog = [this](const std::string& line) { MainInterfaceLog(line); };
    MainInterface->Start();
    Log("ready");
}

void TMainForm::AddLogLine(const std::string& line)
{
    Log(line, LogLines.get());
}

void TMainForm::MainInterfaceLog(const std::string& line)
{
    AddLogLine(line);
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    Log("shutting down...");
    if (MainInterface) {
        if (MainInterface->CloseConnections()) {
            MainInterface.reset(); // runs Stop, which still logs "stopped" here
        } else {
            // Threads still serving use the interface: it stays, and the program ends
            // without releasing it.
            shutDownCleanly_ = false;
            // Without the release, the form's destructor would delete the interface under those
            // threads.
            [[maybe_unused]] TMainInterface* givenUp = MainInterface.release();
        }
    }
    Log("exit");
    event->accept();
    QCoreApplication::exit(0); // quit() would ask the Debug window, which refuses to close
}

void TMainForm::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // No layout manages the list, so it is fitted to the window by hand.
    LogList->setGeometry(0, 0, width(), height());
}

} // namespace server
