// The server's main window: its log list LogList (the last TLogLines::WindowLines lines)
// and the main interface it owns. Closing it shuts the server down and ends the program.
// Created and closed on the main thread; AddLogLine may be called from any thread.
#pragma once

#include "uLogLines.h"

#include <QWidget>

#include <memory>
#include <string>

class QPlainTextEdit;

namespace server {

class TMainInterface;

class TMainForm : public QWidget {
public:
    TMainForm();
    ~TMainForm() override;

    // Creates and starts the main interface; errors of the start go to the caller.
    void StartServer();
    // False when the last shutdown left connection threads running (they were given
    // up on: the program must end without releasing what they use).
    bool ShutDownCleanly() const { return shutDownCleanly_; }

    // Logs the line, and shows it in LogList as the log escaped it (in batches, see
    // TLogLines).
    void AddLogLine(const std::string& line);
    void MainInterfaceLog(const std::string& line);

    QPlainTextEdit* LogList = nullptr;
    std::unique_ptr<TLogLines> LogLines; // LogList's batch
    std::unique_ptr<TMainInterface> MainInterface;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool shutDownCleanly_ = true;
};

} // namespace server
