// The server's main window: its log list LogList (at most 1000 lines) and the main
// interface it owns. Closing it shuts the server down and ends the program. Created and
// closed on the main thread; AddLogLine may be called from any thread.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

class QPlainTextEdit;

namespace server {

class TMainInterface;

class TMainForm : public QWidget {
public:
    static constexpr int MaxLogLines = 1000;

    TMainForm();
    ~TMainForm() override;

    // Creates and starts the main interface; errors of the start go to the caller.
    void StartServer();

    // Appends the line to LogList (the window update is queued to the main thread, in
    // call order) and logs it.
    void AddLogLine(const std::string& line);
    void MainInterfaceLog(const std::string& line);

    QPlainTextEdit* LogList = nullptr;
    std::unique_ptr<TMainInterface> MainInterface;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace server
