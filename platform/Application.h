// The application-object services of the desktop class library, on Qt Widgets:
// headless platform choice, the executable's path, error reports, calls on the main
// thread and text conversion at the GUI boundary. Called from the programs' entries,
// the foundation and the client's socket threads (RunOnMainThread).
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// True when DISPLAY or WAYLAND_DISPLAY is set.
bool HasDisplay();

// Selects Qt's offscreen platform when there is no display and QT_QPA_PLATFORM is
// unset. Must run before the QApplication is created.
void SelectHeadlessPlatform();

// The first steps of every program, test and benchmark: SIGPIPE ignored (a peer that
// has gone is a failed send, not a signal), the offscreen platform without a display,
// then the application object, which only an explicit exit ends (not the last window's
// close). argc must outlive the application. Main thread, once.
std::unique_ptr<QApplication> CreateApplication(int& argc, char** argv);

// Full path of the running executable (/proc/self/exe).
std::string ExecutablePath();

// Start-up failure: the message on standard error and, when a display exists and a
// QApplication is running, in a message box. The caller then exits with status 1.
void ReportStartupError(const std::string& message);

// Who reports an error that escapes an event handler (menu, key, timer); the
// foundation installs one that writes "ERROR: " + message to the log.
void SetUnhandledErrorReporter(std::function<void(const std::string&)> reporter);

// Runs fn; an exception escaping it is handed to the reporter and goes no further,
// so the message loop keeps running.
void RunGuarded(const std::function<void()>& fn);

// Runs fn on the main thread and waits until it has returned. On the main thread it
// runs fn at once. The main thread must never wait for the calling thread meanwhile.
void RunOnMainThread(const std::function<void()>& fn);

// Queues fn to run on the main thread, in posting order, and returns at once.
void PostToMainThread(std::function<void()> fn);

// True when called on the thread that created the QApplication.
bool IsMainThread();

// Windows-1252 bytes to Qt text and back (unmappable characters become '?').
QString FromCp1252(const std::string& bytes);
std::string ToCp1252(const QString& text);

} // namespace platform
